// Driving the management page of a desktop run in this process: scripts in the page, and
// pictures of the screen kept in <build>/artifacts.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"

namespace testsupport {

struct Page {
  run::Desktop& d;

  // The JSON text of the script's result.
  std::string script(const std::string& body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    shell::post_to_main([this, body, promise] {
      d.app->window("main")->run_script(body, "{}", [promise](auto r) {
        promise->set_value(r ? *r : "script error: " + r.error());
      });
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "timeout";
    return fut.get();
  }
  // Waits until the script answers `want`; answers what it last said.
  std::string until(const std::string& body, const std::string& want, int tries = 600) {
    std::string got;
    for (int i = 0; i < tries; ++i) {
      got = script(body);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
};

// The whole screen as a picture in <build>/artifacts; its path, empty when it failed.
inline std::string capture(const std::string& name) {
  const std::string bin = std::getenv("VELLMAR_BIN_DIR");
  const std::filesystem::path dir = std::filesystem::path(bin).parent_path() / "artifacts";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / name).native();
  std::filesystem::remove(file);  // the tool never writes over an existing file
  const std::string cmd = bin + "/vellmar-screencapture -x -t png -D 1 '" + file + "'";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::file_size(file) > 0 ? file : "";
}

}  // namespace testsupport
