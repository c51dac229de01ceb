/*
 * Recognises built-in pages by comparing scheme, host and port, and builds the hosted origin, by
 * default from the build settings' host.
 */
#include "config/origin.h"

#include "config/build_settings.h"

namespace config {

bool is_builtin_page(const base::Url& url) {
  return url.scheme == kBuiltinScheme && url.host == kBuiltinHost && !url.port;
}

std::string hosted_origin() { return hosted_origin(build::kHostedHost); }

std::string hosted_origin(std::string_view hosted_host) {
  std::string origin = "https://";
  origin.append(hosted_host);
  return origin;
}

}  // namespace config
