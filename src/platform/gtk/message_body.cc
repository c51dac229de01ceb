#include "platform/gtk/message_body.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gobject_ptr.h"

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
    out += GCharPtr(gtk_text_iter_get_text(&start, &next)).get();
    start = next;
  }
  return out;
}

// The text selected in `view` as the dialog was given it, without the
// view's own marks; nothing when no text is selected.
std::optional<std::string> selected_text(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  if (!gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return std::nullopt;
  GtkTextTag* own = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), kBodyViewOnlyTag);
  return text_without_marks(start, end, own);
}

// What the user copies from a body view is its selected text.
void on_body_copy(GtkTextView* view, gpointer) noexcept {
  g_signal_stop_emission_by_name(view, "copy-clipboard");
  try {
    if (const std::optional<std::string> text = selected_text(view)) {
      gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD), text->c_str(),
                             static_cast<gint>(text->size()));
    }
  } catch (...) {
  }
}

// A drag of the selection carries the same text, and only as text.
void on_body_drag_get(GtkWidget* view, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) noexcept {
  g_signal_stop_emission_by_name(view, "drag-data-get");
  GdkAtom target = gtk_selection_data_get_target(data);
  if (!gtk_targets_include_text(&target, 1)) return;
  try {
    if (const std::optional<std::string> text = selected_text(GTK_TEXT_VIEW(view))) {
      gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
    }
  } catch (...) {
  }
}

// The targets of plain text, as a table.
struct TextTargets {
  GtkTargetEntry* entries = nullptr;
  gint count = 0;
};

using TargetListPtr = std::unique_ptr<GtkTargetList, GUnref<gtk_target_list_unref>>;

// Main thread only. Made once; it lives as long as the process.
const TextTargets& text_targets() {
  static const TextTargets targets = [] {
    const TargetListPtr list(gtk_target_list_new(nullptr, 0));
    gtk_target_list_add_text_targets(list.get(), 0);
    TextTargets t;
    t.entries = gtk_target_table_new_from_list(list.get(), &t.count);
    return t;
  }();
  return targets;
}

void on_primary_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer view) noexcept {
  try {
    if (const std::optional<std::string> text = selected_text(GTK_TEXT_VIEW(view))) {
      gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
    }
  } catch (...) {
  }
}

void on_primary_lost(GtkClipboard*, gpointer view) noexcept {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter insert;
  gtk_text_buffer_get_iter_at_mark(buffer, &insert, gtk_text_buffer_get_insert(buffer));
  gtk_text_buffer_move_mark(buffer, gtk_text_buffer_get_selection_bound(buffer), &insert);
}

// The primary selection (what a middle click pastes) carries the same text
// as a copy. A text view hands its buffer the primary selection while it is
// realized, and the buffer would offer the selected text with the view's
// marks in it, so a body view holds the primary selection itself: as text
// only, from when the buffer has a selection until it has none; as with the
// buffer, the selection goes when another program takes the primary
// selection.
void hold_primary(GtkWidget* view) {
  if (!gtk_widget_get_realized(view)) return;
  GtkClipboard* primary = gtk_widget_get_clipboard(view, GDK_SELECTION_PRIMARY);
  if (gtk_text_buffer_get_has_selection(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)))) {
    const TextTargets& targets = text_targets();
    gtk_clipboard_set_with_owner(primary, targets.entries, static_cast<guint>(targets.count), on_primary_get,
                                 on_primary_lost, G_OBJECT(view));
  } else if (gtk_clipboard_get_owner(primary) == G_OBJECT(view)) {
    gtk_clipboard_clear(primary);
  }
}

void on_body_selection(GObject*, GParamSpec*, gpointer view) noexcept { hold_primary(GTK_WIDGET(view)); }

void on_body_realize(GtkWidget* view, gpointer) noexcept {
  gtk_text_buffer_remove_selection_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)),
                                             gtk_widget_get_clipboard(view, GDK_SELECTION_PRIMARY));
  hold_primary(view);
}

// Before the view's own unrealize, which takes the primary selection back
// from the buffer: the buffer gets it again, and the view lets it go.
void on_body_unrealize(GtkWidget* view, gpointer) noexcept {
  GtkClipboard* primary = gtk_widget_get_clipboard(view, GDK_SELECTION_PRIMARY);
  if (gtk_clipboard_get_owner(primary) == G_OBJECT(view)) gtk_clipboard_clear(primary);
  gtk_text_buffer_add_selection_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), primary);
}

// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE: what lies
// between them is ordered on its own, from its own first strong character,
// and as one neutral block among the text around it. U+2066 LEFT-TO-RIGHT
// ISOLATE orders it left to right, whatever its first strong character.
constexpr char kFirstStrongIsolate[] = "\u2068";
constexpr char kLeftToRightIsolate[] = "\u2066";
constexpr char kPopDirectionalIsolate[] = "\u2069";

// `text` as the buffer takes it, valid UTF-8, with the spans of its values
// and of the escapes in them: the text between the values, each value and
// each escape made valid on its own (each bad sequence replaced), so that
// every value and escape keeps its bounds.
struct ValidText {
  std::string text;
  std::vector<TextSpan> values;
  std::vector<TextSpan> escapes;
};

void append_valid(std::string& out, std::string_view piece) {
  if (g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
    out.append(piece);
    return;
  }
  out += GCharPtr(g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()))).get();
}

// `escapes` lie each inside one of `values`.
ValidText valid_text(std::string_view text, const std::vector<TextSpan>& values, const std::vector<TextSpan>& escapes) {
  ValidText out;
  std::size_t at = 0, next_escape = 0;
  for (const TextSpan& v : values) {
    append_valid(out.text, text.substr(at, v.begin - at));
    const std::size_t begin = out.text.size();
    at = v.begin;
    for (; next_escape < escapes.size() && escapes[next_escape].end <= v.end; ++next_escape) {
      const TextSpan& e = escapes[next_escape];
      append_valid(out.text, text.substr(at, e.begin - at));
      const std::size_t escape_begin = out.text.size();
      append_valid(out.text, text.substr(e.begin, e.end - e.begin));
      out.escapes.push_back({escape_begin, out.text.size()});
      at = e.end;
    }
    append_valid(out.text, text.substr(at, v.end - at));
    out.values.push_back({begin, out.text.size()});
    at = v.end;
  }
  append_valid(out.text, text.substr(at));
  return out;
}

// Bytes [begin, end) of one line, in their parts: `between(from, to)` for
// each part outside `spans` and `inside(from, to)` for each part of a span,
// in order. `next` is the first span that ends after `begin`; it moves past
// each span the line ends.
template <class Between, class Inside>
void line_parts(const std::vector<TextSpan>& spans, std::size_t& next, std::size_t begin, std::size_t end,
                Between between, Inside inside) {
  std::size_t at = begin;
  while (next < spans.size() && spans[next].begin < end) {
    const TextSpan& s = spans[next];
    const std::size_t from = std::max(s.begin, at);
    const std::size_t to = std::min(s.end, end);
    if (to > from) {
      between(at, from);
      inside(from, to);
      at = to;
    }
    if (s.end > end) break;  // the span goes on in the next line
    ++next;
  }
  between(at, end);
}

// Inserts bytes [begin, end) of one line of `text` at `end_iter`: each part
// of a value in it between the first strong isolate and its pop, each part
// of an escape in a value between the left-to-right isolate and its pop,
// the isolates tagged `own`. `next_value` and `next_escape` are the first
// value and escape that end after `begin`; they move past each one the line
// ends.
void insert_line(GtkTextBuffer* buffer, GtkTextIter* end_iter, GtkTextTag* own, const ValidText& text,
                 std::size_t begin, std::size_t end, std::size_t& next_value, std::size_t& next_escape) {
  const char* bytes = text.text.data();
  auto plain = [&](std::size_t from, std::size_t to) {
    if (to > from) gtk_text_buffer_insert(buffer, end_iter, bytes + from, static_cast<gint>(to - from));
  };
  auto isolated = [&](const char* isolate, auto inner) {
    return [=](std::size_t from, std::size_t to) {
      gtk_text_buffer_insert_with_tags(buffer, end_iter, isolate, -1, own, nullptr);
      inner(from, to);
      gtk_text_buffer_insert_with_tags(buffer, end_iter, kPopDirectionalIsolate, -1, own, nullptr);
    };
  };
  const auto escape = isolated(kLeftToRightIsolate, plain);
  const auto value = isolated(kFirstStrongIsolate, [&](std::size_t from, std::size_t to) {
    line_parts(text.escapes, next_escape, from, to, plain, escape);
  });
  line_parts(text.values, next_value, begin, end, plain, value);
}

// A read-only, selectable plain-text view of `text` that wraps each of its
// lines, at any character where no word break fits. Each line is a
// left-to-right paragraph whatever its first strong character (a text view
// takes a paragraph's direction, and so its alignment and the side of its
// indent, from that character): its buffer starts every line with a
// left-to-right mark. Each value (`values`: usable spans of `text`) is isolated
// from the text beside it, a part of it in each line it spans: right-to-left
// text is reordered within its value, and a value never moves past the
// words or the values around it. The marks and isolates are the view's own,
// tagged kBodyViewOnlyTag; each escape in a value (`escapes`) reads left
// to right. It takes no focus unless it scrolls (see size_body), so that the
// keyboard goes to the buttons.
GtkWidget* body_view(std::string_view text, const std::vector<TextSpan>& values, const std::vector<TextSpan>& escapes) {
  GObjectPtr<GtkTextBuffer> buffer(gtk_text_buffer_new(nullptr));
  GtkTextTag* own = gtk_text_buffer_create_tag(buffer.get(), kBodyViewOnlyTag, nullptr);
  const ValidText valid = valid_text(text, values, escapes);
  // Line by line, as the buffer splits them ("\n", "\r", "\r\n", U+2029).
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer.get(), &end);
  std::size_t line = 0, next_value = 0, next_escape = 0;
  for (;;) {
    gtk_text_buffer_insert_with_tags(buffer.get(), &end, kLeftToRightMark, -1, own, nullptr);
    gint delimiter = 0, next = 0;
    pango_find_paragraph_boundary(valid.text.c_str() + line, static_cast<gint>(valid.text.size() - line), &delimiter,
                                  &next);
    const std::size_t line_end = line + static_cast<std::size_t>(delimiter);
    insert_line(buffer.get(), &end, own, valid, line, line_end, next_value, next_escape);
    // The line's end, as it is.
    gtk_text_buffer_insert(buffer.get(), &end, valid.text.c_str() + line_end, next - delimiter);
    if (delimiter == next) break;
    line += static_cast<std::size_t>(next);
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
  g_signal_connect(view, "drag-data-get", G_CALLBACK(on_body_drag_get), nullptr);
  g_signal_connect_after(view, "realize", G_CALLBACK(on_body_realize), nullptr);
  g_signal_connect(view, "unrealize", G_CALLBACK(on_body_unrealize), nullptr);
  g_signal_connect_object(buffer.get(), "notify::has-selection", G_CALLBACK(on_body_selection), view,
                          static_cast<GConnectFlags>(0));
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

// The spans of `values` that isolate something in `text`: those that are
// not empty, lie inside the text, come after the one before and neither
// start nor end inside a character (at a UTF-8 continuation byte), so that
// no character is cut to isolate it.
std::vector<TextSpan> usable_spans(const std::vector<TextSpan>& values, std::string_view text) {
  const auto starts_char = [&](std::size_t i) {
    return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  std::vector<TextSpan> out;
  std::size_t at = 0;
  for (const TextSpan& v : values) {
    if (v.begin < at || v.begin >= v.end || v.end > text.size()) continue;
    if (!starts_char(v.begin) || !starts_char(v.end)) continue;
    out.push_back(v);
    at = v.end;
  }
  return out;
}

// The spans of `escapes` that each lie inside one of `values` (usable
// spans, as are the escapes'), so that an escape is isolated in its value.
std::vector<TextSpan> spans_in_values(const std::vector<TextSpan>& escapes, const std::vector<TextSpan>& values) {
  std::vector<TextSpan> out;
  std::size_t v = 0;
  for (const TextSpan& e : escapes) {
    while (v < values.size() && values[v].end <= e.begin) ++v;
    if (v < values.size() && values[v].begin <= e.begin && e.end <= values[v].end) out.push_back(e);
  }
  return out;
}

// The spans of usable `values` within bytes [begin, end) of a text, counted
// from `begin`; a span across either end is cut there.
std::vector<TextSpan> spans_within(const std::vector<TextSpan>& values, std::size_t begin, std::size_t end) {
  std::vector<TextSpan> out;
  for (const TextSpan& v : values) {
    const std::size_t from = std::max(v.begin, begin);
    const std::size_t to = std::min(v.end, end);
    if (from < to) out.push_back({from - begin, to - begin});
  }
  return out;
}

BodyPart body_part(std::string_view text, const std::vector<TextSpan>& values, const std::vector<TextSpan>& escapes,
                   GtkPolicyType vertical) {
  BodyPart part{body_view(text, values, escapes), gtk_scrolled_window_new(nullptr, nullptr)};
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
using LayoutIterPtr = std::unique_ptr<PangoLayoutIter, GUnref<pango_layout_iter_free>>;
// A list whose items it does not own.
using ListPtr = std::unique_ptr<GList, GUnref<g_list_free>>;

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
    pango_layout_set_text(layout.get(), GCharPtr(gtk_text_buffer_get_text(buffer, &start, &end, TRUE)).get(), -1);
    // Row by row, each rounded to whole pixels, as the view adds them up.
    const LayoutIterPtr row(pango_layout_get_iter(layout.get()));
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(row.get(), nullptr, &logical);
      total += PANGO_PIXELS(logical.height);
    } while (pango_layout_iter_next_line(row.get()));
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

}  // namespace

void set_message_body(GtkMessageDialog* dialog, GtkWindow* parent, const std::string& body,
                      const std::vector<TextSpan>& values, const std::vector<TextSpan>& escapes) {
  const std::optional<GdkRectangle> area = work_area(parent);
  GtkWidget* message_area = gtk_message_dialog_get_message_area(dialog);
  const ListPtr children(gtk_container_get_children(GTK_CONTAINER(message_area)));
  for (GList* it = children.get(); it != nullptr; it = it->next) {
    gtk_widget_hide(GTK_WIDGET(it->data));
    gtk_widget_set_no_show_all(GTK_WIDGET(it->data), TRUE);
  }

  std::size_t split = body.rfind("\n\n");
  if (split != std::string::npos && split + 2 == body.size()) split = std::string::npos;
  std::vector<BodyPart> parts;
  const std::vector<TextSpan> usable = usable_spans(values, body);
  const std::vector<TextSpan> usable_escapes = spans_in_values(usable_spans(escapes, body), usable);
  const std::size_t head_end = split == std::string::npos ? body.size() : split;
  parts.push_back(body_part(std::string_view(body).substr(0, head_end), spans_within(usable, 0, head_end),
                            spans_within(usable_escapes, 0, head_end), GTK_POLICY_AUTOMATIC));
  gtk_box_pack_start(GTK_BOX(message_area), parts.back().scroll, TRUE, TRUE, 0);
  if (split != std::string::npos) {
    parts.push_back(body_part(std::string_view(body).substr(split + 2), spans_within(usable, split + 2, body.size()),
                              spans_within(usable_escapes, split + 2, body.size()), GTK_POLICY_NEVER));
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

}  // namespace platform
