#pragma once
// The client's set-up hook: opens the store, registers the three state
// objects and sends window "main" to the hosted web application. Main
// thread, once, inside the first ready event. Never fails.

#include <string>

#include "base/result.h"
#include "platform/plugin.h"

namespace app {

// "https://<hosted host>/workspace"
std::string start_page_url();

base::Result<void> setup_hook(platform::AppHandle& app);

}  // namespace app
