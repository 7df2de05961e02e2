// Files dragged onto a web view from outside the application reach its page as the event
// "shell:drag-drop": {"type":"enter","paths":[...],"position":{x,y}}, then "over" with the
// position while the drag moves, and "drop" with the paths and position, or "leave" when the
// drag goes away. Positions are physical pixels in the web view. Drags that carry no file
// list, and drags that begin inside the application, stay the web view's own.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace shell {

// Connects the handlers; `emit` gets each event's payload as JSON text until the widget goes
// or unwatch_file_drops is called.
void watch_file_drops(GtkWidget* view, std::function<void(const std::string& payload_json)> emit);
void unwatch_file_drops(GtkWidget* view);

}  // namespace shell
