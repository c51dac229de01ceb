#include "workspace_cli/origin.h"

#include <string>

#include "base/url.h"

namespace workspace_cli {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kBuiltinScheme = "morvane";
constexpr std::string_view kBuiltinHost = "localhost";

}  // namespace

base::Result<void> check_caller_origin(const platform::WebviewRef& window, std::string_view hosted_host) {
  const std::optional<std::string> text = window.url();
  if (!text) return base::err(kOriginDenied);
  const std::optional<base::Url> url = base::url_parse(*text);
  if (!url) return base::err(kOriginDenied);
  if (window.window_label() != kMainWindow) return base::err(kOriginDenied);
  if (!url->username.empty() || !url->password.empty()) return base::err(kOriginDenied);

  // The engine reports the built-in pages' origin as "morvane://localhost",
  // while the URL rules make it opaque: compare scheme and host directly.
  if (url->scheme == kBuiltinScheme && url->host == kBuiltinHost && !url->port) return base::ok();

  // The http(s) "morvane.localhost" forms are plain loopback web servers on
  // this platform and never count as built-in.
  std::string hosted_origin = "https://";
  hosted_origin.append(hosted_host);
  if (url->origin() == hosted_origin) return base::ok();
  return base::err(kOriginDenied);
}

}  // namespace workspace_cli
