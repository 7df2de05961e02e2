#include "shell/chrome.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/text.h"

namespace shell::chrome {

namespace {

// ---------------------------------------------------------------- presses

// The view's primary button as the view saw it, the releases the shell hands over included.
struct Presses {
  gint x = 0, y = 0;  // the last press, root coordinates
  bool held = false;
  guint64 releases = 0;
};

constexpr const char* kPresses = "vellmar-presses";
constexpr const char* kMovePending = "vellmar-move-pending";

Presses* presses_of(GtkWidget* view) { return static_cast<Presses*>(g_object_get_data(G_OBJECT(view), kPresses)); }

// Seen before the view's own handler, and never claimed: the page gets every press.
gboolean on_view_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* p = static_cast<Presses*>(data);
  if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) {
    p->x = static_cast<gint>(std::lround(e->x_root));
    p->y = static_cast<gint>(std::lround(e->y_root));
    p->held = true;
  }
  return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* p = static_cast<Presses*>(data);
  if (e->button == GDK_BUTTON_PRIMARY) {
    p->held = false;
    ++p->releases;
  }
  return FALSE;
}

// ---------------------------------------------------------------- moves

struct PendingMove {
  GtkWindow* window;
  GtkWidget* view;
  GdkDevice* pointer;
  GdkWindow* root;
  gint x, y;  // the press, root coordinates
  gint threshold;
  guint64 releases;  // the view's count when the press was
};

// The window manager's grab takes the button's release: the view gets it as the move begins,
// where the pointer is then, so that no button stays down in the page while the window moves
// or after, whether or not the window manager moves the window (openbox takes the grab and
// keeps a maximised window where it is).
void release_to(GtkWidget* widget, GdkDevice* pointer, gint root_x, gint root_y) {
  GdkWindow* target = gtk_widget_get_window(widget);
  if (!target || !gtk_widget_get_realized(widget)) return;
  gint ox = 0, oy = 0;
  gdk_window_get_origin(target, &ox, &oy);
  GdkEvent* up = gdk_event_new(GDK_BUTTON_RELEASE);
  up->button.window = GDK_WINDOW(g_object_ref(target));
  up->button.send_event = TRUE;
  up->button.time = GDK_CURRENT_TIME;
  up->button.x = root_x - ox;
  up->button.y = root_y - oy;
  up->button.x_root = root_x;
  up->button.y_root = root_y;
  up->button.state = GDK_BUTTON1_MASK;
  up->button.button = GDK_BUTTON_PRIMARY;
  gdk_event_set_device(up, pointer);
  gtk_main_do_event(up);
  gdk_event_free(up);
}

gboolean watch_move(gpointer data) {
  auto* m = static_cast<PendingMove*>(data);
  gint x = 0, y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position(m->root, m->pointer, &x, &y, &state);
  Presses* p = presses_of(m->view);
  // A click: the button went up, or the view had its release.
  bool held = (state & GDK_BUTTON1_MASK) && p && p->releases == m->releases;
  bool go = held && (std::abs(x - m->x) > m->threshold || std::abs(y - m->y) > m->threshold);
  if (held && !go) return G_SOURCE_CONTINUE;
  if (go && gtk_widget_get_visible(GTK_WIDGET(m->window))) {
    release_to(m->view, m->pointer, x, y);
    gtk_window_begin_move_drag(m->window, GDK_BUTTON_PRIMARY, m->x, m->y, GDK_CURRENT_TIME);
  }
  g_object_set_data(G_OBJECT(m->window), kMovePending, nullptr);
  g_object_unref(m->view);
  g_object_unref(m->window);
  delete m;
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- edges

constexpr int kEdge = 6;     // the edge's thickness, logical pixels
constexpr int kCorner = 20;  // a side's ends, that long, resize at the corner

enum Side { kTop, kBottom, kLeft, kRight };

// Which way a press at `along` (from the side's start) of a side `length` long resizes.
GdkWindowEdge edge_at(Side side, int along, int length) {
  bool start = along < kCorner, end = along >= length - kCorner;
  switch (side) {
    case kTop: return start ? GDK_WINDOW_EDGE_NORTH_WEST : end ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
    case kBottom: return start ? GDK_WINDOW_EDGE_SOUTH_WEST : end ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
    case kLeft: return start ? GDK_WINDOW_EDGE_NORTH_WEST : end ? GDK_WINDOW_EDGE_SOUTH_WEST : GDK_WINDOW_EDGE_WEST;
    case kRight: return start ? GDK_WINDOW_EDGE_NORTH_EAST : end ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_EAST;
  }
  return GDK_WINDOW_EDGE_NORTH;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

struct EdgeState {
  GtkWindow* window;
  Side side;
  int shown = -1;  // the edge whose cursor shows, -1: none yet
};

GdkWindowEdge edge_of(GtkWidget* widget, const EdgeState& s, double x, double y) {
  GtkAllocation a{};
  gtk_widget_get_allocation(widget, &a);
  bool across = s.side == kTop || s.side == kBottom;
  return edge_at(s.side, static_cast<int>(across ? x : y), across ? a.width : a.height);
}

gboolean on_edge_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* s = static_cast<EdgeState*>(data);
  GdkWindowEdge edge = edge_of(widget, *s, e->x, e->y);
  if (s->shown == edge || !e->window) return FALSE;
  s->shown = edge;
  GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(e->window), cursor_name(edge));
  gdk_window_set_cursor(e->window, c);
  if (c) g_object_unref(c);
  return FALSE;
}

gboolean on_edge_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* s = static_cast<EdgeState*>(data);
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return TRUE;
  gtk_window_begin_resize_drag(s->window, edge_of(widget, *s, e->x, e->y), static_cast<gint>(e->button),
                               static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

// ---------------------------------------------------------------- buttons

// The bar's buttons are its own and stay for the window's life. The toolkit's title buttons
// are made again on changes of the window's state (a maximise or a restore among them): a
// press that the program takes after such a change, as a busy one does, finds the old button
// gone and falls through the bar to the page under it, so a press on minimise after a restore
// would open the page's link there instead. A change of state only changes the maximise
// button's picture.
void on_close_clicked(GtkButton* button, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(button));
  if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

// The minimise button only asks the window manager, which may not listen or may not run at
// all: it is the window's minimize() instead.
void on_minimize_clicked(GtkButton*, gpointer window) { static_cast<Window*>(window)->minimize(); }

void on_maximize_clicked(GtkButton* button, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(button));
  if (!GTK_IS_WINDOW(top)) return;
  if (gtk_window_is_maximized(GTK_WINDOW(top))) gtk_window_unmaximize(GTK_WINDOW(top));
  else gtk_window_maximize(GTK_WINDOW(top));
}

const char* maximize_icon(GtkWidget* window) {
  return GTK_IS_WINDOW(window) && gtk_window_is_maximized(GTK_WINDOW(window)) ? "window-restore-symbolic"
                                                                               : "window-maximize-symbolic";
}

gboolean on_window_state(GtkWidget* window, GdkEventWindowState* e, gpointer image) {
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_image_set_from_icon_name(GTK_IMAGE(image), maximize_icon(window), GTK_ICON_SIZE_MENU);
  return FALSE;
}

// The maximise button follows the window it is in (the bar is made before it is placed there).
void on_bar_placed(GtkWidget* bar, GtkWidget*, gpointer image) {
  GtkWidget* top = gtk_widget_get_toplevel(bar);
  if (!GTK_IS_WINDOW(top)) return;
  g_signal_handlers_disconnect_by_func(bar, reinterpret_cast<gpointer>(on_bar_placed), image);
  gtk_image_set_from_icon_name(GTK_IMAGE(image), maximize_icon(top), GTK_ICON_SIZE_MENU);
  g_signal_connect_object(top, "window-state-event", G_CALLBACK(on_window_state), image, GConnectFlags(0));
}

GtkWidget* title_button(const char* kind, const char* icon, GCallback clicked, gpointer data) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_can_focus(button, FALSE);
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "titlebutton");
  gtk_style_context_add_class(style, kind);
  GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  g_object_set(image, "use-fallback", TRUE, nullptr);
  gtk_container_add(GTK_CONTAINER(button), image);
  g_signal_connect(button, "clicked", clicked, data);
  return button;
}

}  // namespace

void watch_presses(GtkWidget* view) {
  auto* p = new Presses;
  g_object_set_data_full(G_OBJECT(view), kPresses, p, +[](gpointer data) { delete static_cast<Presses*>(data); });
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_press), p);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_release), p);
}

void move_when_dragged(GtkWindow* window, GtkWidget* view) {
  Presses* p = presses_of(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gtk_window_get_screen(window));
  if (!p || !p->held || !pointer || !root || g_object_get_data(G_OBJECT(window), kMovePending)) return;
  auto* m = new PendingMove{window, view, pointer, root, p->x, p->y, 8, p->releases};
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-dnd-drag-threshold", &m->threshold, nullptr);
  g_object_ref(m->window);
  g_object_ref(m->view);
  g_object_set_data(G_OBJECT(m->window), kMovePending, m);
  g_timeout_add(10, watch_move, m);
}

GtkWidget* button_bar(Position at, Window& window) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, R"CSS(
headerbar.window-buttons { background: none; border: none; box-shadow: none; min-height: 0; margin: 0;
                           padding-right: 0; padding-bottom: 0; }
headerbar.window-buttons button.titlebutton { margin: 0; padding: 2px; min-width: 18px; min-height: 18px;
                                              border-radius: 50%; background: alpha(@theme_bg_color, 0.85);
                                              box-shadow: none; border: 1px solid alpha(@theme_fg_color, 0.25); }
headerbar.window-buttons button.titlebutton:hover { background: @theme_bg_color; }
)CSS", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)css;
  GtkWidget* bar = gtk_header_bar_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "window-buttons");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));  // the title is not shown
  g_object_set(bar, "spacing", 8, nullptr);
  GtkWidget* maximize = title_button("maximize", "window-maximize-symbolic", G_CALLBACK(on_maximize_clicked), nullptr);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar),
                            title_button("close", "window-close-symbolic", G_CALLBACK(on_close_clicked), nullptr));
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), title_button("minimize", "window-minimize-symbolic",
                                                              G_CALLBACK(on_minimize_clicked), &window));
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), maximize);
  g_signal_connect(bar, "hierarchy-changed", G_CALLBACK(on_bar_placed), gtk_bin_get_child(GTK_BIN(maximize)));
  GtkCssProvider* place = gtk_css_provider_new();
  std::string rule = common::format("headerbar.window-buttons {{ padding-left: {}px; padding-top: {}px; }}",
                                    std::max(0, at.x), std::max(0, at.y));
  gtk_css_provider_load_from_data(place, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(place),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(place);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
  // The bar lives inside the window's own widgets, so the minimise button never outlives the
  // window it minimises.
  return bar;
}

Edges add_resize_edges(GtkWindow* window, GtkOverlay* overlay) {
  Edges edges;
  for (Side side : {kTop, kBottom, kLeft, kRight}) {
    GtkWidget* e = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(e), FALSE);
    gtk_widget_add_events(e, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    bool across = side == kTop || side == kBottom;
    gtk_widget_set_size_request(e, across ? -1 : kEdge, across ? kEdge : -1);
    gtk_widget_set_halign(e, across ? GTK_ALIGN_FILL : side == kLeft ? GTK_ALIGN_START : GTK_ALIGN_END);
    gtk_widget_set_valign(e, !across ? GTK_ALIGN_FILL : side == kTop ? GTK_ALIGN_START : GTK_ALIGN_END);
    auto* s = new EdgeState{window, side};
    g_signal_connect_data(e, "button-press-event", G_CALLBACK(on_edge_press), s,
                          +[](gpointer data, GClosure*) { delete static_cast<EdgeState*>(data); }, GConnectFlags(0));
    g_signal_connect(e, "motion-notify-event", G_CALLBACK(on_edge_motion), s);
    gtk_overlay_add_overlay(overlay, e);
    gtk_widget_show(e);
    gtk_widget_set_no_show_all(e, TRUE);
    edges.sides[side] = e;
  }
  return edges;
}

void show_edges(const Edges& edges, bool shown) {
  for (GtkWidget* e : edges.sides)
    if (e) gtk_widget_set_visible(e, shown);
}

}  // namespace shell::chrome
