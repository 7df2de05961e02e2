// Files dragged onto a web view from outside the application reach its page as the event
// "shell:drag-drop": {"type":"enter","paths":[...],"position":{x,y}}, then "over" with the
// position while the drag moves, and "drop" with the paths and position, or "leave" when the
// drag goes away. Positions are physical pixels in the web view. Drags that carry no file
// list, and drags that begin inside the application, stay the web view's own. The drag's
// source hears that the drop was taken only when the page says it took it.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace shell {

// `emit` sends one event's payload (JSON text) to the page; for a drop it is given `taken`,
// which it must call once with whether the page took the files (false when the page cannot
// be asked).
using DropEmit = std::function<void(const std::string& payload_json, std::function<void(bool taken)> taken)>;

// Connects the handlers; `emit` gets each event until the widget goes or unwatch_file_drops
// is called.
void watch_file_drops(GtkWidget* view, DropEmit emit);
void unwatch_file_drops(GtkWidget* view);

}  // namespace shell
