#pragma once
// What every dialog body must hold of its values, whatever the values: each
// span non-empty, inside the text and after the one before it, and each
// escape's span the same, inside one value.

#include <cstddef>

#include "fuzz_check.h"
#include "workspace_cli/dialog_text.h"

inline void check_dialog_values(const workspace_cli::DialogBody& body) {
  std::size_t last = 0;
  for (const auto& v : body.values()) {
    FUZZ_CHECK(v.begin >= last && v.begin < v.end && v.end <= body.text().size());
    last = v.end;
  }
  last = 0;
  std::size_t value = 0;
  const auto& values = body.values();
  for (const auto& e : body.escapes()) {
    FUZZ_CHECK(e.begin >= last && e.begin < e.end);
    while (value < values.size() && values[value].end <= e.begin) ++value;
    FUZZ_CHECK(value < values.size() && values[value].begin <= e.begin && e.end <= values[value].end);
    last = e.end;
  }
}
