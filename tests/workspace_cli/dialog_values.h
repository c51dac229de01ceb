#pragma once
// What the tests read of a dialog body's values.

#include <string>
#include <vector>

#include "workspace_cli/dialog_text.h"

namespace workspace_cli_test {

// The texts of a body's values, in order.
inline std::vector<std::string> value_texts(const workspace_cli::DialogBody& body) {
  std::vector<std::string> out;
  for (const auto& v : body.values()) out.push_back(body.text().substr(v.begin, v.end - v.begin));
  return out;
}

}  // namespace workspace_cli_test
