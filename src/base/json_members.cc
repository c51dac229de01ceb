// The member-wise reading of a JSON object, and its fast road for an object
// of texts.

#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json_grammar.h"
#include "base/json_reader.h"
#include "base/name_hash.h"
#include "base/utf8.h"

namespace base {
namespace {

using json_grammar::kNotJson;
using json_grammar::skip_blanks;
using json_grammar::string_end;
using json_grammar::value_end;
using nlohmann::json;

// The four hex digits at t[i..i+4) as a code unit, or -1.
int hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return -1;
  int unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int digit = ascii::hex_digit_value(t[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The string token at t[i] == '"' decoded into `out`, `i` moved past it.
// False for anything read_json would not read as a text: a raw control
// byte, an unknown escape, a lone surrogate, ill-formed UTF-8.
bool read_text(std::string_view t, std::size_t& i, std::string& out) {
  if (i >= t.size() || t[i] != '"') return false;
  ++i;
  for (;;) {
    const std::size_t run = i;
    bool high = false;
    while (i < t.size()) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high = high || c >= 0x80;
      ++i;
    }
    const std::string_view plain = t.substr(run, i - run);
    if (high && !is_valid_utf8(plain)) return false;
    out.append(plain);
    if (i >= t.size() || static_cast<unsigned char>(t[i]) < 0x20) return false;
    if (t[i++] == '"') return true;
    if (i >= t.size()) return false;
    const char escape = t[i++];
    switch (escape) {
      case '"': case '\\': case '/': out.push_back(escape); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int unit = hex4(t, i);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        i += 4;
        char32_t code = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = i + 1 < t.size() && t[i] == '\\' && t[i + 1] == 'u' ? hex4(t, i + 2) : -1;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return false;
    }
  }
}

// read_text_members without clearing `out` on a failure.
bool read_text_members_into(std::string_view t, TextMembers& out) {
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') return skip_blanks(t, i + 1) == t.size();
  for (;;) {
    auto& member = out.emplace_back();
    if (!read_text(t, i, member.first)) return false;
    i = skip_blanks(t, i);
    if (i >= t.size() || t[i] != ':') return false;
    i = skip_blanks(t, i + 1);
    if (!read_text(t, i, member.second)) return false;
    i = skip_blanks(t, i);
    if (i >= t.size()) return false;
    if (t[i] == '}') return skip_blanks(t, i + 1) == t.size();
    if (t[i] != ',') return false;
    i = skip_blanks(t, i + 1);
  }
}

json object_of(TextMembers members) {
  json out = json::object();
  auto& object = *out.get_ptr<json::object_t*>();
  for (auto& [name, value] : members) object.insert_or_assign(std::move(name), json(std::move(value)));
  return out;
}

// The faults of the member-wise reading, each name once, in the order of
// the last member of that name that failed. A later member of the name
// forgets or replaces its fault in one look-up: the earlier entry is marked
// and left out at the end.
class MemberFaults {
 public:
  // A member of `name` read well.
  void forget(const std::string& name) {
    auto found = live_.find(name);
    if (found == live_.end()) return;
    forgotten_[found->second] = true;
    live_.erase(found);
  }
  // A member of `name` failed with `fault`.
  void add(const std::string& name, std::string fault) {
    const auto [entry, fresh] = live_.try_emplace(name, faults_.size());
    if (!fresh) {
      forgotten_[entry->second] = true;
      entry->second = faults_.size();
    }
    faults_.emplace_back(name, std::move(fault));
    forgotten_.push_back(false);
  }
  std::vector<std::pair<std::string, std::string>> take() && {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (forgotten_[i]) continue;
      if (kept != i) faults_[kept] = std::move(faults_[i]);
      ++kept;
    }
    faults_.resize(kept);
    return std::move(faults_);
  }

 private:
  std::vector<std::pair<std::string, std::string>> faults_;
  std::vector<bool> forgotten_;
  NameMap<std::size_t> live_;  // name -> its fault in faults_
};

// The members of the object text `t` read one by one (JSON as written
// already checked).
JsonMembers read_members_one_by_one(std::string_view t, std::size_t max_depth) {
  JsonMembers out;
  std::size_t i = skip_blanks(t, 0);
  if (t[i] != '{') return out;
  MemberFaults faults;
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
      out.value.erase(key);
      options.position_base = value_start;
      auto value = read_json(t.substr(value_start, end - value_start), options);
      if (!value.ok()) {
        faults.add(key, value.error());
      } else {
        faults.forget(key);
        if (!value->skipped_too_deep) out.value[key] = std::move(value->value);
      }
    }
    i = skip_blanks(t, end);
    if (t[i] == '}') break;
    i = skip_blanks(t, i + 1);  // past the ','
  }
  out.faults = std::move(faults).take();
  return out;
}

}  // namespace

bool read_text_members(std::string_view text, TextMembers& out) {
  out.clear();
  if (read_text_members_into(text, out)) return true;
  out.clear();
  return false;
}

Result<JsonMembers> read_json_members(std::string_view text, std::size_t max_depth, bool keep_texts) {
  try {
    if (max_depth >= 1) {
      TextMembers texts;
      if (read_text_members(text, texts)) {
        JsonMembers out;
        if (keep_texts) {
          out.texts = std::move(texts);
        } else {
          out.value = object_of(std::move(texts));
        }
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
    return read_members_one_by_one(text, max_depth);
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  }
}

}  // namespace base
