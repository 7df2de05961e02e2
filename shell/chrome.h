// The parts of a window's frame that the shell draws itself when the window manager draws
// none: the window buttons over the page's top edge and what a press there does, and resize
// edges for a window without decorations. Event-loop only; GTK types, for the shell alone.
#pragma once

#include <gtk/gtk.h>

#include "shell/window.h"

namespace shell::chrome {

// Moves `window` once the pointer, pressed now, travels the drag threshold with the button
// still held, as a title bar does. A click, or the first press of a double click, never
// becomes a move: the window manager's grab would swallow the second press. The move starts
// from where the press was, so the window catches up with the pointer. `pressed`, the
// widget that had the press, gets the button's release as the move begins (the window
// manager's grab takes the real one). A second call while one waits does nothing.
void move_when_dragged(GtkWindow* window, GtkWidget* pressed);

// The window buttons (close, minimise, maximise), the first one's top-left corner at `at`,
// each on a backing disc of the theme's colour, so that it shows on a page of any colour.
// Only the buttons take presses: everything else under the bar is the page's.
GtkWidget* button_bar(Position at);

// A press of the page under the bar (the band from the window's top edge to the bar's
// bottom) that travels with the button held moves the window; a double press maximises or
// restores it. The page gets every such press as well: a click there is the page's.
// `view` is the widget whose presses count; the band is `bar`'s height while `bar` shows.
void watch_band(GtkWindow* window, GtkWidget* view, GtkWidget* bar);

// Resize edges along the four sides (corners at their ends), laid over `overlay`, the
// window's content: a press there starts the window manager's resize. The edges are
// widgets of their own, shown only while the window can be resized by them.
struct Edges {
  GtkWidget* sides[4] = {};
};
Edges add_resize_edges(GtkWindow* window, GtkOverlay* overlay);
void show_edges(const Edges& edges, bool shown);

}  // namespace shell::chrome
