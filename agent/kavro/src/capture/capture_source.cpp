#include "capture/capture_source.h"

#include <algorithm>

#include "cursor/sampler.h"
#include "platform/display_outputs.h"
#include "common/log.h"
#include "platform/roles.h"

namespace platform::macos {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace {

constexpr common::clock::Duration kWakePoll = std::chrono::milliseconds(50);

bool is_listed(uint32_t id) {
  auto ids = display_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

common::Result<std::unique_ptr<CaptureSource>, std::string> CaptureSource::open(
    const capture::OutputInfo& output, capture::sck::ScreenCapture::Epoch epoch, capture::sck::Attempts attempts) {
  auto id = displays::mac::display_id(output);
  // A name without an identifier counts as listed: the capture refuses it below.
  const bool listed = !id || is_listed(*id);
  auto activity = declare_user_active();
  auto hold = hold_display_awake();
  if (!listed) {
    Clock& clock = backend().clock();
    const common::clock::Instant began = clock.now();
    while (!is_listed(*id) && (clock.now() - began) / std::chrono::seconds(1) <= 4) clock.sleep(kWakePoll);
    if (is_listed(*id)) {
      common::log::info(kLog, "kavro: the display was asleep and woke in {} ms",
                        std::to_string((clock.now() - began) / std::chrono::milliseconds(1)));
    } else {
      common::log::warn(kLog, "kavro: the display was asleep and did not wake within 5s");
    }
  }
  release_assertion(activity);

  auto sampler = cursor::mac::appkit::CursorSampler::create(output);
  const bool shows_cursor = !sampler->viewer_draws();
  auto capture =
      capture::sck::ScreenCapture::open_with(output, std::move(epoch), std::move(sampler), shows_cursor, attempts);
  if (!capture) {
    release_assertion(hold);
    return common::err(std::move(capture.error()));
  }
  return std::unique_ptr<CaptureSource>(new CaptureSource(std::move(*capture), hold.value_or(0)));
}

CaptureSource::~CaptureSource() {
  capture_.reset();
  if (assertion_ != 0) release_assertion(assertion_);
}

}  // namespace platform::macos
