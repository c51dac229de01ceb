#pragma once
// Serving the built-in origin from the embedded asset table: request path to
// asset path, the fallbacks, the MIME type and the completed content security
// policy of HTML pages. No GTK: the scheme handler only carries the result.
// The free functions may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/assets.h"

namespace platform {

struct ServedAsset {
  std::string path;  // the asset path served, e.g. "/index.html"
  std::string mime;  // the Content-Type
  std::string body;  // decompressed; nonce placeholders of pages replaced
  // The "Content-Security-Policy" header, pages only. A page served without
  // a nonce shares its text with the server and every other such serving.
  std::shared_ptr<const std::string> csp;
};

// The server of one asset table under one policy, for the life of the
// client. Thread-safe: any thread may call serve_asset, and the random source
// must be callable from every thread that does.
class AssetServer {
 public:
  // A page (".html") gets `production_csp` completed with its hashes, when a
  // policy is given; other assets get no policy.
  AssetServer(config::EmbeddedAssets assets, std::optional<std::string> production_csp,
              std::function<uint64_t()> random_u64);
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Serves `url_path` (the path of the request URL, without query or
  // fragment). One trailing "/" is removed, percent escapes are decoded once
  // (a malformed escape stays as it is), an empty path means "index.html";
  // the components, split at "/" and "\", make the asset path after empty
  // and "." components are dropped. ".." is an ordinary component: request
  // paths never reach the file system. Tried in order: the path, path +
  // ".html", path + "/index.html", "/index.html"; an asset that does not
  // decompress counts as absent. None means not found.
  std::optional<ServedAsset> serve_asset(std::string_view url_path) const;

 private:
  std::shared_ptr<const std::string> policy_without_nonces(std::string_view page) const;

  const config::EmbeddedAssets assets_;
  const std::optional<std::string> production_csp_;
  const std::function<uint64_t()> random_u64_;
  // The completed policy of each page that was served without a nonce, by
  // asset path (so at most one per page of the table): it is the same text
  // at every such serving. The lock is held for one look-up or one
  // insertion, never while a policy is written.
  mutable std::mutex mu_;  // guards policies_
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> policies_;
};

// The Content-Type of an asset path, from its extension (ASCII case
// ignored); "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

// Eight bytes from the system random source. A random source that cannot be
// initialised ends the process: a nonce is never a constant.
uint64_t random_u64();

}  // namespace platform
