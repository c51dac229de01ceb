// The checks of what the page hands to the consent commands (the workspace
// name, the link id and token, the capability list) and the consent bodies
// built from outside values, over arbitrary bytes. The first byte picks the
// reader; the rest is split at NUL bytes into texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dialog_body.h"
#include "workspace_cli/dialog_text.h"
#include "workspace_cli/operations.h"
#include "workspace_cli/predicates.h"
#include "workspace_cli/setup/flows.h"

namespace {

std::vector<std::string> split(std::string_view bytes) {
  std::vector<std::string> out(1);
  for (char c : bytes) {
    if (c == '\0') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// No value may put a bidirectional formatting character or a line breaker
// other than the line feed into a body.
void check_body(const workspace_cli::DialogBody& dialog_body) {
  check_dialog_values(dialog_body);
  const std::string& body = dialog_body.text();
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(body[i]), b1 = static_cast<unsigned char>(body[i + 1]),
               b2 = static_cast<unsigned char>(body[i + 2]);
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x8E && b2 <= 0x8F) || (b2 >= 0xA8 && b2 <= 0xAE))) __builtin_trap();
    if (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) __builtin_trap();
    if (b0 == 0xD8 && b1 == 0x9C) __builtin_trap();
  }
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (static_cast<unsigned char>(body[i]) == 0xC2 && static_cast<unsigned char>(body[i + 1]) == 0x85) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> texts = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (data[0] % 4) {
    case 0: {
      auto name = workspace_cli::check_workspace_name(texts[0]);
      if (name.ok() && (name.value().size() > 256 || !workspace_cli::is_bounded_text(name.value(), 256) ||
                        workspace_cli::has_bidi_control(name.value()))) {
        __builtin_trap();
      }
      break;
    }
    case 1: {
      const std::string token = texts.size() > 1 ? texts[1] : std::string();
      auto prepared = workspace_cli::build_operation_command(
          "/p/morvane", "/c", workspace_cli::operation::Link{texts[0], token});
      if (prepared.ok()) {
        if (!prepared.value().input || *prepared.value().input != token) __builtin_trap();
        if (!token.empty()) {
          for (const auto& arg : prepared.value().command.args) {
            // The id is the page's own text and may hold anything the token does.
            if (arg != texts[0] && arg.find(token) != std::string::npos) __builtin_trap();
          }
        }
      } else if (prepared.error() != workspace_cli::kInvalidLink) {
        __builtin_trap();  // the only refusal, a fixed text that carries nothing of the token
      }
      break;
    }
    case 2: {
      auto checked = workspace_cli::check_capabilities(texts);
      if (checked.ok() && !texts.empty() && !(texts.size() == 1 && texts[0].empty())) __builtin_trap();
      break;
    }
    default: {
      workspace_cli::WorkspaceStatus status;
      status.name = texts[0];
      status.id = texts.size() > 1 ? texts[1] : "";
      status.root = texts.size() > 2 ? texts[2] : "";
      check_body(workspace_cli::environment_summary(status));
      check_body(workspace_cli::link_consent_body(status, status.id, status.root));
      check_body(workspace_cli::allow_consent_body(status, texts));
      check_body(workspace_cli::init_consent_body(status.name, status.root, status.id, status.name));
      break;
    }
  }
  return 0;
}
