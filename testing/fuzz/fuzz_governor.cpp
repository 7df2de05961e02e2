// A viewer's feedback driving the rate governor as the session feeds it. Each line of the input
// is one thing the viewer sent: a "kavro-feedback" record, or "rr <highest> <lost>", the numbers
// of a reception report. Before each line the host sends a frame (ids from 0, 16,667 us apart on
// its clock, 20,000 bytes in 17 packets each through its pacer), and every fourth line a report
// is taken. Whatever the viewer sends, the target stays under the cap and the ladder's rung on
// the ladder.
#include <charconv>

#include "transport/governor.h"
#include "testing/fuzz/fuzz.h"

namespace governor = transport::governor;
namespace channel = kavro::signal::messages::channel;

namespace {

template <class T>
bool number(std::string_view& text, T& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  governor::GovernorConfig config;
  config.congestion_threshold = 50ms;
  config.delay_window = 30s;
  config.hold_time = 2s;
  config.ceiling = {20'000'000, 60, session::quality::ResolutionClass::Native};
  config.floor = config.ceiling.bitrate / 8;
  governor::Governor g(config);
  common::clock::Instant now{1'000'000'000};
  transport::pacer::SendPacer pacer(config.ceiling.bitrate, 60, now);
  std::uint16_t sequence = 0;
  std::string_view text = fuzz::text(data, size);
  for (std::uint32_t line = 0; !text.empty(); ++line) {
    const std::size_t cut = text.find('\n');
    std::string_view record = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);

    g.on_frame_sent(line, std::int64_t{line} * 16'667, now);
    pacer.admit(now, 20'000, true);
    sequence = std::uint16_t(sequence + 17);
    pacer.on_video_sent(now, sequence);
    if (record.starts_with("rr ")) {
      record.remove_prefix(3);
      std::uint32_t highest = 0;
      std::int32_t lost = 0;
      if (number(record, highest) && number(record, lost)) pacer.on_reception(highest, lost);
    } else if (auto fed = channel::Feedback::deserialize(record)) {
      g.on_feedback(now, *fed);
    }
    if (line % 4 == 3) g.on_report(now, pacer.counters());
    fuzz::check(g.target() <= g.cap(), "a target over the cap");
    fuzz::check(g.rung_index() < g.ladder().size(), "a rung off the ladder");
    now += 16ms;
  }
  return 0;
}
