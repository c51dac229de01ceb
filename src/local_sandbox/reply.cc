#include "local_sandbox/reply.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_value_writer.h"
#include "base/utf8.h"

namespace local_sandbox {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kNotWellFormed = "not one well-formed JSON value";
constexpr const char* kTurnNotInteger = "turn is not an integer from 0 to 4294967295";
constexpr const char* kContentNotString = "content is not a string";
constexpr const char* kTooManyElements = "too many elements";

// Bytes kept free behind the steps for the page text's head and end:
// {"content":"...","steps": and }.
constexpr std::size_t kPageHeadRoom = 64;

constexpr bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after `p` that a string's plain run ends at: a
// quotation mark, a reverse solidus, a control byte or a byte above 0x7F.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes above 0x7F count as negative, so one test
    // finds them and the control bytes.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// a < b in byte order, as std::string_view compares. Keys are short and
// mostly differ at their first byte: a call to memcmp for each costs more
// than the comparison.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`;
// 0 when there is none.
std::size_t utf8_sequence(const char* p, const char* end) {
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto next = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b = byte(0);
  if (b >= 0xC2 && b <= 0xDF) return next(1) ? 2 : 0;
  if (b == 0xE0) return next(1, 0xA0) && next(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return next(1) && next(2) ? 3 : 0;
  if (b == 0xED) return next(1, 0x80, 0x9F) && next(2) ? 3 : 0;
  if (b == 0xF0) return next(1, 0x90) && next(2) && next(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return next(1) && next(2) && next(3) ? 4 : 0;
  if (b == 0xF4) return next(1, 0x80, 0x8F) && next(2) && next(3) ? 4 : 0;
  return 0;
}

// One character inside a JSON string as the reply writer writes it.
void append_string_char(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    return;
  }
  base::append_utf8(out, c);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `p`; -1 when they are not.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escape at `p` (a reverse solidus): its character and the byte after
// it. A surrogate escape must be a high one followed at once by a low one.
bool read_escape(const char* p, const char* end, char32_t& c, const char*& after) {
  if (end - p < 2) return false;
  after = p + 2;
  switch (p[1]) {
    case '"': c = '"'; return true;
    case '\\': c = '\\'; return true;
    case '/': c = '/'; return true;
    case 'b': c = '\b'; return true;
    case 'f': c = '\f'; return true;
    case 'n': c = '\n'; return true;
    case 'r': c = '\r'; return true;
    case 't': c = '\t'; return true;
    case 'u': break;
    default: return false;
  }
  const int high = hex4(p + 2, end);
  if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return false;
  if (high < 0xD800 || high > 0xDBFF) {
    c = static_cast<char32_t>(high);
    after = p + 6;
    return true;
  }
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return false;
  const int low = hex4(p + 8, end);
  if (low < 0xDC00 || low > 0xDFFF) return false;
  c = 0x10000 + (static_cast<char32_t>(high - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
  after = p + 12;
  return true;
}

// Whether the escape [p, after) for `c` is the writer's own form of it.
bool escape_as_written(const char* p, const char* after, char32_t c) {
  if (after - p == 2) return p[1] != '/';
  if (c >= 0x20 || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
  return p[2] == '0' && p[3] == '0' && p[4] == kHex[c >> 4] && p[5] == kHex[c & 0xF];
}

// The characters of a string body that was read already (escapes checked).
void decode_string_body(std::string_view body, std::string& out) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (escape == nullptr) {
      out.append(p, static_cast<std::size_t>(end - p));
      return;
    }
    out.append(p, static_cast<std::size_t>(escape - p));
    char32_t c = 0;
    const char* after = escape + 2;
    read_escape(escape, end, c, after);
    base::append_utf8(out, c);
    p = after;
  }
}

// A number's text read as the strict reader reads it, in the C locale
// whatever the process's locale is.
double read_double(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

struct Number {
  enum class Kind { kUnsigned, kInteger, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t unsigned_value = 0;
  double float_value = 0;
};

// One pass over the reply's text. It reads the structure with a state of
// its own (an explicit stack of open containers, so no input reaches the
// call stack), keeps the turn and the content, and writes the steps as the
// page receives them. The steps' bytes are copied from the input in runs:
// only what the writer writes differently (white space, an escape in
// another form, a number's other spelling, members out of key order) breaks
// a run.
class Reader {
 public:
  enum class Outcome { kMore, kDone, kFailed };

  // The text starts at `begin` and stays there; it may grow.
  explicit Reader(const char* begin) : p_(begin), end_(begin) { frames_.reserve(kReplyMaxDepth + 1); }

  // Reads on up to `end`. kMore: the text read so far is fine and may go on
  // (a token cut by `end` is read again whole later); `final` says it ends
  // at `end`.
  Outcome advance(const char* end, bool final);
  const std::string& error() const { return error_; }
  const char* position() const { return p_; }
  Reply take() { return Reply{*turn_, std::move(*content_), std::move(steps_)}; }

 private:
  enum class Slot { kNone, kTurn, kContent, kSteps, kSkip };
  enum class Form { kNone, kObject, kArray };
  // Where the reader stands: before the reply's container, directly inside
  // it, inside the kept steps, inside a skipped member, or past the end.
  enum class Mode { kStart, kTop, kSteps, kSkip, kEnd };
  enum class StringUse { kCheck, kDecode, kSteps };
  // What the next token may be.
  enum class State { kValue, kFirstMember, kFirstElement, kAfterValue, kKey, kColon, kTrailing, kDone };

  // One open container of the steps.
  struct Frame {
    bool object = false;
    bool ordered = true;  // its keys so far are in strictly ascending order
    std::size_t first_member = 0;
    std::string_view last_key;  // the last key, decoded (into last_key_text when it had escapes)
    bool last_in_text = false;
    std::string last_key_text;
    std::string_view key() const { return last_in_text ? std::string_view(last_key_text) : last_key; }
  };
  // An object member of the steps as written: where it begins (its key's
  // quotation mark), where its key ends and where its value ends.
  struct Member {
    std::size_t begin, key_end, end;
  };

  bool fail(const char* text) {
    if (error_.empty()) error_ = text;
    return false;
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // The reply is the value from `start` to here, which is no container.
  bool not_a_reply(const char* start) {
    auto value = base::read_json(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!value.ok()) return syntax();
    return fail(base::invalid_type_message(base::describe_json_value(value->value), kReplyType));
  }
  bool syntax() { return fail(kNotWellFormed); }
  // The text ends inside a token: a failure when it ends there for good.
  bool incomplete() {
    if (final_) return syntax();
    more_ = true;
    return false;
  }

  // The steps' text: the bytes from pending_ up to a point are still to be
  // copied from the input.
  void flush_to(const char* to) {
    steps_.append(pending_, static_cast<std::size_t>(to - pending_));
    pending_ = to;
  }
  void flush() { flush_to(p_); }
  std::size_t written_at(const char* at) const { return steps_.size() + static_cast<std::size_t>(at - pending_); }

  void skip_white_space() {
    if (p_ == end_ || !is_white_space(*p_)) return;
    if (mode_ == Mode::kSteps) flush();
    while (p_ < end_ && is_white_space(*p_)) ++p_;
    if (mode_ == Mode::kSteps) pending_ = p_;
  }

  // The field the next value directly inside the reply's container fills:
  // the member's key in the object form, the element's position in the
  // array form.
  Slot peek_slot() const {
    if (form_ == Form::kObject) return pending_slot_;
    if (elements_ == 0) return Slot::kTurn;
    if (elements_ == 1) return Slot::kContent;
    if (elements_ == 2) return Slot::kSteps;
    return Slot::kNone;
  }
  Slot take_slot() {
    const Slot slot = peek_slot();
    if (form_ == Form::kObject) {
      pending_slot_ = Slot::kNone;
    } else {
      ++elements_;
    }
    return slot;
  }
  // A value of the wrong kind for its field, or one that is skipped.
  bool value_at_top(Slot slot) {
    switch (slot) {
      case Slot::kSkip: return true;
      case Slot::kTurn: return fail(kTurnNotInteger);
      case Slot::kContent: return fail(kContentNotString);
      case Slot::kNone: return fail(kTooManyElements);
      case Slot::kSteps: break;
    }
    return true;
  }
  bool claim(Slot slot, bool& seen) {
    if (seen) return fail("repeated member");
    seen = true;
    pending_slot_ = slot;
    return true;
  }

  template <StringUse use>
  bool read_string(std::string* decoded = nullptr, bool* escaped = nullptr);
  bool read_number(Number& n);
  void write_number(const char* start, const Number& n);

  bool open(bool object);
  bool close();
  void push_frame(bool object) {
    Frame& frame = frames_.emplace_back();
    frame.object = object;
    frame.first_member = members_.size();
  }
  // Its fields are stored one by one: a whole Member built on the stack and
  // copied in costs a stalled load (two narrow stores read back as one wide
  // load) on every key.
  void add_member(std::size_t begin, std::size_t key_end) {
    Member& m = members_.emplace_back();
    m.begin = begin;
    m.key_end = key_end;
  }
  void end_member() {
    if (members_.size() > frames_.back().first_member) members_.back().end = written_at(p_);
  }
  void sort_members(const Frame& frame);
  bool step();
  void run_steps();
  const char* plain_string_end(const char* p) const;
  bool value(char c);
  bool close_container();
  bool key();
  bool string_value();
  bool number_value();
  bool literal_value();

  const char* p_;
  const char* end_;
  bool final_ = false;
  bool more_ = false;
  State state_ = State::kValue;
  const char* pending_ = nullptr;
  Mode mode_ = Mode::kStart;
  Form form_ = Form::kNone;
  std::size_t depth_ = 0;     // open kept containers, the reply's own included
  std::size_t skip_ = 0;      // open containers of a skipped member, its own included
  std::size_t elements_ = 0;  // array form: elements met so far
  Slot pending_slot_ = Slot::kNone;
  bool seen_turn_ = false, seen_content_ = false, seen_steps_ = false;
  std::optional<uint32_t> turn_;
  std::optional<std::string> content_;
  std::string steps_ = "null";
  std::vector<bool> kinds_;  // every open container: true for an object
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string scratch_;
  std::string error_;
};

template <Reader::StringUse use>
bool Reader::read_string(std::string* decoded, bool* escaped) {
  const char* p = p_ + 1;
  const char* run = p;  // decoding: the first byte not yet appended
  for (;;) {
    p = skip_plain(p, end_);
    if (p == end_) return incomplete();
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (use == StringUse::kDecode) decoded->append(run, static_cast<std::size_t>(p - run));
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      // The longest escape is a surrogate pair of 12 bytes.
      if (end_ - p < 12 && !final_) return incomplete();
      if (escaped != nullptr) *escaped = true;
      char32_t ch = 0;
      const char* after = nullptr;
      if (!read_escape(p, end_, ch, after)) return syntax();
      if constexpr (use == StringUse::kDecode) {
        decoded->append(run, static_cast<std::size_t>(p - run));
        base::append_utf8(*decoded, ch);
        run = after;
      }
      if constexpr (use == StringUse::kSteps) {
        if (!escape_as_written(p, after, ch)) {
          flush_to(p);
          append_string_char(steps_, ch);
          pending_ = after;
        }
      }
      p = after;
      continue;
    }
    if (c < 0x20) return syntax();
    if (end_ - p < 4 && !final_) return incomplete();
    const std::size_t n = utf8_sequence(p, end_);
    if (n == 0) return syntax();
    p += n;
  }
}

bool Reader::read_number(Number& n) {
  const char* const start = p_;
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return incomplete();
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end_ && is_digit(*p)) ++p;
  } else {
    return syntax();
  }
  const char* const integral_end = p;
  bool integral = true;
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_) return incomplete();
    if (!is_digit(*p)) return syntax();
    while (p < end_ && is_digit(*p)) ++p;
    integral = false;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return incomplete();
    if (!is_digit(*p)) return syntax();
    while (p < end_ && is_digit(*p)) ++p;
    integral = false;
  }
  // More digits may follow.
  if (p == end_ && !final_) return incomplete();
  p_ = p;
  if (integral) {
    // Held as an integer when it fits: unsigned 64 bits, or signed 64 bits
    // when negative; else as a double, like the strict reader.
    uint64_t v = 0;
    bool fits = true;
    for (const char* d = start + (negative ? 1 : 0); d < integral_end; ++d) {
      const auto digit = static_cast<uint64_t>(*d - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + digit;
    }
    if (fits && !negative) {
      n.kind = Number::Kind::kUnsigned;
      n.unsigned_value = v;
      return true;
    }
    if (fits && v <= (uint64_t{1} << 63)) {
      n.kind = Number::Kind::kInteger;
      return true;
    }
  }
  n.kind = Number::Kind::kFloat;
  n.float_value = read_double(std::string_view(start, static_cast<std::size_t>(p - start)));
  if (!std::isfinite(n.float_value)) return syntax();
  return true;
}

// The number that ends at p_ and began at `start`, as the writer writes it:
// integers in decimal ("-0" is 0), doubles in their shortest form.
void Reader::write_number(const char* start, const Number& n) {
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  if (n.kind != Number::Kind::kFloat) {
    if (text == "-0") {
      flush_to(start);
      steps_.push_back('0');
      pending_ = p_;
    }
    return;
  }
  std::string written;
  base::append_json_double(written, n.float_value);
  if (written == text) return;
  flush_to(start);
  steps_ += written;
  pending_ = p_;
}

bool Reader::open(bool object) {
  switch (mode_) {
    case Mode::kSkip:
      ++skip_;
      break;
    case Mode::kStart:
      form_ = object ? Form::kObject : Form::kArray;
      depth_ = 1;
      mode_ = Mode::kTop;
      break;
    case Mode::kSteps:
      if (depth_ + 1 > kReplyMaxDepth) return fail("nesting too deep");
      push_frame(object);
      ++depth_;
      break;
    case Mode::kTop:
      switch (take_slot()) {
        case Slot::kSkip:
          skip_ = 1;
          mode_ = Mode::kSkip;
          break;
        case Slot::kSteps:
          if (depth_ + 1 > kReplyMaxDepth) return fail("nesting too deep");
          steps_.clear();
          pending_ = p_;
          push_frame(object);
          ++depth_;
          mode_ = Mode::kSteps;
          break;
        case Slot::kTurn: return fail(kTurnNotInteger);
        case Slot::kContent: return fail(kContentNotString);
        case Slot::kNone: return fail(kTooManyElements);
      }
      break;
    case Mode::kEnd:
      return syntax();
  }
  kinds_.push_back(object);
  ++p_;
  return true;
}

bool Reader::close() {
  switch (mode_) {
    case Mode::kSkip:
      if (--skip_ == 0) mode_ = Mode::kTop;
      break;
    case Mode::kSteps: {
      const Frame& frame = frames_.back();
      if (frame.object) {
        end_member();
        if (!frame.ordered) sort_members(frame);
        members_.resize(frame.first_member);
      }
      frames_.pop_back();
      --depth_;
      if (depth_ == 1) {
        // The steps end with this bracket. Their buffer keeps room for the
        // head of the page's text, which is written in front of them.
        kinds_.pop_back();
        ++p_;
        steps_.reserve(steps_.size() + static_cast<std::size_t>(p_ - pending_) + kPageHeadRoom +
                       (content_ ? content_->size() : 0));
        flush();
        pending_ = nullptr;
        mode_ = Mode::kTop;
        return true;
      }
      break;
    }
    case Mode::kTop:
      // The reply's own container ends.
      depth_ = 0;
      mode_ = Mode::kEnd;
      if (form_ == Form::kArray && elements_ < 2) return fail(base::short_array_message(elements_, kReplyLength));
      if (!turn_) return fail("no turn");
      if (!content_) return fail("no content");
      break;
    case Mode::kStart:
    case Mode::kEnd:
      return syntax();
  }
  kinds_.pop_back();
  ++p_;
  return true;
}

// An object of the steps whose keys came out of order or repeated: its
// members rewritten in ascending byte order of their keys, the last of
// equal keys kept. p_ stands on its closing brace.
void Reader::sort_members(const Frame& frame) {
  flush();
  struct Entry {
    std::string key;
    std::size_t begin, end;
  };
  std::vector<Entry> entries;
  entries.reserve(members_.size() - frame.first_member);
  for (std::size_t i = frame.first_member; i < members_.size(); ++i) {
    const Member& m = members_[i];
    const std::string_view written(steps_.data() + m.begin + 1, m.key_end - m.begin - 2);
    Entry e{std::string(), m.begin, m.end};
    decode_string_body(written, e.key);
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::string region;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!region.empty()) region.push_back(',');
    region.append(steps_, entries[i].begin, entries[i].end - entries[i].begin);
  }
  steps_.resize(members_[frame.first_member].begin);
  steps_ += region;
}

bool Reader::key() {
  const char* const body = p_ + 1;
  bool escaped = false;
  switch (mode_) {
    case Mode::kSkip:
      return read_string<StringUse::kCheck>();
    case Mode::kSteps: {
      Frame& frame = frames_.back();
      const std::size_t begin = written_at(p_);
      if (!read_string<StringUse::kSteps>(nullptr, &escaped)) return false;
      add_member(begin, written_at(p_));
      if (!frame.ordered) return true;
      std::string_view name(body, static_cast<std::size_t>(p_ - 1 - body));
      if (escaped) {
        scratch_.clear();
        decode_string_body(name, scratch_);
        name = scratch_;
      }
      if (members_.size() - frame.first_member > 1 && !key_less(frame.key(), name)) {
        frame.ordered = false;
        return true;
      }
      if (escaped) {
        frame.last_key_text.assign(name);
        frame.last_in_text = true;
      } else {
        frame.last_key = name;
        frame.last_in_text = false;
      }
      return true;
    }
    case Mode::kTop: {
      if (!read_string<StringUse::kCheck>(nullptr, &escaped)) return false;
      std::string_view name(body, static_cast<std::size_t>(p_ - 1 - body));
      if (escaped) {
        scratch_.clear();
        decode_string_body(name, scratch_);
        name = scratch_;
      }
      if (name == "turn") return claim(Slot::kTurn, seen_turn_);
      if (name == "content") return claim(Slot::kContent, seen_content_);
      if (name == "steps") return claim(Slot::kSteps, seen_steps_);
      pending_slot_ = Slot::kSkip;
      return true;
    }
    case Mode::kStart:
    case Mode::kEnd:
      break;
  }
  return syntax();
}

bool Reader::string_value() {
  switch (mode_) {
    case Mode::kSkip: return read_string<StringUse::kCheck>();
    case Mode::kSteps: return read_string<StringUse::kSteps>();
    case Mode::kTop: {
      const Slot slot = peek_slot();
      if (slot == Slot::kContent) {
        std::string text;
        if (!read_string<StringUse::kDecode>(&text)) return false;
        take_slot();
        content_ = std::move(text);
        return true;
      }
      if (slot == Slot::kSteps) {
        steps_.clear();
        pending_ = p_;
        if (!read_string<StringUse::kSteps>()) {
          steps_ = "null";
          return false;
        }
        flush();
        pending_ = nullptr;
        take_slot();
        return true;
      }
      if (!read_string<StringUse::kCheck>()) return false;
      return value_at_top(take_slot());
    }
    case Mode::kStart: {
      const char* const start = p_;
      if (!read_string<StringUse::kCheck>()) return false;
      return not_a_reply(start);
    }
    case Mode::kEnd:
      break;
  }
  return syntax();
}

bool Reader::number_value() {
  const char* const start = p_;
  Number n;
  if (!read_number(n)) return false;
  switch (mode_) {
    case Mode::kSkip: return true;
    case Mode::kSteps: write_number(start, n); return true;
    case Mode::kTop: {
      const Slot slot = take_slot();
      if (slot == Slot::kTurn && n.kind == Number::Kind::kUnsigned) {
        if (n.unsigned_value > std::numeric_limits<uint32_t>::max()) return fail("turn out of range");
        turn_ = static_cast<uint32_t>(n.unsigned_value);
        return true;
      }
      if (slot == Slot::kSteps) {
        steps_.clear();
        pending_ = start;
        write_number(start, n);
        flush();
        pending_ = nullptr;
        return true;
      }
      return value_at_top(slot);
    }
    case Mode::kStart: return not_a_reply(start);
    case Mode::kEnd: break;
  }
  return syntax();
}

bool Reader::literal_value() {
  std::string_view word;
  switch (*p_) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    default: word = "null"; break;
  }
  if (static_cast<std::size_t>(end_ - p_) < word.size()) return incomplete();
  if (std::memcmp(p_, word.data(), word.size()) != 0) return syntax();
  p_ += word.size();
  switch (mode_) {
    case Mode::kSkip:
    case Mode::kSteps: return true;
    case Mode::kTop: {
      const Slot slot = take_slot();
      if (slot == Slot::kSteps) {
        steps_.assign(word);
        return true;
      }
      return value_at_top(slot);
    }
    case Mode::kStart: return not_a_reply(p_ - word.size());
    case Mode::kEnd: break;
  }
  return syntax();
}

// One token, or the end of the text, for the state the reader is in.
bool Reader::step() {
  skip_white_space();
  if (p_ == end_) {
    if (state_ == State::kTrailing && final_) {
      state_ = State::kDone;
      return true;
    }
    return incomplete();
  }
  const char c = *p_;
  switch (state_) {
    case State::kValue: return value(c);
    case State::kFirstElement:
      if (c == ']') return close_container();
      return value(c);
    case State::kFirstMember:
      if (c == '}') return close_container();
      state_ = State::kKey;
      [[fallthrough]];
    case State::kKey:
      if (c != '"') return syntax();
      if (!key()) return false;
      state_ = State::kColon;
      return true;
    case State::kColon:
      if (c != ':') return syntax();
      ++p_;
      state_ = State::kValue;
      return true;
    case State::kAfterValue: {
      const bool object = kinds_.back();
      if (c == ',') {
        if (mode_ == Mode::kSteps && object) end_member();
        ++p_;
        state_ = object ? State::kKey : State::kValue;
        return true;
      }
      if (c == (object ? '}' : ']')) return close_container();
      return syntax();
    }
    case State::kTrailing:
    case State::kDone:
      break;
  }
  return syntax();
}

bool Reader::value(char c) {
  if (c == '{' || c == '[') {
    const bool object = c == '{';
    if (!open(object)) return false;
    state_ = object ? State::kFirstMember : State::kFirstElement;
    return true;
  }
  bool ok;
  if (c == '"') {
    ok = string_value();
  } else if (c == 't' || c == 'f' || c == 'n') {
    ok = literal_value();
  } else if (c == '-' || is_digit(c)) {
    ok = number_value();
  } else {
    ok = syntax();
  }
  if (ok) state_ = kinds_.empty() ? State::kTrailing : State::kAfterValue;
  return ok;
}

bool Reader::close_container() {
  if (!close()) return false;
  state_ = kinds_.empty() ? State::kTrailing : State::kAfterValue;
  return true;
}

// Past the closing quotation mark of the string whose body starts at `p`,
// when the string is whole before the end and has no escape: nullptr for
// any other, which read_string reads.
const char* Reader::plain_string_end(const char* p) const {
  for (;;) {
    p = skip_plain(p, end_);
    if (p == end_) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\' || c < 0x20 || (end_ - p < 4 && !final_)) return nullptr;
    const std::size_t n = utf8_sequence(p, end_);
    if (n == 0) return nullptr;
    p += n;
  }
}

// The steps' common tokens read in one loop: white space, strings without
// escapes, literals, and containers of them below the steps' own. Each is
// read and written exactly as step() would; at any other token (a number,
// an escape, a fault, a token cut by the end, an object whose members need
// sorting, the steps' own end) it stops before that token, with the state
// step() continues from.
void Reader::run_steps() {
  const char* p = p_;
  const char* const end = end_;
  State state = state_;
  while (p != end) {
    const char c = *p;
    if (is_white_space(c)) {
      flush_to(p);
      while (p < end && is_white_space(*p)) ++p;
      pending_ = p;
      continue;
    }
    bool closing = false;
    switch (state) {
      case State::kFirstMember:
        if (c == '}') {
          closing = true;
          break;
        }
        state = State::kKey;
        [[fallthrough]];
      case State::kKey: {
        if (c != '"') goto stop;
        const char* const after = plain_string_end(p + 1);
        if (after == nullptr) goto stop;
        Frame& frame = frames_.back();
        add_member(written_at(p), written_at(after));
        if (frame.ordered) {
          const std::string_view name(p + 1, static_cast<std::size_t>(after - p - 2));
          if (members_.size() - frame.first_member > 1 && !key_less(frame.key(), name)) {
            frame.ordered = false;
          } else {
            frame.last_key = name;
            frame.last_in_text = false;
          }
        }
        p = after;
        state = State::kColon;
        continue;
      }
      case State::kColon:
        if (c != ':') goto stop;
        ++p;
        state = State::kValue;
        continue;
      case State::kAfterValue: {
        const bool object = kinds_.back();
        if (c == ',') {
          if (object && members_.size() > frames_.back().first_member) members_.back().end = written_at(p);
          ++p;
          state = object ? State::kKey : State::kValue;
          continue;
        }
        if (c != (object ? '}' : ']')) goto stop;
        closing = true;
        break;
      }
      case State::kFirstElement:
        if (c == ']') {
          closing = true;
          break;
        }
        [[fallthrough]];
      case State::kValue:
        if (c == '"') {
          const char* const after = plain_string_end(p + 1);
          if (after == nullptr) goto stop;
          p = after;
        } else if (c == '{' || c == '[') {
          if (depth_ + 1 > kReplyMaxDepth) goto stop;
          const bool object = c == '{';
          push_frame(object);
          ++depth_;
          kinds_.push_back(object);
          ++p;
          state = object ? State::kFirstMember : State::kFirstElement;
          continue;
        } else if (c == 't' || c == 'f' || c == 'n') {
          const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
            goto stop;
          }
          p += word.size();
        } else {
          goto stop;
        }
        state = State::kAfterValue;
        continue;
      case State::kTrailing:
      case State::kDone:
        goto stop;
    }
    if (!closing) goto stop;
    {
      // The steps' own end, and members to sort, are step()'s.
      if (depth_ <= 2) goto stop;
      const Frame& frame = frames_.back();
      if (frame.object) {
        if (!frame.ordered) goto stop;
        if (members_.size() > frame.first_member) members_.back().end = written_at(p);
        members_.resize(frame.first_member);
      }
      frames_.pop_back();
      --depth_;
      kinds_.pop_back();
      ++p;
      state = State::kAfterValue;
    }
  }
stop:
  p_ = p;
  state_ = state;
}

Reader::Outcome Reader::advance(const char* end, bool final) {
  end_ = end;
  final_ = final;
  for (;;) {
    if (mode_ == Mode::kSteps) run_steps();
    // A token cut off by the end is undone, to be read again whole.
    const char* const token = p_;
    const std::size_t written = steps_.size();
    const char* const pending = pending_;
    more_ = false;
    if (!step()) {
      if (!more_) return Outcome::kFailed;
      p_ = token;
      steps_.resize(written);
      pending_ = pending;
      return Outcome::kMore;
    }
    if (state_ == State::kDone) return Outcome::kDone;
  }
}

}  // namespace

struct GatewayReplyReader::Impl : Reader {
  using Reader::Reader;
};

GatewayReplyReader::GatewayReplyReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}
GatewayReplyReader::~GatewayReplyReader() = default;
GatewayReplyReader::GatewayReplyReader(GatewayReplyReader&&) noexcept = default;
GatewayReplyReader& GatewayReplyReader::operator=(GatewayReplyReader&&) noexcept = default;

void GatewayReplyReader::start(const char* begin) {
  impl_ = std::make_unique<Impl>(begin);
  begin_ = begin;
  retry_at_ = 0;
  outcome_ = Outcome::kMore;
}

void GatewayReplyReader::advance(std::string_view body) {
  if (body.size() > max_bytes_) outcome_ = Outcome::kFailed;
  if (impl_ == nullptr || begin_ != body.data()) {
    // The first bytes, or a buffer that moved: from the start.
    if (outcome_ == Outcome::kFailed) return;
    start(body.data());
  }
  if (outcome_ != Outcome::kMore || body.size() < retry_at_) return;
  try {
    switch (impl_->advance(body.data() + body.size(), false)) {
      case Reader::Outcome::kMore: break;
      case Reader::Outcome::kDone: outcome_ = Outcome::kDone; break;
      case Reader::Outcome::kFailed: outcome_ = Outcome::kFailed; return;
    }
  } catch (...) {
    // Read again, whole, by finish().
    impl_.reset();
    return;
  }
  // A long token is read again only once the text has grown by as much
  // again, so that no token costs more than twice its length.
  const std::size_t read = static_cast<std::size_t>(impl_->position() - begin_);
  retry_at_ = body.size() + std::max<std::size_t>(body.size() - read, 1);
}

base::Result<Reply> GatewayReplyReader::finish(std::string_view body) {
  if (body.size() > max_bytes_) return base::err("the reply is too large");
  try {
    if (impl_ == nullptr || begin_ != body.data()) start(body.data());
    if (outcome_ == Outcome::kMore) {
      outcome_ = impl_->advance(body.data() + body.size(), true) == Reader::Outcome::kDone ? Outcome::kDone
                                                                                           : Outcome::kFailed;
    }
    if (outcome_ == Outcome::kDone) {
      outcome_ = Outcome::kTaken;
      return impl_->take();
    }
  } catch (const std::bad_alloc&) {
    return base::err("out of memory");
  } catch (...) {
    return base::err("invalid reply");
  }
  // A byte-order mark or a NUL byte never reads as a reply; they are named
  // before any other fault.
  if (base::has_byte_order_mark(body)) return base::err("byte-order mark before the value");
  if (std::memchr(body.data(), '\0', body.size()) != nullptr) return base::err("NUL byte");
  if (outcome_ == Outcome::kTaken || impl_->error().empty()) return base::err("invalid reply");
  return base::err(impl_->error());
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
