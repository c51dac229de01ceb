/*
 * Follows a JSON Pointer (RFC 6901) from the root down, one token per pass, and copies no JSON
 * value. Each token is cut at the next slash, unescaped, then used as a member name or an array
 * index. The result points into `root`, so it is good only while that value lives unchanged; a
 * malformed pointer and a missing target both give nullptr.
 */
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/json_reader.h"

namespace base {
namespace {

using nlohmann::json;

// "0" or a decimal without leading zeros, below `size`.
std::optional<std::size_t> array_index(std::string_view token, std::size_t size) {
  // Nineteen digits stay below 2^64, so the sum cannot overflow a 64-bit size_t.
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (!ascii::is_digit(c)) return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  if (index >= size) return std::nullopt;
  return index;
}

}  // namespace

const nlohmann::json* json_pointer_find(const nlohmann::json& root, std::string_view pointer) {
  const json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    const size_t slash = pointer.find('/');
    // Without a further slash this takes the rest; "/a/" therefore ends with an empty token, which
    // can name the member "".
    const std::string_view raw = pointer.substr(0, slash);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size()) return nullptr;
      // Both escapes are undone in one pass, so "~01" gives "~1" and not "/".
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
