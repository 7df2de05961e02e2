// The parts of a window's frame that the shell draws itself when the window manager draws
// none: the window buttons over the page's top edge, the moves a page asks for from its own
// drag regions, and resize edges for a window without decorations. Event-loop only; GTK
// types, for the shell alone.
#pragma once

#include <gtk/gtk.h>

#include "shell/window.h"

namespace shell::chrome {

// Keeps what `view` had of the primary button: where its last press was and whether the
// release came. A window whose page may move it watches its view from the start.
void watch_presses(GtkWidget* view);

// Moves `window` as a title bar would, for the press of the primary button that `view` has
// now: once the pointer travels the drag threshold from the press with the button still held.
// A click, or the first press of a double click, never becomes a move: the window manager's
// grab would swallow the second press. The move starts from the press, so the window moves by
// exactly the pointer's travel however late the request came. The window manager's grab takes
// the button's release: `view` gets it as the move begins, where the pointer is then, so no
// button stays down in the page. Nothing happens while `view` holds no press of its own, or
// while a move waits already.
void move_when_dragged(GtkWindow* window, GtkWidget* view);

// The window buttons (close, minimise, maximise) of `window`, the first one's top-left corner
// at `at`, each on a backing disc of the theme's colour, so that it shows on a page of any
// colour. Only the buttons take presses: everything else under the bar is the page's, drags
// and double presses included, as anywhere else in the window. The minimise button is the
// window's minimize(): where nothing minimises the window, it hides it.
GtkWidget* button_bar(Position at, Window& window);

// Resize edges along the four sides (corners at their ends), laid over `overlay`, the
// window's content: a press there starts the window manager's resize. The edges are
// widgets of their own, shown only while the window can be resized by them.
struct Edges {
  GtkWidget* sides[4] = {};
};
Edges add_resize_edges(GtkWindow* window, GtkOverlay* overlay);
void show_edges(const Edges& edges, bool shown);

}  // namespace shell::chrome
