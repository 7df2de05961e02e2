#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>

#include "fake_host.h"
#include "jobrunner/run.h"
#include "support.h"
#include "sys/proc.h"
#include "sys/tools.h"
#include "testing/x11/xvfb.h"

namespace {

const std::string kId = "fedcba9876543210fedcba9876543210";

struct Png {
  unsigned w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(unsigned x, unsigned y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

Png read_png(const std::filesystem::path& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return out;
  img.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) {
    out.w = img.width;
    out.h = img.height;
  }
  return out;
}

TEST(ScreencaptureX11, TheCaptureJobTakesTheDisplaysPixels) {
  vellmar::testing::x11::Xvfb x(320, 240);
  x.export_display();
  Display* d = x.connect();
  vellmar::testing::x11::fill_rect(d, 0, 0, 160, 240, 0xff0000);
  vellmar::testing::x11::fill_rect(d, 160, 0, 160, 240, 0x0000ff);
  XSync(d, False);

  // The tool is found beside the application, as it ships.
  const char* bin = std::getenv("VELLMAR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  sys::override_self_exe_for_tests(std::filesystem::path(bin) / "vellmar-desktop");
  testsupport::TempDir root;
  testsupport::FakeHost app;
  jobrunner::Job job;
  job.id = kId;
  job.type = "capture";
  job.timeout_s = 60;  // a sanitized build on a busy machine
  jobrunner::JobResult r;
  jobrunner::run(r, app, root.path(), root / "ipc/results", job, false);
  ASSERT_EQ(r.encode(), "{\"monitors\":1,\"files\":[\"screenshot.png\"]}");
  Png shot = read_png(root / "ipc/results" / kId / "screenshot.png");
  ASSERT_EQ(shot.w, 320u);
  ASSERT_EQ(shot.h, 240u);
  EXPECT_EQ(shot.at(10, 10), 0xff0000u);
  EXPECT_EQ(shot.at(300, 200), 0x0000ffu);

  job.monitor = 1;
  jobrunner::JobResult second;
  jobrunner::run(second, app, root.path(), root / "ipc/results", job, false);
  EXPECT_EQ(second.encode(), "{\"error\":\"capture_failed\",\"message\":\"screencapture exited exit status: 1: "
                             "vellmar-screencapture: invalid display specified: 2\"}");

  // Whatever stands at the file's name already, a link planted there above all, is never
  // written through.
  testsupport::write_file(root / "victim", "keep", 0600);
  auto planted = root / "ipc/results" / kId / "planted.png";
  std::filesystem::create_symlink(root / "victim", planted);
  sys::proc::Command tool;
  tool.program = (std::filesystem::path(bin) / "vellmar-screencapture").native();
  tool.args = {"-x", "-t", "png", "-D", "1", planted.native()};
  auto out = sys::proc::run(tool);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(sys::proc::exited_zero(out->status));
  EXPECT_EQ(out->err, "vellmar-screencapture: could not create " + planted.native() + ": File exists\n");
  EXPECT_EQ(testsupport::read_file(root / "victim"), "keep");
}

}  // namespace
