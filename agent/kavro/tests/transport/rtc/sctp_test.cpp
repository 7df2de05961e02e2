#include "transport/rtc/sctp.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace transport::rtc::sctp {
namespace {

using namespace std::chrono_literals;

// Two associations wired back to back on one fake clock; `lose` may drop a packet.
struct Pair {
  std::optional<Association> viewer, host;
  Instant now{5'000'000'000};
  std::vector<Event> viewer_events, host_events;
  std::function<bool(bool from_viewer, const Bytes&)> lose = [](bool, const Bytes&) { return false; };

  explicit Pair(Config viewer_config = {}, Config host_config = {}) {
    viewer_config.dtls_client = true;
    host_config.dtls_client = false;
    auto a = Association::create(viewer_config);
    auto b = Association::create(host_config);
    EXPECT_TRUE(a.ok() && b.ok());
    viewer.emplace(std::move(a).value());
    host.emplace(std::move(b).value());
  }

  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = viewer->poll_packet()) {
        moved = true;
        if (!lose(true, *p)) host->handle_packet(now, *p);
      }
      while (auto p = host->poll_packet()) {
        moved = true;
        if (!lose(false, *p)) viewer->handle_packet(now, *p);
      }
    }
    while (auto e = viewer->poll_event()) viewer_events.push_back(std::move(*e));
    while (auto e = host->poll_event()) host_events.push_back(std::move(*e));
  }

  // Lets the clock run in timer ticks, pumping after each.
  void run_for(std::chrono::milliseconds d) {
    for (auto end = now + d; now < end;) {
      now = std::min(*viewer->next_timeout(), *host->next_timeout());
      viewer->handle_timeout(now);
      host->handle_timeout(now);
      pump();
    }
  }

  void connect() {
    ASSERT_TRUE(viewer->connect(now).ok());
    ASSERT_TRUE(host->connect(now).ok());
    pump();
    run_for(50ms);
    ASSERT_TRUE(viewer->connected());
    ASSERT_TRUE(host->connected());
  }

  std::uint16_t open(const std::string& label) {
    auto s = viewer->open_channel(label, "");
    EXPECT_TRUE(s.ok());
    pump();
    return s.ok() ? *s : 0xFFFF;
  }

  template <class T>
  std::vector<T> take(std::vector<Event>& events) {
    std::vector<T> out;
    for (auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(std::move(*p));
    std::erase_if(events, [](const Event& e) { return std::holds_alternative<T>(e); });
    return out;
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SctpAssociation, OpensChannelsAndCarriesMessagesBothWays) {
  Pair p;
  p.connect();
  EXPECT_EQ(p.take<event::Connected>(p.viewer_events).size(), 1u);
  EXPECT_EQ(p.take<event::Connected>(p.host_events).size(), 1u);

  const auto control = p.open("kavro-control");
  const auto meta = p.open("kavro-meta");
  EXPECT_EQ(control % 2, 0) << "the DTLS client takes even streams";
  EXPECT_NE(control, meta);
  auto opened = p.take<event::ChannelOpen>(p.host_events);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].channel.label, "kavro-control");
  EXPECT_EQ(opened[0].channel.stream, control);
  EXPECT_TRUE(opened[0].remote);
  EXPECT_TRUE(opened[0].channel.ordered);
  auto acked = p.take<event::ChannelOpen>(p.viewer_events);
  ASSERT_EQ(acked.size(), 2u);
  EXPECT_FALSE(acked[0].remote);
  EXPECT_EQ(p.host->channels().size(), 2u);

  // Sizes around the packet size and a message far larger than one packet.
  Bytes big(60000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::pair<bool, Bytes>> sent = {
      {false, text("{\"t\":\"ping\"}")}, {true, Bytes{0, 1, 2}}, {false, {}}, {true, {}},
      {true, Bytes(1150, 9)},           {true, big},            {false, text("last")}};
  for (const auto& [binary, data] : sent) ASSERT_EQ(p.host->send(control, binary, data), SendResult::Sent);
  for (const auto& [binary, data] : sent) ASSERT_EQ(p.viewer->send(meta, binary, data), SendResult::Sent);
  p.pump();
  p.run_for(100ms);

  auto at_viewer = p.take<event::Message>(p.viewer_events);
  auto at_host = p.take<event::Message>(p.host_events);
  ASSERT_EQ(at_viewer.size(), sent.size());
  ASSERT_EQ(at_host.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(at_viewer[i].stream, control);
    EXPECT_EQ(at_viewer[i].binary, sent[i].first) << i;
    EXPECT_EQ(at_viewer[i].data, sent[i].second) << i;
    EXPECT_EQ(at_host[i].stream, meta);
    EXPECT_EQ(at_host[i].data, sent[i].second) << i;
  }
  EXPECT_EQ(p.host->buffered_amount(), 0u) << "everything was acknowledged";
}

TEST(SctpAssociation, AnOpenOnAStreamInUseIsRefused) {
  // Both sides open a channel on the same stream at once (the viewer taking the host's
  // odd streams): the host keeps its own channel, and no second one appears on the stream.
  Pair p;
  Config odd;
  odd.dtls_client = false;
  auto viewer = Association::create(odd);
  ASSERT_TRUE(viewer.ok());
  p.viewer.emplace(std::move(viewer).value());
  p.connect();
  auto mine = p.host->open_channel("host-side", "");
  auto theirs = p.viewer->open_channel("kavro-control", "");
  ASSERT_TRUE(mine.ok() && theirs.ok());
  ASSERT_EQ(*mine, *theirs);
  p.pump();
  p.run_for(50ms);
  EXPECT_TRUE(p.take<event::ChannelOpen>(p.host_events).empty());
  ASSERT_EQ(p.host->channels().size(), 1u);
  EXPECT_EQ(p.host->channels().at(*mine).label, "host-side");
}

TEST(SctpAssociation, SizeLimitsRefuseOrDropWholeMessages) {
  Config viewer, host;
  host.remote_max_message_size = 1000;  // what the viewer said it takes
  host.send_buffer = 64 * 1024;
  viewer.local_max_message_size = 1000;
  Pair p(viewer, host);
  p.connect();
  const auto s = p.open("kavro-cursor");

  EXPECT_EQ(p.host->send(s, false, Bytes(1001, 'a')), SendResult::TooLarge);
  EXPECT_EQ(p.host->send(s, false, Bytes(1000, 'a')), SendResult::Sent);
  // The viewer announced a larger limit than it actually takes: its side drops the
  // oversized message whole and carries on with the next.
  EXPECT_EQ(p.viewer->send(s, false, Bytes(5000, 'b')), SendResult::Sent);
  EXPECT_EQ(p.viewer->send(s, false, text("after")), SendResult::Sent);
  p.pump();
  auto at_viewer = p.take<event::Message>(p.viewer_events);
  ASSERT_EQ(at_viewer.size(), 1u);
  EXPECT_EQ(at_viewer[0].data.size(), 1000u);
  auto at_host = p.take<event::Message>(p.host_events);
  ASSERT_EQ(at_host.size(), 2u);
  EXPECT_EQ(at_host[1].data, text("after"));

  EXPECT_EQ(p.host->send(99, false, text("x")), SendResult::NotOpen);
}

TEST(SctpAssociation, FullSendBufferGivesBackpressureThenDrains) {
  Config host;
  host.send_buffer = 64 * 1024;
  host.remote_max_message_size = 0;
  Pair p({}, host);
  p.connect();
  const auto s = p.open("kavro-feedback");
  EXPECT_EQ(p.host->send(s, true, Bytes(host.send_buffer + 1, 1)), SendResult::TooLarge)
      << "a message that can never fit is a permanent refusal";

  // Nothing reaches the viewer: the buffer fills.
  int sent = 0;
  SendResult r;
  while ((r = p.host->send(s, true, Bytes(8000, 2))) == SendResult::Sent) ++sent;
  EXPECT_EQ(r, SendResult::WouldBlock);
  EXPECT_GT(sent, 2);
  EXPECT_GT(p.host->buffered_amount(), 0u);
  EXPECT_GT(p.host->buffered_amount(s), 0u);
  // Part of the backlog reaches the viewer and is acknowledged: the count follows.
  const auto full = p.host->buffered_amount();
  for (int i = 0; i < 4; ++i)
    if (auto packet = p.host->poll_packet()) p.viewer->handle_packet(p.now, *packet);
  while (auto packet = p.viewer->poll_packet()) p.host->handle_packet(p.now, *packet);
  EXPECT_LT(p.host->buffered_amount(), full);
  EXPECT_GT(p.host->buffered_amount(), 0u);
  p.pump();
  auto pressure = p.take<event::Backpressure>(p.host_events);
  ASSERT_EQ(pressure.size(), 1u);
  EXPECT_EQ(pressure[0].stream, s);

  p.run_for(200ms);
  EXPECT_EQ(p.take<event::Message>(p.viewer_events).size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(p.host->send(s, true, Bytes(8000, 3)), SendResult::Sent);
}

TEST(SctpAssociation, ClosingAChannelClosesItOnBothSides) {
  Pair p;
  p.connect();
  const auto s = p.open("kavro-input");
  const auto other = p.open("kavro-control");
  p.viewer->close_channel(s);
  p.pump();
  p.run_for(50ms);
  auto closed_host = p.take<event::ChannelClosed>(p.host_events);
  auto closed_viewer = p.take<event::ChannelClosed>(p.viewer_events);
  ASSERT_EQ(closed_host.size(), 1u);
  EXPECT_EQ(closed_host[0].stream, s);
  ASSERT_EQ(closed_viewer.size(), 1u);
  EXPECT_EQ(p.host->send(s, false, text("late")), SendResult::NotOpen);
  EXPECT_EQ(p.host->send(other, false, text("still here")), SendResult::Sent);
  p.pump();
  EXPECT_EQ(p.take<event::Message>(p.viewer_events).size(), 1u);

  // The stream can carry a new channel afterwards.
  const auto again = p.open("kavro-input");
  EXPECT_EQ(again, s);
  EXPECT_EQ(p.take<event::ChannelOpen>(p.host_events).back().channel.label, "kavro-input");
}

TEST(SctpAssociation, LostPacketsAreRetransmitted) {
  // The engine schedules its timers on our ticks but decides what is overdue on the wall
  // clock, so this test lets real time pass as well (about one retransmission timeout).
  Pair a, b;  // two associations at once share the engine
  a.connect();
  b.connect();
  const auto sa = a.open("kavro-control");
  const auto sb = b.open("kavro-control");
  int dropped = 0;
  a.lose = [&](bool from_viewer, const Bytes&) { return !from_viewer && dropped++ < 1; };
  ASSERT_EQ(a.host->send(sa, false, text("one")), SendResult::Sent);
  ASSERT_EQ(b.host->send(sb, false, text("two")), SendResult::Sent);
  a.pump();
  b.pump();
  EXPECT_TRUE(a.take<event::Message>(a.viewer_events).empty());
  EXPECT_EQ(b.take<event::Message>(b.viewer_events).size(), 1u);
  std::vector<event::Message> got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    a.run_for(10ms);
    got = a.take<event::Message>(a.viewer_events);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, text("one"));
}

TEST(SctpAssociation, DroppingOneAssociationLeavesTheOthersWorking) {
  Pair p;
  p.connect();
  const auto s = p.open("kavro-control");
  p.viewer.reset();  // the engine may still run timers for it; they must find nothing
  Pair q;
  q.connect();
  const auto t = q.open("kavro-control");
  ASSERT_EQ(p.host->send(s, false, text("into the void")), SendResult::Sent);
  for (int i = 0; i < 100; ++i) {
    q.now = q.now + 10ms;
    p.now = q.now;
    p.host->handle_timeout(p.now);
    q.viewer->handle_timeout(q.now);
    while (p.host->poll_packet()) {}
    q.pump();
  }
  ASSERT_EQ(q.host->send(t, false, text("still fine")), SendResult::Sent);
  q.pump();
  EXPECT_EQ(q.take<event::Message>(q.viewer_events).size(), 1u);
}

}  // namespace
}  // namespace transport::rtc::sctp
