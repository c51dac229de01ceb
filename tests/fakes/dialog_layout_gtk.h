#pragma once
// What a message dialog's body shows, read back from its widgets by the
// tests: each text as its widget holds it, in the order shown, and the rows
// the text is laid out in. Labels and text views alike. Main thread only,
// once the dialog is on screen.

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace dialog_layout {

// One laid-out row: its first character, counted in characters from the
// start of its text, and where the row starts, in pixels from the left edge
// of the dialog's window (with no horizontal scrolling).
struct Row {
  long offset = 0;
  int x = 0;
};

struct ShownText {
  GtkWidget* widget = nullptr;
  std::string text;
  std::vector<Row> rows;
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

// From the view's display lines: where the first character of each is drawn.
inline std::vector<Row> text_view_rows(GtkTextView* view) {
  std::vector<Row> rows;
  GtkTextIter it;
  gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &it);
  do {
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &it, &at);
    int hscroll = 0;
    if (GtkAdjustment* h = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view))) {
      hscroll = static_cast<int>(gtk_adjustment_get_value(h));
    }
    int wx = 0, wy = 0;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, at.x, at.y, &wx, &wy);
    rows.push_back({gtk_text_iter_get_offset(&it), window_x(GTK_WIDGET(view), wx + hscroll)});
  } while (gtk_text_view_forward_display_line(view, &it));
  return rows;
}

inline void collect(GtkWidget* widget, std::vector<ShownText>& out) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const gchar* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && text[0] != '\0') out.push_back({widget, text, label_rows(GTK_LABEL(widget))});
    return;
  }
  if (GTK_IS_TEXT_VIEW(widget)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    if (text[0] != '\0') out.push_back({widget, text, text_view_rows(GTK_TEXT_VIEW(widget))});
    g_free(text);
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
