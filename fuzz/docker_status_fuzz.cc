// Docker's standard output as the status probe and every other Docker line
// read it: lossy UTF-8 decoding and White_Space trimming. The result must be
// well-formed, trimmed, stable under a second reading, and never longer than
// three bytes per input byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "local_sandbox/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = local_sandbox::docker_output_text(bytes);
  if (!base::is_valid_utf8(text)) std::abort();
  if (text.size() > 3 * size) std::abort();
  if (base::trim_unicode_white_space(text).size() != text.size()) std::abort();
  if (local_sandbox::docker_output_text(text) != text) std::abort();
  if (base::is_valid_utf8(bytes) && bytes.find(text) == std::string_view::npos) std::abort();
  if (base::is_unicode_blank(base::decode_utf8_lossy(bytes)) != text.empty()) std::abort();
  return 0;
}
