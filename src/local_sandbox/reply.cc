#include "local_sandbox/reply.h"

#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace local_sandbox {
namespace {

using nlohmann::json;

// Reads the reply from the parser's events. The parser keeps its own
// nesting in a bit vector and this handler keeps counters and, for the kept
// "steps", a stack of open containers: no input reaches the call stack.
class ReplyReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (skip_ == 0 && build_.empty() && depth_ == 1) {
      const Slot slot = take_slot();
      if (slot == Slot::kTurn) {
        if (v > std::numeric_limits<uint32_t>::max()) return fail("turn out of range");
        turn_ = static_cast<uint32_t>(v);
        return true;
      }
      return value_at_top(slot, json(v));
    }
    return scalar(json(v));
  }
  bool number_float(number_float_t v, const string_t&) { return scalar(json(v)); }
  bool string(string_t& v) {
    if (skip_ == 0 && build_.empty() && depth_ == 1) {
      const Slot slot = take_slot();
      if (slot == Slot::kContent) {
        content_ = std::move(v);
        return true;
      }
      return value_at_top(slot, json(std::move(v)));
    }
    return scalar(json(std::move(v)));
  }
  bool binary(binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skip_ > 0) return true;
    if (!build_.empty()) {
      // A repeated key inside the steps: the later value replaces the earlier.
      auto& object = *build_.back()->get_ptr<json::object_t*>();
      json& member = object[std::move(name)];
      member = nullptr;
      slot_in_build_ = &member;
      return true;
    }
    // A member of the reply's own object.
    if (name == "turn") return claim(Slot::kTurn, seen_turn_);
    if (name == "content") return claim(Slot::kContent, seen_content_);
    if (name == "steps") return claim(Slot::kSteps, seen_steps_);
    pending_ = Slot::kSkip;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return fail("not one well-formed JSON value");
  }

  bool complete() const { return done_; }
  const std::string& error() const { return error_; }
  Reply take() { return Reply{*turn_, std::move(*content_), std::move(steps_)}; }

 private:
  enum class Slot { kNone, kTurn, kContent, kSteps, kSkip };
  enum class Form { kNone, kObject, kArray };

  bool fail(const char* text) {
    if (error_.empty()) error_ = text;
    return false;
  }

  bool claim(Slot slot, bool& seen) {
    if (seen) return fail("repeated member");
    seen = true;
    pending_ = slot;
    return true;
  }

  // The field the next value at level 1 fills: the member's key in the
  // object form, the element's position in the array form.
  Slot take_slot() {
    if (form_ == Form::kObject) return std::exchange(pending_, Slot::kNone);
    const std::size_t index = elements_++;
    if (index == 0) return Slot::kTurn;
    if (index == 1) return Slot::kContent;
    if (index == 2) return Slot::kSteps;
    return Slot::kNone;  // a fourth element
  }

  // A value directly inside the reply's container, for `slot`.
  bool value_at_top(Slot slot, json v) {
    switch (slot) {
      case Slot::kSkip: return true;
      case Slot::kSteps: steps_ = std::move(v); return true;
      case Slot::kTurn: return fail("turn is not an integer from 0 to 4294967295");
      case Slot::kContent: return fail("content is not a string");
      case Slot::kNone: return fail("too many elements");
    }
    return false;
  }

  bool scalar(json v) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return fail("the reply is not an object or an array");
    if (!build_.empty()) {
      place(std::move(v));
      return true;
    }
    return value_at_top(take_slot(), std::move(v));
  }

  // Where a value inside the steps goes: the end of the open array, or the
  // member named by the last key.
  json* place(json v) {
    json* top = build_.back();
    if (top->is_array()) {
      auto& array = *top->get_ptr<json::array_t*>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_in_build_ = std::move(v);
    return slot_in_build_;
  }

  bool open(json container) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (done_) return fail("a second value");
      form_ = container.is_object() ? Form::kObject : Form::kArray;
      depth_ = 1;
      return true;
    }
    if (!build_.empty()) {
      if (depth_ + 1 > kReplyMaxDepth) return fail("nesting too deep");
      build_.push_back(place(std::move(container)));
      ++depth_;
      return true;
    }
    switch (take_slot()) {
      case Slot::kSkip: skip_ = 1; return true;
      case Slot::kSteps:
        if (depth_ + 1 > kReplyMaxDepth) return fail("nesting too deep");
        steps_ = std::move(container);
        build_.push_back(&steps_);
        ++depth_;
        return true;
      case Slot::kTurn: return fail("turn is not an integer from 0 to 4294967295");
      case Slot::kContent: return fail("content is not a string");
      case Slot::kNone: return fail("too many elements");
    }
    return false;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (!build_.empty()) {
      build_.pop_back();
      --depth_;
      return true;
    }
    // The reply's own container ends.
    depth_ = 0;
    if (form_ == Form::kArray && elements_ < 2) return fail("too few elements");
    if (!turn_) return fail("no turn");
    if (!content_) return fail("no content");
    done_ = true;
    return true;
  }

  Form form_ = Form::kNone;
  std::size_t depth_ = 0;     // open kept containers, the reply's own included
  std::size_t skip_ = 0;      // open containers of a skipped member, its own included
  std::size_t elements_ = 0;  // array form: elements met so far
  Slot pending_ = Slot::kNone;
  bool seen_turn_ = false, seen_content_ = false, seen_steps_ = false;
  std::optional<uint32_t> turn_;
  std::optional<std::string> content_;
  json steps_;
  std::vector<json*> build_;
  json* slot_in_build_ = nullptr;
  bool done_ = false;
  std::string error_;
};

// The bytes of a stream, as the parser reads them, with what the reader
// must know beyond the parser: the first three bytes (nlohmann would skip a
// byte-order mark) and whether a NUL byte was read (nlohmann takes one for
// the end of the input, so the stream may still end right after it).
struct StreamState {
  std::streambuf* buffer = nullptr;
  char head[3] = {};
  std::size_t count = 0;
  bool nul = false;
};

class StreamBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  StreamBytes() = default;
  explicit StreamBytes(StreamState* state) : state_(state) {}
  char operator*() const { return std::char_traits<char>::to_char_type(state_->buffer->sgetc()); }
  StreamBytes& operator++() {
    const int c = state_->buffer->sbumpc();
    if (state_->count < 3 && c != std::char_traits<char>::eof()) state_->head[state_->count] = static_cast<char>(c);
    if (c == 0) state_->nul = true;
    ++state_->count;
    return *this;
  }
  bool at_end() const {
    return state_ == nullptr || state_->buffer == nullptr ||
           state_->buffer->sgetc() == std::char_traits<char>::eof();
  }
  friend bool operator==(const StreamBytes& a, const StreamBytes& b) { return a.at_end() == b.at_end(); }
  friend bool operator!=(const StreamBytes& a, const StreamBytes& b) { return !(a == b); }

 private:
  StreamState* state_ = nullptr;
};

template <class Run>
base::Result<Reply> run_reader(Run&& run) {
  try {
    ReplyReader reader;
    const bool ok = run(reader);
    if (!ok || !reader.complete()) return base::err(reader.error().empty() ? "invalid reply" : reader.error());
    return reader.take();
  } catch (const std::bad_alloc&) {
    return base::err("out of memory");
  } catch (...) {
    return base::err("invalid reply");
  }
}

}  // namespace

base::Result<Reply> parse_reply(std::string_view text) {
  if (base::has_byte_order_mark(text)) return base::err("byte-order mark before the value");
  if (text.find('\0') != std::string_view::npos) return base::err("NUL byte");
  return run_reader([&](ReplyReader& reader) {
    return json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, /*strict=*/true);
  });
}

base::Result<Reply> parse_reply(std::istream& stream) {
  StreamState state;
  state.buffer = stream.rdbuf();
  if (state.buffer == nullptr) return base::err("no input");
  bool ok = false;
  auto result = run_reader([&](ReplyReader& reader) {
    ok = json::sax_parse(StreamBytes(&state), StreamBytes(), &reader, json::input_format_t::json, /*strict=*/true);
    return ok;
  });
  if (!result.ok()) return result;
  // The parser stops only at the stream's end or at a NUL byte (which it
  // takes for the end): a NUL is refused wherever it stands, as in the text
  // form. And no byte-order mark.
  if (state.nul) return base::err("NUL byte");
  if (state.count >= 3 && base::has_byte_order_mark(std::string_view(state.head, 3))) {
    return base::err("byte-order mark before the value");
  }
  return result;
}

base::Result<Reply> read_gateway_reply(std::string_view body) {
  if (body.size() > kReplyMaxBytes) return base::err("the reply is too large");
  return parse_reply(body);
}

base::Result<TurnReply> accept_reply(base::Result<Reply> reading, uint32_t sent_turn) {
  if (!reading.ok()) return base::err(std::string(kInvalidReply));
  Reply reply = std::move(reading).value();
  if (reply.turn != sent_turn) return base::err(std::string(kInvalidReply));
  if (base::is_unicode_blank(reply.content)) return base::err(std::string(kInvalidReply));
  TurnReply out;
  out.content = std::move(reply.content);
  if (reply.steps.is_array()) out.steps = std::move(reply.steps);
  return out;
}

void write_turn_reply(base::JsonWriter& writer, const TurnReply& reply) {
  writer.begin_object().key("content").string(reply.content).key("steps");
  if (reply.steps.is_array()) {
    writer.value(reply.steps);
  } else {
    writer.begin_array().end_array();
  }
  writer.end_object();
}

base::Result<std::string> write_turn_reply(const TurnReply& reply) {
  base::JsonWriter writer;
  write_turn_reply(writer, reply);
  return std::move(writer).finish();
}

}  // namespace local_sandbox
