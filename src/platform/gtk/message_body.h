#pragma once
// The body of a message dialog on GTK: the views that show its text, line by
// line left to right, and the dialog's size around them. Main thread only.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace platform {

// The body is shown in text views whose buffers start each line with a
// left-to-right mark, so that every line is laid out left to right whatever
// its first strong character, put each of the body's values between a first
// strong isolate and a pop directional isolate, so that it is ordered on its
// own, and each escape in a value between a left-to-right isolate and a pop,
// so that it reads left to right. The marks and isolates carry this tag:
// they are the view's own, not part of the text shown, and whoever reads the
// text back skips them.
inline constexpr char kBodyViewOnlyTag[] = "morvane-view-only";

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
// `body`, as MessageDialog::values) is isolated from the text beside it, and
// each of `escapes` (as MessageDialog::escapes) reads left to right. What a
// copy, the primary selection and a drag of a view's selection carry is the
// text selected as `body` holds it, without the view's own marks.
void set_message_body(GtkMessageDialog* dialog, GtkWindow* parent, const std::string& body,
                      const std::vector<TextSpan>& values, const std::vector<TextSpan>& escapes);

}  // namespace platform
