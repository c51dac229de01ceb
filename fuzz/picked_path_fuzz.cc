// The local path of a picker's answer and the comparison of workspace roots,
// over arbitrary bytes: a path found is absolute and holds no NUL byte, a
// plain absolute answer is its own path, and the comparison is reflexive,
// symmetric and blind to the separators and "." components it skips.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/paths.h"
#include "workspace_cli/picked_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto path = workspace_cli::local_path_from_answer(text);
  if (path) {
    FUZZ_CHECK(!path->empty() && path->front() == '/');
    FUZZ_CHECK(path->find('\0') == std::string::npos);
  }
  if (!text.empty() && text.front() == '/' && text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(path && *path == text);
  }

  // Two paths, split at the first NUL byte.
  const std::size_t nul = text.find('\0');
  const std::string a(text.substr(0, nul));
  const std::string b(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
  FUZZ_CHECK(platform::same_path(a, a));
  FUZZ_CHECK(platform::same_path(a, b) == platform::same_path(b, a));
  if (!a.empty()) {
    FUZZ_CHECK(platform::same_path(a, a + "/"));
    FUZZ_CHECK(platform::same_path(a, a + "/./"));
    if (a.front() == '/') FUZZ_CHECK(platform::same_path(a, "/" + a));
  }
  return 0;
}
