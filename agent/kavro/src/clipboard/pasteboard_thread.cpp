#include "clipboard/pasteboard_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "platform/pasteboard.h"
#include "platform/roles.h"

namespace clipboard::mac {

constexpr std::string_view kLog = "vellmar_kavro::media";
using formats::ClipFormat;
using formats::Payload;

namespace {

const char* access_text(int64_t v) {
  switch (v) {
    case 0: return "default";
    case 1: return "ask";
    case 2: return "allow";
    case 3: return "deny";
    default: return "unknown";
  }
}

const char* behaviour_words(int64_t v) {
  switch (v) {
    case 0: return "default";
    case 1: return "ask";
    case 2: return "always allow";
    case 3: return "always deny";
    default: return "unknown";
  }
}

struct State {
  int64_t seen = 0;
  bool wrote = false;
  int64_t written_count = 0;
  std::array<uint8_t, 32> written_digest{};
};

bool has(const std::vector<std::string>& types, const char* t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

void check(platform::Pasteboard& pb, State& st, Latest& latest) {
  const int64_t count = pb.change_count();
  if (count == st.seen) return;
  if (st.wrote && uint32_t(count) == uint32_t(st.written_count)) {
    st.seen = count;
    return;
  }
  const auto types = pb.types();
  std::optional<Payload> payload;
  bool over = false;  // a picture too large to send, and nothing else to send instead
  auto too_large = [](ClipFormat fmt) {
    common::log::debug(kLog, "kavro: a {} clipboard is over the cap, not sent", (fmt == ClipFormat::Png ? "Png" : "Text"));
  };
  if (has(types, platform::kPasteboardFileUrl)) {
    common::log::debug(kLog, "kavro: file urls are on the pasteboard, nothing is synced");
  } else {
    if (has(types, platform::kPasteboardPng)) {
      auto png = pb.data_for_type(platform::kPasteboardPng);
      if (png && png->size() <= formats::kMaxPng) payload = Payload{std::move(*png), ClipFormat::Png};
      over = png && !payload;
    }
    if (!payload && has(types, platform::kPasteboardTiff)) {
      if (auto tiff = pb.data_for_type(platform::kPasteboardTiff))
        if (auto png = pb.image_as_png(*tiff, kMaxPixels)) payload = Payload{std::move(*png), ClipFormat::Png};
    }
    if (!payload && has(types, platform::kPasteboardString)) {
      auto s = pb.string_for_type(platform::kPasteboardString);
      if (s && !s->empty()) payload = Payload::text(*s);
    }
  }
  if (payload) {
    if (st.wrote && payload->digest() == st.written_digest) {
      // The pasteboard holds what a viewer sent.
    } else if (payload->bytes.size() > formats::limit(payload->fmt)) {
      too_large(payload->fmt);
    } else {
      std::lock_guard l(latest.m);
      latest.payload = std::move(*payload);
    }
  } else if (over) {
    too_large(ClipFormat::Png);
  }
  st.seen = count;
}

void write(platform::Pasteboard& pb, State& st, const Payload& p) {
  std::optional<std::vector<uint8_t>> tiff;
  if (p.fmt == ClipFormat::Png) tiff = pb.image_as_tiff(p.bytes, kMaxPixels);
  const int64_t count = pb.clear_contents();
  bool ok = false;
  if (p.fmt == ClipFormat::Text) {
    ok = pb.set_string(utf8_lossy(p.bytes), platform::kPasteboardString);
  } else {
    const bool png = pb.set_data(p.bytes, platform::kPasteboardPng);
    const bool tif = tiff && pb.set_data(*tiff, platform::kPasteboardTiff);
    ok = png || tif;
  }
  if (ok) {
    st.wrote = true;
    st.written_count = count;
    st.written_digest = p.digest();
  } else {
    common::log::debug(kLog, "kavro: a clipboard write did not take");
  }
}

}  // namespace

std::string utf8_lossy(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = len > 0 && i + len <= b.size();
    if (valid && len > 1) {
      uint32_t cp = c & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        if ((b[i + k] & 0xc0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (b[i + k] & 0x3f);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (valid && (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)) valid = false;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

void run(Latest& latest, Inbox& inbox) {
  auto pb = platform::backend().general_pasteboard();
  bool reading = false;
  State st;
  if (pb) {
    if (auto behaviour = pb->access_behavior()) {
      if (*behaviour == 2) {
        common::log::info(kLog, "kavro: the pasteboard is read on a change, its access behaviour is always allow");
        reading = true;
      } else {
        common::log::warn(kLog,
                          "kavro: the clipboard from this mac is off until vellmar is allowed under \"paste from "
                          "other apps\" in system settings (pasteboard access: {})",
                          behaviour_words(*behaviour));
      }
    } else {
      common::log::info(kLog, "kavro: the pasteboard is read on a change, its access behaviour is none, before macos 15.4");
      reading = true;
    }
    st.seen = pb->change_count();
  }
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + std::chrono::nanoseconds(kTickNs);
  for (;;) {
    std::optional<Payload> payload;
    {
      std::unique_lock l(inbox.m);
      auto ready = [&] { return inbox.stop || inbox.closed || !inbox.writes.empty(); };
      if (reading && pb) inbox.cv.wait_until(l, next_tick, ready);
      else inbox.cv.wait(l, ready);
      if (inbox.stop) return;
      if (!inbox.writes.empty()) {
        payload = std::move(inbox.writes.front());
        inbox.writes.pop_front();
      } else if (inbox.closed) {
        return;
      }
    }
    if (payload) {
      if (pb) write(*pb, st, *payload);
      continue;
    }
    if (reading && pb && Clock::now() >= next_tick) {
      check(*pb, st, latest);
      next_tick += std::chrono::nanoseconds(kTickNs);
      if (next_tick < Clock::now()) next_tick = Clock::now() + std::chrono::nanoseconds(kTickNs);
    }
  }
}

common::Result<Thread, std::string> Thread::spawn(std::shared_ptr<Latest> latest, std::shared_ptr<Inbox> inbox) {
  Thread t;
  t.inbox_ = inbox;
  t.fault_ = std::make_shared<std::string>();
  try {
    t.thread_ = std::thread([latest, inbox, fault = t.fault_] {
      pthread_setname_np(pthread_self(), "kavro-clipboard");
      try {
        run(*latest, *inbox);
      } catch (const std::exception& e) {
        *fault = e.what();
      } catch (...) {
        *fault = "an unknown exception";
      }
    });
  } catch (const std::system_error& e) {
    return common::err(std::string("could not start the clipboard thread: ") + e.what());
  }
  return t;
}

void Thread::stop() {
  if (!inbox_) return;
  {
    std::lock_guard l(inbox_->m);
    inbox_->stop = true;
  }
  inbox_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fault_ && !fault_->empty())
    common::log::warn(kLog, "kavro: the clipboard listener thread panicked: \"{}\"", *fault_);
  inbox_.reset();
}

std::optional<std::string> pasteboard_access() {
  auto pb = platform::backend().general_pasteboard();
  if (!pb) return std::nullopt;
  auto b = pb->access_behavior();
  if (!b) return std::nullopt;
  return access_text(*b);
}

bool reads_general_pasteboard() {
  auto pb = platform::backend().general_pasteboard();
  if (!pb) return false;  // no pasteboard here at all (no display)
  auto b = pb->access_behavior();
  return !b || *b == 2;
}

std::optional<std::string> read_once() {
  if (auto pb = platform::backend().general_pasteboard()) (void)pb->string_for_type(platform::kPasteboardString);
  return pasteboard_access();
}

}  // namespace clipboard::mac
