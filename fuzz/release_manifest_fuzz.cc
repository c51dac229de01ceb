// The release manifest: any body is read or refused with a message, never a
// crash; an accepted manifest names an https installer, a version that
// reads back to itself and a well-formed signature.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/semver.h"
#include "fuzz_check.h"
#include "platform/http.h"
#include "updater/minisign.h"
#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = updater::parse_release_manifest(body, updater::kUpdaterTarget);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  FUZZ_CHECK(platform::http::is_https_url(manifest->url));
  FUZZ_CHECK(manifest->version.to_string() == manifest->version_text);
  FUZZ_CHECK(updater::check_minisign_signature_base64(manifest->signature).ok());
  FUZZ_CHECK(manifest->raw.is_object());
  return 0;
}
