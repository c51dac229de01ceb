#pragma once
// Comparing JSON values in fuzz targets.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace fuzz {

// Equal kinds and equal values: 1 and 1.0 differ. `exact`: a signed and an
// unsigned integer differ too (the library reads "-0" as signed, "0" as
// unsigned; a text written from -0 reads as the unsigned 0).
inline bool same_value(const nlohmann::json& a, const nlohmann::json& b, bool exact = true) {
  const bool integers = a.is_number_integer() && b.is_number_integer();
  if (a.type() != b.type() && (exact || !integers)) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other, exact)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i], exact)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace fuzz
