#pragma once
// The dialog service on GTK.

#include <functional>
#include <memory>

#include "platform/dialogs.h"

typedef struct _GtkWidget GtkWidget;

namespace platform {

// Main thread: called with each message dialog once it is on screen. A
// build that needs to see its dialogs sets one; the shipping client none.
using MessageDialogShown = std::function<void(GtkWidget* dialog)>;

// Builds the service; building touches no GTK state. Its calls need the GTK
// main loop running on the thread marked by mark_main_thread(): each dialog is
// created there and answered there, and the calling thread waits for it.
std::unique_ptr<DialogService> make_gtk_dialog_service(MessageDialogShown on_shown = {});

}  // namespace platform
