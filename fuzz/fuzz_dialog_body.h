#pragma once
// What every dialog body must hold of its values, whatever the values: each
// span non-empty, inside the text and after the one before it.

#include <cstddef>

#include "fuzz_check.h"
#include "workspace_cli/dialog_text.h"

inline void check_dialog_values(const workspace_cli::DialogBody& body) {
  std::size_t last = 0;
  for (const auto& v : body.values()) {
    FUZZ_CHECK(v.begin >= last && v.begin < v.end && v.end <= body.text().size());
    last = v.end;
  }
}
