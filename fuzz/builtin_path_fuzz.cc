// The built-in scheme's path handling on the real asset table of the
// client: any request path is served from an asset of the table or not at
// all, never from anywhere else; the served bytes are that asset's, and
// only pages carry the completed policy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/assets.h"
#include "config/csp.h"
#include "fuzz_check.h"
#include "platform/asset_server.h"

namespace {
uint64_t g_next_nonce = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::EmbeddedAssets assets = config::embedded_dist_assets();
  static const platform::AssetServer server(assets, std::string(config::kProductionCsp), [] { return ++g_next_nonce; });
  static const platform::AssetServer without_policy(assets, std::nullopt, [] { return uint64_t{7}; });
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  g_next_nonce = 0;
  auto served = server.serve_asset(path);
  // The table always has its index page, the fallback of every path.
  FUZZ_CHECK(served.has_value());
  FUZZ_CHECK(assets.asset_lookup(served->path).has_value());
  FUZZ_CHECK(!served->path.empty() && served->path.front() == '/');
  FUZZ_CHECK(served->path.find("//") == std::string::npos);
  FUZZ_CHECK(served->path.find("/./") == std::string::npos);
  FUZZ_CHECK(served->mime == platform::mime_type_for(served->path));
  const bool page = served->path.size() >= 5 && served->path.compare(served->path.size() - 5, 5, ".html") == 0;
  FUZZ_CHECK((served->csp != nullptr) == page);
  if (!page) FUZZ_CHECK(served->body == assets.asset_get(served->path));
  if (page) {
    // What completing this one serving on its own gives, with the same nonces.
    uint64_t next = 0;
    const config::CompletedPage want =
        config::complete_csp(config::kProductionCsp, *assets.asset_get(served->path),
                             assets.asset_csp_hashes(served->path), [&next] { return ++next; });
    FUZZ_CHECK(*served->csp == want.csp && served->body == want.body && next == g_next_nonce);
  }

  auto plain = without_policy.serve_asset(path);
  FUZZ_CHECK(plain && plain->path == served->path && !plain->csp);
  FUZZ_CHECK(plain->body == assets.asset_get(served->path));
  return 0;
}
