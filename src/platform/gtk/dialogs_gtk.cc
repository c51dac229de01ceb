#include "platform/gtk/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "platform/fatal.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

// Without a work area to fit in, the part of the body above its closing
// paragraph scrolls once taller than this.
constexpr int kBodyMaxHeightWithoutWorkArea = 480;
// The body is as wide as its longest line, within these widths (in average
// character widths), and never wider than the work area leaves room for.
constexpr int kBodyMinWidthChars = 30;
constexpr int kBodyMaxWidthChars = 60;
// The rows a line wraps onto hang this far in from its first row (in
// average character widths): a row at the body's left edge always starts a
// line the client wrote, whatever a value in that line holds.
constexpr int kHangingIndentChars = 4;
// Kept free between the dialog and each edge of its monitor's work area.
constexpr int kWorkAreaMargin = 48;
// Above the closing paragraph, in place of the blank line before it.
constexpr int kClosingMarginTop = 8;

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

// Main thread only. Lets the dialog's background show through a body view,
// as it does through a label. Made once; it lives as long as the process.
GtkCssProvider* body_style() {
  static GtkCssProvider* const provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "textview, textview text { background-color: transparent; }", -1, nullptr);
    return p;
  }();
  return provider;
}

// U+200E LEFT-TO-RIGHT MARK: a strong left-to-right character of no width.
constexpr char kLeftToRightMark[] = "\u200e";

// The text from `start` to `end` without the view's own marks.
std::string text_without_marks(GtkTextIter start, const GtkTextIter& end, GtkTextTag* own) {
  std::string out;
  while (gtk_text_iter_compare(&start, &end) < 0) {
    GtkTextIter next = start;
    if (gtk_text_iter_has_tag(&start, own)) {
      gtk_text_iter_forward_to_tag_toggle(&next, own);
      start = next;
      continue;
    }
    gtk_text_iter_forward_to_tag_toggle(&next, own);
    if (gtk_text_iter_compare(&next, &end) > 0) next = end;
    gchar* part = gtk_text_iter_get_text(&start, &next);
    out += part;
    g_free(part);
    start = next;
  }
  return out;
}

// What the user copies from a body view is its text as the dialog was
// given it, without the view's own marks.
void on_body_copy(GtkTextView* view, gpointer) noexcept {
  g_signal_stop_emission_by_name(view, "copy-clipboard");
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  if (!gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return;
  GtkTextTag* own = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), kBodyViewOnlyTag);
  try {
    const std::string text = text_without_marks(start, end, own);
    gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  } catch (...) {
  }
}

// A read-only, selectable plain-text view of `text` that wraps each of its
// lines, at any character where no word break fits. Each line is a
// left-to-right paragraph whatever its first strong character (a text view
// takes a paragraph's direction, and so its alignment and the side of its
// indent, from that character): its buffer starts every line with a
// left-to-right mark tagged kBodyViewOnlyTag. Right-to-left text is still
// reordered within its row. It takes no focus unless it scrolls (see
// size_body), so that the keyboard goes to the buttons as before.
GtkWidget* body_view(const std::string& text) {
  GObjectPtr<GtkTextBuffer> buffer(gtk_text_buffer_new(nullptr));
  GtkTextTag* own = gtk_text_buffer_create_tag(buffer.get(), kBodyViewOnlyTag, nullptr);
  // The buffer takes no text that is not valid UTF-8: such text is shown
  // with each bad sequence replaced.
  std::string valid;
  if (g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) {
    valid = text;
  } else {
    gchar* made = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    valid = made;
    g_free(made);
  }
  // Line by line, as the buffer splits them ("\n", "\r", "\r\n", U+2029).
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer.get(), &end);
  const char* line = valid.c_str();
  gint left = static_cast<gint>(valid.size());
  for (;;) {
    gtk_text_buffer_insert_with_tags(buffer.get(), &end, kLeftToRightMark, -1, own, nullptr);
    gint delimiter = 0, next = 0;
    pango_find_paragraph_boundary(line, left, &delimiter, &next);
    gtk_text_buffer_insert(buffer.get(), &end, line, next);
    if (delimiter == next) break;
    line += next;
    left -= next;
  }
  GtkWidget* view = gtk_text_view_new_with_buffer(buffer.get());
  GtkTextView* text_view = GTK_TEXT_VIEW(view);
  gtk_text_view_set_editable(text_view, FALSE);
  gtk_text_view_set_cursor_visible(text_view, FALSE);
  gtk_text_view_set_wrap_mode(text_view, GTK_WRAP_WORD_CHAR);
  gtk_widget_set_can_focus(view, FALSE);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(body_style()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(view, "copy-clipboard", G_CALLBACK(on_body_copy), nullptr);
  gtk_widget_show(view);
  return view;
}

// One part of the body: a view of its text in a scrolled window that
// scrolls sideways when a row cannot wrap within the body's width, and
// upwards as `vertical` says (the first part: as size_body decides).
struct BodyPart {
  GtkWidget* view = nullptr;
  GtkWidget* scroll = nullptr;
};

BodyPart body_part(const std::string& text, GtkPolicyType vertical) {
  BodyPart part{body_view(text), gtk_scrolled_window_new(nullptr, nullptr)};
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(part.scroll), GTK_POLICY_AUTOMATIC, vertical);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(part.scroll), TRUE);
  // The keyboard reaches the view, when it scrolls, and nothing else here.
  gtk_widget_set_can_focus(part.scroll, FALSE);
  gtk_container_add(GTK_CONTAINER(part.scroll), part.view);
  gtk_widget_show(part.scroll);
  return part;
}

// Sizes in pixels that follow the body's font.
struct BodyMetrics {
  int char_width = 0;     // an average character, as labels count their width in characters
  int row_height = 0;     // one row of text
  int natural_width = 0;  // the body's longest line, unwrapped
};

using FontMetricsPtr = std::unique_ptr<PangoFontMetrics, GUnref<pango_font_metrics_unref>>;

BodyMetrics body_metrics(GtkWidget* view, const std::string& body) {
  PangoContext* context = gtk_widget_get_pango_context(view);
  FontMetricsPtr metrics(pango_context_get_metrics(context, pango_context_get_font_description(context),
                                                   pango_context_get_language(context)));
  BodyMetrics m;
  m.char_width = PANGO_PIXELS(std::max(pango_font_metrics_get_approximate_char_width(metrics.get()),
                                       pango_font_metrics_get_approximate_digit_width(metrics.get())));
  m.row_height =
      PANGO_PIXELS(pango_font_metrics_get_ascent(metrics.get()) + pango_font_metrics_get_descent(metrics.get()));
  GObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(view, nullptr));
  pango_layout_set_text(layout.get(), body.c_str(), -1);
  pango_layout_get_pixel_size(layout.get(), &m.natural_width, nullptr);
  return m;
}

// The height `view` takes to show all of its text `width` wide, each of its
// lines wrapped with a hanging indent of `indent`, as the view lays it out.
int view_height(GtkTextView* view, int width, int indent) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(GTK_WIDGET(view), nullptr));
  pango_layout_set_width(layout.get(), width * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_indent(layout.get(), -indent * PANGO_SCALE);
  int total = 0;
  const int lines = gtk_text_buffer_get_line_count(buffer);
  for (int i = 0; i < lines; ++i) {
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_line(buffer, &start, i);
    end = start;
    if (!gtk_text_iter_ends_line(&end)) gtk_text_iter_forward_to_line_end(&end);
    gchar* line = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    pango_layout_set_text(layout.get(), line, -1);
    g_free(line);
    // Row by row, each rounded to whole pixels, as the view adds them up.
    PangoLayoutIter* row = pango_layout_get_iter(layout.get());
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(row, nullptr, &logical);
      total += PANGO_PIXELS(logical.height);
    } while (pango_layout_iter_next_line(row));
    pango_layout_iter_free(row);
  }
  return total;
}

// The heights of the parts laid out `width` wide: the first part's, and the
// others' together.
struct PartHeights {
  int head = 0;
  int rest = 0;
};

PartHeights part_heights(const std::vector<BodyPart>& parts, int width, int indent) {
  PartHeights h;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    (i == 0 ? h.head : h.rest) += view_height(GTK_TEXT_VIEW(parts[i].view), width, indent);
  }
  return h;
}

// Lays the parts out `width` wide with the hanging indent, the first (the
// part that scrolls) at most `head_max` tall. When it holds more, it
// scrolls with its scrollbar always drawn (an overlay scrollbar shows only
// while the pointer moves over it, and nothing else tells that there is
// more), and the keyboard can reach it and scroll it. A view learns its own
// height only once it is on screen; the dialog's size, and so where it is
// placed, is settled before, from the same layout done here.
void size_body(const std::vector<BodyPart>& parts, int width, int indent, int head_max) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    GtkScrolledWindow* scroll = GTK_SCROLLED_WINDOW(parts[i].scroll);
    gtk_text_view_set_indent(GTK_TEXT_VIEW(parts[i].view), -indent);
    // A minimum above the maximum is refused: the maximum goes first.
    gtk_scrolled_window_set_max_content_width(scroll, -1);
    gtk_scrolled_window_set_min_content_width(scroll, width);
    gtk_scrolled_window_set_max_content_width(scroll, width);
    const int height = view_height(GTK_TEXT_VIEW(parts[i].view), width, indent);
    if (i == 0) {
      const bool scrolls = height > head_max;
      gtk_scrolled_window_set_policy(scroll, GTK_POLICY_AUTOMATIC, scrolls ? GTK_POLICY_ALWAYS : GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_overlay_scrolling(scroll, !scrolls);
      gtk_widget_set_can_focus(parts[i].view, scrolls);
      const int shown = std::min(height, head_max);
      gtk_scrolled_window_set_max_content_height(scroll, -1);
      gtk_scrolled_window_set_min_content_height(scroll, shown);
      gtk_scrolled_window_set_max_content_height(scroll, shown);
    } else {
      gtk_widget_set_size_request(parts[i].view, -1, height);
    }
  }
}

// Main thread only: the work area of the monitor the dialog shows on, the
// parent's, else the one under the pointer (where a dialog without a parent
// is centred); nothing without a monitor.
std::optional<GdkRectangle> work_area(GtkWindow* parent) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (parent != nullptr && gtk_widget_get_window(GTK_WIDGET(parent)) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  }
  if (monitor == nullptr) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The body replaces the dialog's own labels; called once the buttons are
// in, so that the body takes the room they leave. Its last paragraph, the
// text after its last blank line (every consent and review closes with its
// notice there), is shown below the rest. Every line of the body wraps
// with a hanging indent. The dialog stays inside the work area less its
// margins: as wide as the longest line within the usual widths, narrower
// when the work area is, and wider, up to the work area, when that lets
// the whole body show; what still does not fit in height comes off the
// part above the closing paragraph, which then scrolls. However long the
// body, its closing paragraph stays in view with the buttons, and a row
// that cannot wrap scrolls sideways inside the body.
void set_body(GtkMessageDialog* dialog, const std::string& body, const std::optional<GdkRectangle>& area) {
  GtkWidget* message_area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(message_area));
  for (GList* it = children; it != nullptr; it = it->next) {
    gtk_widget_hide(GTK_WIDGET(it->data));
    gtk_widget_set_no_show_all(GTK_WIDGET(it->data), TRUE);
  }
  g_list_free(children);

  std::size_t split = body.rfind("\n\n");
  if (split != std::string::npos && split + 2 == body.size()) split = std::string::npos;
  std::vector<BodyPart> parts;
  parts.push_back(body_part(split == std::string::npos ? body : body.substr(0, split), GTK_POLICY_AUTOMATIC));
  gtk_box_pack_start(GTK_BOX(message_area), parts.back().scroll, TRUE, TRUE, 0);
  if (split != std::string::npos) {
    parts.push_back(body_part(body.substr(split + 2), GTK_POLICY_NEVER));
    gtk_widget_set_margin_top(parts.back().scroll, kClosingMarginTop);
    // Exactly as wide as it is laid out, also when a scrollbar widens the
    // part above it.
    gtk_widget_set_halign(parts.back().scroll, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(message_area), parts.back().scroll, FALSE, FALSE, 0);
  }

  // Measured now that the views are in the dialog and have its font.
  const BodyMetrics m = body_metrics(parts[0].view, body);
  const int indent = kHangingIndentChars * m.char_width;
  const int narrowest = indent + m.char_width;
  int width = std::clamp(m.natural_width, kBodyMinWidthChars * m.char_width, kBodyMaxWidthChars * m.char_width);
  if (!area) {
    size_body(parts, width, indent, kBodyMaxHeightWithoutWorkArea);
    return;
  }
  size_body(parts, width, indent, INT_MAX);
  const int room_width = area->width - 2 * kWorkAreaMargin;
  const int room_height = area->height - 2 * kWorkAreaMargin;
  int natural_width = 0, natural_height = 0;
  gtk_widget_get_preferred_width(GTK_WIDGET(dialog), nullptr, &natural_width);
  gtk_widget_get_preferred_height(GTK_WIDGET(dialog), nullptr, &natural_height);
  PartHeights h = part_heights(parts, width, indent);
  // What the dialog adds around the body, in each direction.
  const int beside = natural_width - width;
  const int around = natural_height - h.head - h.rest;
  const int widest = std::max(narrowest, room_width - beside);
  auto fits = [&](const PartHeights& p) { return around + p.head + p.rest <= room_height; };
  if (width > widest) {
    width = widest;
    h = part_heights(parts, width, indent);
  } else if (!fits(h) && width < widest && fits(part_heights(parts, widest, indent))) {
    // The narrowest width, to a character, at which all of the body shows.
    int low = width, high = widest;
    while (high - low > m.char_width) {
      const int middle = low + (high - low) / 2;
      (fits(part_heights(parts, middle, indent)) ? high : low) = middle;
    }
    width = high;
    h = part_heights(parts, width, indent);
  }
  int head_max = std::max(m.row_height, room_height - around - h.rest);
  size_body(parts, width, indent, head_max);
  // A scrollbar drawn beside the part that scrolls widens the dialog: the
  // body gives up the room it takes.
  for (int pass = 0; pass < 2; ++pass) {
    gtk_widget_get_preferred_width(GTK_WIDGET(dialog), nullptr, &natural_width);
    gtk_widget_get_preferred_height(GTK_WIDGET(dialog), nullptr, &natural_height);
    if (natural_width <= room_width && natural_height <= room_height) break;
    const int around_now = natural_height - std::min(h.head, head_max) - h.rest;
    if (natural_width > room_width) width = std::max(narrowest, width - (natural_width - room_width));
    h = part_heights(parts, width, indent);
    head_max = std::max(m.row_height, room_height - around_now - h.rest);
    size_body(parts, width, indent, head_max);
  }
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
  set_body(GTK_MESSAGE_DIALOG(widget), request.body, work_area(parent));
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
    gchar* text = gtk_file_chooser_get_filename(chooser);
    if (text == nullptr) text = gtk_file_chooser_get_uri(chooser);
    if (text != nullptr) {
      try {
        chosen.emplace(text);
      } catch (...) {
      }
      g_free(text);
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
