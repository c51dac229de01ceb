#include "base/json_reader.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

using nlohmann::json;

// Builds the value from the parser's events. The parser itself keeps its
// nesting in a bit vector, so depth costs no stack; this builder keeps its
// own stack of open containers.
class DomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DomBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipping_ > 0) return true;
    auto& object = *stack_.back()->get_ptr<json::object_t*>();
    auto found = object.find(name);
    if (found != object.end()) {
      document_.has_duplicate_keys = true;
      if (options_.refuse_duplicate_keys) return fail("duplicate member name");
      found->second = nullptr;
      slot_ = &found->second;
      return true;
    }
    slot_ = &object.emplace(std::move(name), nullptr).first->second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (!error_.empty()) return false;
    position += options_.position_base;
    if (ex.id == 406) {
      error_ = "number out of range at byte " + std::to_string(position);
      return false;
    }
    // nlohmann's message without its prefix and without the quoted input.
    std::string detail = ex.what();
    if (size_t dash = detail.find(" - "); dash != std::string::npos) detail.erase(0, dash + 3);
    if (size_t quote = detail.find("; last read:"); quote != std::string::npos) detail.erase(quote);
    if (size_t open = detail.find("] "); open != std::string::npos && detail.front() == '[') detail.erase(0, open + 2);
    error_ = "invalid JSON at byte " + std::to_string(position) + ": " + detail;
    return false;
  }

  const std::string& error() const { return error_; }
  JsonDocument take() { return std::move(document_); }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member slot named by the last key.
  json* place(json value) {
    if (stack_.empty()) {
      document_.value = std::move(value);
      return &document_.value;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& array = *top->get_ptr<json::array_t*>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json value) {
    if (skipping_ > 0) return true;
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= options_.max_depth) {
      if (!options_.skip_too_deep) return fail(kJsonNestingTooDeep);
      document_.skipped_too_deep = true;
      place(json(nullptr));
      skipping_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  JsonDocument document_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::size_t skipping_ = 0;  // open containers inside a skipped one, itself included
  std::string error_;
};

// "0" or a decimal without leading zeros, below `size`.
std::optional<std::size_t> array_index(std::string_view token, std::size_t size) {
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  if (index >= size) return std::nullopt;
  return index;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::size_t kNotJson = std::string_view::npos;

// The end of the string token at t[i] == '"': no raw control character, only
// the escapes JSON has. What the characters are is not looked at.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNotJson;
    if (c != '\\') continue;
    if (++i >= t.size()) return kNotJson;
    switch (t[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (++i >= t.size() || !is_hex_digit(t[i])) return kNotJson;
        }
        break;
      default:
        return kNotJson;
    }
  }
  return kNotJson;
}

std::size_t digits_end(std::string_view t, std::size_t i) {
  const std::size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i == start ? kNotJson : i;
}

// The end of the number token at i, of any size.
std::size_t number_end(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if ((i = digits_end(t, i)) == kNotJson) {
    return kNotJson;
  }
  if (i < t.size() && t[i] == '.' && (i = digits_end(t, i + 1)) == kNotJson) return kNotJson;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if ((i = digits_end(t, i)) == kNotJson) return kNotJson;
  }
  return i;
}

std::size_t scalar_end(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '-' || is_digit(c)) return number_end(t, i);
  for (std::string_view word : {"true", "false", "null"}) {
    if (t.substr(i, word.size()) == word) return i + word.size();
  }
  return kNotJson;
}

// After an object's '{' or ',' at i: the member's name and its ':', up to
// the value.
std::size_t past_name(std::string_view t, std::size_t i) {
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != '"') return kNotJson;
  if ((i = string_end(t, i)) == kNotJson) return kNotJson;
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != ':') return kNotJson;
  return i + 1;
}

// The end of the value starting at or after i (blanks first), checking only
// JSON as written: its tokens and brackets. No recursion: the open
// containers are a text of '{' and '['.
std::size_t value_end(std::string_view t, std::size_t i) {
  std::string open;
  for (;;) {
    i = skip_blanks(t, i);
    if (i >= t.size()) return kNotJson;
    const char c = t[i];
    bool closed = false;  // the value at i is complete
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skip_blanks(t, i + 1);
      if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
        closed = true;
      } else if (c == '{' && (i = past_name(t, i)) == kNotJson) {
        return kNotJson;
      }
    } else {
      if ((i = scalar_end(t, i)) == kNotJson) return kNotJson;
      closed = true;
    }
    // After a complete value: close what it ends, or go to the next one.
    while (closed) {
      if (open.empty()) return i;
      i = skip_blanks(t, i);
      if (i >= t.size()) return kNotJson;
      const bool in_object = open.back() == '{';
      if (t[i] == (in_object ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      if (t[i] != ',') return kNotJson;
      ++i;
      if (in_object && (i = past_name(t, i)) == kNotJson) return kNotJson;
      closed = false;
    }
  }
}

// The members of the object text `t` read one by one (JSON as written
// already checked).
JsonMembers read_members_one_by_one(std::string_view t, std::size_t max_depth) {
  JsonMembers out;
  std::size_t i = skip_blanks(t, 0);
  if (t[i] != '{') return out;
  auto forget = [&out](const std::string& name) {
    out.value.erase(name);
    std::erase_if(out.faults, [&name](const auto& fault) { return fault.first == name; });
  };
  JsonReadOptions options;
  options.max_depth = max_depth > 1 ? max_depth - 1 : 0;
  options.skip_too_deep = true;
  i = skip_blanks(t, i + 1);
  if (t[i] == '}') return out;
  for (;;) {
    const std::size_t name_start = i;
    const std::size_t name_end = string_end(t, name_start);
    const std::size_t value_start = skip_blanks(t, skip_blanks(t, name_end) + 1);
    const std::size_t end = value_end(t, value_start);
    auto name = read_json(t.substr(name_start, name_end - name_start));
    if (name.ok() && name->value.is_string()) {
      const std::string key = name->value.get<std::string>();
      forget(key);
      options.position_base = value_start;
      auto value = read_json(t.substr(value_start, end - value_start), options);
      if (!value.ok()) {
        out.faults.emplace_back(key, value.error());
      } else if (!value->skipped_too_deep) {
        out.value[key] = std::move(value->value);
      }
    }
    i = skip_blanks(t, end);
    if (t[i] == '}') return out;
    i = skip_blanks(t, i + 1);  // past the ','
  }
}

// read_plain_members without clearing `out` on a failure.
bool read_plain_members_into(std::string_view t, PlainMembers& out) {
  auto plain_string = [&t](std::size_t& i) -> std::optional<std::string_view> {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') return t.substr(start, i++ - start);
      if (c == '\\' || c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return std::nullopt;
  };
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      const auto name = plain_string(i);
      if (!name) return false;
      i = skip_blanks(t, i);
      if (i >= t.size() || t[i] != ':') return false;
      i = skip_blanks(t, i + 1);
      const auto value = plain_string(i);
      if (!value) return false;
      out.emplace_back(*name, *value);
      i = skip_blanks(t, i);
      if (i >= t.size()) return false;
      if (t[i] == '}') {
        ++i;
        break;
      }
      if (t[i] != ',') return false;
      i = skip_blanks(t, i + 1);
    }
  }
  return skip_blanks(t, i) == t.size();
}

}  // namespace

bool read_plain_members(std::string_view t, PlainMembers& out) {
  out.clear();
  if (read_plain_members_into(t, out)) return true;
  out.clear();
  return false;
}

json plain_object(const PlainMembers& members) {
  json out = json::object();
  auto& object = *out.get_ptr<json::object_t*>();
  for (const auto& [name, value] : members) object.insert_or_assign(std::string(name), json(std::string(value)));
  return out;
}

Result<JsonMembers> read_json_members(std::string_view text, std::size_t max_depth) {
  {
    PlainMembers plain;
    if (read_plain_members(text, plain)) {
      JsonMembers out;
      out.value = plain_object(plain);
      return out;
    }
  }
  JsonReadOptions options;
  options.max_depth = max_depth;
  options.skip_too_deep = true;
  auto whole = read_json(text, options);
  if (whole.ok() && !whole->skipped_too_deep) {
    JsonMembers out;
    out.value = std::move(whole->value);
    return out;
  }
  // The faults that read_json meets only inside a token, or in depth, leave
  // the text JSON as written; any other (a byte-order mark, a NUL byte, a
  // stray or missing character) is the text's own.
  const std::size_t end = value_end(text, 0);
  if (end == kNotJson || skip_blanks(text, end) != text.size()) {
    if (!whole.ok()) return err(whole.error());
    return JsonMembers{};
  }
  try {
    return read_members_one_by_one(text, max_depth);
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  }
}

bool has_byte_order_mark(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

Result<void> check_json_text(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; outside JSON has none.
  if (has_byte_order_mark(text)) return err("byte-order mark before the value");
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return err("empty input");
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything follow one; no JSON text holds a raw NUL.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return err("invalid JSON at byte " + std::to_string(nul) + ": NUL byte");
  }
  return ok();
}

Result<JsonDocument> read_json(std::string_view text, const JsonReadOptions& options) {
  TRY_VOID(check_json_text(text));
  try {
    DomBuilder builder(options);
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
    if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return builder.take();
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  } catch (...) {
    return err("invalid JSON");
  }
}

const nlohmann::json* json_pointer_find(const nlohmann::json& root, std::string_view pointer) {
  const json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    const size_t slash = pointer.find('/');
    const std::string_view raw = pointer.substr(0, slash);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size()) return nullptr;
      if (raw[i + 1] == '0') {
        token.push_back('~');
      } else if (raw[i + 1] == '1') {
        token.push_back('/');
      } else {
        return nullptr;
      }
      ++i;
    }
    if (at->is_object()) {
      const auto& object = *at->get_ptr<const json::object_t*>();
      auto found = object.find(token);
      if (found == object.end()) return nullptr;
      at = &found->second;
    } else if (at->is_array()) {
      const auto& array = *at->get_ptr<const json::array_t*>();
      auto index = array_index(token, array.size());
      if (!index) return nullptr;
      at = &array[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

}  // namespace base
