#include "workspace_cli/origin.h"

#include <string>

#include "base/url.h"
#include "config/origin.h"

namespace workspace_cli {

base::Result<void> check_caller_origin(const platform::WebviewRef& window, std::string_view hosted_host) {
  const std::optional<std::string> text = window.url();
  if (!text) return base::err(kOriginDenied);
  const std::optional<base::Url> url = base::url_parse(*text);
  if (!url) return base::err(kOriginDenied);
  if (window.window_label() != config::kMainWindowLabel) return base::err(kOriginDenied);
  if (!url->username.empty() || !url->password.empty()) return base::err(kOriginDenied);

  // The engine reports the built-in pages' origin as "morvane://localhost",
  // while the URL rules make it opaque: the built-in rule compares scheme
  // and host directly.
  if (config::is_builtin_page(*url)) return base::ok();

  // The http(s) "morvane.localhost" forms are plain loopback web servers on
  // this platform and never count as built-in.
  if (url->origin() == config::hosted_origin(hosted_host)) return base::ok();
  return base::err(kOriginDenied);
}

}  // namespace workspace_cli
