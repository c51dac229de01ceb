#pragma once
// The dialog service on GTK.

#include <memory>

#include "platform/dialogs.h"

namespace platform {

// Builds the service; building touches no GTK state. Its calls need the GTK
// main loop running on the thread marked by mark_main_thread(): each dialog is
// created there and answered there, and the calling thread waits for it.
std::unique_ptr<DialogService> make_gtk_dialog_service();

}  // namespace platform
