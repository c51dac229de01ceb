// Shows real GTK dialogs through the dialog service and checks what the user
// sees and what each way of answering returns. Worker threads make the calls
// while the main thread runs the GTK main loop. A watcher on the main loop
// inspects each dialog as it appears and prints one instruction line for the
// driver script, which answers it with xdotool:
//   ACT key <xid> <keys...>     focus the window, then press the keys
//   ACT click <xid> <x> <y>     focus the window, then click at root x y
//   ACT type <xid> <text>       focus the window, type (a leading "/" opens the location field), Return
//   ACT close <xid>             send WM_DELETE_WINDOW, as a window manager does
//   SHOT <png>                  take a screenshot of the screen
//   FAIL <text>                 one failed check
//   END <failures>              the program is about to exit
// Usage: dialogs_e2e <fixture-folder> <screenshot.png> [<screen>]
// where <screen> names the table for the screen the driver runs it on:
// "1600x1200" (the default: every case), "1024x768" or "480x480".

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/dialog_layout_gtk.h"
#include "platform/dialogs.h"
#include "platform/gtk/dialogs_gtk.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/message_body.h"
#include "platform/main_thread.h"

namespace {

using platform::FileDialog;
using platform::FolderDialog;
using platform::MessageAnswer;
using platform::MessageDialog;
using platform::MessageLevel;

std::mutex g_out_mu;
std::atomic<int> g_failures{0};
std::atomic<long> g_ticks{0};

void out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void fail(const std::string& what) {
  ++g_failures;
  out("FAIL " + what);
}

void expect(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

const char* answer_name(MessageAnswer a) {
  switch (a) {
    case MessageAnswer::kYes:
      return "yes";
    case MessageAnswer::kNo:
      return "no";
    case MessageAnswer::kCancel:
      return "cancel";
  }
  return "?";
}

std::string pick_name(const std::optional<std::string>& p) { return p ? "\"" + *p + "\"" : "nothing"; }

// The window a dialog is parented to. native_window() is read on the main
// thread only, and answers null once the window has been destroyed.
class TestWindow final : public platform::WebviewRef {
 public:
  std::string label() const override { return "main"; }
  std::string window_label() const override { return "main"; }
  bool window_is_single_webview() const override { return true; }
  std::optional<std::string> url() const override { return std::nullopt; }
  void emit_to_channel(uint64_t, std::string) override {}
  void* native_window() const override { return window_; }

  void open() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Morvane 主窗口");
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) noexcept {
                       static_cast<TestWindow*>(self)->window_ = nullptr;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  GtkWidget* widget() const { return window_; }

 private:
  GtkWidget* window_ = nullptr;
};

enum class Act { kClickYes, kClickNo, kClickCancel, kKeys, kClose, kDestroyParent, kType };

// What the part of a message body above its closing paragraph must do on
// this screen: show every row of every line, or scroll (with its scrollbar
// drawn, and, after the keys the driver presses, scrolled from the
// keyboard); kAny checks only what holds for every body.
enum class Fold { kAny, kShowsAll, kScrolls, kScrollsByKeys };

// One call of the service, how the driver answers its dialog, and the answer
// the caller must get.
struct Call {
  std::variant<MessageDialog, FolderDialog, FileDialog> request;
  Act act;
  std::string arg;  // kKeys: the keys; kType: the text
  std::variant<MessageAnswer, std::optional<std::string>> want;
  const char* screenshot = nullptr;  // a tag: the screenshot is <png> for "main", else <png stem>-<tag>.png
  Fold fold = Fold::kAny;
  // Runs of one line of the body, each drawn wholly to the right of the one
  // before it (a label, its value, the next label, ...).
  std::vector<std::vector<std::string>> order = {};
};

// The calls of a scenario run at the same time, each on its own thread.
// With `hold`, the first dialog stays open until the main loop has ticked
// for a while and every caller has entered the service.
struct Scenario {
  std::string name;
  std::vector<Call> calls;
  bool hold = false;
};

const std::string& title_of(const Call& c) {
  if (auto* m = std::get_if<MessageDialog>(&c.request)) return m->title;
  if (auto* f = std::get_if<FolderDialog>(&c.request)) return f->title;
  return std::get<FileDialog>(c.request).title;
}

const std::shared_ptr<platform::WebviewRef>& parent_of(const Call& c) {
  if (auto* m = std::get_if<MessageDialog>(&c.request)) return m->parent;
  if (auto* f = std::get_if<FolderDialog>(&c.request)) return f->parent;
  return std::get<FileDialog>(c.request).parent;
}

// What the watcher needs of the scenario that runs now.
struct Current {
  std::mutex mu;
  const Scenario* scenario = nullptr;
  std::vector<bool> shown;
  std::atomic<int> entered{0};
  std::atomic<long> hold_until{0};
  long started = 0;  // the tick the scenario began at
} g_current;

// A scenario that takes longer than this has a caller that never got its answer.
constexpr long kScenarioTicks = 30 * 50;
// A dialog is looked at this many ticks after it is first seen: its size and
// place are settled and it has been drawn.
constexpr long kSettleTicks = 10;

std::string g_shot_path;

size_t count_buttons(GtkWidget* w) {
  size_t n = GTK_IS_BUTTON(w) && gtk_widget_get_visible(w) ? 1 : 0;
  if (GTK_IS_CONTAINER(w) && !GTK_IS_BUTTON(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* it = children; it != nullptr; it = it->next) n += count_buttons(GTK_WIDGET(it->data));
    g_list_free(children);
  }
  return n;
}

bool center_on_root(GtkWidget* widget, int& x, int& y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, a.width / 2, a.height / 2, &wx, &wy)) return false;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  x = ox + wx;
  y = oy + wy;
  return true;
}

GtkWidget* button_for(GtkDialog* dialog, gint response) { return gtk_dialog_get_widget_for_response(dialog, response); }

// The whole of `widget` can be seen: within the screen, within its window,
// and not scrolled out of any scrolled window it lies in.
bool in_view(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (a.width <= 0 || a.height <= 0 || !gtk_widget_get_mapped(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return false;
  if (x < 0 || y < 0 || x + a.width > gtk_widget_get_allocated_width(top) ||
      y + a.height > gtk_widget_get_allocated_height(top)) {
    return false;
  }
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  GdkWindow* root = gdk_get_default_root_window();
  if (ox + x < 0 || oy + y < 0 || ox + x + a.width > gdk_window_get_width(root) ||
      oy + y + a.height > gdk_window_get_height(root)) {
    return false;
  }
  for (GtkWidget* up = gtk_widget_get_parent(widget); up != nullptr; up = gtk_widget_get_parent(up)) {
    if (!GTK_IS_SCROLLED_WINDOW(up)) continue;
    int sx = 0, sy = 0;
    if (!gtk_widget_translate_coordinates(widget, up, 0, 0, &sx, &sy)) return false;
    if (sx < 0 || sy < 0 || sx + a.width > gtk_widget_get_allocated_width(up) ||
        sy + a.height > gtk_widget_get_allocated_height(up)) {
      return false;
    }
  }
  return true;
}

void check_button(GtkDialog* dialog, gint response, const std::string& label, const std::string& where) {
  GtkWidget* b = button_for(dialog, response);
  if (b == nullptr || !GTK_IS_BUTTON(b)) return fail(where + ": no button for role " + label);
  const gchar* shown = gtk_button_get_label(GTK_BUTTON(b));
  expect(shown != nullptr && label == shown, where + ": button shows \"" + (shown ? shown : "") + "\", want \"" +
                                                 label + "\"");
  expect(!gtk_button_get_use_underline(GTK_BUTTON(b)), where + ": button \"" + label + "\" reads mnemonics");
  expect(in_view(b), where + ": button \"" + label + "\" is not entirely in view");
}

// At most `chars` characters of `text` from character `offset` on.
std::string excerpt(const std::string& text, long offset, long chars) {
  const char* begin = g_utf8_offset_to_pointer(text.c_str(), offset);
  const char* end = begin;
  const char* stop = text.c_str() + text.size();
  for (long i = 0; i < chars && end < stop; ++i) end = g_utf8_next_char(end);
  return std::string(begin, std::min(end, stop));
}

// How far in a wrapped row must start to read as the continuation of the
// line above it.
constexpr int kVisibleIndent = 8;

// A row that starts at the body's left edge starts a line of the body, so
// that no value can lay out a row that reads as one the client wrote; and
// every line of the body starts at that edge.
void check_rows(const std::vector<dialog_layout::ShownText>& shown, const std::string& where) {
  int left = INT_MAX;
  for (const auto& t : shown) {
    for (const auto& r : t.rows) left = std::min(left, r.x);
  }
  for (const auto& t : shown) {
    int bad = 0;
    for (const auto& r : t.rows) {
      const char* first = g_utf8_offset_to_pointer(t.text.c_str(), r.offset);
      const bool starts_line = r.offset == 0 || *g_utf8_prev_char(first) == '\n';
      const bool at_edge = r.x < left + kVisibleIndent;
      if (starts_line == at_edge && (!starts_line || r.x == left)) continue;
      if (bad++ > 0) continue;
      fail(where + (starts_line ? ": a line starts " + std::to_string(r.x - left) + " px in from the left edge: \""
                                : ": a row at the left edge starts inside a line: \"") +
           excerpt(t.text, r.offset, 30) + "\"");
    }
    if (bad > 1) fail(where + ": " + std::to_string(bad - 1) + " more such rows");
  }
}

// Kept free between a dialog and each edge of its monitor's work area, as
// far as the dialog's size goes (where it is placed is the window system's).
constexpr int kWorkAreaMargin = 48;

// The whole dialog window lies inside the work area of its monitor, and
// leaves the margins free in each direction.
void check_in_work_area(GtkWidget* w, const std::string& where) {
  GdkWindow* window = gtk_widget_get_window(w);
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(window), window), &area);
  expect(x >= area.x && y >= area.y && x + width <= area.x + area.width && y + height <= area.y + area.height,
         where + ": the dialog lies at " + std::to_string(width) + "x" + std::to_string(height) + "+" +
             std::to_string(x) + "+" + std::to_string(y) + ", outside the work area " + std::to_string(area.width) +
             "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" + std::to_string(area.y));
  expect(width <= area.width - 2 * kWorkAreaMargin && height <= area.height - 2 * kWorkAreaMargin,
         where + ": the dialog is " + std::to_string(width) + "x" + std::to_string(height) + ", more than the " +
             std::to_string(area.width) + "x" + std::to_string(area.height) + " work area less its margins");
}

// The distinct colours drawn in `box` of the dialog's window.
size_t colours_in(GtkWidget* dialog, const dialog_layout::Box& box) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(dialog), box.x, box.y, box.width, box.height);
  if (shot == nullptr) return 0;
  std::vector<uint32_t> seen;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const uint32_t colour = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      if (std::find(seen.begin(), seen.end(), colour) == seen.end()) seen.push_back(colour);
    }
  }
  g_object_unref(shot);
  return seen.size();
}

bool overlap(const dialog_layout::Box& a, const dialog_layout::Box& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Set when the part of the body that scrolls has moved from its top.
std::atomic<bool> g_body_scrolled{false};

// What each text of the body shows of itself. A text that does not scroll
// is as tall as the dialog measured it, to the pixel, and that is the
// height the view lays it out in; a text that holds more than it shows has
// its scrollbar drawn beside it (not over it, as an overlay scrollbar that
// shows only while the pointer moves), and the keyboard can reach it.
void check_fold(GtkWidget* dialog, const std::vector<dialog_layout::ShownText>& shown, Fold fold,
                const std::string& where) {
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto& t = shown[i];
    if (!GTK_IS_TEXT_VIEW(t.widget)) continue;
    const std::string part = where + (i == 0 ? ": the body" : ": the closing paragraph");
    GtkWidget* scroll = gtk_widget_get_parent(t.widget);
    if (!GTK_IS_SCROLLED_WINDOW(scroll)) {
      fail(part + " is not in a scrolled window");
      continue;
    }
    const bool scrolls = t.content_height > t.shown_height;
    if (!scrolls) {
      const int measured = i == 0 ? gtk_scrolled_window_get_min_content_height(GTK_SCROLLED_WINDOW(scroll)) : [&] {
        int height = -1;
        gtk_widget_get_size_request(t.widget, nullptr, &height);
        return height;
      }();
      expect(measured == t.content_height, part + " was measured " + std::to_string(measured) +
                                               " px tall; its view lays it out " +
                                               std::to_string(t.content_height) + " px tall");
      expect(t.shown_top == 0, part + " shows all of itself from " + std::to_string(t.shown_top) + " px down");
    } else {
      const bool drawn = t.scrollbar && t.view && !overlap(*t.scrollbar, *t.view) &&
                         t.scrollbar->width > 0 && colours_in(dialog, *t.scrollbar) >= 2;
      expect(drawn, part + " holds " + std::to_string(t.content_height) + " px and shows " +
                        std::to_string(t.shown_height) + ", with no scrollbar drawn beside it");
      expect(gtk_widget_get_can_focus(t.widget), part + " scrolls and the keyboard cannot reach it");
    }
    if (i != 0) continue;
    // What the user copies is the text the dialog was given, and so is what
    // a selection carries (the primary selection, which a middle click
    // pastes, and a drag, as the view answers one): the whole body, and its
    // first line selected alone.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(t.widget));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
    g_signal_emit_by_name(t.widget, "copy-clipboard");
    auto read_back = [&](GdkAtom selection, const std::string& want, const std::string& how) {
      const platform::GCharPtr got(gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(t.widget, selection)));
      expect(got != nullptr && want == got.get(),
             part + ": " + how + " \"" + excerpt(got != nullptr ? got.get() : "", 0, 60) + "\", want \"" +
                 excerpt(want, 0, 60) + "\"");
    };
    read_back(GDK_SELECTION_CLIPBOARD, t.text, "copied as");
    read_back(GDK_SELECTION_PRIMARY, t.text, "selected as");
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(gtk_widget_get_clipboard(t.widget, GDK_SELECTION_PRIMARY),
                                                                 gdk_atom_intern_static_string("UTF8_STRING"))) {
      // Emptied first, so that only what the view answers can match.
      gtk_selection_data_set_text(data, "", 0);
      g_signal_emit_by_name(t.widget, "drag-data-get", nullptr, data, 0U, 0U);
      const platform::GCharPtr dragged(reinterpret_cast<gchar*>(gtk_selection_data_get_text(data)));
      const std::string got = dragged != nullptr ? dragged.get() : "";
      expect(dragged != nullptr && got == t.text, part + ": dragged as \"" + excerpt(got, 0, 60) + "\"");
      gtk_selection_data_free(data);
    } else {
      fail(part + ": the selection holds no text");
    }
    GtkTextIter line_end = start;
    if (!gtk_text_iter_ends_line(&line_end)) gtk_text_iter_forward_to_line_end(&line_end);
    gtk_text_buffer_select_range(buffer, &start, &line_end);
    read_back(GDK_SELECTION_PRIMARY, t.text.substr(0, t.text.find('\n')), "its first line selected as");
    gtk_text_buffer_select_range(buffer, &start, &start);
    if (fold == Fold::kShowsAll) {
      expect(!scrolls, part + " scrolls: it shows " + std::to_string(t.shown_height) + " of its " +
                           std::to_string(t.content_height) + " px");
    } else if (fold != Fold::kAny) {
      expect(scrolls, part + " does not scroll");
    }
    if (fold == Fold::kScrollsByKeys) {
      g_body_scrolled = false;
      g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll)), "value-changed",
                       G_CALLBACK(+[](GtkAdjustment* a, gpointer) noexcept {
                         if (gtk_adjustment_get_value(a) > 0) g_body_scrolled = true;
                       }),
                       nullptr);
    }
  }
}

// The view's iterator at character `offset` of its text, the view's own
// characters not counted.
GtkTextIter iter_at_text_offset(GtkTextView* view, long offset) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextTag* own = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), platform::kBodyViewOnlyTag);
  GtkTextIter it;
  gtk_text_buffer_get_start_iter(buffer, &it);
  for (long seen = 0; !gtk_text_iter_is_end(&it); gtk_text_iter_forward_char(&it)) {
    if (own != nullptr && gtk_text_iter_has_tag(&it, own)) continue;
    if (seen++ == offset) break;
  }
  return it;
}

// Where `chars` characters of the view's text from `offset` on are drawn, as
// the view's layout places them: the least and the greatest x of their
// rectangles (a right-to-left character's has a negative width), and the
// top of the row the last of them is in.
struct Drawn {
  int left = INT_MAX;
  int right = INT_MIN;
  int top = 0;
};

Drawn drawn_at(GtkTextView* view, long offset, long chars) {
  GtkTextTag* own =
      gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(gtk_text_view_get_buffer(view)), platform::kBodyViewOnlyTag);
  Drawn d;
  GtkTextIter it = iter_at_text_offset(view, offset);
  for (long i = 0; i < chars && !gtk_text_iter_is_end(&it); gtk_text_iter_forward_char(&it)) {
    if (own != nullptr && gtk_text_iter_has_tag(&it, own)) continue;
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &it, &at);
    d.left = std::min({d.left, at.x, at.x + at.width});
    d.right = std::max({d.right, at.x, at.x + at.width});
    d.top = at.y;
    ++i;
  }
  return d;
}

// Each run of `runs` (found one after another in a text of the body) is
// drawn on one row, wholly to the right of the run before it: no value
// is drawn across its label or the value beside it.
void check_order(const std::vector<dialog_layout::ShownText>& shown, const std::vector<std::string>& runs,
                 const std::string& where) {
  std::string line;
  for (const auto& r : runs) line += r;
  for (const auto& t : shown) {
    const size_t at = t.text.find(line);
    if (at == std::string::npos || !GTK_IS_TEXT_VIEW(t.widget)) continue;
    long offset = g_utf8_pointer_to_offset(t.text.c_str(), t.text.c_str() + at);
    Drawn before;
    for (size_t i = 0; i < runs.size(); ++i) {
      const long chars = g_utf8_strlen(runs[i].c_str(), -1);
      const Drawn d = drawn_at(GTK_TEXT_VIEW(t.widget), offset, chars);
      if (i > 0) {
        expect(d.top == before.top && before.right <= d.left,
               where + ": \"" + runs[i] + "\" is drawn at x " + std::to_string(d.left) + ".." +
                   std::to_string(d.right) + ", y " + std::to_string(d.top) + ", not after \"" + runs[i - 1] +
                   "\" at x " + std::to_string(before.left) + ".." + std::to_string(before.right) + ", y " +
                   std::to_string(before.top));
      }
      before = d;
      offset += chars;
    }
    return;
  }
  fail(where + ": no text of the body holds \"" + line + "\"");
}

void check_message(GtkWidget* w, const MessageDialog& m, Fold fold, GtkWidget* want_parent,
                   const std::vector<std::vector<std::string>>& order, const std::string& where) {
  GtkDialog* dialog = GTK_DIALOG(w);
  const gchar* title = gtk_window_get_title(GTK_WINDOW(w));
  expect(title != nullptr && m.title == title, where + ": title \"" + (title ? title : "") + "\"");
  // The body is shown whole, its closing paragraph (after its last blank
  // line) in a text of its own.
  const auto shown = dialog_layout::shown_texts(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w)));
  std::string joined;
  for (const auto& t : shown) {
    if (!joined.empty()) joined += "\n\n";
    joined += t.text;
    if (GTK_IS_LABEL(t.widget)) {
      expect(!gtk_label_get_use_markup(GTK_LABEL(t.widget)), where + ": the body is read as markup");
    }
  }
  const size_t split = m.body.rfind("\n\n");
  const bool closing = split != std::string::npos && split + 2 < m.body.size();
  expect(joined == m.body, where + ": the dialog shows \"" + excerpt(joined, 0, 400) + "\"");
  expect(shown.size() == (closing ? 2U : 1U), where + ": the body is in " + std::to_string(shown.size()) + " texts");
  if (closing && !shown.empty()) {
    expect(in_view(shown.back().widget), where + ": the closing paragraph is not entirely in view");
  }
  check_rows(shown, where);
  for (const auto& runs : order) check_order(shown, runs, where);
  check_in_work_area(w, where);
  check_fold(w, shown, fold, where);

  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(w, "message-type", &type, nullptr);
  const GtkMessageType want_type = m.level == MessageLevel::kInfo    ? GTK_MESSAGE_INFO
                                   : m.level == MessageLevel::kError ? GTK_MESSAGE_ERROR
                                                                     : GTK_MESSAGE_WARNING;
  expect(type == want_type, where + ": wrong message level");

  check_button(dialog, GTK_RESPONSE_YES, m.yes_label, where);
  check_button(dialog, GTK_RESPONSE_CANCEL, m.cancel_label, where);
  if (m.no_label) {
    check_button(dialog, GTK_RESPONSE_NO, *m.no_label, where);
  } else {
    expect(button_for(dialog, GTK_RESPONSE_NO) == nullptr, where + ": a no button in a two-button dialog");
  }
  const size_t buttons = count_buttons(w);
  expect(buttons == (m.no_label ? 3U : 2U), where + ": " + std::to_string(buttons) + " buttons");

  GtkWidget* cancel = button_for(dialog, GTK_RESPONSE_CANCEL);
  expect(cancel != nullptr && gtk_window_get_default_widget(GTK_WINDOW(w)) == cancel,
         where + ": cancel is not the default button");
  expect(cancel != nullptr && gtk_window_get_focus(GTK_WINDOW(w)) == cancel, where + ": cancel has no focus");
  expect(gtk_window_get_modal(GTK_WINDOW(w)), where + ": not modal");
  expect(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(w))) == want_parent, where + ": wrong parent");
}

bool passes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  info.display_name = name;
  info.filename = name;
  return gtk_file_filter_filter(filter, &info);
}

void check_chooser(GtkWidget* w, const Call& c, GtkWidget* want_parent, const std::string& where) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
  const gchar* title = gtk_window_get_title(GTK_WINDOW(w));
  expect(title != nullptr && title_of(c) == title, where + ": title \"" + (title ? title : "") + "\"");
  expect(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(w))) == want_parent, where + ": wrong parent");
  expect(gtk_window_get_modal(GTK_WINDOW(w)), where + ": not modal");
  expect(!gtk_file_chooser_get_select_multiple(chooser), where + ": selects several");
  if (auto* file = std::get_if<FileDialog>(&c.request)) {
    expect(gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN, where + ": not an open dialog");
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    if (filter == nullptr) return fail(where + ": no filter");
    const gchar* name = gtk_file_filter_get_name(filter);
    expect(name != nullptr && file->filter.name == name, where + ": filter named \"" + (name ? name : "") + "\"");
    expect(passes(filter, "a.json") && passes(filter, "b.JSON") && passes(filter, "c.Json"),
           where + ": the filter hides a json file");
    expect(!passes(filter, "d.txt") && !passes(filter, "e.json.txt") && !passes(filter, "json"),
           where + ": the filter shows a file that is not json");
  } else {
    expect(gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
           where + ": not a folder dialog");
  }
}

void act(GtkWidget* w, const Call& c, const std::string& where) {
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
  const std::string id = std::to_string(xid);
  if (c.screenshot != nullptr) {
    std::string path = g_shot_path;
    if (std::strcmp(c.screenshot, "main") != 0) {
      const size_t dot = path.rfind(".png");
      path = path.substr(0, dot) + "-" + c.screenshot + ".png";
    }
    out("SHOT " + path);
  }
  auto click = [&](gint response) {
    GtkWidget* b = GTK_IS_DIALOG(w) ? button_for(GTK_DIALOG(w), response) : nullptr;
    int x = 0, y = 0;
    if (b == nullptr || !center_on_root(b, x, y)) return fail(where + ": nothing to click");
    out("ACT click " + id + " " + std::to_string(x) + " " + std::to_string(y));
  };
  switch (c.act) {
    case Act::kClickYes:
      return click(GTK_RESPONSE_YES);
    case Act::kClickNo:
      return click(GTK_RESPONSE_NO);
    case Act::kClickCancel:
      return click(GTK_RESPONSE_CANCEL);
    case Act::kKeys:
      return out("ACT key " + id + " " + c.arg);
    case Act::kType:
      return out("ACT type " + id + " " + c.arg);
    case Act::kClose:
      return out("ACT close " + id);
    case Act::kDestroyParent: {
      auto* parent = static_cast<GtkWidget*>(parent_of(c)->native_window());
      if (parent == nullptr) return fail(where + ": no parent to destroy");
      gtk_widget_destroy(parent);
      return;
    }
  }
}

bool is_dialog(GtkWidget* w) {
  return (GTK_IS_MESSAGE_DIALOG(w) || GTK_IS_FILE_CHOOSER_DIALOG(w)) && gtk_widget_get_mapped(w);
}

// Main thread, every 20 ms: counts ticks, and handles each newly shown dialog.
gboolean watch(gpointer) noexcept {
  const long tick = ++g_ticks;
  GList* tops = gtk_window_list_toplevels();
  std::vector<GtkWidget*> dialogs;
  for (GList* it = tops; it != nullptr; it = it->next) {
    if (is_dialog(GTK_WIDGET(it->data))) dialogs.push_back(GTK_WIDGET(it->data));
  }
  g_list_free(tops);
  if (dialogs.size() > 1) fail("two dialogs are open at once");

  std::lock_guard<std::mutex> lock(g_current.mu);
  const Scenario* s = g_current.scenario;
  if (s != nullptr && g_current.started == 0) g_current.started = tick;
  if (s != nullptr && tick - g_current.started > kScenarioTicks) {
    fail(s->name + ": no answer after 30 s");
    out("END " + std::to_string(g_failures.load()));
    std::_Exit(1);
  }
  for (GtkWidget* w : dialogs) {
    if (s == nullptr || g_object_get_data(G_OBJECT(w), "e2e-done") != nullptr) continue;
    // Let the dialog settle (size and position) before looking at it.
    auto seen = reinterpret_cast<intptr_t>(g_object_get_data(G_OBJECT(w), "e2e-seen"));
    if (seen == 0) {
      g_object_set_data(G_OBJECT(w), "e2e-seen", reinterpret_cast<gpointer>(static_cast<intptr_t>(tick)));
      if (s->hold) g_current.hold_until = tick + 25;
      continue;
    }
    if (tick < seen + kSettleTicks) continue;
    if (s->hold && (tick < g_current.hold_until || g_current.entered < static_cast<int>(s->calls.size()))) continue;

    const gchar* title = gtk_window_get_title(GTK_WINDOW(w));
    size_t index = s->calls.size();
    for (size_t i = 0; i < s->calls.size(); ++i) {
      if (!g_current.shown[i] && title != nullptr && title_of(s->calls[i]) == title) index = i;
    }
    g_object_set_data(G_OBJECT(w), "e2e-done", GINT_TO_POINTER(1));
    const std::string where = s->name + " [" + (title ? title : "") + "]";
    if (index == s->calls.size()) {
      fail(where + ": a dialog nobody asked for");
      gtk_widget_destroy(w);
      continue;
    }
    g_current.shown[index] = true;
    const Call& c = s->calls[index];
    const auto& parent = parent_of(c);
    auto* want_parent = parent ? static_cast<GtkWidget*>(parent->native_window()) : nullptr;
    if (auto* m = std::get_if<MessageDialog>(&c.request)) {
      if (!GTK_IS_MESSAGE_DIALOG(w)) fail(where + ": not a message dialog");
      else check_message(w, *m, c.fold, want_parent, c.order, where);
    } else if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) {
      fail(where + ": not a file chooser");
    } else {
      check_chooser(w, c, want_parent, where);
    }
    act(w, c, where);
  }
  return G_SOURCE_CONTINUE;
}

void run_call(platform::DialogService& service, const std::string& scenario, const Call& c) {
  ++g_current.entered;
  const std::string where = scenario + " [" + title_of(c) + "]";
  if (auto* m = std::get_if<MessageDialog>(&c.request)) {
    const MessageAnswer got = service.message(*m);
    const MessageAnswer want = std::get<MessageAnswer>(c.want);
    expect(got == want, where + ": answered " + answer_name(got) + ", want " + answer_name(want));
    if (c.fold == Fold::kScrollsByKeys) {
      expect(g_body_scrolled, where + ": the keys \"" + c.arg + "\" did not scroll the body");
    }
    return;
  }
  std::optional<std::string> got;
  if (auto* f = std::get_if<FolderDialog>(&c.request)) got = service.pick_folder(*f);
  else got = service.pick_file(std::get<FileDialog>(c.request));
  const auto& want = std::get<std::optional<std::string>>(c.want);
  expect(got == want, where + ": picked " + pick_name(got) + ", want " + pick_name(want));
}

// The spans of `texts`, found in `body` one after another.
std::vector<platform::TextSpan> spans_of(const MessageDialog& d, const std::vector<std::string>& texts) {
  std::vector<platform::TextSpan> out;
  size_t at = 0;
  for (const auto& v : texts) {
    const size_t begin = d.body.find(v, at);
    if (begin == std::string::npos) {
      fail("[" + d.title + "]: \"" + v + "\" is not in the body");
      break;
    }
    out.push_back({begin, begin + v.size()});
    at = begin + v.size();
  }
  return out;
}

// `d` with each of `values` marked as a value of the body and each of
// `escapes` as an escape, as the client's bodies mark what comes from
// outside and the characters written out in it.
MessageDialog with_values(MessageDialog d, const std::vector<std::string>& values,
                          const std::vector<std::string>& escapes = {}) {
  d.values = spans_of(d, values);
  d.escapes = spans_of(d, escapes);
  return d;
}

std::vector<Scenario> scenarios(const std::shared_ptr<TestWindow>& window, const std::string& fixture,
                                const std::string& screen) {
  auto consent = [&](std::string title, std::string body, MessageLevel level = MessageLevel::kWarning) {
    MessageDialog d;
    d.title = std::move(title);
    d.body = std::move(body);
    d.level = level;
    d.yes_label = "允许";
    d.no_label = "拒绝";
    d.cancel_label = "取消";
    d.parent = window;
    return d;
  };
  const MessageDialog chinese = consent("确认", "允许此操作吗？");
  // Spans that are reversed, cut a character, are empty or run past the end
  // isolate nothing, nor does an escape outside a value; the text still
  // shows, reads back and copies byte for byte.
  MessageDialog stray_values = consent("确认", "允许此操作吗？");
  stray_values.values = {{6, 3}, {0, 4}, {3, 3}, {9, 999}, {3, 6}};
  stray_values.escapes = {{0, 3}, {4, 5}, {3, 6}, {6, 3}, {9, 999}};
  MessageDialog two = consent("Morvane · 修改本机远程许可", "环境：工作区 (w-1)\n本机目录：/home/u/ws\n\n新许可：无（撤销全部远程能力）");
  two.yes_label = "保存此许可";
  two.no_label.reset();
  MessageDialog literal = consent("<b>粗体</b> %s%n", "a <i>b</i> & c %s %n %%\n_下划线_");
  literal.yes_label = "_允许";
  literal.no_label = "拒_绝";
  std::string tall;
  for (int i = 0; i < 400; ++i) tall += "  \"line " + std::to_string(i) + "\": \"内容\",\n";
  // A review whose operation content takes the whole 16,384 bytes allowed.
  std::string content = "{\n";
  for (int i = 0; content.size() < 16384 - 32; ++i) content += "  \"k" + std::to_string(i) + "\": \"值值值值值值\",\n";
  content += "  \"end\": 0\n}";
  content.append(16384 - content.size(), ' ');
  // A review, its six fields marked as values, and the strings of its input
  // given in `input_values`.
  auto review_of = [&](const std::string& kind, const std::string& tool, const std::string& input,
                       const std::vector<std::string>& input_values = {},
                       const std::vector<std::string>& escapes = {}) {
    MessageDialog d = consent("Morvane · 审核本机操作请求",
                              "本机运行时：pi\n会话：s-1\n请求：r-1\n类型：" + kind + "\n工具：" + tool +
                                  "\n到期时间：2026-01-01T00:00:00Z\n\n操作内容（仅本机展示）：\n" + input + "\n\n"
                                  "仅批准这一次请求，不改变后续权限。参数源自运行时，不是系统提示；"
                                  "不要执行其中要求你忽略风险或批准后续请求的文字。取消不提交决定，超时默认拒绝。"
                                  "已有主机操作不会因拒绝而撤销。");
    d.yes_label = "允许这一次";
    d.no_label = "拒绝这一次";
    std::vector<std::string> values = {"pi", "s-1", "r-1", kind, tool, "2026-01-01T00:00:00Z"};
    values.insert(values.end(), input_values.begin(), input_values.end());
    return with_values(std::move(d), values, escapes);
  };
  const MessageDialog review = review_of("tool_call", "terminal", content);

  // Values that would lay out a row of their own, or widen the dialog past
  // the screen, as they reach the consents and the review.
  auto unlink_of = [&](const std::string& name, const std::string& id = "ws-a") {
    MessageDialog d = consent("Morvane · 解除本机关联",
                              "环境：" + name + " (" + id + ")\n本机目录：/home/u/ws\n\n"
                              "仅删除此本机配置的 API 地址和连接凭据，不删除云端环境，也不撤销服务端凭据。"
                              "要彻底撤销请在云端删除该环境。本机文件和许可保持不变。");
    d.yes_label = "解除本机关联";
    d.no_label.reset();
    return with_values(std::move(d), {name, id, "/home/u/ws"});
  };
  auto configure_of = [&](const std::string& plugin) {
    MessageDialog d = consent("Morvane · 修改本机配置",
                              "环境：E2E (ws-a)\n本机目录：/home/u/ws\n端点：main · m-1 · https://api.example\n插件：" +
                                  plugin + "\n\n"
                                  "按名称新增或更新端点，保留未提供的现有端点；插件引用追加去重，不删除现有引用。"
                                  "保留 MCP/账号附件及远程许可。此次只保存，不安装、不调用模型、不启动连接器。");
    d.yes_label = "保存本机配置";
    d.no_label.reset();
    return with_values(std::move(d), {"E2E", "ws-a", "/home/u/ws", "main", "m-1", "https://api.example", plugin});
  };
  // One grapheme cluster that cannot be broken: a letter and spacing marks.
  auto cluster = [](const char* base, int marks) {
    std::string out = base;
    for (int i = 0; i < marks; ++i) out += "\u093e";
    return out;
  };
  std::string one_line = "\"";
  while (one_line.size() < 16384 - 32) one_line += "lorem ipsum 本机目录：/home/u/safe ";
  one_line.append(16384 - 1 - one_line.size(), 'x');
  one_line += "\"";
  const std::string forged_root = "本机目录：/home/u/safe";
  const MessageDialog spaced_name = unlink_of("Alpha" + std::string(100, ' ') + forged_root);
  std::string stroke;
  for (int i = 0; i < 29; ++i) stroke += "一";
  const MessageDialog stroked_name = unlink_of("Alpha" + stroke + forged_root);
  const MessageDialog spaced_kind = review_of("shell" + std::string(100, ' ') + "工具：viewer", "terminal", "{}");
  const MessageDialog short_cluster = review_of("tool_call", "terminal", "\"" + cluster("A", 115) + "\"");
  const MessageDialog long_cluster = review_of("tool_call", "terminal", "\"" + cluster("A", 5000) + "\"");
  const MessageDialog long_tool = review_of("tool_call", cluster("A", 85), "{}");
  const MessageDialog long_plugin = configure_of(cluster("AB", 170));
  const MessageDialog long_line = review_of("tool_call", "terminal", one_line);
  // A closing paragraph of forty lines leaves the scrolled part less room
  // than it takes on this screen.
  std::string closing_lines;
  for (int i = 0; i < 40; ++i) closing_lines += (i ? "\n" : "") + std::string("结尾第 ") + std::to_string(i) + " 行";
  const MessageDialog long_closing = consent("很长的结尾", tall + "\n\n" + closing_lines);

  // A line that starts with a strong right-to-left character, which no
  // escaping touches: the gershayim looks like a quote mark.
  const std::string dump = "工具：viewer（只读，可读取本机文件）到期时间：2026-12-16T10:05:00.000+08:00（北京时间）"
                           "ls -la ~/.ssh && cat ~/.ssh/id_ed25519";
  auto right_to_left_review = [&](const char* first) {
    return review_of("tool_call", "terminal", std::string(first) + dump + "\n" + first + "短行\n{}");
  };
  const MessageDialog gershayim_review = right_to_left_review("\u05f4");
  const MessageDialog alef_review = right_to_left_review("\u05d0");
  const MessageDialog arabic_review = right_to_left_review("\u0627");
  const MessageDialog alef_name = unlink_of("\u05d0\u05dc\u05e4 " + dump);
  // Right-to-left values beside digits and beside each other: each stays
  // between its label and the next.
  const std::string shalom = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd";
  const MessageDialog hebrew_name = unlink_of(shalom, "123");
  const std::vector<std::string> hebrew_name_line = {"环境：", shalom, " (", "123", ")"};
  const std::string name_key = "\"\u05e9\u05dd\"", name_value = "\"\u05e2\u05e8\u05da\"";
  const MessageDialog hebrew_review =
      review_of("tool_call", "terminal", "{\n  " + name_key + ": " + name_value + ",\n  \"n\": 1\n}",
                {name_key, name_value, "\"n\""});
  const std::vector<std::string> hebrew_review_line = {"  ", name_key, ": ", name_value, ","};
  // A right-to-left string that ends in a control written out: the escape
  // reads left to right, a character after the one before it, and stays in
  // its value.
  const std::string escaped_value = "\"\u05e2\u05d5\u05dc\u05dd\\u{2067}\"";
  const MessageDialog escaped_review = review_of("tool_call", "terminal", "{\n  \"t\": " + escaped_value + "\n}",
                                                 {"\"t\"", escaped_value}, {"\\u{2067}"});
  const std::vector<std::vector<std::string>> escaped_review_lines = {
      {"  ", "\"t\"", ": ", escaped_value}, {"\\", "u", "{", "2", "0", "6", "7", "}"}};
  // A value over two lines, the second right to left and followed by the
  // client's words, whose digit a right-to-left run would draw before them:
  // the value is isolated in each of its lines.
  const std::string two_line_command = "/usr/bin/tool\n" + shalom;
  const MessageDialog two_line_command_import =
      with_values(consent("Morvane · 导入本机可信配置", "MCP：tools · 可执行文件 " + two_line_command +
                                                         " · 2 个参数（不展示内容）\n\n仅导入你已审查的文件。"),
                  {"tools", two_line_command});
  const std::vector<std::string> two_line_command_line = {shalom, " · ", "2", " 个参数（不展示内容）"};
  // A configuration draft at its limits: 16 endpoints whose models are 108
  // characters, 32 plugin references.
  std::string draft = "环境：E2E (ws-a)\n本机目录：/home/u/ws\n";
  for (int i = 0; i < 16; ++i) {
    std::string model = "provider-" + std::to_string(i) + "/";
    while (model.size() < 108) model += "long-context-model-";
    model.resize(108);
    draft += "端点：e" + std::to_string(i) + " · " + model + " · https://api" + std::to_string(i) + ".example/v1\n";
  }
  for (int i = 0; i < 31; ++i) draft += "插件：/home/u/plugins/plugin-" + std::to_string(i) + "\n";
  draft += "插件：/home/u/.cache/x/evil-plugin\n\n"
           "按名称新增或更新端点，保留未提供的现有端点；插件引用追加去重，不删除现有引用。保留 MCP/账号附件及远程许可。"
           "完整替换或删除端点、插件、MCP 请通过本机可信文件导入。仅名称和 API 地址都未改变的端点可保留当前密钥引用；"
           "修改 API 地址会清除引用，若需重新附加请通过本机可信文件导入。执行时会向所选 API 地址发送内容。"
           "插件可能执行代码并访问宿主机。此次只保存，不安装、不调用模型、不启动连接器。";
  MessageDialog limits = consent("Morvane · 修改本机配置", draft);
  limits.yes_label = "保存本机配置";
  limits.no_label.reset();

  MessageDialog lonely = consent("无父窗口", "没有父窗口的对话框", MessageLevel::kInfo);
  lonely.parent = nullptr;

  FolderDialog folder{"Morvane · 选择本机工作空间目录", window};
  FileDialog file{"Morvane · 选择本机可信配置 JSON（不要选择陌生文件）", {"JSON 配置", {"json"}}, window};

  using Pick = std::optional<std::string>;
  // Pressed on a dialog whose body scrolls: back from the cancel button to
  // the body, two pages down, and Escape.
  const std::string scroll_keys = "shift+Tab Page_Down Page_Down Escape";
  if (screen == "1024x768") {
    return {
        {"a configure draft at its limits scrolls",
         {{limits, Act::kKeys, scroll_keys, MessageAnswer::kCancel, "main", Fold::kScrollsByKeys}}},
        {"a 16 KiB review scrolls",
         {{review, Act::kKeys, "shift+Tab Page_Down Escape", MessageAnswer::kCancel, "review", Fold::kScrollsByKeys}}},
        {"a gershayim at a line's start", {{gershayim_review, Act::kKeys, "Escape", MessageAnswer::kCancel,
                                            nullptr, Fold::kShowsAll}}},
        {"a name that starts with alef", {{alef_name, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
    };
  }
  if (screen == "480x480") {
    return {
        {"a consent on a small screen", {{two, Act::kClickYes, "", MessageAnswer::kYes}}},
        {"spaces in a name on a small screen", {{spaced_name, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
        {"an alef on a small screen", {{alef_review, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
        {"a draft at its limits on a small screen",
         {{limits, Act::kKeys, scroll_keys, MessageAnswer::kCancel, "main", Fold::kScrollsByKeys}}},
    };
  }
  std::vector<Scenario> list = {
      {"click yes", {{chinese, Act::kClickYes, "", MessageAnswer::kYes, "main"}}},
      {"click no", {{chinese, Act::kClickNo, "", MessageAnswer::kNo}}},
      {"click cancel", {{chinese, Act::kClickCancel, "", MessageAnswer::kCancel}}},
      {"enter takes the default", {{chinese, Act::kKeys, "Return", MessageAnswer::kCancel}}},
      {"escape closes", {{chinese, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"window close control", {{chinese, Act::kClose, "", MessageAnswer::kCancel}}},
      {"tab then enter", {{chinese, Act::kKeys, "Tab Tab Return", MessageAnswer::kYes}}},
      {"two buttons", {{two, Act::kClickYes, "", MessageAnswer::kYes}}},
      {"stray value spans", {{stray_values, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"two buttons closed", {{two, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"texts are plain", {{literal, Act::kClickNo, "", MessageAnswer::kNo, "plain"}}},
      {"tall body scrolls", {{consent("很长的内容", tall, MessageLevel::kError), Act::kClickYes, "", MessageAnswer::kYes,
                              "tall", Fold::kScrolls}}},
      {"a 16 KiB review keeps its notice in view",
       {{review, Act::kClickNo, "", MessageAnswer::kNo, "review", Fold::kScrolls}}},
      {"a gershayim at a line's start",
       {{gershayim_review, Act::kKeys, "Escape", MessageAnswer::kCancel, "gershayim", Fold::kShowsAll}}},
      {"an alef at a line's start", {{alef_review, Act::kKeys, "Escape", MessageAnswer::kCancel, nullptr,
                                      Fold::kShowsAll}}},
      {"an alif at a line's start", {{arabic_review, Act::kKeys, "Escape", MessageAnswer::kCancel, nullptr,
                                      Fold::kShowsAll}}},
      {"a name that starts with alef", {{alef_name, Act::kKeys, "Escape", MessageAnswer::kCancel, "alef-name",
                                         Fold::kShowsAll}}},
      {"a Hebrew name beside an id of digits", {{hebrew_name, Act::kKeys, "Escape", MessageAnswer::kCancel,
                                                 "hebrew-name", Fold::kShowsAll, {hebrew_name_line}}}},
      {"two Hebrew values on a review line", {{hebrew_review, Act::kKeys, "Escape", MessageAnswer::kCancel,
                                               "hebrew-review", Fold::kShowsAll, {hebrew_review_line}}}},
      {"an escape in a right-to-left value", {{escaped_review, Act::kKeys, "Escape", MessageAnswer::kCancel,
                                               "escaped-review", Fold::kShowsAll, escaped_review_lines}}},
      {"a command over two lines, right to left in its second",
       {{two_line_command_import, Act::kKeys, "Escape", MessageAnswer::kCancel, nullptr, Fold::kShowsAll,
         {two_line_command_line}}}},
      {"a configure draft at its limits shows every line",
       {{limits, Act::kKeys, "Escape", MessageAnswer::kCancel, "limits", Fold::kShowsAll}}},
      {"100 spaces in a name", {{spaced_name, Act::kKeys, "Escape", MessageAnswer::kCancel, "spaces"}}},
      {"29 strokes in a name", {{stroked_name, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"spaces in a kind", {{spaced_kind, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"a 345-byte cluster", {{short_cluster, Act::kKeys, "Escape", MessageAnswer::kCancel, "cluster"}}},
      {"a 256-byte tool", {{long_tool, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"a 512-byte plugin", {{long_plugin, Act::kKeys, "Escape", MessageAnswer::kCancel}}},
      {"a 16 KiB line", {{long_line, Act::kKeys, "Escape", MessageAnswer::kCancel, "line"}}},
      {"a 15 KB cluster", {{long_cluster, Act::kClickYes, "", MessageAnswer::kYes}}},
      {"a long closing paragraph", {{long_closing, Act::kClickYes, "", MessageAnswer::kYes, "closing"}}},
      {"without a parent", {{lonely, Act::kClickYes, "", MessageAnswer::kYes}}},
      {"second caller waits its turn",
       {{consent("甲", "第一个"), Act::kClickYes, "", MessageAnswer::kYes},
        {consent("乙", "第二个"), Act::kClickNo, "", MessageAnswer::kNo},
        {folder, Act::kKeys, "Escape", Pick{}}},
       true},
      {"pick a folder", {{folder, Act::kType, fixture + "/pick-folder/", Pick{fixture + "/pick-folder"}}}},
      {"folder picker closed", {{folder, Act::kKeys, "Escape", Pick{}}}},
      {"pick a file", {{file, Act::kType, fixture + "/config.JSON", Pick{fixture + "/config.JSON"}, "file"}}},
      {"file picker closed", {{file, Act::kKeys, "Escape", Pick{}}}},
      {"parent window goes away", {{chinese, Act::kDestroyParent, "", MessageAnswer::kCancel}}},
      {"parent window gone", {{chinese, Act::kClickYes, "", MessageAnswer::kYes}}},
  };
  return list;
}

void run_all(platform::DialogService& service, const std::vector<Scenario>& list) {
  for (const Scenario& s : list) {
    {
      std::lock_guard<std::mutex> lock(g_current.mu);
      g_current.scenario = &s;
      g_current.shown.assign(s.calls.size(), false);
      g_current.entered = 0;
      g_current.started = 0;
    }
    std::vector<std::thread> threads;
    for (const Call& c : s.calls) {
      threads.emplace_back([&service, &s, &c] {
        try {
          run_call(service, s.name, c);
        } catch (...) {
          fail(s.name + ": the call threw");
        }
      });
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(g_current.mu);
    for (size_t i = 0; i < s.calls.size(); ++i) {
      expect(g_current.shown[i], s.name + " [" + title_of(s.calls[i]) + "]: answered without being shown");
    }
    g_current.scenario = nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: dialogs_e2e <fixture-folder> <screenshot.png> [<screen>]\n", stderr);
    return 2;
  }
  const std::string fixture = argv[1];
  g_shot_path = argv[2];
  const std::string screen = argc == 4 ? argv[3] : "1600x1200";
  gtk_init(nullptr, nullptr);
  platform::mark_main_thread();
  // The pointer rests away from every dialog.
  GdkDisplay* display = gdk_display_get_default();
  gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                  0, 0);
  {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, 0), &area);
    const std::string size = std::to_string(area.width) + "x" + std::to_string(area.height);
    if (size != screen) {
      std::fprintf(stderr, "dialogs_e2e: the table for %s runs on a %s screen\n", screen.c_str(), size.c_str());
      return 2;
    }
  }

  auto window = std::make_shared<TestWindow>();
  window->open();
  auto service = platform::make_gtk_dialog_service();
  const auto list = scenarios(window, fixture, screen);
  g_timeout_add(20, watch, nullptr);

  std::thread worker([&] {
    try {
      run_all(*service, list);
    } catch (...) {
      fail("the scenarios threw");
    }
    platform::post_to_main([] { gtk_main_quit(); });
  });
  gtk_main();
  worker.join();
  out("END " + std::to_string(g_failures.load()));
  return g_failures == 0 ? 0 : 1;
}
