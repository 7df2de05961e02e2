// A status icon with a menu in the desktop's notification area (ayatana-appindicator over
// D-Bus). Main-thread object. Labels go out escaped, so an underscore in a status code or a
// host name reaches the notification area as written, at creation and on every change.
//
// The library registers the icon once, asynchronously, and never again on its own: a look-up
// of the area's watcher that timed out on a bus that answered late, a registration the area
// refused, or the watcher found before the library's own bus connection was ready (it then
// asks with no connection at all) leave the icon registered nowhere for good. The tray
// therefore asks the watcher itself, and makes an icon that is not listed anew once the bus
// and a notification area answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace shell {

class App;

struct TrayItem {
  std::string id;      // empty for a separator
  std::string label;
  bool enabled = true;
  bool check = false;  // a check item
  bool checked = false;
};

// One icon image: RGBA pixels, `size` × `size`.
struct TrayImage {
  int size = 0;
  std::vector<unsigned char> rgba;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Fails when the icon cannot be built.
  static common::Result<std::unique_ptr<Tray>, std::string> create(App& app, const std::string& id,
                                                                   const std::vector<TrayImage>& icons);

  virtual common::Status<std::string> set_icon(std::size_t index) = 0;
  virtual common::Status<std::string> set_tooltip(const std::string& text) = 0;
  virtual void set_menu(const std::vector<TrayItem>& items) = 0;
  virtual void set_label(const std::string& id, const std::string& label) = 0;
  virtual void set_checked(const std::string& id, bool checked) = 0;
  virtual bool has_item(const std::string& id) const = 0;

  // A menu choice (main thread; hand slow work to a thread of its own).
  std::function<void(const std::string& id)> on_choice;
  // Whether the notification area shows this icon, once that is known and again whenever it
  // changes (main thread): true once the area lists it; false where no area answers, where it
  // took the registration but does not list the icon, or where the icon was made anew and
  // still is not listed after its time.
  std::function<void(bool shown)> on_shown;
};

// Whether a notification area shows an icon of this program now: a StatusNotifierWatcher on
// the session bus, with a host registered, lists an item of this program's bus connection.
// A window hidden "to the tray" can be brought back only from an icon that is seen. Main
// thread; asks the bus (short time-out).
bool tray_item_shown();

// The label as the menu exports it: underscores doubled (no mnemonics).
std::string tray_label(std::string_view text);

}  // namespace shell
