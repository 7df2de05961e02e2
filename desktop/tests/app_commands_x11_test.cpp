// The native command surface driven from the page of a running application: the bridge,
// argument decoding, confinement, raw byte bodies, page events and the second start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "common/json.h"
#include "run/run.h"
#include "shell/main_thread.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;

// Page-side helpers: the page's wire, answers as {ok} or {error}.
constexpr const char* kPrelude = R"JS(
const invoke = (cmd, a) => window.webkit.messageHandlers.vellmar.postMessage({ cmd, args: a })
  .then((ok) => ({ ok }), (error) => ({ error }));
const bytes = async (cmd, body) => {
  const r = await fetch("/ipc/" + cmd, { method: "POST", body });
  return { status: r.status, body: await r.text() };
};
)JS";

struct Page {
  run::Desktop& d;

  // The JSON text of the script's result.
  std::string script(const std::string& body, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    shell::post_to_main([this, body, args, promise] {
      d.app->window("main")->run_script(std::string(kPrelude) + body, args, [promise](auto r) {
        promise->set_value(r ? *r : "script error: " + r.error());
      });
    });
    if (fut.wait_for(60s) != std::future_status::ready) return "timeout";
    return fut.get();
  }
  std::string call(const std::string& cmd, const std::string& args) {
    return script("return await invoke(args.cmd, args.a);", R"({"cmd":")" + cmd + R"(","a":)" + args + "}");
  }
};

std::string json_string(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}
std::string error_of(std::string_view text) { return R"({"error":)" + json_string(text) + "}"; }

TEST(AppCommands, FromThePage) {
  AppEnv env;
  std::filesystem::create_directories(env.root() / "config");
  std::map<std::string, std::string> got;
  std::string root = env.root().native();
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      for (auto end = std::chrono::steady_clock::now() + 60s;
           page.script("return location.protocol + document.readyState;") != R"("vellmar:complete")" &&
           std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
      page.script(R"(window.events = []; const before = window.__vellmarEvent;
                     window.__vellmarEvent = (event, payload) => { window.events.push({ event, payload });
                       if (before) before(event, payload); }; return 1;)");
      got["unknown"] = page.call("Hostname", "{}");
      got["pid negative"] = page.call("terminate_pid", R"({"pid":-1,"expectedExe":"x"})");
      got["pid too large"] = page.call("terminate_pid", R"({"pid":4294967296,"expectedExe":"x"})");
      got["missing key"] = page.call("set_detail_section", R"({"section":"whatToRun"})");
      got["dotdot"] = page.call("read_vellmar_json", R"({"path":"../x"})");
      got["escape"] = page.call("read_vellmar_json", R"({"path":"/etc/passwd"})");
      got["nul"] = page.call("read_vellmar_json", R"({"path":"a\u0000b"})");
      got["write"] = page.call("write_vellmar_json", R"({"path":" config/a.json ","json":{"x":1}})");
      got["read"] = page.call("read_vellmar_json", R"({"path":"config/a.json"})");
      got["read missing"] = page.call("read_vellmar_json", R"({"path":"config/none.json"})");
      got["log"] = page.call("log_event", R"({"level":"warn","message":"hello\nfrom the page"})");
      got["stop"] = page.call("service_stop", "{}");
      got["start bad"] = page.call("service_start", R"({"allowElevation":"yes"})");
      got["start"] = page.call("service_start", R"({"allowElevation":true})");
      got["args"] = page.call("launch_args", "{}");
      got["root"] = page.call("vellmar_data_root", "{}");
      got["root problem"] = page.call("data_root_problem", "{}");
      // No service set up its request folder here: nothing could be asked of it.
      got["request problem"] = page.call("request_problem", "{}");
      // A write made from what the document no longer holds: the page hears its kind.
      got["changed meanwhile"] = page.call("write_vellmar_json", R"({"path":"config/a.json","json":{"x":3},"madeFrom":{"x":2}})");
      got["width"] = page.call("set_sidebar_width", R"({"width":250.5})");
      got["width read"] = page.call("sidebar_width", "{}");
      got["theme case"] = page.call("set_appearance_theme", R"({"theme":"Light"})");
      got["theme"] = page.call("set_appearance_theme", R"({"theme":"light"})");
      got["resolved"] = page.call("resolved_appearance", "{}");
      got["remembered"] = page.call("appearance_theme", "{}");
      testsupport::write_file(env.root() / "config/b.json", "12345");
      got["builtin maximized"] = page.call("shell:window.is_maximized", "{}");
      got["builtin exists"] = page.call("shell:fs.exists", R"({"path":")" + root + R"(/config"})");
      got["builtin stat"] = page.call("shell:fs.stat", R"({"path":")" + root + R"(/config/b.json"})");
      got["builtin refused"] = page.call("shell:window.set_title", R"({"title":"x"})");
      got["link refused"] = page.call("open_external_url", R"({"url":"file:///etc/passwd"})");
      got["link"] = page.call("open_external_url", R"({"url":"  HTTPS://example.org/a "})");
      got["bytes screenshot"] = page.script(R"(return await bytes("stage_issue_screenshot", "not an image");)");
      got["bytes log"] = page.script(R"(return await bytes("log_event", "x");)");
      got["bytes no args"] = page.script(R"(return await bytes("vellmar_data_root", "x");)");
      got["subframe"] = page.script(R"(
        const f = document.createElement("iframe");
        document.body.appendChild(f);
        return await f.contentWindow.webkit.messageHandlers.vellmar.postMessage({ cmd: "hostname", args: {} })
          .then(() => "answered", (e) => String(e));)");
      // A second start hands its argument vector over and ends with 0.
      std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
      int status = std::system((exe + " --tray second").c_str());
      got["second exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      // The hand-over's event may trail the second start's exit on a loaded machine.
      for (auto end = std::chrono::steady_clock::now() + 60s;
           page.script(R"(return window.events.some((e) => e.event === "vellmar://second-instance");)") != "true" &&
           std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
      got["events"] = page.script("return window.events;");
      dp->app->exit(0);
    });
  };
  std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
  char* argv[] = {exe.data(), const_cast<char*>("--tray"), const_cast<char*>("--pair"), nullptr};
  int code = run::run(3, argv, hooks);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(got["unknown"], error_of("Command Hostname not found"));
  EXPECT_EQ(got["pid negative"],
            error_of("invalid args `pid` for command `terminate_pid`: invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(got["pid too large"], error_of("invalid args `pid` for command `terminate_pid`: invalid value: integer "
                                           "`4294967296`, expected u32"));
  EXPECT_EQ(got["missing key"], error_of("invalid args `open` for command `set_detail_section`: command "
                                         "set_detail_section missing required key open"));
  EXPECT_EQ(got["dotdot"], error_of("path must not contain '..': ../x"));
  EXPECT_EQ(got["escape"], error_of("path escapes the vellmar data directory: /etc/passwd"));
  EXPECT_EQ(got["nul"], error_of("invalid args `path` for command `read_vellmar_json`: invalid value: a string "
                                 "holding a NUL byte, expected a path"));
  EXPECT_NE(got["write"].find(R"("ok":{"lock":"acquired")"), std::string::npos) << got["write"];
  EXPECT_EQ(got["read"], R"({"ok":{"x":1}})");
  EXPECT_EQ(got["read missing"], R"({"ok":{}})");
  EXPECT_EQ(got["log"], R"({"ok":null})");
  // No service manager knows the service here.
  EXPECT_EQ(got["stop"], error_of("the vellmar service is not installed on this machine"));
  EXPECT_EQ(got["start bad"], error_of("invalid args `allowElevation` for command `service_start`: invalid type: "
                                       "string \"yes\", expected a boolean"));
  EXPECT_EQ(got["start"], error_of("the vellmar service is not installed on this machine"));
  EXPECT_EQ(got["args"], R"({"ok":[)" + json_string(exe) + R"(,"--tray","--pair"]})");
  EXPECT_EQ(got["root"], R"({"ok":)" + json_string(root) + "}");
  EXPECT_EQ(got["root problem"], R"({"ok":null})");
  EXPECT_EQ(got["request problem"], R"({"ok":)" + json_string("vellmar cannot write to the vellmar service's request folder " +
                                                              root + "/ipc/requests: No such file or directory") + "}");
  EXPECT_EQ(got["changed meanwhile"], R"({"error":{"message":)" +
                                          json_string(root + "/config/a.json changed meanwhile (another program wrote it "
                                                             "while this change was made); nothing was written") +
                                          R"(,"kind":"changed-meanwhile"}})");
  EXPECT_EQ(got["width"], R"({"ok":251})");
  EXPECT_EQ(got["width read"], R"({"ok":251})");
  EXPECT_EQ(got["theme case"], error_of("invalid args `theme` for command `set_appearance_theme`: unknown variant "
                                        "`Light`, expected one of `system`, `dark`, `light`"));
  EXPECT_EQ(got["theme"], R"({"ok":"light"})");
  EXPECT_EQ(got["resolved"], R"({"ok":"light"})");
  EXPECT_EQ(got["remembered"], R"({"ok":"light"})");
  EXPECT_EQ(got["builtin maximized"], R"({"ok":false})");
  EXPECT_EQ(got["builtin exists"], R"({"ok":true})");
  EXPECT_EQ(got["builtin stat"], R"({"ok":{"isDirectory":false,"isFile":true,"size":5}})");
  EXPECT_EQ(got["builtin refused"], error_of("shell:window.set_title not allowed"));
  EXPECT_EQ(got["link refused"], error_of("refusing to open a non-web link: file:///etc/passwd"));
  EXPECT_EQ(got["link"], R"({"ok":null})");
  EXPECT_EQ(got["bytes screenshot"], R"({"status":400,"body":"only png, jpeg or webp images"})");
  EXPECT_EQ(got["bytes log"], R"({"status":400,"body":"invalid args `level` for command `log_event`: command )"
                              R"(log_event expected a value for key level but the IPC call used a bytes payload"})");
  // A command without arguments ignores the body, whatever its form.
  EXPECT_EQ(got["bytes no args"], R"({"status":200,"body":)" + json_string(json_string(root)) + "}");
  EXPECT_NE(got["subframe"].find("not allowed"), std::string::npos) << got["subframe"];
  EXPECT_EQ(got["second exit"], "0");
  EXPECT_NE(got["events"].find(R"({"event":"appearance-resolved","payload":"light"})"), std::string::npos)
      << got["events"];
  EXPECT_NE(got["events"].find(R"({"event":"vellmar://second-instance","payload":{"argv":[)" + json_string(exe) +
                               R"(,"--tray","second"],"cwd":)"),
            std::string::npos)
      << got["events"];

  EXPECT_NE(env.tools_log().find("open HTTPS://example.org/a\n"), std::string::npos) << env.tools_log();
  std::string log = testsupport::read_file(env.log());
  EXPECT_NE(log.find("[WARN] [ui] hello\\nfrom the page\n"), std::string::npos) << log;
  // The tray icon's first position (saved at start), then the window section: the configured
  // size fitted to the 800 × 600 test screen.
  EXPECT_EQ(testsupport::read_file(env.layout()),
            "{\n  \"tray\": {\n    \"position\": 1.0\n  },\n  \"sidebar\": {\n    \"width\": 251.0\n  },\n  \"appearance\": {\n    \"theme\": \"light\"\n  },\n"
            "  \"window\": {\n    \"width\": 800.0,\n    \"height\": 600.0,\n    \"maximized\": false\n  }\n}");
}

}  // namespace
