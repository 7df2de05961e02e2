// The clipboard feature's transfers both ways, its host events, and the pasteboard
// thread's rules over the fake backend's pasteboard.
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/feature.h"
#include "clipboard/listener.h"
#include "common/base64.h"
#include "common/log.h"
#include "platform/fake/fake_backend.h"

namespace {

namespace ch = kavro::signal::messages::channel;
using clipboard::formats::ClipFormat;
using clipboard::formats::Payload;
using Events = std::deque<std::pair<ipc::HostEventKind, std::string>>;

std::string clip(ClipFormat fmt, uint64_t seq, uint32_t chunk, uint32_t chunks, uint64_t total, size_t data_bytes,
                 ch::ClipDirection dir = ch::ClipDirection::ToHost) {
  ch::Clipboard c;
  c.clip = ch::Clip{dir, fmt, seq, chunk, chunks, total, common::base64::encode_std(std::string(data_bytes, 'x'))};
  return c.serialize();
}

common::Status<std::string> feed(clipboard::ClipboardFeature& f, const std::string& text, bool control = true,
                                 session::Channel channel = session::Channel::KavroControl) {
  return f.on_message(channel, control, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Feeds a whole transfer; the result of its last chunk (or first refusal).
common::Status<std::string> transfer(clipboard::ClipboardFeature& f, ClipFormat fmt, uint64_t seq, size_t bytes) {
  const uint32_t chunks = uint32_t(std::max<size_t>(1, (bytes + 16383) / 16384));
  for (uint32_t i = 0; i < chunks; ++i) {
    const size_t n = std::min<size_t>(16384, bytes - size_t(i) * 16384);
    auto r = feed(f, clip(fmt, seq, i, chunks, bytes, n));
    if (!r) return r;
  }
  return common::ok;
}

TEST(ClipboardFeature, IncomingLimitsAndOrder) {
  using ipc::HostEventKind;
  {
    clipboard::ClipboardFeature f;
    EXPECT_TRUE(transfer(f, ClipFormat::Text, 1, 262'144));
    EXPECT_FALSE(f.assembly().transfer);  // finished transfers are cleared
    auto r = transfer(f, ClipFormat::Text, 2, 262'145);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "clipboard_too_large");
    EXPECT_EQ(f.events(), (Events{{HostEventKind::ClipboardAudit, "clipboard_to_host"},
                                  {HostEventKind::ClipboardAudit, "clipboard_too_large"}}));
  }
  struct Case {
    std::vector<std::string> records;
    std::string error;  // of the last record; empty: accepted
  } cases[] = {
      {{clip(ClipFormat::Text, 5, 0, 1, 16385, 16384)}, "clipboard_too_large"},
      {{clip(ClipFormat::Text, 5, 0, 2, 16385, 16384)}, ""},
      {{clip(ClipFormat::Text, 5, 0, 0, 0, 0)}, "clipboard_too_large"},
      // More chunks than 32 bits of chunk bytes hold.
      {{clip(ClipFormat::Png, 5, 0, 4'294'967'295u, 15'728'640, 16384)}, ""},
      {{clip(ClipFormat::Text, 5, 1, 2, 20000, 100)}, "malformed_message"},
      {{clip(ClipFormat::Text, 5, 1, 2, 20000, 100), clip(ClipFormat::Text, 5, 0, 2, 20000, 16384)}, ""},
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Png, 5, 1, 2, 20000, 3616)}, "malformed_message"},
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Text, 5, 1, 3, 20000, 3616)}, "malformed_message"},
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Text, 5, 0, 2, 20000, 16384)}, ""},
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Text, 5, 1, 2, 20000, 3000)}, "malformed_message"},
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Text, 5, 1, 2, 20000, 4000)}, "clipboard_too_large"},
      {{clip(ClipFormat::Text, 5, 0, 1, 100, 16385)}, "malformed_message"},
      // A new transfer replaces an unfinished one.
      {{clip(ClipFormat::Text, 5, 0, 2, 20000, 16384), clip(ClipFormat::Text, 6, 0, 1, 10, 10)}, ""},
  };
  for (const auto& c : cases) {
    clipboard::ClipboardFeature f;
    common::Status<std::string> r = common::ok;
    for (const auto& rec : c.records) r = feed(f, rec);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.records.back() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.records.back();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(f.events().back().second, c.error);
      // The rest of a refused transfer is ignored silently.
      EXPECT_TRUE(feed(f, clip(ClipFormat::Text, 5, 1, 2, 20000, 100)));
    }
  }
  {
    clipboard::ClipboardFeature f;
    ASSERT_TRUE(transfer(f, ClipFormat::Text, 7, 65'536));
    EXPECT_TRUE(f.events().empty());
    ASSERT_TRUE(feed(f, clip(ClipFormat::Text, 8, 0, 5, 70'000, 16384)));
    EXPECT_EQ(f.events().size(), 1u);
    // Others' records and channels pass untouched; a viewer without control is reported once.
    EXPECT_TRUE(feed(f, R"({"t":"mute","on":true})"));
    EXPECT_TRUE(feed(f, "{not json"));
    EXPECT_TRUE(feed(f, clip(ClipFormat::Text, 9, 0, 1, 1, 1), true, session::Channel::KavroInput));
    EXPECT_TRUE(feed(f, clip(ClipFormat::Text, 9, 0, 1, 1, 1, ch::ClipDirection::ToViewer)));
    EXPECT_TRUE(feed(f, clip(ClipFormat::Text, 9, 0, 1, 1, 1), false));
    EXPECT_TRUE(feed(f, clip(ClipFormat::Text, 10, 0, 1, 1, 1), false));
    EXPECT_EQ(f.events().size(), 2u);
    EXPECT_EQ(f.events().back(), std::make_pair(HostEventKind::InputNotPermitted, std::string("not_permitted")));
    for (int i = 0; i < 5; ++i) f.audit("r" + std::to_string(i));
    EXPECT_EQ(f.events().size(), 4u);
    EXPECT_EQ(f.events().front().second, "r1");
  }
}

// The records an outbox took, read back.
std::vector<ch::Clip> sent(const session::Outbox& o) {
  std::vector<ch::Clip> out;
  for (const auto& m : o.outbound) {
    auto c = ch::Clipboard::deserialize(m.payload);
    EXPECT_TRUE(c);
    if (c) out.push_back(c->clip);
  }
  return out;
}

// Waits until `done` holds of the pasteboard (asked under its lock), at most a minute: the
// thread reads and writes in its own time, which a busy machine stretches.
template <class Done>
bool settled(platform::fake::FakePasteboardState& pb, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard g(pb.m);
      if (done()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
// Waits until the pasteboard holds `want` under `type`.
bool holds(platform::fake::FakePasteboardState& pb, const std::string& type, const std::vector<uint8_t>& want) {
  return settled(pb, [&] { return pb.data[type] == want; });
}
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class WithPasteboard : public ::testing::Test {
 protected:
  // Waits for the pasteboard thread's next ticks to have run.
  static void ticks(int n = 2) { std::this_thread::sleep_for(std::chrono::milliseconds(260 * n)); }
  // Waits until the pasteboard thread has read the count it starts from (at most a minute): a
  // copy made before that is where it starts, not a change.
  void started() {
    auto& pb = fake->fake_pasteboard;
    if (!settled(pb, [&] { return pb.counts_asked > 0; }))
      ADD_FAILURE() << "the pasteboard thread never read the change count";
  }
  // Another application copies; returns once the pasteboard thread has read the
  // content (at most a minute), so that a loaded machine does not outrun its ticks.
  void copied(std::map<std::string, std::vector<uint8_t>> content) {
    auto& pb = fake->fake_pasteboard;
    int before;
    {
      std::lock_guard g(pb.m);
      before = pb.reads;
    }
    pb.copy(std::move(content));
    (void)settled(pb, [&] { return pb.reads > before; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Polls until the outbox took something (at most a minute).
  static void poll_until_sent(clipboard::ClipboardFeature& f, session::Outbox& o, common::clock::Instant t) {
    for (int i = 0; i < 6000 && o.outbound.empty(); ++i) {
      f.poll(t, o);
      if (o.outbound.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform::fake::ScopedFake fake;
  common::clock::Instant t0{1'000'000'000};
};

TEST_F(WithPasteboard, OutgoingChunksWithinTheBudget) {
  clipboard::ClipboardFeature f;
  session::SessionHandle h;
  ASSERT_TRUE(f.start(h));
  session::FeatureStatus st;
  f.status(st);
  EXPECT_EQ(st.clipboard_reads, true);
  started();

  copied({{platform::kPasteboardString, {}}});  // empty string: nothing
  session::Outbox o(t0);
  f.poll(t0, o);
  EXPECT_TRUE(o.outbound.empty());

  copied({{platform::kPasteboardPng, std::vector<uint8_t>(40'000, 7)}});
  session::Outbox first(t0);
  first.budget = 30'000;  // room for one chunk
  poll_until_sent(f, first, t0);
  ASSERT_EQ(sent(first).size(), 1u);
  copied({{platform::kPasteboardString, {'a', 'b', 'c'}}});
  copied({{platform::kPasteboardString, {'x', 'y'}}});
  session::Outbox rest(t0);
  rest.budget = 1'000'000;
  f.poll(t0, rest);
  auto all = sent(first);
  for (auto& c : sent(rest)) all.push_back(c);
  ASSERT_EQ(all.size(), 4u);
  size_t sizes[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].seq, 1u);
    EXPECT_EQ(all[i].fmt, ClipFormat::Png);
    EXPECT_EQ(all[i].chunk, uint32_t(i));
    EXPECT_EQ(all[i].chunks, 3u);
    sizes[i] = common::base64::decode_std(all[i].data)->size();
  }
  EXPECT_EQ(sizes[0], 16384u);
  EXPECT_EQ(sizes[2], 7232u);
  EXPECT_EQ(rest.outbound.back().payload,
            R"({"t":"clip","dir":"to-viewer","fmt":"text","seq":2,"chunk":0,"chunks":1,"totalBytes":2,"data":"eHk="})");
  f.stop();
  f.status(st = {});
  EXPECT_FALSE(st.clipboard_reads);
}

TEST_F(WithPasteboard, EmptyPayloadIsOneEmptyChunkAndEventsWaitForRoom) {
  clipboard::ClipboardFeature f;
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l);
  f.set_listener(std::move(*l));
  for (int i = 0; i < 9; ++i) f.audit("a" + std::to_string(i));
  started();
  // A change the thread publishes from nothing but an empty PNG.
  copied({{platform::kPasteboardPng, {}}});
  session::Outbox o(t0);
  for (size_t i = 0; i < session::Outbox::kMaxRequests - 2; ++i) ASSERT_TRUE(o.request({}));
  poll_until_sent(f, o, t0);
  EXPECT_EQ(o.requests.size(), session::Outbox::kMaxRequests);
  EXPECT_EQ(f.events().size(), 2u);
  ASSERT_EQ(o.outbound.size(), 1u);
  EXPECT_EQ(o.outbound[0].payload,
            R"({"t":"clip","dir":"to-viewer","fmt":"png","seq":1,"chunk":0,"chunks":1,"totalBytes":0,"data":""})");
}

TEST_F(WithPasteboard, ThreadPublishesOthersCopiesOnly) {
  auto& pb = fake->fake_pasteboard;
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->reads());
  // A viewer's text is written and not published back, not even when another
  // application copies the very same text.
  l->write(Payload::text("from the viewer"));
  EXPECT_TRUE(holds(pb, platform::kPasteboardString, bytes_of("from the viewer")));
  ticks();
  EXPECT_FALSE(l->take_update());
  pb.copy({{platform::kPasteboardString, bytes_of("from the viewer")}});
  ticks();
  EXPECT_FALSE(l->take_update());

  struct Case {
    std::map<std::string, std::vector<uint8_t>> content;
    bool converts;
    std::optional<Payload> want;
  } cases[] = {
      {{{platform::kPasteboardFileUrl, {'f'}}, {platform::kPasteboardString, {'t'}}, {platform::kPasteboardPng, {1}}},
       false, std::nullopt},
      {{{platform::kPasteboardTiff, {9, 9}}}, true, Payload{{9, 9}, ClipFormat::Png}},
      {{{platform::kPasteboardTiff, {9, 9}}, {platform::kPasteboardString, {'t'}}}, false, Payload::text("t")},
      {{{platform::kPasteboardPng, std::vector<uint8_t>(15'728'641, 1)}, {platform::kPasteboardTiff, {5}}}, true,
       Payload{{5}, ClipFormat::Png}},
      {{{platform::kPasteboardString, std::vector<uint8_t>(262'145, 'a')}}, false, std::nullopt},
      {{{platform::kPasteboardString, {'o', 'k'}}}, false, Payload::text("ok")},
  };
  for (auto& c : cases) {
    {
      std::lock_guard g(pb.m);
      pb.converts = c.converts;
    }
    pb.copy(c.content);
    if (c.want) {
      std::optional<Payload> got;
      for (int i = 0; i < 6000 && !got; ++i) {
        got = l->take_update();
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(got, c.want);
    } else {
      ticks();
      EXPECT_EQ(l->take_update(), c.want);
    }
  }
}

TEST_F(WithPasteboard, AskingAccessNeverReadsButWrites) {
  auto& pb = fake->fake_pasteboard;
  pb.access = 1;
  EXPECT_EQ(clipboard::mac::pasteboard_access(), "ask");
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->reads());
  pb.copy({{platform::kPasteboardString, {'s'}}});
  ticks();
  EXPECT_FALSE(l->take_update());
  EXPECT_EQ(pb.reads, 0);
  l->write(Payload{{1, 2, 3}, ClipFormat::Png});
  EXPECT_TRUE(holds(pb, platform::kPasteboardPng, {1, 2, 3}));
  {
    std::lock_guard g(pb.m);
    pb.access = 3;
  }
  EXPECT_EQ(clipboard::mac::pasteboard_access(), "deny");
  {
    std::lock_guard g(pb.m);
    pb.access.reset();
  }
  EXPECT_EQ(clipboard::mac::pasteboard_access(), std::nullopt);
  EXPECT_TRUE(clipboard::mac::reads_general_pasteboard());
}

TEST(PasteboardThread, WritesAfterTheThreadEndedAreDropped) {
  platform::fake::ScopedFake fake;
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l);
  l->stop();
  for (int i = 0; i < 5; ++i) l->write(Payload::text(std::to_string(i)));
  std::lock_guard g(fake->fake_pasteboard.m);
  EXPECT_EQ(fake->fake_pasteboard.count, 0);
}

TEST(PasteboardThread, AFifthQueuedWriteIsDropped) {
  platform::fake::ScopedFake fake;
  common::log::ScopedCapture logged(common::log::Level::Debug);
  auto& pb = fake->fake_pasteboard;
  {
    std::lock_guard g(pb.m);
    pb.hold_writes = true;
  }
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l);
  // The thread takes the first payload and is held writing it; four more fill the queue.
  l->write(Payload::text("0"));
  {
    std::unique_lock g(pb.m);
    ASSERT_TRUE(pb.released.wait_for(g, std::chrono::seconds(60), [&] { return pb.writes_waiting == 1; }));
  }
  for (int i = 1; i <= 4; ++i) l->write(Payload::text(std::to_string(i)));
  EXPECT_EQ(logged.sink().count("kavro: a clipboard write was dropped, the queue is full"), 0u);
  l->write(Payload::text("5"));
  EXPECT_EQ(logged.sink().count("kavro: a clipboard write was dropped, the queue is full"), 1u);

  // Let go: the four queued payloads are written in order and the fifth never is; a
  // payload sent after them shows where the writes ended.
  {
    std::lock_guard g(pb.m);
    pb.hold_writes = false;
  }
  pb.released.notify_all();
  ASSERT_TRUE(holds(pb, platform::kPasteboardString, bytes_of("4")));
  l->write(Payload::text("6"));
  ASSERT_TRUE(holds(pb, platform::kPasteboardString, bytes_of("6")));
  std::lock_guard g(pb.m);
  EXPECT_EQ(pb.count, 6);  // 0 to 4, then 6
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(clipboard::mac::utf8_lossy({'a', 0xff, 'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(clipboard::mac::utf8_lossy({0xc3, 0xa9}), "\xc3\xa9");
  EXPECT_EQ(clipboard::mac::utf8_lossy({0xc0, 0x80}), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(clipboard::mac::utf8_lossy({0xed, 0xa0, 0x80}), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
