#include "local_sandbox/reply.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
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

namespace dom = simdjson::dom;
using simdjson::dom::element_type;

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

// The deepest nesting a text of `bytes` bytes can reach (each level takes
// two of its bytes), so that the parser judges any text it can hold. The
// room for each level is reserved but only touched as deep as the text goes.
constexpr std::size_t deepest_in(std::size_t bytes) { return bytes / 2 + 2; }

dom::parser& kept_parser() {
  thread_local dom::parser parser;
  return parser;
}

// Parses `length` bytes at `text` (with the parser's padding behind them)
// into `parser`, made able to hold the nesting of a text of `depth_room`
// bytes (the kept parser: of the largest text it keeps, set once).
simdjson::error_code parse(dom::parser& parser, const char* text, std::size_t length, std::size_t depth_room,
                           dom::element& root) {
  const std::size_t depth = deepest_in(depth_room);
  if (parser.max_depth() < depth) {
    if (auto error = parser.allocate(std::max(length, parser.capacity()), depth)) return error;
  }
  return parser.parse(text, length, false).get(root);
}

// Whether `run` (a number token without fraction or exponent) is an
// integer of the grammar that 64 bits do not hold (past 2^64 - 1, or below
// -2^63), which the parser refuses and the reply reads as a double.
bool too_long_for_64_bits(std::string_view run) {
  const bool negative = run.front() == '-';
  const std::string_view digits = run.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::result_out_of_range) return true;
  return negative && magnitude > (uint64_t{1} << 63);
}

// `text` with ".0" behind every integer too long for 64 bits, which makes
// it the double of the same value that the reply holds; false when the
// text has none. The text has passed the parser's first stage, so its
// strings are closed; a text that is not JSON stays not JSON (the bytes
// added can only complete a number), and the parser judges it again.
bool widen_long_integers(std::string_view text, std::string& out) {
  bool widened = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (!number_char(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && number_char(text[i])) ++i;
    const std::string_view run = text.substr(start, i - start);
    if (run.find_first_of(".eE+") != std::string_view::npos || !too_long_for_64_bits(run)) continue;
    if (!widened) out.reserve(n + n / 8 + simdjson::SIMDJSON_PADDING);
    widened = true;
    out.append(text.substr(copied, i - copied));
    out += ".0";
    copied = i;
  }
  if (widened) out.append(text.substr(copied));
  return widened;
}

// Positions in a text the parser has accepted, for the one question its
// values do not answer: how the turn was written.
std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// From the first byte of a value to the separator or bracket behind it.
std::size_t skip_value(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return at;
      --depth;
    } else if (c == ',' && depth == 0) {
      return at;
    }
    ++at;
  }
  return at;
}

// Whether the value of member (or element) `index` of the text's own
// container is written with a minus sign. Only a turn that reads as 0 asks:
// the parser holds "-0" and "0" alike.
bool written_negative(std::string_view text, std::size_t index) {
  std::size_t at = skip_white_space(text, 0);
  const bool object = at < text.size() && text[at] == '{';
  ++at;
  for (std::size_t i = 0; at < text.size(); ++i) {
    at = skip_white_space(text, at);
    if (object) at = skip_white_space(text, skip_string(text, at)) + 1;
    at = skip_white_space(text, at);
    if (i == index) return at < text.size() && text[at] == '-';
    at = skip_white_space(text, skip_value(text, at)) + 1;
  }
  return false;
}

// The reply's own container, walked once in the order of the text: its
// members (or elements) checked against the reply's rules, and the steps
// written as the page receives them. The parser has judged the whole text;
// values of other keys are not looked at.
class Reading {
 public:
  explicit Reading(std::string_view text) : text_(text) {}

  bool run(dom::element root);
  const std::string& error() const { return error_; }
  Reply take() { return Reply{*turn_, std::move(*content_), std::move(steps_)}; }

 private:
  enum class Slot { kTurn, kContent, kSteps, kSkip, kNone };

  // A member of a kept object: its key, its value and its place among the
  // object's members.
  struct Member {
    std::string_view key;
    dom::element value;
    std::size_t position = 0;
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

  bool by_key(dom::object object);
  bool by_position(dom::array array);
  bool field(Slot slot, dom::element value, std::size_t index);
  bool turn(dom::element value, std::size_t index);
  bool write(dom::element value, std::size_t level);
  bool write_object(dom::object object, std::size_t level);
  void write_string(std::string_view text);

  std::string_view text_;
  // The members of the kept objects being written, innermost last.
  std::vector<Member> members_;
  std::optional<uint32_t> turn_;
  std::optional<std::string> content_;
  std::string steps_ = "null";
  std::string error_;
};

void Reading::write_string(std::string_view text) {
  // The parser has checked the text's UTF-8, so the writer does not fail.
  if (!base::append_json_string(steps_, text)) syntax();
}

// A kept object: its members in ascending byte order of their keys, the
// last of equal keys kept. Keys that came in order, as a writer mostly
// sends them, are written as they came; others are sorted once, by key and
// then by place.
bool Reading::write_object(dom::object object, std::size_t level) {
  const std::size_t first = members_.size();
  bool ordered = true;
  std::size_t position = 0;
  // The parser counts an object's members (up to 2^24 - 1, past which it
  // says so much): room for them all is made at once, and at least doubled,
  // so that growing objects one after another copy no more than a vector's
  // own growth would.
  if (const std::size_t needed = first + object.size(); needed > members_.capacity()) {
    members_.reserve(std::max(needed, 2 * members_.capacity()));
  }
  for (dom::key_value_pair member : object) {
    if (members_.size() > first && !(members_.back().key < member.key)) ordered = false;
    members_.push_back(Member{member.key, member.value, position++});
  }
  const std::size_t end = members_.size();
  if (!ordered) {
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
              [](const Member& a, const Member& b) {
                const int order = a.key.compare(b.key);
                return order < 0 || (order == 0 && a.position < b.position);
              });
  }
  steps_.push_back('{');
  bool wrote = false;
  for (std::size_t i = first; i < end; ++i) {
    if (i + 1 < end && members_[i + 1].key == members_[i].key) continue;
    // The members of the values below go on behind this object's own.
    const Member m = members_[i];
    if (wrote) steps_.push_back(',');
    wrote = true;
    write_string(m.key);
    steps_.push_back(':');
    if (!write(m.value, level + 1)) return false;
  }
  members_.resize(first);
  steps_.push_back('}');
  return error_.empty();
}

// A kept value and everything below it, at nesting `level` (the steps' own
// container sits at level 2, below the reply's).
bool Reading::write(dom::element value, std::size_t level) {
  char digits[24];
  switch (value.type()) {
    case element_type::ARRAY: {
      if (level > kReplyMaxDepth) return fail("nesting too deep");
      steps_.push_back('[');
      const dom::array elements = value.get_array().value_unsafe();
      bool first = true;
      for (dom::element child : elements) {
        if (!first) steps_.push_back(',');
        first = false;
        if (!write(child, level + 1)) return false;
      }
      steps_.push_back(']');
      return true;
    }
    case element_type::OBJECT:
      if (level > kReplyMaxDepth) return fail("nesting too deep");
      return write_object(value.get_object().value_unsafe(), level);
    case element_type::STRING:
      write_string(value.get_string().value_unsafe());
      return error_.empty();
    case element_type::INT64: {
      const auto r = std::to_chars(digits, digits + sizeof digits, value.get_int64().value_unsafe());
      steps_.append(digits, static_cast<std::size_t>(r.ptr - digits));
      return true;
    }
    case element_type::UINT64: {
      const auto r = std::to_chars(digits, digits + sizeof digits, value.get_uint64().value_unsafe());
      steps_.append(digits, static_cast<std::size_t>(r.ptr - digits));
      return true;
    }
    case element_type::DOUBLE:
      // The parser refuses a number past the doubles' range.
      return base::append_json_double(steps_, value.get_double().value_unsafe()) || syntax();
    case element_type::BOOL:
      steps_ += value.get_bool().value_unsafe() ? "true" : "false";
      return true;
    case element_type::NULL_VALUE:
      steps_ += "null";
      return true;
  }
  return syntax();
}

// An integer from 0 to 4294967295 written without sign, fraction or
// exponent.
bool Reading::turn(dom::element value, std::size_t index) {
  switch (value.type()) {
    case element_type::INT64: {
      const int64_t n = value.get_int64().value_unsafe();
      if (n < 0 || (n == 0 && written_negative(text_, index))) return fail(kTurnNotInteger);
      if (n > int64_t{std::numeric_limits<uint32_t>::max()}) return fail("turn out of range");
      turn_ = static_cast<uint32_t>(n);
      return true;
    }
    case element_type::UINT64: return fail("turn out of range");
    default: return fail(kTurnNotInteger);
  }
}

// The value of the reply's field `slot`, the member (or element) `index`
// of the reply.
bool Reading::field(Slot slot, dom::element value, std::size_t index) {
  switch (slot) {
    case Slot::kSkip: return true;
    case Slot::kTurn: return turn(value, index);
    case Slot::kContent:
      if (value.type() != element_type::STRING) return fail(kContentNotString);
      content_.emplace(value.get_string().value_unsafe());
      return true;
    case Slot::kSteps:
      steps_.clear();
      // The steps are about as long as their text, and with the content
      // no longer than the whole: room for the page's head and end is
      // made now, so that nothing is copied to make it at the end.
      steps_.reserve(text_.size() + kPageHeadRoom);
      return write(value, 2);
    case Slot::kNone: return fail(kTooManyElements);
  }
  return syntax();
}

bool Reading::by_key(dom::object object) {
  bool seen_turn = false, seen_content = false, seen_steps = false;
  std::size_t index = 0;
  for (dom::key_value_pair member : object) {
    Slot slot = Slot::kSkip;
    bool* seen = nullptr;
    if (member.key == "turn") {
      slot = Slot::kTurn;
      seen = &seen_turn;
    } else if (member.key == "content") {
      slot = Slot::kContent;
      seen = &seen_content;
    } else if (member.key == "steps") {
      slot = Slot::kSteps;
      seen = &seen_steps;
    }
    if (seen != nullptr) {
      if (*seen) return fail("repeated member");
      *seen = true;
    }
    if (!field(slot, member.value, index++)) return false;
  }
  if (!turn_) return fail("no turn");
  if (!content_) return fail("no content");
  return true;
}

bool Reading::by_position(dom::array array) {
  std::size_t elements = 0;
  for (dom::element element : array) {
    const Slot slot = elements == 0   ? Slot::kTurn
                      : elements == 1 ? Slot::kContent
                      : elements == 2 ? Slot::kSteps
                                      : Slot::kNone;
    if (!field(slot, element, elements++)) return false;
  }
  if (elements < 2) return fail(base::short_array_message(elements, kReplyLength));
  return true;
}

// A scalar where the reply should be, as the reader's messages name it.
nlohmann::json scalar_of(dom::element value) {
  switch (value.type()) {
    case element_type::STRING: return std::string(value.get_string().value_unsafe());
    case element_type::INT64: return value.get_int64().value_unsafe();
    case element_type::UINT64: return value.get_uint64().value_unsafe();
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    case element_type::BOOL: return value.get_bool().value_unsafe();
    default: return nullptr;
  }
}

bool Reading::run(dom::element root) {
  switch (root.type()) {
    case element_type::OBJECT:
      if (!by_key(root.get_object().value_unsafe())) return false;
      break;
    case element_type::ARRAY:
      if (!by_position(root.get_array().value_unsafe())) return false;
      break;
    default: return fail(base::invalid_type_message(base::describe_json_value(scalar_of(root)), kReplyType));
  }
  if (!steps_.empty() && steps_.front() == '[') steps_.reserve(steps_.size() + kPageHeadRoom + content_->size());
  return true;
}

// Reads the `length` bytes of `text` (the parser's padding behind them).
base::Result<Reply> read_text(const std::string& text, std::size_t length) {
  const std::string_view body(text.data(), length);
  // A byte-order mark or a NUL byte never reads as a reply; they are named
  // before any other fault.
  if (base::has_byte_order_mark(body)) return base::err("byte-order mark before the value");
  std::optional<dom::parser> own;
  dom::parser& parser = length <= kKeptParserBytes ? kept_parser() : own.emplace();
  dom::element root;
  std::string_view parsed = body;
  const std::size_t depth_room = length <= kKeptParserBytes ? kKeptParserBytes : length;
  auto error = parse(parser, text.data(), length, depth_room, root);
  // The parser holds integers in 64 bits and refuses longer ones, which
  // the reply reads as doubles: a text that has some is parsed again with
  // them written as the doubles they are. Only such a text costs a second
  // parse.
  std::string widened;
  if (error == simdjson::NUMBER_ERROR && widen_long_integers(body, widened)) {
    const std::size_t widened_length = widened.size();
    widened.append(simdjson::SIMDJSON_PADDING, '\0');
    parsed = std::string_view(widened.data(), widened_length);
    error = parse(parser, widened.data(), widened_length, depth_room, root);
  }
  if (error == simdjson::MEMALLOC) return base::err("out of memory");
  if (error != simdjson::SUCCESS) {
    if (std::memchr(body.data(), '\0', body.size()) != nullptr) return base::err("NUL byte");
    return base::err(kNotWellFormed);
  }
  Reading reading(parsed);
  if (!reading.run(root)) return base::err(reading.error());
  return reading.take();
}

}  // namespace

GatewayReplyReader::GatewayReplyReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}

void GatewayReplyReader::reserve(std::size_t length) {
  if (length > max_bytes_ || too_large_) return;
  try {
    text_.reserve(length + simdjson::SIMDJSON_PADDING);
  } catch (...) {
    // The pieces make their own room as they come.
  }
}

void GatewayReplyReader::append(std::string_view piece) {
  if (too_large_ || finished_) return;
  if (piece.size() > max_bytes_ - text_.size()) {
    too_large_ = true;
    std::string().swap(text_);
    return;
  }
  try {
    text_.append(piece);
  } catch (...) {
    // Nothing of a body that cannot be held is read.
    too_large_ = true;
    std::string().swap(text_);
  }
}

base::Result<Reply> GatewayReplyReader::finish() {
  if (finished_) return base::err("the reply was read already");
  finished_ = true;
  if (too_large_) return base::err("the reply is too large");
  try {
    const std::size_t length = text_.size();
    text_.append(simdjson::SIMDJSON_PADDING, '\0');
    auto reading = read_text(text_, length);
    std::string().swap(text_);
    return reading;
  } catch (const std::bad_alloc&) {
    return base::err("out of memory");
  } catch (...) {
    return base::err("invalid reply");
  }
}

base::Result<Reply> parse_reply(std::string_view text) {
  GatewayReplyReader reader(std::numeric_limits<std::size_t>::max());
  reader.reserve(text.size());
  reader.append(text);
  return reader.finish();
}

base::Result<Reply> read_gateway_reply(std::string_view body) {
  GatewayReplyReader reader;
  reader.reserve(body.size());
  reader.append(body);
  return reader.finish();
}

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
