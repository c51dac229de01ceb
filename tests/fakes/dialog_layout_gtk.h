#pragma once
// What a message dialog's body shows, read back from its widgets by the
// tests: each text as its widget holds it, in the order shown, the rows the
// text is laid out in, and how much of it is in view. Labels and text views
// alike; the characters a body view adds of its own (tagged
// platform::kBodyViewOnlyTag) are no part of its text. Main thread only,
// once the dialog is on screen.

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/message_body.h"

namespace dialog_layout {

// One laid-out row: its first character, counted in characters from the
// start of its text, and where the row starts on the left, whatever the
// order its characters are drawn in: the least x any of them is drawn at,
// in pixels from the left edge of the dialog's window (with no horizontal
// scrolling).
struct Row {
  long offset = 0;
  int x = 0;
};

// A rectangle in pixels from the dialog window's top left corner.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ShownText {
  GtkWidget* widget = nullptr;
  std::string text;
  std::vector<Row> rows;
  // The text's full height as laid out, and the part of it in view: from
  // `shown_top` down, `shown_height` tall.
  int content_height = 0;
  int shown_top = 0;
  int shown_height = 0;
  // Where the part of the text in view lies, and the vertical scrollbar of
  // its scrolled window when one is mapped (an overlay scrollbar is mapped,
  // over the text, while it is not drawn: what is drawn shows on screen).
  std::optional<Box> view;
  std::optional<Box> scrollbar;
};

namespace detail {

inline int window_x(GtkWidget* widget, int x) {
  int wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), x, 0, &wx, &wy)) return x;
  return wx;
}

// From the label's own Pango layout, line by line.
inline std::vector<Row> label_rows(GtkLabel* label) {
  std::vector<Row> rows;
  PangoLayout* layout = gtk_label_get_layout(label);
  const char* text = pango_layout_get_text(layout);
  int layout_x = 0, layout_y = 0;
  gtk_label_get_layout_offsets(label, &layout_x, &layout_y);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(label), &a);
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    rows.push_back({g_utf8_pointer_to_offset(text, text + line->start_index),
                    window_x(GTK_WIDGET(label), layout_x - a.x + PANGO_PIXELS(logical.x))});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return rows;
}

// From the view's display lines: the least x each row's characters are
// drawn at, the view's own marks and the line's end left out.
inline std::vector<Row> text_view_rows(GtkTextView* view) {
  std::vector<Row> rows;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextTag* own = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), platform::kBodyViewOnlyTag);
  int hscroll = 0;
  if (GtkAdjustment* h = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view))) {
    hscroll = static_cast<int>(gtk_adjustment_get_value(h));
  }
  long marks = 0;  // the view's own marks before the row
  GtkTextIter row;
  gtk_text_buffer_get_start_iter(buffer, &row);
  for (;;) {
    GtkTextIter next = row;
    const bool more = gtk_text_view_forward_display_line(view, &next);
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &row, &at);
    const int top = at.y;
    std::optional<int> left;
    long row_marks = 0;
    for (GtkTextIter it = row; more ? gtk_text_iter_compare(&it, &next) < 0 : !gtk_text_iter_is_end(&it);
         gtk_text_iter_forward_char(&it)) {
      if (own != nullptr && gtk_text_iter_has_tag(&it, own)) {
        ++row_marks;
        continue;
      }
      if (gtk_text_iter_ends_line(&it)) continue;
      gtk_text_view_get_iter_location(view, &it, &at);
      left = std::min({left.value_or(at.x), at.x, at.x + at.width});
    }
    if (!left) {  // an empty line: where it starts
      gtk_text_view_get_iter_location(view, &row, &at);
      left = at.x;
    }
    int wx = 0, wy = 0;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, *left, top, &wx, &wy);
    rows.push_back({gtk_text_iter_get_offset(&row) - marks, window_x(GTK_WIDGET(view), wx + hscroll)});
    marks += row_marks;
    if (!more) break;
    row = next;
  }
  return rows;
}

// The view's text without its own marks.
inline std::string text_view_text(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextTag* own = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), platform::kBodyViewOnlyTag);
  std::string text;
  GtkTextIter it;
  gtk_text_buffer_get_start_iter(buffer, &it);
  for (; !gtk_text_iter_is_end(&it); gtk_text_iter_forward_char(&it)) {
    if (own != nullptr && gtk_text_iter_has_tag(&it, own)) continue;
    char utf8[6];
    text.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(gtk_text_iter_get_char(&it), utf8)));
  }
  return text;
}

inline std::optional<Box> box_of(GtkWidget* widget) {
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return std::nullopt;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y)) return std::nullopt;
  return Box{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

// How much of the view is in view: its height as laid out (to the end of
// its last line), and the part its scrolled window shows.
inline void text_view_frame(GtkTextView* view, ShownText& out) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  int y = 0, height = 0;
  gtk_text_view_get_line_yrange(view, &end, &y, &height);
  out.content_height = y + height;
  out.shown_height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
  if (GTK_IS_SCROLLED_WINDOW(parent)) {
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(parent));
    out.shown_top = static_cast<int>(gtk_adjustment_get_value(v));
    out.shown_height = std::min(out.shown_height, static_cast<int>(gtk_adjustment_get_page_size(v)));
    out.view = box_of(GTK_WIDGET(view));
    out.scrollbar = box_of(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(parent)));
  }
}

inline void collect(GtkWidget* widget, std::vector<ShownText>& out) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const gchar* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && text[0] != '\0') {
      ShownText shown;
      shown.widget = widget;
      shown.text = text;
      shown.rows = label_rows(GTK_LABEL(widget));
      shown.content_height = shown.shown_height = gtk_widget_get_allocated_height(widget);
      out.push_back(std::move(shown));
    }
    return;
  }
  if (GTK_IS_TEXT_VIEW(widget)) {
    std::string text = text_view_text(GTK_TEXT_VIEW(widget));
    if (text.empty()) return;
    ShownText shown;
    shown.widget = widget;
    shown.text = std::move(text);
    shown.rows = text_view_rows(GTK_TEXT_VIEW(widget));
    text_view_frame(GTK_TEXT_VIEW(widget), shown);
    out.push_back(std::move(shown));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr; it = it->next) collect(GTK_WIDGET(it->data), out);
    g_list_free(children);
  }
}

}  // namespace detail

// The visible, non-empty texts below `root` (a message dialog's message area).
inline std::vector<ShownText> shown_texts(GtkWidget* root) {
  std::vector<ShownText> out;
  detail::collect(root, out);
  return out;
}

}  // namespace dialog_layout
