#pragma once
// Native dialogs that wait for the user: message dialogs with custom buttons,
// a folder picker and an open-file picker.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview_ref.h"

namespace platform {

enum class MessageLevel { kInfo, kWarning, kError };

// The button the user pressed. Closing the dialog in any other way (Escape,
// the window's close control, its parent window going away) is kCancel.
enum class MessageAnswer { kYes, kNo, kCancel };

// Bytes [begin, end) of a text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A modal message dialog with two buttons (yes and cancel) or three (yes, no
// and cancel). Every text is shown as plain text, exactly as given.
struct MessageDialog {
  std::string title;
  std::string body;
  // Where `body` holds text from outside the client (a name, an id, a path,
  // a string of a request), in ascending order, none overlapping another.
  // The body's view isolates each value from the text beside it, so that a
  // right-to-left value is reordered only within itself and every value
  // stays between the words around it; the text itself stays as given. A
  // span that is empty, out of order, past the body's end or cuts a
  // character isolates nothing.
  std::vector<TextSpan> values;
  // Where a value shows a character written out as a visible escape
  // ("\u{202e}"), in ascending order, none overlapping another. The view
  // shows each escape left to right wherever it stands, inside a
  // right-to-left value as well; the text itself stays as given. A span
  // that is empty, out of order, past the body's end, cuts a character or
  // lies inside no one value is shown as the text around it.
  std::vector<TextSpan> escapes;
  MessageLevel level = MessageLevel::kWarning;
  std::string yes_label;
  std::optional<std::string> no_label;  // absent: a two-button dialog
  std::string cancel_label;             // the default button (Enter, initial focus)
  // The window the dialog belongs to; without one, or once that window has
  // closed, the dialog is shown without a parent.
  std::shared_ptr<WebviewRef> parent;
};

// One named filter of an open-file picker. Extensions are given without the
// dot, in ASCII letters and digits, and match in any letter case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FolderDialog {
  std::string title;
  std::shared_ptr<WebviewRef> parent;
};

struct FileDialog {
  std::string title;
  FileFilter filter;  // applied when it names at least one extension
  std::shared_ptr<WebviewRef> parent;
};

// Thread-safe. Every call blocks until the user has answered, without a time
// limit, so it is made from a blocking-pool thread; a call on the main thread
// is a broken invariant that ends the process on the fatal road (exit code
// 101). Dialogs are shown one at a time: a second caller waits until the
// first dialog has been answered.
//
// The pickers answer nullopt when the user chose nothing, else the chosen
// item as an absolute local path; an item without a local path is answered
// with its URI, which callers refuse as not local.
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual MessageAnswer message(const MessageDialog& dialog) = 0;
  virtual std::optional<std::string> pick_folder(const FolderDialog& dialog) = 0;
  virtual std::optional<std::string> pick_file(const FileDialog& dialog) = 0;
};

}  // namespace platform
