// The member-wise reading of a JSON object.

#include <string>
#include <utility>
#include <vector>

#include "base/json_grammar.h"
#include "base/json_reader.h"
#include "base/name_hash.h"

namespace base {
namespace {

using json_grammar::kNotJson;
using json_grammar::skip_blanks;
using json_grammar::string_end;
using json_grammar::value_end;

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

Result<JsonMembers> read_json_members(std::string_view text, std::size_t max_depth) {
  try {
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
