// What the session keeps of refused ids: bounded, least recently seen dropped first, aged out,
// and ids that never joined counted per window past the first of each reason; how an id
// shows in a line or an event.
#include "session/host/denial_reports.h"

#include <gtest/gtest.h>

#include "session/host/shown_id.h"

namespace session::host {
namespace {

using namespace std::chrono_literals;
using Verdict = DenialReports::Verdict;
using R = DenialReason;

TEST(IdLedger, HoldsAtMostItsCapDroppingTheLeastRecentlySeenAndForgetsIdsUnseenForItsKeep) {
  IdLedger ledger(3, 60s);
  Instant t{1'000'000'000};
  for (const char* id : {"a", "b", "c"}) ledger.put(id, t) = 1;
  ASSERT_TRUE(ledger.find("a", t + 1s));  // "a" seen again: "b" is now the least recent
  ledger.put("d", t + 2s);
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_FALSE(ledger.find("b", t + 2s));
  EXPECT_TRUE(ledger.find("a", t + 2s));
  EXPECT_TRUE(ledger.find("c", t + 2s));
  // Aged by the last sighting, not the first.
  ledger.age(t + 61s);
  EXPECT_EQ(ledger.size(), 3u);
  ASSERT_TRUE(ledger.find("c", t + 30s));
  ledger.age(t + 62s);  // "a" and "d" last seen at t + 2 s
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_TRUE(ledger.find("c", t + 62s));
  ledger.erase("c");
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(IdLedger, LongIdsAreHeldByABoundedKeyAndStayApart) {
  IdLedger ledger(8, 60s);
  Instant t{};
  const std::string a(30'000, 'x'), b = a.substr(0, 29'999) + "y", whole(IdLedger::kWholeKey, 'x');
  ledger.put(a, t) = 1;
  EXPECT_FALSE(ledger.find(b, t)) << "same first bytes and length, another id";
  EXPECT_FALSE(ledger.find(whole, t));
  ledger.put(b, t) = 2;
  ledger.put(whole, t) = 4;
  EXPECT_EQ(*ledger.find(a, t), 1u);
  EXPECT_EQ(*ledger.find(b, t), 2u);
  EXPECT_EQ(*ledger.find(whole, t), 4u);
}

TEST(DenialReports, IdsThatNeverJoinedAreReportedFirstThenCountedPerReasonAndWindow) {
  DenialReports r;
  Instant t{1'000'000'000};
  EXPECT_EQ(r.note("s1", R::UnknownViewer, t), Verdict::First);
  EXPECT_EQ(r.note("s1", R::UnknownViewer, t), Verdict::Repeat);
  EXPECT_EQ(r.note("s2", R::UnknownViewer, t), Verdict::Counted);
  EXPECT_EQ(r.note("s3", R::TooManyViewers, t + 1s), Verdict::First);
  EXPECT_EQ(r.note("s1", R::TooManyViewers, t + 1s), Verdict::Counted) << "a new reason for a known id counts";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.note("n" + std::to_string(i), R::TooManyViewers, t + 2s), Verdict::Counted);
  EXPECT_FALSE(r.due(t + 9s));
  EXPECT_TRUE(r.take(t + 9s).empty());
  ASSERT_TRUE(r.due(t + 10s));
  EXPECT_EQ(r.window_length(t + 10s), 10s);
  auto tallies = r.take(t + 10s);
  ASSERT_EQ(tallies.size(), 2u);
  EXPECT_EQ(tallies[0].reason, R::TooManyViewers);
  EXPECT_EQ(tallies[0].count, 6u);
  EXPECT_EQ(tallies[1].reason, R::UnknownViewer);
  EXPECT_EQ(tallies[1].count, 1u);
  EXPECT_FALSE(r.due(t + 30s)) << "no window until the next id comes";
  // The next window starts with a report by id again; ids already reported stay quiet.
  EXPECT_EQ(r.note("s2", R::UnknownViewer, t + 30s), Verdict::Repeat);
  EXPECT_EQ(r.note("s9", R::UnknownViewer, t + 30s), Verdict::First);
  EXPECT_TRUE(r.take_all().empty());
}

TEST(DenialReports, ViewersThatLeftAreReportedByIdOncePerReasonAndAdmissionForgetsAnId) {
  DenialReports r;
  Instant t{};
  EXPECT_EQ(r.note("v", R::JoinTooSoon, t), Verdict::First);
  r.admitted("v");
  EXPECT_EQ(r.strangers(), 0u);
  r.left("v", t);
  for (int i = 0; i < 3000; ++i) r.note("s" + std::to_string(i), R::UnknownViewer, t);
  EXPECT_EQ(r.strangers(), DenialReports::kStrangers);
  EXPECT_EQ(r.note("v", R::UnknownViewer, t), Verdict::Report) << "a flood of strangers does not push it out";
  EXPECT_EQ(r.note("v", R::UnknownViewer, t), Verdict::Repeat);
  r.age(t + DenialReports::kKeep);
  EXPECT_EQ(r.strangers(), 0u);
  EXPECT_EQ(r.departed(), 0u);
  EXPECT_EQ(r.note("v", R::UnknownViewer, t + DenialReports::kKeep), Verdict::Counted)
      << "forgotten: now an id like any other";
}

TEST(ShownIds, AnIdShownShortOrCleanedSaysSo) {
  const std::string long_id = std::string(100, 'a');
  struct Case {
    std::string id, logged;
    std::optional<std::string> in_event;
  } cases[] = {
      {"viewer-1", "viewer-1", "viewer-1"},
      {std::string(64, 'a'), std::string(64, 'a'), std::string(64, 'a')},
      // One byte longer: never the 64-byte id above, in a line or an event.
      {std::string(65, 'a'), std::string(32, 'a') + "\u2026(65 bytes)", std::nullopt},
      {long_id, std::string(32, 'a') + "\u2026(100 bytes)", std::nullopt},
      // Bytes a line does not show: the line marks the id; the event has it whole, escaped.
      {"v\x01", "v\u2026(2 bytes)", "v\x01"},
      {"a b", "ab\u2026(3 bytes)", "a b"},
      {"caf\xC3\xA9", "caf\u2026(5 bytes)", "caf\xC3\xA9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_id(c.id), c.logged) << c.id;
    EXPECT_EQ(event_id(c.id), c.in_event) << c.id;
  }
}

}  // namespace
}  // namespace session::host
