// What a window of the shell shows beside its page, as the toolkit has it: the texts on the
// screen (labels that are mapped, buttons' included), a press of a button by its label, and a
// picture of the window in <build>/artifacts. Event-loop only.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace shell_test {

// The top-level window with this title; null when none.
inline GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

namespace detail {
inline void each_widget(GtkWidget* w, void (*visit)(GtkWidget*, gpointer), gpointer data) {
  visit(w, data);
  if (!GTK_IS_CONTAINER(w)) return;
  struct Walk {
    void (*visit)(GtkWidget*, gpointer);
    gpointer data;
  } walk{visit, data};
  // Internal children too: an info bar keeps its parts there.
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* child, gpointer p) {
        auto* walk = static_cast<Walk*>(p);
        each_widget(child, walk->visit, walk->data);
      },
      &walk);
}
}  // namespace detail

// The texts of the labels of `root` that are on the screen, in the widget tree's order.
inline std::vector<std::string> shown_texts(GtkWidget* root) {
  std::vector<std::string> out;
  if (!root) return out;
  detail::each_widget(
      root,
      [](GtkWidget* w, gpointer p) {
        if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) && gtk_widget_is_drawable(w))
          static_cast<std::vector<std::string>*>(p)->push_back(gtk_label_get_text(GTK_LABEL(w)));
      },
      &out);
  return out;
}

// All the shown texts in one, a line each.
inline std::string shown_text(GtkWidget* root) {
  std::string out;
  for (const auto& t : shown_texts(root)) out += t + "\n";
  return out;
}

// Presses the button of `root` on the screen with this label; false when there is none.
inline bool press_button(GtkWidget* root, const std::string& label) {
  struct Find {
    std::string label;
    GtkWidget* button = nullptr;
  } find{label};
  if (!root) return false;
  detail::each_widget(
      root,
      [](GtkWidget* w, gpointer p) {
        auto* f = static_cast<Find*>(p);
        const char* l = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
        if (!f->button && l && f->label == l && gtk_widget_get_mapped(w)) f->button = w;
      },
      &find);
  if (!find.button) return false;
  gtk_button_clicked(GTK_BUTTON(find.button));
  return true;
}

// The window as it is drawn, as <build>/artifacts/<name>; whether it was written.
inline bool window_picture(GtkWidget* window, const std::string& name) {
  GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
  if (!w) return false;
  GdkPixbuf* p = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!p) return false;
  const char* bin = std::getenv("VELLMAR_BIN_DIR");
  const std::filesystem::path dir = std::filesystem::path(bin ? bin : ".").parent_path() / "artifacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool saved = gdk_pixbuf_save(p, (dir / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return saved;
}

}  // namespace shell_test
