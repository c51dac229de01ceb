#include "platform/gtk/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "platform/fatal.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/message_body.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

// Thread-safe. Where a dialog's answer meets the thread that waits for it.
template <class T>
class Slot {
 public:
  void set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Main thread only. Delivers the answer once; a reply dropped unanswered (the
// dialog could not be built, or was destroyed without a response) delivers
// `unanswered`, so the waiting caller never hangs on a dialog that is gone.
template <class T>
class Reply {
 public:
  Reply(std::shared_ptr<Slot<T>> slot, T unanswered)
      : slot_(std::move(slot)), unanswered_(std::move(unanswered)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    try {
      deliver(std::move(unanswered_));
    } catch (...) {
    }
  }
  void deliver(T value) {
    if (delivered_) return;
    delivered_ = true;
    slot_->set(std::move(value));
  }

 private:
  std::shared_ptr<Slot<T>> slot_;
  T unanswered_;
  bool delivered_ = false;
};

using MessageReply = Reply<MessageAnswer>;
using PickReply = Reply<std::optional<std::string>>;

// Owned by a GLib signal connection; freed by its destroy-notify.
template <class T>
void free_reply(gpointer data, GClosure*) noexcept {
  delete static_cast<std::shared_ptr<Reply<T>>*>(data);
}

void refuse_main_thread(const char* call) {
  if (!is_main_thread()) return;
  fatal_error(std::string("DialogService::") + call + " called on the main thread",
              "dialogs wait for the user and must be called from a blocking-pool thread");
}

// Main thread only: the caller's window while it is still open.
GtkWindow* parent_window(const std::shared_ptr<WebviewRef>& parent) {
  if (!parent) return nullptr;
  void* native = parent->native_window();
  if (native == nullptr || !GTK_IS_WIDGET(native)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(native));
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_visible(top)) return nullptr;
  return GTK_WINDOW(top);
}

GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::kInfo:
      return GTK_MESSAGE_INFO;
    case MessageLevel::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageLevel::kError:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_WARNING;
}

MessageAnswer answer_of(gint response) {
  switch (response) {
    case GTK_RESPONSE_YES:
      return MessageAnswer::kYes;
    case GTK_RESPONSE_NO:
      return MessageAnswer::kNo;
    default:
      return MessageAnswer::kCancel;  // the cancel button, Escape, the close control
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  try {
    (*static_cast<std::shared_ptr<MessageReply>*>(data))->deliver(answer_of(response));
  } catch (...) {
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// gtk_dialog_add_button would read "_" in a label as a mnemonic.
GtkWidget* add_plain_button(GtkDialog* dialog, const std::string& label, gint response) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(dialog, button, response);
  return button;
}

void on_message_mapped(GtkWidget* widget, gpointer data) noexcept {
  try {
    (*static_cast<MessageDialogShown*>(data))(widget);
  } catch (...) {
  }
}

void show_message(const MessageDialog& request, std::shared_ptr<MessageReply> reply,
                  const MessageDialogShown& on_shown) {
  GtkWindow* parent = parent_window(request.parent);
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(request.level), GTK_BUTTONS_NONE, nullptr);
  GtkDialog* dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), request.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  GtkWidget* cancel = add_plain_button(dialog, request.cancel_label, GTK_RESPONSE_CANCEL);
  if (request.no_label) add_plain_button(dialog, *request.no_label, GTK_RESPONSE_NO);
  add_plain_button(dialog, request.yes_label, GTK_RESPONSE_YES);
  // After the buttons: the body takes the width and height they leave.
  set_message_body(GTK_MESSAGE_DIALOG(widget), parent, request.body, request.values, request.escapes);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);
  if (on_shown) {
    g_signal_connect_data(widget, "map", G_CALLBACK(on_message_mapped), new MessageDialogShown(on_shown),
                          [](gpointer p, GClosure*) { delete static_cast<MessageDialogShown*>(p); }, GConnectFlags(0));
  }

  // From here the dialog owns the reply: answered by "response", or dropped
  // (answering cancel) when the dialog is destroyed, e.g. with its parent.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_message_response),
                        new std::shared_ptr<MessageReply>(std::move(reply)), free_reply<MessageAnswer>,
                        static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(widget));
}

void on_pick_response(GtkNativeDialog* native, gint response, gpointer data) noexcept {
  // The reference taken at creation; the emission holds its own.
  GObjectPtr<GtkNativeDialog> created(native);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    GCharPtr text(gtk_file_chooser_get_filename(chooser));
    if (text == nullptr) text.reset(gtk_file_chooser_get_uri(chooser));
    if (text != nullptr) {
      try {
        chosen.emplace(text.get());
      } catch (...) {
      }
    }
  }
  try {
    (*static_cast<std::shared_ptr<PickReply>*>(data))->deliver(std::move(chosen));
  } catch (...) {
  }
  gtk_native_dialog_destroy(native);
}

// "*.json" that also matches "*.JSON" and "*.Json".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (base::ascii::is_alpha(c)) {
      pattern += '[';
      pattern += base::ascii::to_lower(c);
      pattern += base::ascii::to_upper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void show_chooser(GtkFileChooserAction action, const std::string& title, const std::shared_ptr<WebviewRef>& owner,
                  const FileFilter* filter, std::shared_ptr<PickReply> reply) {
  GtkWindow* parent = parent_window(owner);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // No starting folder is set: the picker opens where GTK chooses, not in a
  // folder the client suggests.
  if (filter != nullptr && !filter->extensions.empty()) {
    GObjectPtr<GtkFileFilter> f(GTK_FILE_FILTER(g_object_ref_sink(gtk_file_filter_new())));
    gtk_file_filter_set_name(f.get(), filter->name.c_str());
    for (const auto& extension : filter->extensions) {
      gtk_file_filter_add_pattern(f.get(), any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f.get());  // takes a reference of its own
    gtk_file_chooser_set_filter(chooser, f.get());
  }
  g_signal_connect_data(native, "response", G_CALLBACK(on_pick_response),
                        new std::shared_ptr<PickReply>(std::move(reply)),
                        free_reply<std::optional<std::string>>, static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Thread-safe. Hands out one dialog turn at a time; the lock guards only the
// flag, never the dialog itself.
class Turns {
 public:
  void acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    busy_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// One thread: holds a turn for the caller's dialog.
class TurnGuard {
 public:
  explicit TurnGuard(Turns& turns) : turns_(turns) { turns_.acquire(); }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { turns_.release(); }

 private:
  Turns& turns_;
};

// Posts `show` to the main thread with a fresh reply and waits for the answer.
template <class T, class Show>
T ask_on_main(Turns& turns, T unanswered, Show show) {
  TurnGuard turn(turns);
  auto slot = std::make_shared<Slot<T>>();
  auto reply = std::make_shared<Reply<T>>(slot, std::move(unanswered));
  post_to_main([reply = std::move(reply), show = std::move(show)]() mutable {
    try {
      show(std::move(reply));
    } catch (...) {
      // The reply, if still here, answers as unanswered when it is dropped.
    }
  });
  return slot->wait();
}

// Thread-safe (see DialogService).
class GtkDialogService final : public DialogService {
 public:
  explicit GtkDialogService(MessageDialogShown on_shown) : on_shown_(std::move(on_shown)) {}

  MessageAnswer message(const MessageDialog& dialog) override {
    refuse_main_thread("message");
    return ask_on_main<MessageAnswer>(turns_, MessageAnswer::kCancel,
                                      [request = dialog, on_shown = on_shown_](std::shared_ptr<MessageReply> reply) {
                                        show_message(request, std::move(reply), on_shown);
                                      });
  }

  std::optional<std::string> pick_folder(const FolderDialog& dialog) override {
    refuse_main_thread("pick_folder");
    return ask_on_main<std::optional<std::string>>(
        turns_, std::nullopt, [request = dialog](std::shared_ptr<PickReply> reply) {
          show_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request.title, request.parent, nullptr,
                       std::move(reply));
        });
  }

  std::optional<std::string> pick_file(const FileDialog& dialog) override {
    refuse_main_thread("pick_file");
    return ask_on_main<std::optional<std::string>>(
        turns_, std::nullopt, [request = dialog](std::shared_ptr<PickReply> reply) {
          show_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, request.title, request.parent, &request.filter,
                       std::move(reply));
        });
  }

 private:
  const MessageDialogShown on_shown_;
  Turns turns_;
};

}  // namespace

std::unique_ptr<DialogService> make_gtk_dialog_service(MessageDialogShown on_shown) {
  return std::make_unique<GtkDialogService>(std::move(on_shown));
}

}  // namespace platform
