#pragma once
// The body of a message dialog on GTK: the views that show its text, line by
// line left to right, and the dialog's size around them. Main thread only.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace platform {

// Replaces the dialog's own labels with views of `body`; called once the
// buttons are in, so that the body takes the room they leave. Its last
// paragraph, the text after its last blank line (every consent and review
// closes with its notice there), is shown below the rest. Every line of the
// body wraps with a hanging indent. The dialog stays inside the work area
// of its monitor (the parent's, else the one under the pointer) less its
// margins: as wide as the longest line within the usual widths, narrower
// when the work area is, and wider, up to the work area, when that lets the
// whole body show; what still does not fit in height comes off the part
// above the closing paragraph, which then scrolls. However long the body,
// its closing paragraph stays in view with the buttons, and a row that
// cannot wrap scrolls sideways inside the body. Each of `values` (spans of
// `body`, as MessageDialog::values) is isolated from the text beside it.
void set_message_body(GtkMessageDialog* dialog, GtkWindow* parent, const std::string& body,
                      const std::vector<TextSpan>& values);

}  // namespace platform
