#pragma once
// What every dialog body must hold of its values, whatever the values: each
// span non-empty, inside the text, after the one before it, and starting and
// ending between characters (so that the view never cuts a character to
// isolate it).

#include <cstddef>

#include "fuzz_check.h"
#include "workspace_cli/dialog_text.h"

inline void check_dialog_values(const workspace_cli::DialogBody& body) {
  const auto between_chars = [&](std::size_t i) {
    return i == body.text().size() || (static_cast<unsigned char>(body.text()[i]) & 0xC0) != 0x80;
  };
  std::size_t last = 0;
  for (const auto& v : body.values()) {
    FUZZ_CHECK(v.begin >= last && v.begin < v.end && v.end <= body.text().size());
    FUZZ_CHECK(between_chars(v.begin) && between_chars(v.end));
    last = v.end;
  }
}
