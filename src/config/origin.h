#pragma once
// The one origin rule: which pages are the client's built-in ones, the
// hosted web application's origin, and the label of the window that shows
// them. The access tables, the workspace commands' caller check and the
// bridge all read these. Pure; any thread.

#include <string>
#include <string_view>

#include "base/url.h"

namespace config {

// The origin of the built-in pages: "morvane://localhost", no port.
inline constexpr std::string_view kBuiltinScheme = "morvane";
inline constexpr std::string_view kBuiltinHost = "localhost";
// The one window, which the commands are granted to.
inline constexpr std::string_view kMainWindowLabel = "main";

// True for a built-in page: scheme "morvane", host exactly "localhost" (the
// parser lower-cases only the scheme of such a URL) and no port. User name,
// password, path, query and fragment play no part.
bool is_builtin_page(const base::Url& url);

// The hosted web application's origin, "https://<hosted host>".
std::string hosted_origin();
// "https://" + `hosted_host`: the same rule for a given host (tests, test builds).
std::string hosted_origin(std::string_view hosted_host);

}  // namespace config
