// The gateway's reply against a model written from the reply's rules alone:
// a plain recursive reading of the body (JSON grammar, UTF-8, escapes,
// numbers, the reply's forms, fields, limits) that makes the page's answer
// for the turn it names, compared with what the client answers for every
// input, read whole and as it arrives in pieces of varying sizes.
//
// The first byte of an input steers the run, the rest is the body:
//   bits 0-3  the pattern of piece sizes (1 to 64 bytes)
//   bit 6     no room is made for the body's length before its pieces
//   0x80      spaces are added after the body up to exactly the size
//             limit; 0x81: to one byte more (only these two values, so
//             that the large bodies stay rare among the mutations)
// The model recurses once per nesting level; libFuzzer's input sizes keep
// that shallow.

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "local_sandbox/reply.h"

namespace {

// Ten mebibytes, 10 * 1024 * 1024. A body of exactly this many bytes is still read; one byte more
// is refused before any parsing.
constexpr std::size_t kLimit = 10'485'760;
// Counted with the reply itself as level 1, so a container that is the value of steps sits at
// level 2 and steps may nest 126 containers deep.
constexpr std::size_t kMaxLevel = 127;

// A JSON value as the page's steps hold it.
struct Value {
  // The kind says which of the fields below holds the value. The others keep their defaults, and a
  // fresh Value is a JSON null.
  enum class Kind { kNull, kTrue, kFalse, kUnsigned, kSigned, kDouble, kString, kArray, kObject } kind = Kind::kNull;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Value> items;
  std::map<std::string, Value> members;  // byte order of the keys, one value a key
};

// A recursive descent over one body. The parsing methods share the cursor p_, return false at the
// first breach of the grammar or limits, and leave p_ wherever they stopped, so a failed Model
// cannot be resumed. An instance serves one read(), since the cursor and the collected fields are
// not reset.
class Model {
 public:
  explicit Model(std::string_view text) : t_(text) {}

  // Whether the body reads as a reply; then its turn, and the page's
  // answer when that turn was sent (nullopt for "invalid_reply").
  bool read(uint32_t& turn, std::optional<std::string>& page) {
    if (t_.size() > kLimit) return false;
    ws();
    if (at_end()) return false;
    bool ok = false;
    if (peek() == '{') ok = by_key();
    else if (peek() == '[') ok = by_position();
    if (!ok) return false;
    ws();
    // Only white space may follow the reply, and both required fields must have been seen. This is
    // also what refuses "{}", which by_key() lets through.
    if (!at_end() || !turn_ || !content_) return false;
    turn = *turn_;
    // A blank content still counts as a readable reply: the turn is reported, but page stays
    // nullopt, so the caller expects a refusal for it.
    if (blank(*content_)) return true;
    std::string text = "{\"content\":";
    write_string(text, *content_);
    text += ",\"steps\":";
    // Steps that are absent, null or of another non-array kind do not spoil the reply; the page
    // gets an empty array for them.
    if (steps_ && steps_->kind == Value::Kind::kArray) {
      write(text, *steps_);
    } else {
      text += "[]";
    }
    text += "}";
    page = std::move(text);
    return true;
  }

 private:
  bool at_end() const { return p_ >= t_.size(); }
  char peek() const { return t_[p_]; }
  void ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
  }
  // Skips white space before testing for c. The skipped space stays consumed even when c is not
  // there, which is harmless because the callers may skip it at that point anyway.
  bool eat(char c) {
    ws();
    if (at_end() || peek() != c) return false;
    ++p_;
    return true;
  }

  // Reads the object form with p_ on the opening brace. After a comma the loop demands another
  // quoted name, so a trailing comma such as {"turn":1,} fails.
  bool by_key() {
    ++p_;
    bool seen[3] = {false, false, false};
    if (eat('}')) return true;
    for (;;) {
      ws();
      std::string key;
      if (at_end() || peek() != '"' || !string(key) || !eat(':')) return false;
      int slot = key == "turn" ? 0 : key == "content" ? 1 : key == "steps" ? 2 : -1;
      if (slot >= 0) {
        // A repeated turn, content or steps refuses the whole reply, while unknown names may
        // repeat freely.
        if (seen[slot]) return false;
        seen[slot] = true;
      }
      if (!field(slot)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // Reads the array form: turn, content and optionally steps, in that order. [7,"hi"] ends with
  // count 2 and passes; [7] ends with count 1 and fails, and a fourth element is refused before it
  // is parsed.
  bool by_position() {
    ++p_;
    int count = 0;
    if (eat(']')) return false;
    for (;;) {
      if (count >= 3) return false;
      if (!field(count++)) return false;
      if (eat(']')) return count >= 2;
      if (!eat(',')) return false;
    }
  }

  // The value of field 0 (turn), 1 (content), 2 (steps) or -1 (skipped).
  bool field(int slot) {
    ws();
    Value v;
    const std::size_t start = p_;
    // Steps start at level 2, inside the reply's own level. The other slots pass 0, which turns
    // depth counting off for everything beneath them.
    if (!value(v, slot == 2 ? 2 : 0)) return false;
    if (slot == 0) {
      const std::string_view text = t_.substr(start, p_ - start);
      // The turn must be a plain unsigned integer: 7 passes, while 7.0, 7e0 and -0 are refused. A
      // number too big for 64 bits has become a double by now and fails on its kind.
      if (v.kind != Value::Kind::kUnsigned || text.find_first_of("-.eE") != std::string_view::npos) return false;
      if (v.u > 0xFFFFFFFFu) return false;
      turn_ = static_cast<uint32_t>(v.u);
    } else if (slot == 1) {
      if (v.kind != Value::Kind::kString) return false;
      content_ = v.s;
    } else if (slot == 2) {
      steps_ = std::move(v);
    }
    return true;
  }

  // A value; `level` is the nesting level a container here would have (0:
  // not counted, a skipped member).
  bool value(Value& v, std::size_t level) {
    ws();
    if (at_end()) return false;
    const char c = peek();
    if (c == '{' || c == '[') {
      if (level > kMaxLevel) return false;
      // Zero stays zero on the way down, so a skipped member never reaches the depth limit; a
      // counted container hands its children the next level.
      const std::size_t below = level == 0 ? 0 : level + 1;
      ++p_;
      const bool object = c == '{';
      v.kind = object ? Value::Kind::kObject : Value::Kind::kArray;
      if (eat(object ? '}' : ']')) return true;
      for (;;) {
        if (object) {
          ws();
          std::string key;
          if (at_end() || peek() != '"' || !string(key) || !eat(':')) return false;
          Value member;
          if (!value(member, below)) return false;
          // Assignment makes the last of several equal keys win, so {"a":1,"a":2} holds only 2.
          v.members[key] = std::move(member);
        } else {
          // The element is added first and parsed in place. The recursion grows only that
          // element's own containers, so the reference from back() stays valid.
          v.items.emplace_back();
          if (!value(v.items.back(), below)) return false;
        }
        if (eat(object ? '}' : ']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (c == '"') {
      v.kind = Value::Kind::kString;
      return string(v.s);
    }
    for (const auto& [word, kind] : {std::pair{std::string_view("true"), Value::Kind::kTrue},
                                     std::pair{std::string_view("false"), Value::Kind::kFalse},
                                     std::pair{std::string_view("null"), Value::Kind::kNull}}) {
      // Only the word itself is matched. In "truex" the x is left over, and the caller refuses it
      // because it is neither a comma nor a closing bracket.
      if (t_.substr(p_, word.size()) == word) {
        p_ += word.size();
        v.kind = kind;
        return true;
      }
    }
    return number(v);
  }

  bool digits() {
    const std::size_t from = p_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
    return p_ > from;
  }

  // Follows the JSON number grammar, then picks the narrowest kind: unsigned, signed when there is
  // a minus, otherwise double. In "01" only the 0 is taken and the leftover 1 fails in the caller.
  bool number(Value& v) {
    const std::size_t start = p_;
    const bool negative = peek() == '-';
    if (negative) ++p_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++p_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    const std::string text(t_.substr(start, p_ - start));
    if (integral) {
      const char* first = text.data() + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(first, text.data() + text.size(), magnitude);
      // Integers beyond 64 bits fall through to the double branch: 18446744073709551616 is kept as
      // a double rather than refused.
      if (ec == std::errc() && end == text.data() + text.size()) {
        if (!negative) {
          v.kind = Value::Kind::kUnsigned;
          v.u = magnitude;
          return true;
        }
        if (magnitude <= (uint64_t{1} << 63)) {
          v.kind = Value::Kind::kSigned;
          // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
          // smaller ones; it is mapped to INT64_MIN directly. The text -0 becomes a signed 0 and
          // is later written as 0.
          v.i = magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
          return true;
        }
      }
    }
    // A fixed C locale keeps the dot as the decimal point whatever locale the process runs in. It
    // is created once and kept for the whole run.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    v.kind = Value::Kind::kDouble;
    v.d = strtod_l(text.c_str(), nullptr, c_locale);
    // An overflow such as 1e400 turns into infinity, which JSON cannot express, so the body is
    // refused. An underflow to zero is finite and passes.
    return std::isfinite(v.d);
  }

  // Reads four hex digits of either case and moves p_ past them, or returns -1 with p_ unmoved
  // when one is missing or wrong.
  int hex4() {
    if (p_ + 4 > t_.size()) return -1;
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[p_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      n = n * 16 + d;
    }
    p_ += 4;
    return n;
  }

  // Encodes a code point in one to four bytes; 0xE9 becomes C3 A9. Surrogates must not be passed
  // in, and string() filters or combines them beforehand.
  static void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // One UTF-8 character at p_ (not ASCII) into `out`.
  bool utf8_char(std::string& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[p_ + k]); };
    const unsigned char c = b(0);
    // Lead bytes C0, C1 and F5 upward, and stray continuation bytes, give length 0 and are
    // refused.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || p_ + n > t_.size()) return false;
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // below the least 0x800 for three bytes, and ED A0 80 decodes to 0xD800.
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(t_.substr(p_, n));
    p_ += n;
    return true;
  }

  // Expects p_ on the opening quote and appends the decoded text to out, leaving p_ past the
  // closing quote. On failure out may hold part of the text.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control bytes are refused, though the same characters are accepted when escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_char(out)) return false;
        continue;
      }
      ++p_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return false;
      const char e = peek();
      ++p_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int hi = hex4();
          if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return false;
          uint32_t cp = static_cast<uint32_t>(hi);
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") return false;
            p_ += 2;
            const int lo = hex4();
            // Also catches the -1 that hex4() returns for bad digits.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Empty or only White_Space characters (the text is well-formed UTF-8).
  static bool blank(const std::string& s) {
    static const char* const kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                          "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                          "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                          "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                          "\xE3\x80\x80"};
    // Each match removes a whole encoded character, so rest keeps starting on a character
    // boundary. The zero width space, E2 80 8B, is not in the list and makes a text non-blank.
    std::string_view rest(s);
    while (!rest.empty()) {
      bool found = false;
      for (const char* space : kSpaces) {
        if (rest.substr(0, std::strlen(space)) == space) {
          rest.remove_prefix(std::strlen(space));
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  static void write_string(std::string& out, const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
      // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
      // below; the cast keeps UTF-8 bytes unescaped.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }

  // Writes compact JSON with no white space. The result is compared byte for byte with the
  // client's, so key order, escapes and number forms all matter.
  static void write(std::string& out, const Value& v) {
    switch (v.kind) {
      case Value::Kind::kNull: out += "null"; return;
      case Value::Kind::kTrue: out += "true"; return;
      case Value::Kind::kFalse: out += "false"; return;
      case Value::Kind::kUnsigned: out += std::to_string(v.u); return;
      case Value::Kind::kSigned: out += std::to_string(v.i); return;
      case Value::Kind::kDouble: {
        char buf[64];
        // The shortest text that reads back to the same double, which fits the buffer easily.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.d);
        const std::string_view text(buf, static_cast<std::size_t>(end - buf));
        out += text;
        // Keeps a double recognisable as one: 100.0 comes out of to_chars as 100 and is written
        // 100.0, while 1e+20 is left alone.
        if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
        return;
      }
      case Value::Kind::kString: write_string(out, v.s); return;
      case Value::Kind::kArray: {
        out += '[';
        for (std::size_t k = 0; k < v.items.size(); ++k) {
          if (k > 0) out += ',';
          write(out, v.items[k]);
        }
        out += ']';
        return;
      }
      case Value::Kind::kObject: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.members) {
          if (!first) out += ',';
          first = false;
          write_string(out, key);
          out += ':';
          write(out, member);
        }
        out += '}';
        return;
      }
    }
  }

  // A view, not a copy: the body must outlive the Model.
  std::string_view t_;
  std::size_t p_ = 0;
  // These stay empty until field() stores them, which is how read() tells a missing field from one
  // that was given.
  std::optional<uint32_t> turn_;
  std::optional<std::string> content_;
  std::optional<Value> steps_;
};

// What the client answers the page for `reading` when `turn` was sent.
std::optional<std::string> client_answer(base::Result<local_sandbox::Reply> reading, uint32_t turn) {
  // A failed reading, another turn and a blank content all end here as nullopt, the same form the
  // model uses for a refusal.
  auto accepted = local_sandbox::accept_reply(std::move(reading), turn);
  if (!accepted.ok()) return std::nullopt;
  auto text = local_sandbox::write_turn_reply(std::move(accepted).value());
  // Once a reply has been accepted, writing it has no excuse to fail.
  FUZZ_CHECK(text.ok());
  return std::move(text).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t steer = data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool large = steer == 0x80 || steer == 0x81;
  // Trailing spaces are legal after the reply, so padding to the limit leaves the verdict to the
  // original body, while the one extra byte must cause a refusal. The size test keeps resize()
  // from cutting off a longer body.
  if (large && body.size() <= kLimit) body.resize(kLimit + (steer & 1), ' ');

  // Used only when the model cannot read the body and so sets no turn; the client must then answer
  // nullopt for this arbitrary turn too.
  uint32_t turn = 7;
  std::optional<std::string> want;
  const bool readable = Model(body).read(turn, want);
  const auto whole = local_sandbox::read_gateway_reply(body);
  FUZZ_CHECK(whole.ok() == readable);
  if (readable) FUZZ_CHECK(whole->turn == turn);
  const bool whole_ok = whole.ok();
  // client_answer() takes its reading by value and whole is const, so each call consumes a copy
  // and whole can be used again.
  FUZZ_CHECK(client_answer(whole, turn) == want);
  // Another turn is never accepted.
  FUZZ_CHECK(!client_answer(whole, turn + 1));

  // As it arrives, in pieces of a pattern of sizes.
  local_sandbox::GatewayReplyReader reader;
  if ((steer & 0x40) == 0) reader.reserve(body.size());
  std::size_t piece = 1 + (steer & 0x0F);
  for (std::size_t at = 0; at < body.size();) {
    // A large body in pieces of kilobytes, as a connection hands them over.
    const std::size_t n = std::min(large ? piece << 12 : piece, body.size() - at);
    // n is at least 1 because at is still below the body's size, so the loop always moves on. An
    // empty body appends nothing at all and goes straight to finish().
    reader.append(std::string_view(body).substr(at, n));
    at += n;
    // Keeps the size between 1 and 64 and varies it from piece to piece: starting at 1 it runs 49,
    // 33, 17 and back to 1, so the cuts fall at shifting places in tokens, escapes and UTF-8
    // sequences.
    piece = 1 + (piece * 37 + 11) % 64;
  }
  auto streamed = reader.finish();
  // Where the body was cut must change neither the verdict nor the answer, so the streamed reading
  // is held to the same expectations as the whole one.
  FUZZ_CHECK(streamed.ok() == whole_ok);
  FUZZ_CHECK(client_answer(std::move(streamed), turn) == want);
  return 0;
}
