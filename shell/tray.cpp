#include "shell/tray.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "shell/app.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell {

std::string tray_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The close asks on the loop's thread and must not keep it long.
constexpr int kAskMs = 1000;
// The tray's own look: a loaded bus answers late, not never; a watcher that hangs is asked
// again after this.
constexpr int kLookMs = 60000;
// The time the library has to register an icon before it counts as lost, doubled for each
// time it is made anew in a row (a notification area that never lists it is not flooded).
constexpr gint64 kRegisterUs = 10 * G_USEC_PER_SEC;
constexpr gint64 kRegisterMostUs = 60 * G_USEC_PER_SEC;
// How often the tray looks: soon while the icon is not listed, seldom once it is; where no
// area answers, less often each time.
constexpr guint kLookSoonMs = 3000;
constexpr guint kLookSeldomMs = 30000;

enum class Listing { NoArea, Listed, Unlisted };

// The watcher's properties "(a{sv})" read for the items of the connection `unique`. A
// watcher names an item by its owner's unique name, alone or followed by the item's path.
Listing listing_of(GVariant* reply, const char* unique) {
  GVariant* props = g_variant_get_child_value(reply, 0);
  gboolean host = FALSE;
  Listing out = Listing::NoArea;
  if (g_variant_lookup(props, "IsStatusNotifierHostRegistered", "b", &host) && host) {
    out = Listing::Unlisted;
    const std::string_view mine(unique ? unique : "");
    if (GVariant* items = g_variant_lookup_value(props, "RegisteredStatusNotifierItems", G_VARIANT_TYPE("as"))) {
      GVariantIter it;
      const char* entry = nullptr;
      g_variant_iter_init(&it, items);
      while (!mine.empty() && out != Listing::Listed && g_variant_iter_next(&it, "&s", &entry)) {
        const std::string_view e(entry);
        if (e.starts_with(mine) && (e.size() == mine.size() || e[mine.size()] == '/')) out = Listing::Listed;
      }
      g_variant_unref(items);
    }
  }
  g_variant_unref(props);
  return out;
}

GVariant* ask_watcher(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kWatcher, kWatcherPath, kProperties, "GetAll",
                                                g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(a{sv})"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

}  // namespace

bool tray_item_shown() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Never started on demand: a watcher that is not running shows nothing now.
  GVariant* reply = ask_watcher(bus);
  bool shown = reply && listing_of(reply, g_dbus_connection_get_unique_name(bus)) == Listing::Listed;
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return shown;
}

namespace {

class TrayImpl final : public Tray {
 public:
  TrayImpl(std::string id, std::filesystem::path dir, std::size_t icons)
      : id_(std::move(id)), dir_(std::move(dir)), icons_(icons), icon_file_((dir_ / "icon-0.png").native()) {
    make();
    look_in(0);
  }
  ~TrayImpl() override {
    if (look_) look_->self = nullptr;  // its answer finds no tray
    if (timer_) g_source_remove(timer_);
    g_signal_handler_disconnect(indicator_, word_handler_);
    g_object_unref(indicator_);
  }

  common::Status<std::string> set_icon(std::size_t index) override {
    if (index >= icons_) return common::err(std::string("no such icon"));
    icon_file_ = (dir_ / common::format("icon-{}.png", index)).native();
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), "vellmar");
    return common::ok;
  }
  common::Status<std::string> set_tooltip(const std::string& text) override {
    title_ = text;
    app_indicator_set_title(indicator_, text.c_str());
    return common::ok;
  }
  void set_menu(const std::vector<TrayItem>& items) override {
    menu_ = items;
    GtkWidget* menu = gtk_menu_new();
    std::map<std::string, GtkWidget*> by_id;
    for (const auto& item : items) {
      GtkWidget* w;
      if (item.id.empty()) {
        w = gtk_separator_menu_item_new();
      } else {
        w = item.check ? gtk_check_menu_item_new_with_mnemonic(tray_label(item.label).c_str())
                       : gtk_menu_item_new_with_mnemonic(tray_label(item.label).c_str());
        if (item.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        gtk_widget_set_sensitive(w, item.enabled);
        g_object_set_data_full(G_OBJECT(w), "vellmar-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* t = static_cast<TrayImpl*>(self);
                           if (t->updating_) return;
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "vellmar-id"));
                           if (t->on_choice && id) t->on_choice(id);
                         }),
                         this);
        by_id[item.id] = w;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // The indicator holds the menu it exports (and lets the old one go): never destroyed here.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    items_ = std::move(by_id);
  }
  void set_label(const std::string& id, const std::string& label) override {
    if (auto it = items_.find(id); it != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), tray_label(label).c_str());
    for (auto& item : menu_)
      if (item.id == id) item.label = label;
  }
  void set_checked(const std::string& id, bool checked) override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
    updating_ = true;  // setting the mark is not a choice
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_ = false;
    for (auto& item : menu_)
      if (item.id == id) item.checked = checked;
  }
  bool has_item(const std::string& id) const override { return items_.count(id) > 0; }

 private:
  // One look at the watcher under way; its answer goes to `self` unless the tray went.
  struct Look {
    TrayImpl* self;
    GDBusConnection* bus = nullptr;
  };

  // The icon as it stands, built anew.
  void make() {
    indicator_ = app_indicator_new(id_.c_str(), icon_file_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The library's word on its registration: made (true), or no watcher to make it with.
    word_handler_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean made, gpointer p) {
                                       auto* t = static_cast<TrayImpl*>(p);
                                       t->registered_ = made;
                                       t->since_ = g_get_monotonic_time();
                                       t->look_in(0);
                                     }),
                                     this);
    registered_ = false;
    since_ = g_get_monotonic_time();
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_icon_full(indicator_, icon_file_.c_str(), "vellmar");
    if (!menu_.empty()) set_menu(std::vector<TrayItem>(menu_));
  }

  // Drops the icon that is registered nowhere and makes it anew. A library that lost the
  // registration may keep a reference of its own for good, and with it the item's path on
  // the bus, which the new icon needs: the old one is disposed here whoever holds it. Its
  // menu server goes first, as disposing twice would let it go twice.
  // An area that never lists the icon would hear of it again and again for as long as the
  // program runs: the first time in a row is said, the tries after it are made quietly.
  void make_again() {
    if (++made_again_ == 1)
      common::log::warn("shell",
                        "the notification area does not list the icon {} {} s after it was made; made it again, and "
                        "keeps trying without a word while the area does not list it",
                        id_, (g_get_monotonic_time() - since_) / G_USEC_PER_SEC);
    g_signal_handler_disconnect(indicator_, word_handler_);
    g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    make();
  }

  // The next look at the watcher in `ms` (0: at once, after the one under way if any).
  void look_in(guint ms) {
    if (look_) {
      look_again_ = look_again_ || ms == 0;
      return;
    }
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add(ms, +[](gpointer p) -> gboolean {
      auto* t = static_cast<TrayImpl*>(p);
      t->timer_ = 0;
      t->look();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void look() {
    look_ = new Look{this};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* res, gpointer p) {
      auto* l = static_cast<Look*>(p);
      l->bus = g_bus_get_finish(res, nullptr);
      if (!l->self || !l->bus) return answered(l, nullptr);
      g_dbus_connection_call(l->bus, kWatcher, kWatcherPath, kProperties, "GetAll", g_variant_new("(s)", kWatcher),
                             G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kLookMs, nullptr,
                             +[](GObject* bus, GAsyncResult* res, gpointer p) {
                               answered(static_cast<Look*>(p), g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, nullptr));
                             },
                             l);
    }, look_);
  }

  static void answered(Look* l, GVariant* reply) {
    TrayImpl* self = l->self;
    if (self) {
      self->look_ = nullptr;
      self->settle(reply ? listing_of(reply, g_dbus_connection_get_unique_name(l->bus)) : Listing::NoArea);
    }
    if (reply) g_variant_unref(reply);
    if (l->bus) g_object_unref(l->bus);
    delete l;
  }

  void settle(Listing listing) {
    guint next = kLookSoonMs;
    if (listing == Listing::Listed) {
      made_again_ = 0;
      no_area_looks_ = 0;
      tell(true);
      next = kLookSeldomMs;
    } else if (listing == Listing::NoArea) {
      // The library follows a watcher that comes later, as long as its own look-up stands;
      // its time to register the icon there starts when an area answers.
      since_ = g_get_monotonic_time();
      tell(false);
      next = std::min(kLookSeldomMs, kLookSoonMs << std::min(no_area_looks_++, 4));
    } else {
      no_area_looks_ = 0;
      const gint64 time = std::min(kRegisterMostUs, kRegisterUs << std::min(made_again_, 3));
      const bool lost = g_get_monotonic_time() - since_ >= time;
      // An area that took the registration and does not list the icon does not show it; one
      // made anew is given its time before the area counts as showing nothing.
      if (registered_ || (lost && made_again_ > 0)) tell(false);
      if (lost) make_again();
    }
    if (look_again_) {
      look_again_ = false;
      next = 0;
    }
    look_in(next);
  }

  void tell(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    if (on_shown) on_shown(shown);
  }

  std::string id_;
  std::filesystem::path dir_;
  std::size_t icons_;
  std::string icon_file_;
  std::string title_;
  std::vector<TrayItem> menu_;
  AppIndicator* indicator_ = nullptr;
  gulong word_handler_ = 0;
  std::map<std::string, GtkWidget*> items_;
  bool updating_ = false;
  bool registered_ = false;  // the library's last word
  gint64 since_ = 0;         // of that word, or of the icon's making
  int made_again_ = 0;       // in a row
  int no_area_looks_ = 0;    // in a row
  Look* look_ = nullptr;
  bool look_again_ = false;
  guint timer_ = 0;
  std::optional<bool> shown_;
};

}  // namespace

common::Result<std::unique_ptr<Tray>, std::string> Tray::create(App& app, const std::string& id,
                                                                 const std::vector<TrayImage>& icons) {
  // The notification area reads the icons from files of ours.
  auto base = app.data_dir().value_or(std::filesystem::temp_directory_path() / app.config().id);
  std::filesystem::path dir = base / "tray-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::err(common::format("could not create {}: {}", dir.string(), ec.message()));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const TrayImage& img = icons[i];
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, img.size);
    std::vector<unsigned char> argb(static_cast<std::size_t>(stride) * img.size);
    for (int y = 0; y < img.size; ++y)
      for (int x = 0; x < img.size; ++x) {
        const unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * img.size + x) * 4];
        unsigned a = p[3];
        auto* q = reinterpret_cast<std::uint32_t*>(&argb[static_cast<std::size_t>(y) * stride + x * 4]);
        *q = (a << 24) | ((p[0] * a / 255) << 16) | ((p[1] * a / 255) << 8) | (p[2] * a / 255);
      }
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(argb.data(), CAIRO_FORMAT_ARGB32, img.size, img.size, stride);
    std::string file = (dir / common::format("icon-{}.png", i)).native();
    cairo_status_t st = cairo_surface_write_to_png(s, file.c_str());
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS)
      return common::err(common::format("could not write {}: {}", file, cairo_status_to_string(st)));
  }
  // Icons by full path: an icon-theme path of our own makes the library read past the end
  // of the theme's search-path list.
  return std::unique_ptr<Tray>(new TrayImpl(id, dir, icons.size()));
}

}  // namespace shell
