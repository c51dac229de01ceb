#pragma once
// What a build adds to the client beyond what the shipping client has.

#include <string>

#include "platform/app.h"
#include "platform/gtk/dialogs_gtk.h"

namespace app {

struct BuildOptions {
  platform::AppExtras app;
  platform::MessageDialogShown on_message_dialog_shown;
  // The CA bundle the updater trusts in place of the system store; empty:
  // the system store.
  std::string https_ca_file;
};

// The options of this program's build. The shipping client is linked with
// shipping_options.cc, which adds nothing; the test client of the
// end-to-end tests and benchmarks with a test library of its own.
BuildOptions build_options();

}  // namespace app
