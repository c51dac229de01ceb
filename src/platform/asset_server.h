#pragma once
// Serving the built-in origin from the embedded asset table: request path to
// asset path, the fallbacks, the MIME type and the completed content security
// policy of HTML pages. No GTK: the scheme handler only carries the result.
//
// Pure functions: any thread may call them; the random source must be
// callable from that thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/assets.h"

namespace platform {

struct ServedAsset {
  std::string path;                // the asset path served, e.g. "/index.html"
  std::string mime;                // the Content-Type
  std::string body;                // decompressed; nonce placeholders of pages replaced
  std::optional<std::string> csp;  // the "Content-Security-Policy" header, pages only
};

// Serves `url_path` (the path of the request URL, without query or fragment).
// One trailing "/" is removed, percent escapes are decoded once (a malformed
// escape stays as it is), an empty path means "index.html"; the components,
// split at "/" and "\", make the asset path after empty and "." components are
// dropped. ".." is an ordinary component: request paths never reach the file
// system. Tried in order: the path, path + ".html", path + "/index.html",
// "/index.html"; an asset that does not decompress counts as absent. None
// means not found. A page (".html") gets `production_csp` completed with its
// hashes, when a policy is given; other assets get no policy.
std::optional<ServedAsset> serve_asset(const config::EmbeddedAssets& assets,
                                       std::optional<std::string_view> production_csp, std::string_view url_path,
                                       const std::function<uint64_t()>& random_u64);

// The Content-Type of an asset path, from its extension (ASCII case
// ignored); "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

// Eight bytes from the system random source. A random source that cannot be
// initialised ends the process: a nonce is never a constant.
uint64_t random_u64();

}  // namespace platform
