#include "shell/tray.h"

#include <unistd.h>

#include <filesystem>
#include <map>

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

bool tray_host_present() {
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  constexpr int kTimeoutMs = 1000;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Never started on demand: a watcher that is not running shows nothing now.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return hosted;
}

namespace {

class TrayImpl final : public Tray {
 public:
  TrayImpl(AppIndicator* indicator, std::filesystem::path dir, std::size_t icons)
      : indicator_(indicator), dir_(std::move(dir)), icons_(icons) {}
  ~TrayImpl() override { g_object_unref(indicator_); }

  common::Status<std::string> set_icon(std::size_t index) override {
    if (index >= icons_) return common::err(std::string("no such icon"));
    std::string file = (dir_ / common::format("icon-{}.png", index)).native();
    app_indicator_set_icon_full(indicator_, file.c_str(), "vellmar");
    return common::ok;
  }
  common::Status<std::string> set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return common::ok;
  }
  void set_menu(const std::vector<TrayItem>& items) override {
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
  }
  void set_checked(const std::string& id, bool checked) override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
    updating_ = true;  // setting the mark is not a choice
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_ = false;
  }
  bool has_item(const std::string& id) const override { return items_.count(id) > 0; }

 private:
  AppIndicator* indicator_;
  std::filesystem::path dir_;
  std::size_t icons_;
  std::map<std::string, GtkWidget*> items_;
  bool updating_ = false;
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
  AppIndicator* ind = app_indicator_new(id.c_str(), (dir / "icon-0.png").c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) return common::err(std::string("could not create the tray icon"));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new TrayImpl(ind, dir, icons.size()));
}

}  // namespace shell
