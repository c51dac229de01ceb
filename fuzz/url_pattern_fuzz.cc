// The URL patterns of the remote access entries. The input is split at its
// first line feed into a pattern text and a page URL. A compiled pattern
// accepts only https URLs on its own host and port; its decision depends on
// the URL's origin alone (it is the same after a re-parse of the URL's
// serialisation and for any other path, query or fragment), and compiling
// the pattern's own source again gives the same pattern.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "config/url_pattern.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view pattern_text = input.substr(0, nl);
  const std::string_view url_text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto pattern = config::UrlPattern::compile(pattern_text);
  if (!pattern) {
    const std::string& code = pattern.error();
    FUZZ_CHECK(code == "url_pattern_unsupported" || code == "url_pattern_invalid_host" ||
               code == "url_pattern_invalid_port");
  } else {
    auto recompiled = config::UrlPattern::compile(pattern->source());
    FUZZ_CHECK(recompiled.ok());
    FUZZ_CHECK(recompiled->host() == pattern->host());
    FUZZ_CHECK(recompiled->port() == pattern->port());
    FUZZ_CHECK(!pattern->host().empty());
    FUZZ_CHECK(pattern->port() != 443);
    // The pattern accepts its own origin with any path.
    std::string own = "https://" + pattern->host();
    if (pattern->port()) own += ":" + std::to_string(*pattern->port());
    FUZZ_CHECK(pattern->test(own + "/"));
    FUZZ_CHECK(pattern->test(own + "/any/path?q=1#f"));
    FUZZ_CHECK(!pattern->test("http://" + own.substr(8) + "/"));
  }

  auto url = base::url_parse(url_text);
  if (!pattern) return 0;
  const bool accepted = pattern->test(url_text);
  FUZZ_CHECK(accepted == (url && pattern->test(*url)));
  if (!url) return 0;
  if (accepted) {
    FUZZ_CHECK(url->scheme == "https");
    FUZZ_CHECK(url->host && *url->host == pattern->host());
    FUZZ_CHECK(url->origin() != "null");
  }
  auto again = base::url_parse(url->serialize());
  FUZZ_CHECK(again && pattern->test(*again) == accepted);
  base::Url moved = *url;
  moved.path = "/elsewhere";
  moved.query = "x=1";
  moved.fragment = "y";
  FUZZ_CHECK(pattern->test(moved) == accepted);
  return 0;
}
