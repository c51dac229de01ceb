#include "local_sandbox/reply.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_value_writer.h"
#include "base/utf8.h"

namespace local_sandbox {
namespace {

namespace od = simdjson::ondemand;

constexpr const char* kNotWellFormed = "not one well-formed JSON value";
constexpr const char* kTurnNotInteger = "turn is not an integer from 0 to 4294967295";
constexpr const char* kContentNotString = "content is not a string";
constexpr const char* kTooManyElements = "too many elements";

// Bytes kept free behind the steps for the page text's head and end:
// {"content":"...","steps": and }.
constexpr std::size_t kPageHeadRoom = 64;

// A parser keeps its room for the next reading on the same thread up to
// this size of text; a larger reply gets a parser of its own.
constexpr std::size_t kKeptParserBytes = std::size_t{1} << 20;

struct Number {
  enum class Kind { kUnsigned, kInteger, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t unsigned_value = 0;
  double float_value = 0;
};

// One reading of the reply's text, in the order of the text: the reply's
// own container, its members (or elements), and every value below them,
// each checked by the parser (structure, UTF-8, escapes, numbers). The
// steps are written as the page receives them; every other value is only
// checked. The containers below a value are walked with a stack of our
// own, so no input reaches the call stack.
class Reading {
 public:
  // `text` holds the body between '[' and ']', which the parser reads as
  // an array of one element, and the parser's padding behind them.
  Reading(od::parser& parser, std::string_view text, std::size_t padded) : parser_(parser), text_(text), padded_(padded) {}

  bool run();
  const std::string& error() const { return error_; }
  Reply take() { return Reply{*turn_, std::move(*content_), std::move(steps_)}; }

 private:
  enum class Slot { kNone, kTurn, kContent, kSteps, kSkip };

  // A kept container: whether its keys so far are strictly ascending (for
  // an object) and where its members start in members_.
  struct Kept {
    bool ordered = true;
    std::size_t first_member = 0;
  };
  // A member of a kept object as written: its key (decoded), where its text
  // begins (its key's quotation mark) and ends.
  struct Member {
    std::string_view key;
    std::size_t begin = 0, end = 0;
  };

  bool fail(const char* text) {
    if (error_.empty()) error_ = text;
    return false;
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool syntax() { return fail(kNotWellFormed); }
  template <class T>
  bool get(simdjson::simdjson_result<T>&& result, T& out) {
    return std::move(result).get(out) == simdjson::SUCCESS || syntax();
  }

  bool reply(od::value value);
  bool member(Slot slot, od::value value);
  bool wrong_kind(Slot slot, od::value value);
  bool walk(od::value value, bool kept);
  bool scalar(od::value value, od::json_type type, bool kept);
  bool number(od::value value, std::string_view token, Number& n);
  void write_number(std::string_view token, const Number& n);
  bool open(od::value value, bool object, bool kept);
  bool next(bool kept, od::value& child);
  void close(bool kept);
  void sort_members(std::size_t first_member);

  od::parser& parser_;
  std::string_view text_;
  std::size_t padded_;
  // The open containers of the value being walked, innermost last: their
  // kinds, and the iterators of the open arrays and of the open objects
  // (a skipped value may nest as deep as its text allows).
  std::vector<uint8_t> objects_open_;
  std::vector<od::array_iterator> arrays_;
  std::vector<od::object_iterator> objects_;
  std::vector<Kept> kept_;
  // The innermost container was just opened: its first child is next.
  bool fresh_ = false;
  std::vector<Member> members_;
  // Scratch room of sort_members, kept from object to object.
  std::vector<Member> sorting_;
  std::string region_;
  std::optional<uint32_t> turn_;
  std::optional<std::string> content_;
  std::string steps_ = "null";
  std::string error_;
};

simdjson::dom::parser& thread_dom_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Whether `text` (with the parser's padding behind it) is one JSON value.
// simdjson's DOM parser checks the whole grammar, on the fastest kernel the
// machine runs. It also refuses what passes the grammar but not its own
// limits (an integer past 64 bits, nesting past 1024 levels); a text it
// refuses is therefore judged again by nlohmann's acceptor, which has no
// such limits, so the answer is always the grammar's. A text within them
// passes in one quick pass.
bool grammatical(std::string_view text, std::size_t padded) {
  if (padded >= text.size() + simdjson::SIMDJSON_PADDING) {
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? thread_dom_parser() : own.emplace();
    simdjson::dom::element root;
    if (parser.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(root) ==
        simdjson::SUCCESS) {
      return true;
    }
  }
  return nlohmann::json::accept(text);
}

std::string_view trim_white_space(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// A number as the strict reader holds it: an integer when its text has no
// fraction or exponent and it fits (unsigned 64 bits, or signed 64 bits
// when negative), else a finite double. A short integer is read here; any
// other number by the parser, which checks its form.
bool Reading::number(od::value value, std::string_view token, Number& n) {
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 18 && (digits.front() != '0' || digits.size() == 1)) {
    uint64_t v = 0;
    bool plain = true;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (plain) {
      n.kind = negative ? Number::Kind::kInteger : Number::Kind::kUnsigned;
      n.unsigned_value = v;
      return true;
    }
  }
  if (token.find_first_of(".eE") == std::string_view::npos) {
    od::number parsed;
    if (value.get_number().get(parsed) == simdjson::SUCCESS) {
      if (negative) {
        n.kind = Number::Kind::kInteger;
      } else {
        n.kind = Number::Kind::kUnsigned;
        n.unsigned_value =
            parsed.is_uint64() ? parsed.get_uint64() : static_cast<uint64_t>(parsed.get_int64());
      }
      return true;
    }
    // An integer too large for 64 bits reads as a double; a malformed
    // number fails there too.
  }
  n.kind = Number::Kind::kFloat;
  if (value.get_double().get(n.float_value) != simdjson::SUCCESS || !std::isfinite(n.float_value)) return syntax();
  return true;
}

// The number as the writer writes it: integers in decimal ("-0" is 0),
// doubles in their shortest form.
void Reading::write_number(std::string_view token, const Number& n) {
  if (n.kind == Number::Kind::kFloat) {
    base::append_json_double(steps_, n.float_value);
  } else if (token == "-0") {
    steps_.push_back('0');
  } else {
    steps_.append(token);
  }
}

// A scalar: checked, and written when kept. The parser has checked the
// whole text's UTF-8 and that no string holds a control byte: a string
// without an escape is written as it stands, a literal or a short integer
// is checked by its token; the rest is read by the parser. A value left
// unread is passed over by its container.
bool Reading::scalar(od::value value, od::json_type type, bool kept) {
  const std::string_view token = trim_white_space(value.raw_json_token());
  switch (type) {
    case od::json_type::string: {
      if (std::memchr(token.data(), '\\', token.size()) == nullptr) {
        if (token.size() < 2 || token.back() != '"') return syntax();
        if (kept) steps_.append(token);
        return true;
      }
      std::string_view text;
      if (!get(value.get_string(), text)) return false;
      // The parser checked the escapes: the writer cannot fail here, but
      // it is not taken on trust.
      if (kept && !base::append_json_string(steps_, text)) return syntax();
      return true;
    }
    case od::json_type::number: {
      Number n;
      if (!number(value, token, n)) return false;
      if (kept) write_number(token, n);
      return true;
    }
    case od::json_type::boolean:
    case od::json_type::null:
      if (token != "true" && token != "false" && token != "null") return syntax();
      if (kept) steps_.append(token);
      return true;
    case od::json_type::array:
    case od::json_type::object:
      break;
  }
  return syntax();
}

bool Reading::open(od::value value, bool object, bool kept) {
  // The steps' own container sits at level 2, below the reply's.
  if (kept && kept_.size() + 2 > kReplyMaxDepth) return fail("nesting too deep");
  if (object) {
    od::object members;
    if (!get(value.get_object(), members)) return false;
    if (!get(members.begin(), objects_.emplace_back())) return false;
  } else {
    od::array elements;
    if (!get(value.get_array(), elements)) return false;
    if (!get(elements.begin(), arrays_.emplace_back())) return false;
  }
  objects_open_.push_back(object);
  if (kept) {
    steps_.push_back(object ? '{' : '[');
    kept_.push_back(Kept{true, members_.size()});
  }
  fresh_ = true;
  return true;
}

// The next child of the innermost open container, in `child`; false with
// no error when the container ends.
bool Reading::next(bool kept, od::value& child) {
  const bool first = fresh_;
  fresh_ = false;
  if (objects_open_.back()) {
    od::object_iterator& members = objects_.back();
    if (!first) ++members;
    if (!(members != members)) return false;
    od::field field;
    if (!get(*members, field)) return false;
    // A key without an escape is its own text; another is decoded.
    std::string_view key;
    const char* const raw = field.key().raw();
    const char* end = raw;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
      key = std::string_view(raw, static_cast<std::size_t>(end - raw));
    } else if (!get(field.unescaped_key(), key)) {
      return false;
    }
    if (kept) {
      Kept& level = kept_.back();
      if (members_.size() > level.first_member) {
        members_.back().end = steps_.size();
        steps_.push_back(',');
        if (level.ordered && !(members_.back().key < key)) level.ordered = false;
      }
      Member& m = members_.emplace_back();
      m.key = key;
      m.begin = steps_.size();
      if (*end == '"') {
        steps_.push_back('"');
        steps_.append(key);
        steps_ += "\":";
      } else {
        if (!base::append_json_string(steps_, key)) return syntax();
        steps_.push_back(':');
      }
    }
    child = field.value();
    return true;
  }
  od::array_iterator& elements = arrays_.back();
  if (!first) ++elements;
  if (!(elements != elements)) return false;
  if (kept && !first) steps_.push_back(',');
  return get(*elements, child);
}

void Reading::close(bool kept) {
  const bool object = objects_open_.back();
  objects_open_.pop_back();
  if (object) {
    objects_.pop_back();
  } else {
    arrays_.pop_back();
  }
  if (!kept) return;
  const Kept level = kept_.back();
  kept_.pop_back();
  if (!object) {
    steps_.push_back(']');
    return;
  }
  if (members_.size() > level.first_member) {
    members_.back().end = steps_.size();
    if (!level.ordered) sort_members(level.first_member);
  }
  members_.resize(level.first_member);
  steps_.push_back('}');
}

// A kept object whose keys came out of order or repeated: its members
// rewritten in ascending byte order of their keys, the last of equal keys
// kept.
void Reading::sort_members(std::size_t first_member) {
  // Stable insertion: the members of one object are few.
  std::vector<Member>& entries = sorting_;
  entries.assign(members_.begin() + static_cast<std::ptrdiff_t>(first_member), members_.end());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Member m = entries[i];
    std::size_t j = i;
    for (; j > 0 && m.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
    entries[j] = m;
  }
  std::string& region = region_;
  region.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!region.empty()) region.push_back(',');
    region.append(steps_, entries[i].begin, entries[i].end - entries[i].begin);
  }
  steps_.resize(members_[first_member].begin);
  steps_ += region;
}

// One value and everything below it: checked, and written when kept.
bool Reading::walk(od::value value, bool kept) {
  for (;;) {
    od::json_type type;
    if (!get(value.type(), type)) return false;
    if (type == od::json_type::array || type == od::json_type::object) {
      if (!open(value, type == od::json_type::object, kept)) return false;
    } else if (!scalar(value, type, kept)) {
      return false;
    }
    // The next value: the next child of the innermost container that has
    // one, closing those that end.
    for (;;) {
      if (objects_open_.empty()) return true;
      if (next(kept, value)) break;
      if (!error_.empty()) return false;
      close(kept);
    }
  }
}

// A value of the wrong kind for its field: a scalar is read first (a
// malformed one is a syntax fault), a container fails at once.
bool Reading::wrong_kind(Slot slot, od::value value) {
  od::json_type type;
  if (!get(value.type(), type)) return false;
  if (type != od::json_type::array && type != od::json_type::object && !walk(value, false)) return false;
  switch (slot) {
    case Slot::kTurn: return fail(kTurnNotInteger);
    case Slot::kContent: return fail(kContentNotString);
    default: return fail(kTooManyElements);
  }
}

// The value of the reply's field `slot`.
bool Reading::member(Slot slot, od::value value) {
  switch (slot) {
    case Slot::kSkip: return walk(value, false);
    case Slot::kSteps:
      steps_.clear();
      // The steps are about as long as their text, and with the content
      // no longer than the whole: room for the page's head and end is
      // made now, so that nothing is copied to make it at the end.
      steps_.reserve(text_.size() + kPageHeadRoom);
      if (!walk(value, true)) return false;
      return true;
    case Slot::kTurn: {
      od::json_type type;
      if (!get(value.type(), type)) return false;
      if (type != od::json_type::number) return wrong_kind(slot, value);
      Number n;
      if (!number(value, trim_white_space(value.raw_json_token()), n)) return false;
      if (n.kind != Number::Kind::kUnsigned) return fail(kTurnNotInteger);
      if (n.unsigned_value > std::numeric_limits<uint32_t>::max()) return fail("turn out of range");
      turn_ = static_cast<uint32_t>(n.unsigned_value);
      return true;
    }
    case Slot::kContent: {
      od::json_type type;
      if (!get(value.type(), type)) return false;
      if (type != od::json_type::string) return wrong_kind(slot, value);
      std::string_view text;
      if (!get(value.get_string(), text)) return false;
      content_.emplace(text);
      return true;
    }
    case Slot::kNone: return wrong_kind(slot, value);
  }
  return syntax();
}

// The reply's own container: an object by key or an array by position.
bool Reading::reply(od::value value) {
  od::json_type type;
  if (!get(value.type(), type)) return false;
  if (type == od::json_type::object) {
    od::object object;
    if (!get(value.get_object(), object)) return false;
    bool seen_turn = false, seen_content = false, seen_steps = false;
    for (auto found : object) {
      od::field field;
      if (!get(std::move(found), field)) return false;
      std::string_view key;
      if (!get(field.unescaped_key(), key)) return false;
      Slot slot = Slot::kSkip;
      bool* seen = nullptr;
      if (key == "turn") {
        slot = Slot::kTurn;
        seen = &seen_turn;
      } else if (key == "content") {
        slot = Slot::kContent;
        seen = &seen_content;
      } else if (key == "steps") {
        slot = Slot::kSteps;
        seen = &seen_steps;
      }
      if (seen != nullptr) {
        if (*seen) return fail("repeated member");
        *seen = true;
      }
      if (!member(slot, field.value())) return false;
    }
    if (!turn_) return fail("no turn");
    if (!content_) return fail("no content");
    return true;
  }
  if (type == od::json_type::array) {
    od::array array;
    if (!get(value.get_array(), array)) return false;
    std::size_t elements = 0;
    for (auto found : array) {
      od::value element;
      if (!get(std::move(found), element)) return false;
      const Slot slot = elements == 0 ? Slot::kTurn : elements == 1 ? Slot::kContent : elements == 2 ? Slot::kSteps : Slot::kNone;
      ++elements;
      if (!member(slot, element)) return false;
    }
    if (elements < 2) return fail(base::short_array_message(elements, kReplyLength));
    return true;
  }
  // A scalar: named by what it is, once it is known to be well formed.
  const std::string_view token = value.raw_json_token();
  if (!walk(value, false)) return false;
  auto scalar = base::read_json(token);
  if (!scalar.ok()) return syntax();
  return fail(base::invalid_type_message(base::describe_json_value(scalar->value), kReplyType));
}

bool Reading::run() {
  od::document document;
  if (parser_.iterate(simdjson::padded_string_view(text_.data(), text_.size(), padded_)).get(document) !=
      simdjson::SUCCESS) {
    return syntax();
  }
  // The one element of the array around the body is the reply; nothing
  // may follow it.
  od::array around;
  if (!get(document.get_array(), around)) return false;
  std::size_t count = 0;
  for (auto found : around) {
    od::value value;
    if (!get(std::move(found), value)) return false;
    if (++count > 1) return syntax();
    if (!reply(value)) return false;
  }
  if (count == 0) return syntax();
  const char* rest = nullptr;
  if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return syntax();
  // The on-demand parser does not check every separator of what it walks
  // (it takes "[\":a\":1}]" for an array), so once the reading found nothing
  // wrong the whole text is held to the JSON grammar.
  if (!grammatical(text_, padded_)) return syntax();
  if (!steps_.empty() && steps_.front() == '[') steps_.reserve(steps_.size() + kPageHeadRoom + content_->size());
  return true;
}

od::parser& thread_parser() {
  thread_local od::parser parser;
  return parser;
}

}  // namespace

struct GatewayReplyReader::Impl {
  // "[", the body as far as it came, and, at the reading, "]" and the
  // parser's padding.
  std::string text = "[";
};

GatewayReplyReader::GatewayReplyReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}
GatewayReplyReader::~GatewayReplyReader() = default;
GatewayReplyReader::GatewayReplyReader(GatewayReplyReader&&) noexcept = default;
GatewayReplyReader& GatewayReplyReader::operator=(GatewayReplyReader&&) noexcept = default;

void GatewayReplyReader::start(const char* begin) {
  impl_ = std::make_unique<Impl>();
  begin_ = begin;
  copied_ = 0;
  outcome_ = Outcome::kMore;
  if (reserved_ > 0) impl_->text.reserve(reserved_ + 2 + simdjson::SIMDJSON_PADDING);
}

void GatewayReplyReader::reserve(std::size_t length) {
  if (length <= max_bytes_) reserved_ = length;
}

void GatewayReplyReader::advance(std::string_view body) {
  if (body.size() > max_bytes_) outcome_ = Outcome::kFailed;
  if (outcome_ == Outcome::kFailed) return;
  try {
    // The first bytes, or a buffer that moved: from the start.
    if (impl_ == nullptr || begin_ != body.data()) start(body.data());
    if (outcome_ != Outcome::kMore || body.size() < copied_) return;
    impl_->text.append(body.substr(copied_));
    copied_ = body.size();
  } catch (...) {
    // Taken again, whole, by finish().
    impl_.reset();
  }
}

base::Result<Reply> GatewayReplyReader::finish(std::string_view body) {
  if (body.size() > max_bytes_) return base::err("the reply is too large");
  std::string error;
  try {
    if (outcome_ == Outcome::kTaken) return base::err("invalid reply");
    if (impl_ == nullptr || begin_ != body.data() || body.size() < copied_) start(body.data());
    std::string& text = impl_->text;
    text.append(body.substr(copied_));
    copied_ = body.size();
    text.push_back(']');
    const std::size_t length = text.size();
    text.append(simdjson::SIMDJSON_PADDING, '\0');
    outcome_ = Outcome::kTaken;
    std::optional<od::parser> own;
    od::parser& parser = length <= kKeptParserBytes ? thread_parser() : own.emplace();
    Reading reading(parser, std::string_view(text.data(), length), text.size());
    if (reading.run()) return reading.take();
    error = reading.error();
  } catch (const std::bad_alloc&) {
    return base::err("out of memory");
  } catch (...) {
    return base::err("invalid reply");
  }
  // A byte-order mark or a NUL byte never reads as a reply; they are named
  // before any other fault.
  if (base::has_byte_order_mark(body)) return base::err("byte-order mark before the value");
  if (std::memchr(body.data(), '\0', body.size()) != nullptr) return base::err("NUL byte");
  if (error.empty()) return base::err("invalid reply");
  return base::err(std::move(error));
}

base::Result<Reply> parse_reply(std::string_view text) {
  return GatewayReplyReader(std::numeric_limits<std::size_t>::max()).finish(text);
}

base::Result<Reply> read_gateway_reply(std::string_view body) { return GatewayReplyReader().finish(body); }

base::Result<TurnReply> accept_reply(base::Result<Reply> reading, uint32_t sent_turn) {
  if (!reading.ok()) return base::err(std::string(kInvalidReply));
  Reply reply = std::move(reading).value();
  if (reply.turn != sent_turn) return base::err(std::string(kInvalidReply));
  if (base::is_unicode_blank(reply.content)) return base::err(std::string(kInvalidReply));
  TurnReply out;
  out.content = std::move(reply.content);
  if (!reply.steps.empty() && reply.steps.front() == '[') out.steps = std::move(reply.steps);
  return out;
}

void write_turn_reply(base::JsonWriter& writer, const TurnReply& reply) {
  writer.begin_object().key("content").string(reply.content).key("steps").raw(reply.steps).end_object();
}

base::Result<std::string> write_turn_reply(const TurnReply& reply) {
  return write_turn_reply(TurnReply(reply));
}

base::Result<std::string> write_turn_reply(TurnReply&& reply) {
  std::string head = "{\"content\":";
  if (!base::append_json_string(head, reply.content)) return base::err("invalid UTF-8 in a string value");
  head += ",\"steps\":";
  std::string text = std::move(reply.steps);
  text.reserve(head.size() + text.size() + 1);
  text.insert(0, head);
  text.push_back('}');
  return text;
}

void write_turn_reply(base::JsonWriter& writer, TurnReply&& reply) {
  auto text = write_turn_reply(std::move(reply));
  if (text.ok()) {
    writer.raw_owned(std::move(text).value());
  } else {
    // The writer names the fault.
    write_turn_reply(writer, reply);
  }
}

}  // namespace local_sandbox
