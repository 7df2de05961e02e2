// First paint of vellmar-desktop's main window from start-up, beside an empty page in a window
// of the same shell (the baseline), each started afresh in a child process under one private
// X server and session bus. Prints the figures of every run, the medians and their ratio, and
// the sizes of the embedded page.
//
//   front_first_paint_bench [runs]
#include <brotli/encode.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "common/result.h"
#include "run/run.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "testing/x11/gui_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once the page's content is in the document. (Waiting for animation frames as well
// measures WebKit's frame throttling under Xvfb, seconds at a time, not the page.)
std::string painted(const char* condition) { return std::string("return !!(") + condition + ");"; }

// Polls the window until `script` answers true; then reports the time since `t0` and exits.
void watch(shell::App& app, Clock::time_point t0, std::string script, bool show = false) {
  std::thread([&app, t0, script, show] {
    for (int i = 0; i < 2000; ++i) {
      auto done = std::make_shared<std::promise<bool>>();
      auto fut = done->get_future();
      shell::post_to_main([&app, script, done, show] {
        auto w = app.window("main");
        if (!w) return done->set_value(false);
        if (show && !w->visible()) w->show();
        w->run_script(script, "{}", [done](auto r) { done->set_value(r && *r == "true"); });
      });
      if (fut.wait_for(5s) == std::future_status::ready && fut.get()) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("%.1f\n", ms);
        std::fflush(stdout);
        shell::post_to_main([&app] { app.exit(0); });
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    shell::post_to_main([&app] { app.exit(1); });
  }).detach();
}

int child_page(char* self) {
  const auto t0 = Clock::now();
  run::Hooks hooks;
  hooks.after_setup = [t0](run::Desktop& d) { watch(*d.app, t0, painted("document.querySelector('.frame')")); };
  char* argv[] = {self, nullptr};
  return run::run(1, argv, hooks);
}

int child_empty(char* self) {
  const auto t0 = Clock::now();
  // One line of text on the page's background colour: the least a painted page can be.
  static const std::string page =
      "<!doctype html><html><head><title>empty</title></head><body style=\"background:#020b16;color:#fff\">empty</body></html>";
  static std::string packed(BrotliEncoderMaxCompressedSize(page.size()), '\0');
  size_t size = packed.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                        reinterpret_cast<const uint8_t*>(page.data()), &size, reinterpret_cast<uint8_t*>(packed.data()));
  packed.resize(size);
  static const shell::Asset table[] = {{"/index.html", packed}};
  shell::AppConfig config;
  config.id = "com.vellmar.bench.empty";
  config.name = "empty";
  config.assets = table;
  shell::WindowConfig w;
  w.label = "main";
  w.title = "empty";
  w.width = 1060;
  w.height = 640;
  w.visible = false;
  config.windows.push_back(w);
  shell::App app(std::move(config));
  app.on_setup = [t0](shell::App& a, const shell::Launch&) {
    watch(a, t0, painted("document.readyState === 'complete'"), true);
    return common::ok;
  };
  app.on_command = [](shell::Call call) { call.reply.error("no commands here"); };
  char* argv[] = {self, nullptr};
  return app.run(1, argv);
}

double run_child(const std::string& self, const char* variant) {
  std::string cmd = "'" + self + "' --child " + variant;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[64] = {0};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int status = pclose(p);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(line);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    return std::strcmp(argv[2], "page") == 0 ? child_page(argv[0]) : child_empty(argv[0]);
  }
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
  vellmar::testing::x11::GuiSession session({.width = 1280, .height = 800});
  const std::string self = std::filesystem::canonical("/proc/self/exe").native();

  std::vector<double> page, empty;
  for (int i = 0; i < runs; ++i) {
    empty.push_back(run_child(self, "empty"));
    page.push_back(run_child(self, "page"));
    std::printf("run %d: empty window %.1f ms, management page %.1f ms\n", i + 1, empty.back(), page.back());
  }
  const double e = median(empty), p = median(page);
  std::printf("first paint, median of %d: empty window %.1f ms, management page %.1f ms, ratio %.2f\n", runs, e, p,
              e > 0 ? p / e : 0.0);
  size_t plain = 0, stored = 0;
  for (const auto& entry : front::assets::table()) {
    stored += entry.brotli.size();
    plain += front::assets::get(entry.key)->size();
    std::printf("asset %s: %zu bytes stored, %zu plain\n", std::string(entry.key).c_str(), entry.brotli.size(),
                front::assets::get(entry.key)->size());
  }
  std::printf("embedded page: %zu bytes stored, %zu plain\n", stored, plain);
  return 0;
}
