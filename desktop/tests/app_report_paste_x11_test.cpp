// Pasting into the issue report in the real window: an image that another program put on the
// clipboard is staged like a picked one, and text is typed where it is pasted, staging nothing.
// What an earlier run left staged is gone by then.
// The window with the pasted image is kept as a picture (test artefacts under <build>/artifacts).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "testing/child/child.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using testsupport::AppEnv;
using testsupport::Page;

// A 16 x 16 red square.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0xf3, 0xff, 0x61, 0x00,
    0x00, 0x00, 0x19, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0x21, 0x27, 0xf7, 0x9f, 0x12, 0xcc,
    0x30, 0x6a, 0xc0, 0xa8, 0x01, 0xa3, 0x06, 0x0c, 0x17, 0x03, 0x00, 0x06, 0xda, 0x03, 0x1f, 0x06, 0x0b,
    0x49, 0xbd, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Another program holding the clipboard with the file's bytes as `type`, until it is let go.
class ClipboardOwner {
 public:
  ClipboardOwner(Display* d, const std::filesystem::path& file, const std::string& type) : d_(d) {
    pid_ = vellmar::testing::child::spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.native()});
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
  }
  ~ClipboardOwner() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Whether it has taken the clipboard from whoever held it before.
  bool holds(Window before) {
    return testsupport::eventually([&] {
      Window now = XGetSelectionOwner(d_, clipboard_);
      return now != None && now != before;
    });
  }
  Window owner() { return XGetSelectionOwner(d_, clipboard_); }

 private:
  Display* d_;
  pid_t pid_;
  Atom clipboard_;
};

// Ctrl+V in the focused window, as the keyboard sends it.
void paste_keys(Display* d, Window w) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_v), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_v), False, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
  XSync(d, False);
}

TEST(ReportPaste, AnImageFromAnotherProgramIsStagedAndTextIsTyped) {
  AppEnv env;
  const auto image = env.session().dir() / "shot.png";
  const auto text = env.session().dir() / "words.txt";
  testsupport::write_file(image, std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  testsupport::write_file(text, "hello");
  const auto staging = env.root() / "ipc/issue-attachments";
  std::filesystem::create_directories(staging);
  const auto leftover = staging / (std::string(32, 'e') + ".mp4");
  testsupport::write_file(leftover, "a video of a report never sent");
  // Written a day ago: no report can be sending it any more.
  std::filesystem::last_write_time(leftover, std::filesystem::last_write_time(leftover) - std::chrono::hours(24));
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      Display* xd = XOpenDisplay(nullptr);
      testsupport::x11::ignore_x_errors();
      page.until("return !!document.querySelector('.frame');", "true");
      page.click("app-menu-trigger");
      page.until("return !!document.querySelector('[data-testid=\"menu-report-issue\"]');", "true");
      page.click("menu-report-issue");
      got["offer"] = page.until("return document.querySelector('[data-testid=\"report-attachment-limit\"]')?.innerText;",
                                R"("up to 100 MB, or paste an image")");
      page.script("document.querySelector('[data-testid=\"report-description\"]').focus(); return 1;");
      Window w = 0;
      testsupport::eventually([&] { return (w = testsupport::x11::find_window(xd, "vellmar")) != 0; });
      {
        ClipboardOwner owner(xd, image, "image/png");
        got["image held"] = owner.holds(None) ? "yes" : "no";
        paste_keys(xd, w);
        got["tiles"] = page.until("return document.querySelectorAll('[data-testid=\"report-screenshot\"]').length;", "1");
        got["used"] = page.script("return document.querySelector('[data-testid=\"report-attachment-limit\"]').innerText;");
        got["shot"] = testsupport::capture_screen("front-report-pasted-image.png");
        Window image_owner = owner.owner();
        ClipboardOwner words(xd, text, "UTF8_STRING");
        got["text held"] = words.holds(image_owner) ? "yes" : "no";
        paste_keys(xd, w);
        got["typed"] = page.until("return document.querySelector('[data-testid=\"report-description\"]').value;", R"("hello")");
        got["tiles after text"] = page.script("return document.querySelectorAll('[data-testid=\"report-screenshot\"]').length;");
      }
      XCloseDisplay(xd);
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["offer"], R"("up to 100 MB, or paste an image")");
  EXPECT_EQ(got["image held"], "yes");
  EXPECT_EQ(got["tiles"], "1") << "the pasted image was not staged";
  EXPECT_EQ(got["used"], R"("0.1 of 100 MB used")");
  EXPECT_FALSE(got["shot"].empty());
  EXPECT_EQ(got["text held"], "yes");
  EXPECT_EQ(got["typed"], R"("hello")");
  EXPECT_EQ(got["tiles after text"], "1");
  // The leftover went; the staged file holds the pasted bytes.
  EXPECT_FALSE(std::filesystem::exists(leftover));
  std::vector<std::filesystem::path> staged;
  for (const auto& e : std::filesystem::directory_iterator(staging)) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].extension(), ".png");
  EXPECT_EQ(testsupport::read_file(staged[0]), std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
}

}  // namespace
