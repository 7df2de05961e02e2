// What a window says of its page when the page's web process ended: a bar under the page once
// the page is back, and, for a page that could not come back, a panel of the shell's own in the
// page's place, drawn by the toolkit (the web engine may be what keeps failing), with a reload
// and a way out of the program. One of them speaks at a time: the panel takes the bar's place.
// Both say what happened and what the page has back: what its program keeps for it, or
// nothing (the shell cannot know what a page keeps). Event-loop only; GTK types, for the
// shell alone.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace shell::lost_page {

// Why the web process ended, as a clause: "its process crashed or was killed …".
std::string cause(WebKitWebProcessTerminationReason reason);

// The things' words in one phrase: "a, b and c".
std::string joined(const std::vector<PageKept>& kept);

// The bar's words for a page that is back. `kept`: what the page's program brought back of it
// (Window::page_keeps), empty when nothing.
std::string back_words(WebKitWebProcessTerminationReason reason, const std::string& kept);
// The panel's words for a page that stopped in `deaths` of its last `loads` loads.
std::string gone_words(std::size_t deaths, std::size_t loads, WebKitWebProcessTerminationReason reason,
                       const std::string& kept);

// The bar under the page, hidden; its close button hides it again.
struct Notice {
  GtkWidget* bar = nullptr;
  GtkWidget* text = nullptr;
};
Notice notice();
void tell(const Notice& notice, const std::string& text);
void dismiss(const Notice& notice);

// The panel in the page's place: a heading, the words, "Reload" and "Quit". A press on the
// panel moves `window` (its page, which would have moved it, is gone). The actions run on the
// event loop when the person picks them.
struct Panel {
  GtkWidget* root = nullptr;
  GtkWidget* text = nullptr;
  GtkWidget* reload = nullptr;
};
Panel panel(GtkWindow* window, std::function<void()> reload, std::function<void()> quit);

// A question over `window`, modal, shown; titled as it asks, so that it is told apart from the
// window. `answer` runs once, with true for `yes`, as the person answers (not when the
// question goes with its window); the dialog is gone then.
GtkWidget* question(GtkWindow* window, const std::string& title, const std::string& words, const std::string& yes,
                    const std::string& no, std::function<void(bool)> answer);

}  // namespace shell::lost_page
