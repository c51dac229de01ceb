#pragma once
// How the record readers of command arguments name the record they expected:
// one text for type errors and one for length errors (a record given as an
// array that ends before its last field). The texts follow
// `describe_json_value`'s description of the value found, inside the
// readers' messages ("invalid type: map, expected struct Turn").

#include <string_view>

namespace command {

struct RecordNames {
  std::string_view type;    // "struct Turn"
  std::string_view length;  // "struct Turn with 8 elements"; empty when the record has none
};

inline constexpr RecordNames kTurnRecord{"struct Turn", "struct Turn with 8 elements"};

}  // namespace command
