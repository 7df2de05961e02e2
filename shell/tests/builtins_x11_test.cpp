// The shell's built-in commands called from a page of a running application on a private X
// server and bus: the gate (command and window), answers of each family, path confinement,
// and files dropped onto the web view by an XDND source of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"
#include "testing/x11/xdnd_source.h"
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::json_string;
using shell_test::kAssets;

using shell_test::error_of;
using shell_test::ok_of;
using vellmar::testing::x11::XdndSource;

struct Page : shell_test::Page {
  Page(shell::App& a, std::string l) : shell_test::Page{a, std::move(l)} {}

  void record_events() {
    // As the page does, a handler answers whether it took the event (`window.taking`).
    script(R"(window.events = [];
              window.__vellmarEvent = (event, payload) => { window.events.push({ event, payload }); return window.taking === true; };
              return 1;)");
  }
  // The recorded events of one name, as JSON text, once `count` of them arrived; `between`
  // runs while it waits.
  std::string events(const std::string& name, std::size_t count, const std::function<void()>& between = {}) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      out = script("return window.events.filter((e) => e.event === args.n).map((e) => e.payload);",
                   R"({"n":)" + json_string(name) + "}");
      auto v = common::json::parse(out);
      if ((v && v->is_array() && v->as_array().size() >= count) || std::chrono::steady_clock::now() >= end) break;
      if (between) between();
      else std::this_thread::sleep_for(50ms);
    }
    return out;
  }
};

// Where a point of the window's client area lies on the screen.
std::pair<int, int> on_screen(const std::string& display, Window w, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XCloseDisplay(d);
  return {rx, ry};
}

class ShellBuiltins : public ::testing::Test {
 protected:
  ShellBuiltins() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    for (const char* d : {"granted/sub", "outside"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "granted/file") << "12345";
    // A name in another encoding beside a plain one.
    std::ofstream(dir_ / "granted/sub/caf\xE9") << "";
    std::ofstream(dir_ / "granted/sub/plain") << "";
    std::ofstream(dir_ / "outside/secret") << "secret";
    fs::create_directory_symlink(dir_ / "outside", dir_ / "granted/planted");
    // A 1 x 1 PNG (one opaque red pixel) inside and outside the scope.
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
        0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    for (const char* p : {"granted/red.png", "outside/red.png"})
      std::ofstream(dir_ / p, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }

  shell::AppConfig config() {
    shell::AppConfig c;
    c.id = "com.vellmar.shelltest";
    c.name = "shelltest";
    c.version = "9.8.7";
    c.assets = kAssets;
    for (const char* label : {"main", "side"}) {
      shell::WindowConfig w;
      w.label = label;
      w.title = std::string("builtin ") + label;
      w.width = 400;
      w.height = 300;
      w.bridge = true;
      c.windows.push_back(w);
    }
    c.permissions.windows = {"main"};
    c.permissions.commands = {
        "app.version", "app.name", "app.identifier", "app.bundle_type", "app.register_listener",
        "event.listen", "event.unlisten", "event.emit", "event.emit_to",
        "image.new", "image.from_path", "image.rgba", "image.size", "resources.close",
        "menu.new", "menu.append", "menu.items", "menu.get", "menu.text", "menu.set_text", "menu.is_checked",
        "menu.set_checked", "menu.set_accelerator", "menu.remove_at", "menu.set_as_window_menu",
        "menu.set_as_help_menu_for_nsapp",
        "path.resolve_directory", "path.join", "path.normalize", "path.dirname", "path.extname", "path.basename",
        "path.is_absolute",
        "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_visible", "tray.set_temp_dir_path",
        "tray.set_icon_as_template",
        "webview.get_all_webviews", "webview.webview_position",
        "window.is_maximized", "window.title", "window.scale_factor", "window.inner_size", "window.is_visible",
        "window.get_all_windows", "window.primary_monitor", "window.monitor_from_point", "window.activity_name",
        "window.is_resizable", "window.is_closable",
        "fs.exists", "fs.stat", "fs.read_dir",
        "nothing.such"};
    c.permissions.fs_scope.allow = {(dir_ / "granted/**").native()};
    return c;
  }

  std::string d(const std::string& rel) const { return (dir_ / rel).native(); }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-builtins"};
  const fs::path& dir_ = home_.dir();
};

TEST_F(ShellBuiltins, FromThePage) {
  shell::App app(config());
  std::map<std::string, std::string> got;
  std::string drops, leaves;
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread([&] {
      Page main{app, "main"}, side{app, "side"};
      if (!main.wait_loaded() || !side.wait_loaded()) {
        got["loaded"] = "no";
        app.exit(0);
        return;
      }
      main.record_events();
      side.record_events();

      // Files dropped from outside: enter with the list, over, drop with the list; a drag
      // that goes away ends with leave. The source hears the drop taken only when the page
      // said it took it.
      auto id = shell::run_on_main([&] { return app.window("main")->native_id(); }).get();
      auto [rx, ry] = on_screen(x_.display(), static_cast<::Window>(id), 100, 80);
      main.script("window.taking = true; return 1;");
      {
        XdndSource src(x_.display(), "file://" + d("granted/a%20b.txt") + "\r\nfile://" + d("granted/sub") + "\r\n");
        src.enter(static_cast<::Window>(id));
        auto serve = [&src] { src.serve(50ms); };
        got["drag accepted"] = src.move(rx, ry) ? "yes" : "no";
        main.events("shell:drag-drop", 1, serve);  // the list is asked for on entry
        src.move(rx + 10, ry + 5);
        main.events("shell:drag-drop", 2, serve);
        got["drop finished"] = src.drop();
        drops = main.events("shell:drag-drop", 3, serve);
      }
      {
        XdndSource src(x_.display(), "file://" + d("granted/file") + "\r\n");
        src.enter(static_cast<::Window>(id));
        auto serve = [&src] { src.serve(50ms); };
        src.move(rx, ry);
        main.events("shell:drag-drop", 4, serve);
        src.leave();
        leaves = main.events("shell:drag-drop", 5, serve);
      }
      main.script("window.taking = false; return 1;");
      {
        XdndSource src(x_.display(), "file://" + d("granted/file") + "\r\n");
        src.enter(static_cast<::Window>(id));
        auto serve = [&src] { src.serve(50ms); };
        src.move(rx, ry);
        main.events("shell:drag-drop", 6, serve);
        got["refused drop"] = src.drop();
        main.events("shell:drag-drop", 7, serve);
      }

      // The gate: the command must be granted, and to the calling window.
      got["refused command"] = main.call("window.set_title", R"({"title":"x"})");
      got["refused window"] = side.call("window.is_maximized");
      got["granted unknown"] = main.call("nothing.such");
      got["not on linux"] = main.call("window.activity_name");
      got["app listener"] = main.call("app.register_listener", R"({"event":"back"})");

      // window and web view
      got["is maximized"] = main.call("window.is_maximized");
      got["title"] = main.call("window.title");
      got["scale"] = main.call("window.scale_factor");
      got["inner size"] = main.call("window.inner_size");
      got["visible"] = main.call("window.is_visible");
      got["resizable"] = main.call("window.is_resizable");
      got["closable"] = main.call("window.is_closable");
      got["windows"] = main.call("window.get_all_windows");
      got["primary"] = main.call("window.primary_monitor");
      got["no monitor"] = main.call("window.monitor_from_point", R"({"x":5000,"y":5000})");
      got["webviews"] = main.call("webview.get_all_webviews");
      got["webview at"] = main.call("webview.webview_position");

      // application
      got["version"] = main.call("app.version");
      got["name"] = main.call("app.name");
      got["identifier"] = main.call("app.identifier");
      got["bundle"] = main.call("app.bundle_type");

      // events: to every page, to one window's page
      got["listen"] = main.call("event.listen", R"({"event":"test:ping"})");
      got["listen bad"] = main.call("event.listen", R"({"event":"a b"})");
      got["unlisten"] = main.call("event.unlisten", R"({"event":"test:ping","eventId":1})");
      main.call("event.emit", R"({"event":"test:all","payload":{"n":1}})");
      main.call("event.emit_to", R"({"target":"side","event":"test:one","payload":2})");
      got["all main"] = main.events("test:all", 1);
      got["all side"] = side.events("test:all", 1);
      got["one side"] = side.events("test:one", 1);
      got["one main"] = main.script("return window.events.filter((e) => e.event === 'test:one').length;");

      // paths
      got["join"] = main.call("path.join", R"({"paths":["/a","b/../c","/d/"]})");
      got["normalize"] = main.call("path.normalize", R"({"path":"a//b/./c/.."})");
      got["normalize up"] = main.call("path.normalize", R"({"path":"../a/../../b/."})");
      got["normalize long"] = main.script("return await invoke('shell:path.normalize', { path: 'x'.repeat(65537) });");
      // Long inputs: within the bounds the answer is whole, past them the call is refused
      // at once and the loop goes on.
      got["join long"] = main.script(R"(const parts = Array.from({ length: 600 }, (_, i) => 'x'.repeat(99) + (i % 10));
          const r = await invoke('shell:path.join', { paths: parts });
          return r.ok === parts.join('/');)");
      // One part past the count is enough: a flood of long parts costs the loaded machine's
      // sanitized web engine seconds to hand over, and tells nothing more.
      got["join flood"] = main.script(R"(const parts = Array.from({ length: 4097 }, () => 'x');
          return await invoke('shell:path.join', { paths: parts });)");
      got["join too long"] = main.script(R"(const parts = Array.from({ length: 700 }, () => 'x'.repeat(100));
          return await invoke('shell:path.join', { paths: parts });)");
      got["normalize nul"] = main.call("path.normalize", R"({"path":"a\u0000b"})");
      got["dirname"] = main.call("path.dirname", R"({"path":"/a/b/"})");
      got["dirname root"] = main.call("path.dirname", R"({"path":"/"})");
      got["extname"] = main.call("path.extname", R"({"path":"/a/b.tar.gz"})");
      got["basename"] = main.call("path.basename", R"({"path":"/a/b.txt","ext":".txt"})");
      got["absolute"] = main.call("path.is_absolute", R"({"path":"a/b"})");
      got["app data"] = main.call("path.resolve_directory", R"({"directory":"appData","path":"x/y"})");
      got["app data up"] = main.call("path.resolve_directory", R"({"directory":"appData","path":"x/../../y"})");
      got["local data"] = main.call("path.resolve_directory", R"({"directory":"localData"})");
      got["no such dir"] = main.call("path.resolve_directory", R"({"directory":"nowhere"})");

      // the disk, inside the scope only
      auto p = [](const std::string& s) { return R"({"path":)" + json_string(s) + "}"; };
      got["exists"] = main.call("fs.exists", p(d("granted/file")));
      got["exists not"] = main.call("fs.exists", p(d("granted/none")));
      got["stat"] = main.call("fs.stat", p(d("granted/file")));
      got["list"] = main.script(
          "const r = await invoke('shell:fs.read_dir', { path: args.p }); r.ok.sort((a, b) => a.name < b.name ? -1 : 1);"
          "return r;",
          R"({"p":)" + json_string(d("granted")) + "}");
      got["list names"] = main.script(
          "const r = await invoke('shell:fs.read_dir', { path: args.p }); r.ok.sort((a, b) => a.name < b.name ? -1 : 1);"
          "return r;",
          R"({"p":)" + json_string(d("granted/sub")) + "}");
      got["planted"] = main.call("fs.stat", p(d("granted/planted/secret")));
      got["dotdot"] = main.call("fs.exists", p(d("granted/../outside/secret")));
      got["outside"] = main.call("fs.read_dir", p(d("outside")));
      got["relative"] = main.call("fs.exists", p("granted/file"));
      got["nul"] = main.call("fs.exists", R"({"path":")" + d("granted") + R"(\u0000/file"})");

      // images
      unsigned img = main.rid("image.new", R"({"rgba":[255,0,0,255,0,255,0,128],"width":2,"height":1})");
      got["image size"] = main.call("image.size", common::format(R"({{"rid":{}}})", img));
      got["image rgba"] = main.call("image.rgba", common::format(R"({{"rid":{}}})", img));
      got["image short"] = main.call("image.new", R"({"rgba":[1,2,3],"width":2,"height":1})");
      unsigned png = main.rid("image.from_path", p(d("granted/red.png")));
      got["png rgba"] = main.call("image.rgba", common::format(R"({{"rid":{}}})", png));
      got["png outside"] = main.call("image.from_path", p(d("granted/planted/red.png")));
      got["closed"] = main.call("resources.close", common::format(R"({{"rid":{}}})", img));
      got["after close"] = main.call("image.size", common::format(R"({{"rid":{}}})", img));

      // menus
      unsigned open = main.rid("menu.new", R"({"kind":"MenuItem","options":{"id":"open","text":"open"}})");
      unsigned check = main.rid("menu.new", R"({"kind":"Check","options":{"id":"pin","text":"pin"}})");
      got["quit"] = main.call("menu.new", R"({"kind":"Predefined","options":{"item":"Quit"}})");
      unsigned file = main.rid("menu.new", R"({"kind":"Submenu","options":{"id":"file","text":"file"}})");
      got["append"] = main.call("menu.append", common::format(R"({{"rid":{},"kind":"Submenu","items":[[{},"MenuItem"],[{},"Check"]]}})", file, open, check));
      got["append again"] = main.call("menu.append", common::format(R"({{"rid":{},"kind":"Submenu","items":[[{},"MenuItem"]]}})", file, open));
      got["items"] = main.call("menu.items", common::format(R"({{"rid":{},"kind":"Submenu"}})", file));
      got["get"] = main.call("menu.get", common::format(R"({{"rid":{},"kind":"Submenu","id":"pin"}})", file));
      main.call("menu.set_text", common::format(R"({{"rid":{},"kind":"MenuItem","text":"open…"}})", open));
      got["text"] = main.call("menu.text", common::format(R"({{"rid":{},"kind":"MenuItem"}})", open));
      main.call("menu.set_checked", common::format(R"({{"rid":{},"kind":"Check","checked":true}})", check));
      got["checked"] = main.call("menu.is_checked", common::format(R"({{"rid":{},"kind":"Check"}})", check));
      got["not check"] = main.call("menu.is_checked", common::format(R"({{"rid":{},"kind":"MenuItem"}})", open));
      got["accel"] = main.call("menu.set_accelerator", common::format(R"({{"rid":{},"kind":"MenuItem","accelerator":"CmdOrCtrl+Shift+O"}})", open));
      got["accel bad"] = main.call("menu.set_accelerator", common::format(R"({{"rid":{},"kind":"MenuItem","accelerator":"Hyper+O"}})", open));
      unsigned bar = main.rid("menu.new", common::format(R"({{"kind":"Menu","options":{{"items":[[{},"Submenu"]]}}}})", file));
      got["bar"] = main.call("menu.set_as_window_menu", common::format(R"({{"rid":{},"kind":"Menu"}})", bar));
      // The window lays the bar out on its next pass.
      (void)shell_test::polled([&] {  // "webview below bar" tells
        return (got["webview below bar"] = main.call("webview.webview_position")) != R"({"ok":{"x":0,"y":0}})";
      });
      // The item's accelerator chooses it while the menu is the window's menu bar.
      {
        Display* xd = XOpenDisplay(x_.display().c_str());
        XSetInputFocus(xd, static_cast<::Window>(id), RevertToParent, CurrentTime);
        const KeySym keys[] = {XK_Control_L, XK_Shift_L, XK_o};
        for (KeySym k : keys) XTestFakeKeyEvent(xd, XKeysymToKeycode(xd, k), True, CurrentTime);
        for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(xd, XKeysymToKeycode(xd, keys[i]), False, CurrentTime);
        XFlush(xd);
        XCloseDisplay(xd);
        got["menu chosen"] = main.events("shell:menu", 1);
      }
      got["help menu"] = main.call("menu.set_as_help_menu_for_nsapp", common::format(R"({{"rid":{}}})", bar));
      got["remove at"] = main.call("menu.remove_at", common::format(R"({{"rid":{},"kind":"Submenu","position":1}})", file));

      // tray icons: the icon file goes into a folder of the user's, never through a link
      unsigned red = main.rid("image.from_path", p(d("granted/red.png")));
      got["tray"] = main.call("tray.new", common::format(R"({{"options":{{"id":"t1","icon":{},"tooltip":"hi"}}}})", red));
      got["tray again"] = main.call("tray.new", R"({"options":{"id":"t1"}})");
      got["tray by id"] = main.call("tray.get_by_id", R"({"id":"t1"})");
      got["tray hidden"] = main.call("tray.set_visible", common::format(R"({{"rid":{},"visible":false}})", main.rid("tray.get_by_id", R"({"id":"t1"})")));
      got["tray template"] = main.call("tray.set_icon_as_template", R"({"rid":1,"asTemplate":true})");
      got["tray dir planted"] = main.call("tray.set_temp_dir_path", common::format(R"({{"rid":{},"path":{}}})", main.rid("tray.get_by_id", R"({"id":"t1"})"), json_string(d("granted/planted"))));
      std::error_code ec;
      int files = 0;
      for (auto& e : fs::directory_iterator(dir_ / "data/com.vellmar.shelltest/page-tray-icons", ec)) files += e.is_regular_file() ? 1 : 0;
      got["tray icon files"] = std::to_string(files);
      got["tray removed"] = main.call("tray.remove_by_id", R"({"id":"t1"})");
      got["tray gone"] = main.call("tray.get_by_id", R"({"id":"t1"})");
      app.exit(0);
    });
    return common::ok;
  };
  char arg0[] = "shell-builtins-test";
  char* argv[] = {arg0, nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(got["loaded"], "");

  // Drag and drop.
  EXPECT_EQ(got["drag accepted"], "yes");
  EXPECT_EQ(got["drop finished"], "taken");
  EXPECT_EQ(got["refused drop"], "not taken");
  std::string paths = "[" + json_string(d("granted/a b.txt")) + "," + json_string(d("granted/sub")) + "]";
  EXPECT_EQ(drops, "[{\"type\":\"enter\",\"paths\":" + paths + ",\"position\":{\"x\":100,\"y\":80}},"
                   "{\"type\":\"over\",\"position\":{\"x\":110,\"y\":85}},"
                   "{\"type\":\"drop\",\"paths\":" + paths + ",\"position\":{\"x\":110,\"y\":85}}]");
  EXPECT_NE(leaves.find(R"({"type":"enter","paths":[)" + json_string(d("granted/file")) + "]"), std::string::npos) << leaves;
  EXPECT_NE(leaves.rfind(R"({"type":"leave"}])"), std::string::npos) << leaves;

  // The gate and the answers. Each case: what the page got, exactly.
  const std::pair<const char*, std::string> cases[] = {
      {"refused command", error_of("shell:window.set_title not allowed")},
      {"refused window", error_of("shell:window.is_maximized not allowed")},
      {"granted unknown", error_of("Command shell:nothing.such not found")},
      {"not on linux", error_of("Command shell:window.activity_name not found")},
      {"app listener", error_of("Command shell:app.register_listener not found")},
      {"is maximized", ok_of("false")},
      {"title", ok_of(R"("builtin main")")},
      {"scale", ok_of("1")},
      {"inner size", ok_of(R"({"width":400,"height":300})")},
      {"visible", ok_of("true")},
      {"resizable", ok_of("true")},
      {"closable", ok_of("true")},
      {"windows", ok_of(R"(["main","side"])")},
      {"no monitor", ok_of("null")},
      {"webviews", ok_of(R"([{"label":"main","windowLabel":"main"},{"label":"side","windowLabel":"side"}])")},
      {"webview at", ok_of(R"({"x":0,"y":0})")},
      {"version", ok_of(R"("9.8.7")")},
      {"name", ok_of(R"("shelltest")")},
      {"identifier", ok_of(R"("com.vellmar.shelltest")")},
      {"bundle", ok_of("null")},
      {"listen", ok_of("1")},
      {"listen bad", error_of("invalid args `event` for command `shell:event.listen`: event names hold only letters, "
                              "digits and - / : _")},
      {"unlisten", ok_of("null")},
      {"all main", R"([{"n":1}])"},
      {"all side", R"([{"n":1}])"},
      {"one side", "[2]"},
      {"one main", "0"},
      {"join", ok_of(R"("/a/c/d")")},
      {"normalize", ok_of(R"("a/b")")},
      {"normalize up", ok_of(R"("../../b")")},
      {"normalize long", error_of("invalid args `path` for command `shell:path.normalize`: a path is at most 65536 bytes")},
      {"join long", "true"},
      {"join flood", error_of("invalid args `paths` for command `shell:path.join`: expected at most 4096 paths")},
      {"join too long",
       error_of("invalid args `paths` for command `shell:path.join`: the paths are longer than 65536 bytes together")},
      {"list names", ok_of("[{\"name\":\"caf\xEF\xBF\xBD\",\"isDirectory\":false},{\"name\":\"plain\",\"isDirectory\":false}]")},
      {"normalize nul", error_of("invalid args `path` for command `shell:path.normalize`: a string holding a NUL byte "
                                 "is not a path")},
      {"dirname", ok_of(R"("/a")")},
      {"dirname root", error_of("the path has no parent: /")},
      {"extname", ok_of(R"("gz")")},
      {"basename", ok_of(R"("b")")},
      {"absolute", ok_of("false")},
      {"app data", ok_of(json_string(d("data/com.vellmar.shelltest/x/y")))},
      {"app data up", error_of("forbidden path: x/../../y")},
      {"local data", ok_of(json_string(d("data")))},
      {"no such dir", error_of("invalid args `directory` for command `shell:path.resolve_directory`: unknown "
                               "directory nowhere")},
      {"exists", ok_of("true")},
      {"exists not", ok_of("false")},
      {"stat", ok_of(R"({"isDirectory":false,"isFile":true,"size":5})")},
      {"list", ok_of(R"([{"name":"file","isDirectory":false},{"name":"planted","isDirectory":false},)"
                     R"({"name":"red.png","isDirectory":false},{"name":"sub","isDirectory":true}])")},
      {"planted", error_of("forbidden path: " + d("granted/planted/secret"))},
      {"dotdot", error_of("forbidden path: " + d("granted/../outside/secret"))},
      {"outside", error_of("forbidden path: " + d("outside"))},
      {"relative", error_of("forbidden path: granted/file")},
      {"nul", error_of("invalid args `path` for command `shell:fs.exists`: a string holding a NUL byte is not a path")},
      {"image size", ok_of(R"({"width":2,"height":1})")},
      {"image rgba", ok_of("[255,0,0,255,0,255,0,128]")},
      {"image short", error_of("expected 8 bytes of RGBA pixels, got 3")},
      {"png rgba", ok_of("[255,0,0,255]")},
      {"png outside", error_of("forbidden path: " + d("granted/planted/red.png"))},
      {"closed", ok_of("null")},
      {"after close", error_of("no such image")},
      {"quit", error_of("the predefined item Quit is not available on linux")},
      {"append", ok_of("null")},
      {"append again", error_of("invalid args `items` for command `shell:menu.append`: the item open is already in a "
                                "menu")},
      {"text", ok_of(R"("open…")")},
      {"checked", ok_of("true")},
      {"not check", error_of("not a check item")},
      {"accel", ok_of("null")},
      {"accel bad", error_of("invalid accelerator: Hyper+O")},
      {"bar", ok_of("null")},
      {"menu chosen", R"(["open"])"},
      {"help menu", error_of("Command shell:menu.set_as_help_menu_for_nsapp not found")},
      {"tray again", error_of("a tray icon t1 exists already")},
      {"tray hidden", ok_of("null")},
      {"tray template", error_of("Command shell:tray.set_icon_as_template not found")},
      {"tray dir planted", error_of("forbidden path: " + d("granted/planted"))},
      {"tray icon files", "1"},
      {"tray removed", ok_of("null")},
      {"tray gone", ok_of("null")},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(got[name], want) << name;

  // Answers that carry resource numbers or screen facts: their shape.
  EXPECT_NE(got["primary"].find(R"("size":{"width":800,"height":600},"position":{"x":0,"y":0})"), std::string::npos)
      << got["primary"];
  EXPECT_NE(got["items"].find(R"(,"MenuItem"],[)"), std::string::npos) << got["items"];
  EXPECT_NE(got["get"].find(R"(,"Check"]})"), std::string::npos) << got["get"];
  EXPECT_NE(got["remove at"].find(R"(,"Check"]})"), std::string::npos) << got["remove at"];
  EXPECT_NE(got["tray"].find(R"(,"t1"]})"), std::string::npos) << got["tray"];
  EXPECT_NE(got["tray by id"].find(R"({"ok":)"), std::string::npos) << got["tray by id"];
  // The menu bar stands above the web view now.
  EXPECT_EQ(got["webview below bar"].find(R"({"ok":{"x":0,"y":0})"), std::string::npos) << got["webview below bar"];
  EXPECT_EQ(got["webview below bar"].find(R"({"ok":{"x":0,"y":)"), 0u) << got["webview below bar"];
}

}  // namespace
