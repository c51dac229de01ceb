#pragma once
// The check every workspace command makes of its caller, besides the access
// tables: the window "main" showing a built-in page or a page of the hosted
// web application.

#include <string_view>

#include "base/result.h"
#include "config/build_settings.h"
#include "platform/webview_ref.h"

namespace workspace_cli {

inline constexpr char kOriginDenied[] = "workspace_cli_origin_denied";

// Success when the window's label is exactly "main", its committed page URL
// can be read and parsed, carries neither a user name nor a password, and is
// either a built-in page (scheme "morvane", host exactly "localhost", no port)
// or on the origin "https://" + `hosted_host`. Anything else, whatever the
// reason, is "workspace_cli_origin_denied". Reads the URL afresh on every
// call; any thread.
base::Result<void> check_caller_origin(const platform::WebviewRef& window,
                                       std::string_view hosted_host = config::build::kHostedHost);

}  // namespace workspace_cli
