#include "shell/lost_page.h"

#include <utility>

#include "common/text.h"

namespace shell::lost_page {

namespace {

// A closure a signal owns: freed with the signal's connection.
using Action = std::function<void()>;

void run_action(GtkWidget*, gpointer data) { (*static_cast<Action*>(data))(); }

void connect_action(GtkWidget* widget, const char* signal, Action action) {
  g_signal_connect_data(widget, signal, G_CALLBACK(run_action), new Action(std::move(action)),
                        +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
                        static_cast<GConnectFlags>(0));
}

// A label that wraps at `max_chars`, and is never narrower than `min_chars`: a wrapped label
// that could shrink to a word a line would ask for a window as tall as its words are many.
GtkWidget* wrapped_label(int min_chars, int max_chars) {
  GtkWidget* l = gtk_label_new(nullptr);
  gtk_label_set_width_chars(GTK_LABEL(l), min_chars);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(l), max_chars);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_selectable(GTK_LABEL(l), FALSE);
  return l;
}

// A press of the primary button moves the window (`data`), as its title bar would.
gboolean move_from_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(data), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                             static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

}  // namespace

std::string cause(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its process used more memory than it may";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the program ended its process";
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return "its process crashed or was killed, as the system does when memory runs low";
  }
}

std::string joined(const std::vector<PageKept>& kept) {
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += i + 1 == kept.size() ? " and " : ", ";
    out += kept[i].words;
  }
  return out;
}

std::string back_words(WebKitWebProcessTerminationReason reason, const std::string& kept) {
  std::string words = "The page stopped and was loaded again: " + cause(reason) + ". ";
  if (kept.empty()) return words + "It started afresh; anything on it that was not saved is gone.";
  return words + "Back with it: " + kept + "; anything else on it that was not saved is gone.";
}

std::string gone_words(std::size_t deaths, std::size_t loads, WebKitWebProcessTerminationReason reason,
                       const std::string& kept) {
  std::string words = deaths >= loads ? common::format("It stopped in each of its last {} loads", deaths)
                                      : common::format("It stopped in {} of its last {} loads", deaths, loads);
  words += " — the last time because " + cause(reason) + " — so it is not loaded again on its own. ";
  if (kept.empty()) return words + "Reload loads it afresh; anything that was on it and not saved is gone.";
  return words + "Reload loads it once more, with " + kept + "; anything else that was on it and not saved is gone.";
}

Notice notice() {
  Notice n;
  n.bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(n.bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(n.bar), TRUE);
  n.text = wrapped_label(24, 160);
  // It takes little of a small window: its words a size smaller than the toolkit's, and the
  // toolkit's own room around them and around its close button made small, so that what the
  // page holds (a dialog's fields) keeps its room.
  PangoAttrList* small = pango_attr_list_new();
  pango_attr_list_insert(small, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(n.text), small);
  pango_attr_list_unref(small);
  GtkWidget* content = gtk_info_bar_get_content_area(GTK_INFO_BAR(n.bar));
  gtk_container_set_border_width(GTK_CONTAINER(content), 3);
  gtk_box_set_spacing(GTK_BOX(content), 6);
  gtk_container_set_border_width(GTK_CONTAINER(gtk_info_bar_get_action_area(GTK_INFO_BAR(n.bar))), 2);
  gtk_container_add(GTK_CONTAINER(content), n.text);
  auto hide = +[](GtkInfoBar* bar, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(bar)); };
  g_signal_connect(n.bar, "response", G_CALLBACK(hide), nullptr);
  // Its parts are shown now and the bar itself only when it has something to say: a window's
  // show_all passes it by.
  gtk_widget_show_all(n.bar);
  gtk_widget_hide(n.bar);
  gtk_widget_set_no_show_all(n.bar, TRUE);
  return n;
}

void tell(const Notice& notice, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(notice.text), text.c_str());
  gtk_widget_show(notice.bar);
}

void dismiss(const Notice& notice) { gtk_widget_hide(notice.bar); }

Panel panel(GtkWindow* window, std::function<void()> reload, std::function<void()> quit) {
  Panel p;
  // The whole panel takes presses: its page would have moved the window from its header.
  p.root = gtk_event_box_new();
  gtk_widget_add_events(p.root, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(p.root, "button-press-event", G_CALLBACK(move_from_press), window);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(column, 32);
  gtk_widget_set_margin_end(column, 32);
  GtkWidget* heading = wrapped_label(16, 48);
  gtk_label_set_markup(GTK_LABEL(heading), "<span size=\"large\" weight=\"bold\">This page keeps stopping</span>");
  p.text = wrapped_label(24, 60);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_START);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  GtkWidget* again = gtk_button_new_with_label("Reload");
  GtkWidget* leave = gtk_button_new_with_label("Quit");
  connect_action(again, "clicked", std::move(reload));
  connect_action(leave, "clicked", std::move(quit));
  gtk_container_add(GTK_CONTAINER(buttons), again);
  gtk_container_add(GTK_CONTAINER(buttons), leave);
  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), p.text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 8);
  gtk_container_add(GTK_CONTAINER(p.root), column);
  gtk_widget_show_all(p.root);
  p.reload = again;
  return p;
}

GtkWidget* question(GtkWindow* window, const std::string& title, const std::string& words, const std::string& yes,
                    const std::string& no, std::function<void(bool)> answer) {
  GtkWidget* d = gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", words.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), no.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* go = gtk_dialog_add_button(GTK_DIALOG(d), yes.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(go), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
  // What loses nothing is the answer a stray Enter gives.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  using Answer = std::function<void(bool)>;
  g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                          Answer told = std::move(*static_cast<Answer*>(data));
                          *static_cast<Answer*>(data) = nullptr;
                          gtk_widget_destroy(GTK_WIDGET(dialog));
                          if (told) told(response == GTK_RESPONSE_ACCEPT);
                        }),
                        new Answer(std::move(answer)), +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                        static_cast<GConnectFlags>(0));
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  return d;
}

}  // namespace shell::lost_page
