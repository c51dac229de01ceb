#include "config/url_pattern.h"

#include "base/ascii.h"

namespace config {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kAnyPath = "/*";

// Bytes from 0x80 up belong to a host that is not ASCII; the URL parser
// converts or refuses it.
bool is_name_char(char c) {
  return base::ascii::is_alnum(c) || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_ipv6_char(char c) { return base::ascii::is_hex_digit(c) || c == ':' || c == '.'; }

}  // namespace

base::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  if (!base::ascii::starts_with_ignore_case(text, kScheme)) return base::err("url_pattern_unsupported");
  std::string_view rest = text.substr(kScheme.size());

  // Pattern syntax (groups, wildcards, modifiers, escapes) outside the path's
  // "/*" is not supported, so the host and port are plain text.
  size_t host_end = 0;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close < 2) return base::err("url_pattern_invalid_host");
    for (char c : rest.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return base::err("url_pattern_invalid_host");
    }
    host_end = close + 1;
  } else {
    while (host_end < rest.size() && is_name_char(rest[host_end])) ++host_end;
    if (host_end == 0) return base::err("url_pattern_invalid_host");
  }
  std::string_view host_text = rest.substr(0, host_end);
  rest.remove_prefix(host_end);

  std::string_view port_text;
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && base::ascii::is_digit(rest[digits])) ++digits;
    if (digits == 0 || digits > 5) return base::err("url_pattern_invalid_port");
    port_text = rest.substr(0, digits);
    rest.remove_prefix(digits);
  }
  if (rest != kAnyPath) return base::err("url_pattern_unsupported");

  // The host and port are canonicalised as the URL parser does for a URL.
  std::string probe(kScheme);
  probe.append(host_text);
  if (!port_text.empty()) {
    probe.push_back(':');
    probe.append(port_text);
  }
  probe.push_back('/');
  auto parsed = base::url_parse(probe);
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return base::err(port_text.empty() ? "url_pattern_invalid_host" : "url_pattern_invalid_port");
  }

  UrlPattern pattern;
  pattern.source_ = std::string(text);
  pattern.host_ = *parsed->host;
  pattern.port_ = parsed->port;
  return pattern;
}

bool UrlPattern::test(const base::Url& url) const {
  return url.scheme == "https" && url.host && *url.host == host_ && url.port == port_;
}

bool UrlPattern::test(std::string_view url) const {
  auto parsed = base::url_parse(url);
  return parsed && test(*parsed);
}

}  // namespace config
