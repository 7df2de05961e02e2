// Tray icons the page makes, in the desktop's notification area. The area reads icons from
// files: each image is written as a new PNG of our own name into a folder of the user's
// (created O_EXCL, never through a link), and the one before it is removed. Template images
// and the left-click choice belong to other desktops and have no meaning here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "shell/builtin.h"

#include <libayatana-appindicator/app-indicator.h>

namespace shell::builtin {

namespace {

using common::json::Value;

std::atomic<unsigned> g_icon_files{0};

struct Tray : Resource {
  Host* host = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  fs_scope::Fd dir;       // where the icon files go
  std::string dir_path;
  std::string icon_file;  // the current one's name in `dir`
  std::shared_ptr<Resource> menu;  // keeps the exported menu's items alive

  ~Tray() override {
    if (indicator) g_object_unref(indicator);
    drop_icon_file();
  }
  void drop_icon_file() {
    if (dir && !icon_file.empty()) ::unlinkat(dir.get(), icon_file.c_str(), 0);
    icon_file.clear();
  }
};

// A folder of this user's for icon files, walked inside the scope.
common::Result<fs_scope::Fd, std::string> open_dir(const fs_scope::Scope& scope, const std::string& path) {
  auto at = fs_scope::resolve(scope, path);
  if (!at) return common::err(at.error());
  auto fail = [&](int e) { return common::err(common::format("{}: {}", common::escape_control(path), std::strerror(e))); };
  if (at->missing) return fail(ENOENT);
  fs_scope::Fd fd(::openat(at->parent.get(), at->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (st.st_uid != ::geteuid()) return common::err(common::format("{}: the folder is not the user's own", common::escape_control(path)));
  return fd;
}

common::Status<std::string> default_dir(Host& host, Tray& t) {
  auto base = host.app.data_dir().value_or(std::filesystem::temp_directory_path() / host.app.config().id);
  std::filesystem::path dir = base / "page-tray-icons";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::err(common::format("could not create {}: {}", dir.string(), std::strerror(errno)));
  fs_scope::Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
    return common::err(common::format("could not use {}", dir.string()));
  t.dir = std::move(fd);
  t.dir_path = dir.string();
  return common::ok;
}

common::Status<std::string> show_icon(Tray& t, const std::shared_ptr<Image>& img) {
  if (!img) {
    t.drop_icon_file();
    app_indicator_set_icon_full(t.indicator, "", "");
    return common::ok;
  }
  if (!t.dir) {
    auto made = default_dir(*t.host, t);
    if (!made) return made;
  }
  GdkPixbuf* p = img->pixbuf();
  gchar* png = nullptr;
  gsize size = 0;
  bool saved = gdk_pixbuf_save_to_buffer(p, &png, &size, "png", nullptr, nullptr);
  g_object_unref(p);
  if (!saved) return common::err(std::string("could not encode the icon"));
  std::string name = common::format("tray-{}-{}.png", ::getpid(), g_icon_files.fetch_add(1));
  int fd = ::openat(t.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, png, size) == static_cast<ssize_t>(size);
  int e = errno;
  if (fd >= 0) ::close(fd);
  g_free(png);
  if (!written) {
    if (fd >= 0) ::unlinkat(t.dir.get(), name.c_str(), 0);
    return common::err(common::format("could not write the icon into {}: {}", t.dir_path, std::strerror(e)));
  }
  app_indicator_set_icon_full(t.indicator, (t.dir_path + "/" + name).c_str(), t.id.c_str());
  t.drop_icon_file();
  t.icon_file = name;
  return common::ok;
}

common::Status<std::string> show_menu(Host& host, PageId page, Tray& t, std::optional<std::uint32_t> rid) {
  if (!rid) {
    GtkWidget* empty = gtk_menu_new();
    app_indicator_set_menu(t.indicator, GTK_MENU(empty));
    t.menu.reset();
    return common::ok;
  }
  GtkWidget* menu = menu_widget(host, page, *rid);
  if (!menu) return common::err(std::string("no such menu, or it is a window's menu bar"));
  app_indicator_set_menu(t.indicator, GTK_MENU(menu));
  t.menu = host.resources.get<Resource>(page, *rid);
  return common::ok;
}

std::shared_ptr<Tray> tray_of(Ctx& c, Args& a) {
  auto rid = a.rid("rid");
  if (a.failed()) return nullptr;
  auto t = c.host.resources.get<Tray>(c.caller.page, *rid);
  if (!t) a.fail("rid", "no such tray icon");
  return t;
}

std::shared_ptr<Image> image_of(Ctx& c, Args& a, std::string_view key) {
  auto rid = a.rid(key, false);
  if (!rid) return nullptr;
  auto img = c.host.resources.get<Image>(c.caller.page, *rid);
  if (!img) a.fail(key, "no such image");
  return img;
}

void create(Ctx& c, Args& a, Reply r) {
  const Value* o = a.any("options", false);
  if (a.failed()) return r.error(a.error());
  Value none = Value::object();
  Args opts(o ? *o : none, c.command);
  const std::string* id = opts.text("id", false);
  auto icon = image_of(c, opts, "icon");
  auto menu = opts.rid("menu", false);
  const std::string* tooltip = opts.text("tooltip", false);
  const std::string* title = opts.text("title", false);
  const std::string* dir = opts.path("tempDirPath", false);
  if (opts.failed()) return r.error(opts.error());
  auto t = std::make_shared<Tray>();
  t->host = &c.host;
  std::uint32_t rid = c.host.resources.add(c.caller.page, t);
  t->id = id ? *id : common::format("{}", rid);
  if (c.host.trays.count(t->id)) {
    c.host.resources.take(c.caller.page, rid);
    return r.error(common::format("a tray icon {} exists already", common::escape_control(t->id)));
  }
  std::string indicator_id = c.host.app.config().id + "-" + t->id;
  t->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  common::Status<std::string> step = common::ok;
  if (dir) {
    auto fd = open_dir(c.host.fs_scope, *dir);
    if (!fd) step = common::err(fd.error());
    else t->dir = std::move(*fd), t->dir_path = *dir;
  }
  if (step && icon) step = show_icon(*t, icon);
  if (step) step = show_menu(c.host, c.caller.page, *t, menu);
  if (!step) {
    c.host.resources.take(c.caller.page, rid);
    return r.error(step.error());
  }
  if (tooltip) app_indicator_set_title(t->indicator, tooltip->c_str());
  if (title) app_indicator_set_label(t->indicator, title->c_str(), title->c_str());
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  c.host.trays[t->id] = t;
  r.ok(json_text(Value::array().push(Value(rid)).push(Value(t->id))));
}

// The caller's own tray icon of that id: another page's answers as none.
std::optional<std::uint32_t> own_tray(Ctx& c, const std::string& id) {
  auto it = c.host.trays.find(id);
  return it == c.host.trays.end() ? std::nullopt : c.host.resources.find(c.caller.page, it->second.get());
}

void get_by_id(Ctx& c, Args& a, Reply r) {
  const std::string* id = a.text("id");
  if (a.failed()) return r.error(a.error());
  auto rid = own_tray(c, *id);
  r.ok(rid ? json_text(Value(*rid)) : "null");
}

void remove_by_id(Ctx& c, Args& a, Reply r) {
  const std::string* id = a.text("id");
  if (a.failed()) return r.error(a.error());
  if (auto rid = own_tray(c, *id)) {
    c.host.resources.take(c.caller.page, *rid);
    c.host.trays.erase(*id);
  }
  r.ok("null");
}

template <class Step>
void on_tray(Ctx& c, Args& a, Reply r, Step step) {
  auto t = tray_of(c, a);
  if (a.failed()) return r.error(a.error());
  common::Status<std::string> s = step(*t);
  if (a.failed()) return r.error(a.error());
  if (!s) return r.error(s.error());
  r.ok("null");
}

void set_icon(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    auto img = image_of(c, a, "icon");
    if (a.failed()) return common::ok;
    return show_icon(t, img);
  });
}
// The template flag concerns another desktop; the icon itself is set.
void set_icon_with_as_template(Ctx& c, Args& a, Reply r) {
  (void)a.flag("asTemplate", false);
  set_icon(c, a, std::move(r));
}
void set_menu(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    auto menu = a.rid("menu", false);
    if (a.failed()) return common::ok;
    return show_menu(c.host, c.caller.page, t, menu);
  });
}
void set_tooltip(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    const std::string* text = a.text("tooltip", false);
    if (!a.failed()) app_indicator_set_title(t.indicator, text ? text->c_str() : "");
    return common::ok;
  });
}
void set_title(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    const std::string* text = a.text("title", false);
    if (!a.failed()) app_indicator_set_label(t.indicator, text ? text->c_str() : "", text ? text->c_str() : "");
    return common::ok;
  });
}
void set_visible(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    auto on = a.flag("visible");
    if (!a.failed())
      app_indicator_set_status(t.indicator, *on ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return common::ok;
  });
}
// Later icons go into this folder (null: the application's own).
void set_temp_dir_path(Ctx& c, Args& a, Reply r) {
  on_tray(c, a, std::move(r), [&](Tray& t) -> common::Status<std::string> {
    const std::string* path = a.path("path", false);
    if (a.failed()) return common::ok;
    if (!path) {
      t.drop_icon_file();
      t.dir = fs_scope::Fd();
      return common::ok;
    }
    auto fd = open_dir(c.host.fs_scope, *path);
    if (!fd) return common::err(fd.error());
    t.drop_icon_file();
    t.dir = std::move(*fd);
    t.dir_path = *path;
    return common::ok;
  });
}

constexpr Entry kEntries[] = {
    {"tray.new", create},
    {"tray.get_by_id", get_by_id},
    {"tray.remove_by_id", remove_by_id},
    {"tray.set_icon", set_icon},
    {"tray.set_menu", set_menu},
    {"tray.set_tooltip", set_tooltip},
    {"tray.set_title", set_title},
    {"tray.set_visible", set_visible},
    {"tray.set_temp_dir_path", set_temp_dir_path},
    {"tray.set_icon_as_template", unsupported},
    {"tray.set_icon_with_as_template", set_icon_with_as_template},
    {"tray.set_show_menu_on_left_click", unsupported},
};

}  // namespace

std::span<const Entry> tray_family() { return kEntries; }

}  // namespace shell::builtin
