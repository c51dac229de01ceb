// The URL parser: whatever it accepts, its serialisation parses again to the
// same URL (same serialisation, same origin, same parts), and the origin
// does not move when the URL is serialised and read back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = base::url_parse(text);
  (void)base::percent_decode(text);
  if (!url) return 0;
  const std::string serialized = url->serialize();
  const std::string origin = url->origin();
  FUZZ_CHECK(!url->scheme.empty());
  FUZZ_CHECK(origin == "null" || origin.rfind(url->scheme == "blob" ? "" : url->scheme + "://", 0) == 0);

  auto again = base::url_parse(serialized);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->serialize() == serialized);
  FUZZ_CHECK(again->origin() == origin);
  FUZZ_CHECK(again->scheme == url->scheme);
  FUZZ_CHECK(again->host == url->host);
  FUZZ_CHECK(again->port == url->port);
  FUZZ_CHECK(again->path == url->path);
  FUZZ_CHECK(again->query == url->query);
  FUZZ_CHECK(again->fragment == url->fragment);
  if (url->port) FUZZ_CHECK(base::default_port(url->scheme) != url->port);
  return 0;
}
