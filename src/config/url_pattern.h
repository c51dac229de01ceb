#pragma once
// The URL patterns of remote access entries. Only one form compiles:
// "https://" host [":" port] "/*", where host is an ASCII name, an IPv4
// address or a bracketed IPv6 address. As a URL Pattern constructor string it
// leaves username, password, search and hash as "*" and the path as "/*", and
// a missing port means the scheme's default; so the pattern accepts every
// https URL on exactly that host and port, with any credentials, path, query
// and fragment. Immutable once compiled; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace config {

class UrlPattern {
 public:
  // Fails with "url_pattern_unsupported" for any other syntax,
  // "url_pattern_invalid_host" or "url_pattern_invalid_port".
  static base::Result<UrlPattern> compile(std::string_view text);

  // True when the pattern accepts the URL.
  bool test(const base::Url& url) const;
  // As above; a text that is no absolute URL is not accepted.
  bool test(std::string_view url) const;

  const std::string& source() const { return source_; }
  const std::string& host() const { return host_; }
  // nullopt for the default port 443.
  std::optional<uint16_t> port() const { return port_; }

 private:
  UrlPattern() = default;
  std::string source_;
  std::string host_;
  std::optional<uint16_t> port_;
};

}  // namespace config
