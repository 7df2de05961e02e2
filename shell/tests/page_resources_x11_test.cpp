// What a page makes through the built-in commands (images, menus, tray icons, listeners) is
// that page's own, in a running application on a private X server and bus: another window's
// page cannot reach it, it goes when its window closes or its page is loaded again, and an
// image read from disk for a page that went in the meantime is never added.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

#include <glib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::json_string;

using shell_test::error_of;
using shell_test::ok_of;
std::string rid_arg(unsigned rid) { return common::format(R"({{"rid":{}}})", rid); }

struct Page : shell_test::Page {
  Page(shell::App& a, std::string l) : shell_test::Page{a, std::move(l)} {}

  // Loads the window's page again and waits for the new document.
  bool reload() {
    script("window.before = true; return 1;");
    shell::post_to_main([this] {
      auto w = app.window(label);
      w->load(w->uri());
    });
    return shell_test::polled(
        [&] { return script("return !window.before && document.readyState === 'complete';") == "true"; });
  }
  // How many of the resource numbers 1..last the page can read as images.
  std::string readable_images(unsigned last) {
    return script(R"(let n = 0;
        for (let rid = 1; rid <= args.last; ++rid) if ('ok' in await invoke('shell:image.size', { rid })) ++n;
        return n;)",
                  common::format(R"({{"last":{}}})", last));
  }
};

shell::App::PageHoldings holdings(shell::App& app) {
  return shell::run_on_main([&] { return app.page_holdings(); }).get();
}

class ShellPageResources : public ::testing::Test {
 protected:
  ShellPageResources() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    shell_test::write_png(dir_ / "small.png", 2);
    shell_test::write_png(dir_ / "large.png", 1024);
  }

  shell::AppConfig config() {
    auto c = shell_test::one_page_config("com.vellmar.pagestest", "pages", "1.0.0",
                                         {"image.new", "image.from_path", "image.size", "resources.close", "menu.new",
                                          "menu.items", "menu.set_as_window_menu", "tray.new", "tray.get_by_id",
                                          "tray.remove_by_id", "event.listen", "event.unlisten",
                                          "webview.webview_position"},
                                         {(dir_ / "**").native()});
    shell::WindowConfig side = c.windows.front();
    side.label = "side";
    c.windows.push_back(side);
    c.permissions.windows.push_back("side");
    return c;
  }

  std::string path_arg(const char* name) const { return R"({"path":)" + json_string((dir_ / name).native()) + "}"; }

  // The main page makes one of each kind; the side page reaches none of it, and its own go
  // with its window; the main page is loaded again, and all the old page made goes.
  void another_window_and_a_reload(shell::App& app, Page& main, Page& side, std::map<std::string, std::string>& got) {
    auto objects = [&] { return std::to_string(holdings(app).objects); };
    got["at start"] = objects();
    unsigned img = main.rid("image.new", R"({"rgba":[1,2,3,4],"width":1,"height":1})");
    unsigned png = main.rid("image.from_path", path_arg("small.png"));
    unsigned item = main.rid("menu.new", R"({"kind":"MenuItem","options":{"id":"open","text":"open"}})");
    std::string menu_of_item = common::format(R"({{"kind":"Menu","options":{{"items":[[{},"MenuItem"]]}}}})", item);
    unsigned menu = main.rid("menu.new", menu_of_item);
    main.call("menu.set_as_window_menu", rid_arg(menu));
    main.rid("tray.new", common::format(R"({{"options":{{"id":"t1","icon":{}}}}})", img));
    unsigned listener = main.rid("event.listen", R"({"event":"test:x"})");
    got["made"] = objects();
    got["made bytes"] = std::to_string(holdings(app).bytes);
    // The bar takes its place above the web view at the toolkit's next layout.
    (void)shell_test::polled([&] {
      got["bar"] = main.call("webview.webview_position");
      return got["bar"] != ok_of(R"({"x":0,"y":0})");
    });

    got["side size"] = side.call("image.size", rid_arg(img));
    got["side png"] = side.call("image.size", rid_arg(png));
    got["side close"] = side.call("resources.close", rid_arg(img));
    got["main after side close"] = main.call("image.size", rid_arg(img));
    got["side items"] = side.call("menu.items", rid_arg(menu));
    got["side menu of main's item"] = side.call("menu.new", menu_of_item);
    got["side tray"] = side.call("tray.get_by_id", R"({"id":"t1"})");
    got["side tray remove"] = side.call("tray.remove_by_id", R"({"id":"t1"})");
    side.call("event.unlisten", common::format(R"({{"event":"test:x","eventId":{}}})", listener));
    got["after side"] = objects();
    got["main tray"] = main.rid("tray.get_by_id", R"({"id":"t1"})") ? "found" : "gone";

    unsigned last = side.rid("image.new", R"({"rgba":[1,2,3,4],"width":1,"height":1})");
    side.rid("event.listen", R"({"event":"test:y"})");
    got["with side's"] = objects();
    shell::run_on_main([&] { app.close_window(*app.window("side")); }).get();
    got["side closed"] = objects();

    // The old numbers are never given again.
    got["reloaded"] = main.reload() ? "yes" : "no";
    auto after = holdings(app);
    got["after reload"] = common::format("{} objects, {} bytes", after.objects, after.bytes);
    got["old images"] = main.readable_images(last);
    got["old menu"] = main.call("menu.items", rid_arg(menu));
    // The bar leaves with the page; the web view moves up at the toolkit's next layout, which a
    // busy machine may hold back past this call.
    (void)shell_test::polled([&] {
      got["bar after reload"] = main.call("webview.webview_position");
      return got["bar after reload"] == ok_of(R"({"x":0,"y":0})");
    });
    got["tray again"] = main.rid("tray.new", R"({"options":{"id":"t1"}})") > last ? "new number" : "old number";
  }

  // A 1024 × 1024 image is being read for the page when the page is loaded again. The loop is
  // held (inside one of its own turns, still serving the web engine) until the read's answer
  // waits for it and the new page is in: the answer then finds its page gone, and its pixels
  // and their room among the answers on their way go with it.
  void late_answer(shell::App& app, Page& main, std::map<std::string, std::string>& got) {
    unsigned first = main.rid("image.new", R"({"rgba":[1,2,3,4],"width":1,"height":1})");
    std::string args = R"({"p":)" + json_string((dir_ / "large.png").native()) + "}";
    got["late held"] = shell::run_on_main([&] {
                         app.window("main")->run_script(
                             std::string(shell_test::kInvoke) +
                                 "invoke('shell:image.from_path', { path: args.p }); location.reload(); return 1;",
                             args, [](auto) {});
                         auto until = std::chrono::steady_clock::now() + 60s;
                         auto spin = [&](auto done) {
                           while (!done() && std::chrono::steady_clock::now() < until)
                             if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
                           return done();
                         };
                         bool waiting = spin([&] { return app.page_holdings().answer_bytes >= 1024 * 1024 * 4; });
                         bool ended = spin([&] { return app.page_holdings().objects == 0; });
                         return common::format("answer waiting {}, page ended {}", waiting, ended);
                       }).get();
    // The answer's turn comes once the closure above let the loop go.
    (void)shell_test::polled([&] { return holdings(app).answer_bytes == 0; });  // "late after" tells
    auto after = holdings(app);
    got["late after"] =
        common::format("{} objects, {} bytes, {} answer bytes", after.objects, after.bytes, after.answer_bytes);
    got["late old images"] = main.wait_loaded() ? main.readable_images(first + 1) : "the page did not load again";
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-pages"};
  const fs::path& dir_ = home_.dir();
};

TEST_F(ShellPageResources, WhatAPageMakesIsItsOwn) {
  shell::App app(config());
  std::map<std::string, std::string> got;
  int code = shell_test::run_driven(app, "shell-pages-test", [&] {
    Page main{app, "main"}, side{app, "side"};
    if (main.wait_loaded() && side.wait_loaded()) {
      another_window_and_a_reload(app, main, side, got);
      late_answer(app, main, got);
    } else {
      got["loaded"] = "no";
    }
    app.exit(0);
  });
  ASSERT_EQ(code, 0);
  ASSERT_EQ(got["loaded"], "");
  const std::string no_menu =
      error_of("invalid args `rid` for command `shell:menu.items`: no such menu or menu item");
  const std::pair<const char*, std::string> cases[] = {
      {"at start", "0"},
      {"made", "6"},  // two images, an item, a menu, a tray icon, a listener
      {"made bytes", "20"},
      {"side size", error_of("no such image")},
      {"side png", error_of("no such image")},
      {"side close", ok_of("null")},
      {"main after side close", ok_of(R"({"width":1,"height":1})")},
      {"side items", no_menu},
      {"side menu of main's item", error_of("invalid args `items` for command `shell:menu.new`: expected menu items")},
      {"side tray", ok_of("null")},
      {"side tray remove", ok_of("null")},
      {"after side", "6"},
      {"main tray", "found"},
      {"with side's", "8"},
      {"side closed", "6"},
      {"reloaded", "yes"},
      {"after reload", "0 objects, 0 bytes"},
      {"old images", "0"},
      {"old menu", no_menu},
      {"bar after reload", ok_of(R"({"x":0,"y":0})")},
      {"tray again", "new number"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(got[name], want) << name;
  // The menu bar stood above the web view until the page went.
  EXPECT_NE(got["bar"], ok_of(R"({"x":0,"y":0})"));
  EXPECT_EQ(got["late held"], "answer waiting true, page ended true");
  EXPECT_EQ(got["late after"], "0 objects, 0 bytes, 0 answer bytes");
  EXPECT_EQ(got["late old images"], "0");
}

}  // namespace
