#pragma once
// What the tests read of a dialog body's values.

#include <string>
#include <vector>

#include "workspace_cli/dialog_text.h"

namespace workspace_cli_test {

// The texts of `spans` of `text`, in order.
inline std::vector<std::string> span_texts(const std::string& text, const std::vector<platform::TextSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& v : spans) out.push_back(text.substr(v.begin, v.end - v.begin));
  return out;
}

// The texts of a body's values, in order.
inline std::vector<std::string> value_texts(const workspace_cli::DialogBody& body) {
  return span_texts(body.text(), body.values());
}

// The texts of the escapes in a body's values, in order.
inline std::vector<std::string> escape_texts(const workspace_cli::DialogBody& body) {
  return span_texts(body.text(), body.escapes());
}

}  // namespace workspace_cli_test
