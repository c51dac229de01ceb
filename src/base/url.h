#pragma once
// URL splitting and origin serialisation for http(s), ws(s), ftp, blob and
// our own schemes, after the WHATWG URL Standard as far as this client needs.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Url {
  std::string scheme;    // lower-case, without ':'
  std::string username;  // empty when none
  std::string password;  // empty when none
  // Lower-cased for special schemes (IPv4 in dotted decimal, IPv6 in
  // brackets, shortest form); other schemes keep the host as written.
  // nullopt when the URL has no authority; "" for a file URL without host.
  std::optional<std::string> host;
  std::optional<uint16_t> port;     // nullopt when absent or the scheme's default
  std::string path;                 // "/a/b" for hierarchical URLs; the opaque path otherwise
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The whole URL, serialised.
  std::string serialize() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; the inner URL's
  // origin for blob:; "null" (opaque) for everything else.
  std::string origin() const;
};

// An absolute URL, or nullopt when `text` is not one. A special scheme's host
// that is not ASCII is turned into its ASCII form (UTS #46, non-transitional,
// through libidn2: "bücher.example" is "xn--bcher-kva.example"), and a label
// "xn--..." must be valid punycode; such a host that cannot be converted is
// refused. Percent-encoded hosts are refused.
std::optional<Url> url_parse(std::string_view text);

// `text` with every "%XY" (two hex digits) decoded to its byte; any other
// '%' stays as it is.
std::string percent_decode(std::string_view text);

// 80, 443, 80, 443, 21 for http, https, ws, wss, ftp; nullopt otherwise.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace base
