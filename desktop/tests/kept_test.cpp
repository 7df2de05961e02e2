// What the program keeps for its page: drafts within their bounds (one over them leaves the
// words that say so in its place), and the dialogs later starts armed, let go only by the
// close of the dialog they armed.
#include <gtest/gtest.h>

#include <tuple>

#include <string>
#include <vector>

#include "commands/kept.h"
#include "common/json.h"

namespace {

namespace json = common::json;
using commands::Kept;

json::Value parsed(const std::string& text) { return *json::parse(text); }

TEST(Kept, DraftsStayWithinTheirBoundsAndOneRefusedLeavesWordsInItsPlace) {
  Kept kept;
  EXPECT_TRUE(kept.keep("schedule", parsed(R"({"id":"a","blocks":[1]})")));
  EXPECT_TRUE(kept.keep("report", parsed(R"({"description":"the wall went dark"})")));
  EXPECT_EQ(json::write(kept.drafts()), R"({"report":{"description":"the wall went dark"},"schedule":{"id":"a","blocks":[1]}})");
  EXPECT_TRUE(kept.holds_drafts());

  // Too large: the older draft goes, and the words say why.
  const std::string big(Kept::kMaxDraftBytes, 'x');
  auto refused = kept.keep("schedule", json::Value(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "it is larger than vellmar keeps of a draft (128 KiB, 131074 bytes here)");
  EXPECT_EQ(json::write(*kept.drafts().get("schedule")),
            R"j({"lost":"it is larger than vellmar keeps of a draft (128 KiB, 131074 bytes here)"})j");
  // Null lets a draft go. A lost one is still held, by the page that could not have it kept
  // here: an exit would throw it away. What is kept here is named for an exit without the page.
  EXPECT_EQ(kept.draft_words(), "the issue report being written");
  // A report being sent that the data folder holds with its send's mark loses nothing to an exit
  // (the next start follows the send); one kept only here does.
  const std::string sending = R"("sending":{"by":"1-2","key":"0a1b"})";
  for (const auto& [draft, held, words] : {
           std::tuple{"{\"key\":\"a\"," + sending + ",\"filed\":true}", "[{\"key\":\"b\"," + sending + ",\"filed\":true}]", ""},
           std::tuple{"{\"key\":\"a\"," + sending + "}", "[{\"key\":\"b\"," + sending + ",\"filed\":true}]", "the issue report being written"},
           std::tuple{"{\"key\":\"a\"," + sending + ",\"filed\":true}", "[{\"key\":\"b\"," + sending + "}]", "an issue report that was not sent"},
       }) {
    EXPECT_TRUE(kept.keep("report", parsed(draft)));
    EXPECT_TRUE(kept.keep("held-reports", parsed(held)));
    EXPECT_EQ(kept.draft_words(), words) << draft << " " << held;
  }
  EXPECT_TRUE(kept.keep("held-reports", json::Value()));
  EXPECT_TRUE(kept.keep("report", json::Value()));
  EXPECT_TRUE(kept.holds_drafts());
  EXPECT_EQ(kept.draft_words(), "");
  EXPECT_TRUE(kept.keep("schedule", json::Value()));
  EXPECT_FALSE(kept.holds_drafts());
  EXPECT_EQ(json::write(kept.drafts()), "{}");
  // A first keep refused leaves its words too: no draft stood there before.
  ASSERT_FALSE(kept.keep("add", json::Value(big)));
  EXPECT_EQ(json::write(kept.drafts()), R"j({"add":{"lost":"it is larger than vellmar keeps of a draft (128 KiB, 131074 bytes here)"}})j");
  EXPECT_TRUE(kept.keep("add", json::Value()));

  for (const char* name : {"", "Schedule", "a/b", "thirty-three-characters-long-name"}) {
    auto bad = kept.keep(name, json::Value(1));
    ASSERT_FALSE(bad) << name;
    EXPECT_NE(bad.error().find("is not a draft's name"), std::string::npos) << bad.error();
  }
  for (std::size_t i = 0; i < Kept::kMaxDrafts; ++i) EXPECT_TRUE(kept.keep("d" + std::to_string(i), json::Value(1)));
  auto full = kept.keep("one-more", json::Value(1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "vellmar keeps at most 16 drafts");
  EXPECT_EQ(kept.drafts().get("one-more"), nullptr);
  EXPECT_TRUE(kept.keep("d0", json::Value(2)));
}

TEST(Kept, ALaterStartsDialogStaysArmedUntilTheCloseOfTheOneItArmed) {
  Kept kept;
  kept.arm({"/app"});
  EXPECT_FALSE(kept.armed("--pair"));
  kept.arm({"/app", "--restart-prompt", "--pair", "--server", "dev"});
  const std::vector<std::string> first = {"/app", "--restart-prompt", "--pair", "--server", "dev"};
  EXPECT_EQ(kept.armed("--pair"), first);
  EXPECT_EQ(kept.armed("--restart-prompt"), first);
  // A later start with --pair replaces the earlier's arguments for that flag only.
  const std::vector<std::string> second = {"/app", "--pair"};
  kept.arm(second);
  EXPECT_EQ(kept.armed("--pair"), second);
  // The close of a dialog armed by the earlier arguments lets nothing newer go.
  EXPECT_FALSE(kept.dismiss("--pair", first));
  EXPECT_EQ(kept.armed("--pair"), second);
  EXPECT_TRUE(kept.dismiss("--pair", second));
  EXPECT_FALSE(kept.armed("--pair"));
  EXPECT_TRUE(kept.dismiss("--restart-prompt", first));
  EXPECT_FALSE(kept.armed("--restart-prompt"));
  EXPECT_FALSE(kept.dismiss("--tray", {"/app", "--tray"}));
}

// The program's own start: a dialog its flag opened and the person closed (a cancelled restart
// countdown) is not opened again by a page loaded later; other arguments stay.
TEST(Kept, TheProgramsOwnFlagWhoseDialogClosedOpensItNoMore) {
  Kept kept;
  const std::vector<std::string> own = {"/app", "--restart-prompt", "--pair", "--server", "dev"};
  EXPECT_EQ(kept.own_args(own), own);
  kept.dismiss_own("--restart-prompt");
  kept.dismiss_own("--tray");
  EXPECT_EQ(kept.own_args(own), (std::vector<std::string>{"/app", "--pair", "--server", "dev"}));
  kept.dismiss_own("--pair");
  EXPECT_EQ(kept.own_args(own), (std::vector<std::string>{"/app", "--server", "dev"}));
}

// The window's bar names what a page loaded now has back: what is kept, not all that could be.
TEST(Kept, WhatComesBackIsNamedFromWhatIsKept) {
  Kept kept;
  EXPECT_EQ(kept.back_words(), "");
  ASSERT_FALSE(kept.keep("add", json::Value(std::string(Kept::kMaxDraftBytes, 'x'))));
  EXPECT_EQ(kept.back_words(), "") << "a draft that could not be kept is not back";
  EXPECT_TRUE(kept.keep("schedule", json::Value(1)));
  EXPECT_EQ(kept.back_words(), "a schedule being edited");
  kept.arm({"/app", "--restart-prompt"});
  EXPECT_TRUE(kept.keep("report", json::Value(1)));
  EXPECT_EQ(kept.back_words(),
            "the issue report being written, a schedule being edited and the restart prompt that a start of vellmar "
            "asked for");
  // What the program carries on for the page is named too, and a report being sent as such; a
  // restart that ended as asked closes its prompt as the page comes.
  // One that may have been sent before is only being written again.
  EXPECT_TRUE(kept.keep("report", json::Value::object().set("description", "x").set("maybeSent", true)));
  EXPECT_EQ(kept.back_words({"join", "reboot-now"}, true), "the issue report being written, a schedule being edited and the pairing under way");
  EXPECT_TRUE(kept.keep("report", json::Value::object().set("description", "x").set(
                                      "sending", json::Value::object().set("by", "4242-1").set("key", "0a-1"))));
  EXPECT_EQ(kept.back_words({"join", "reboot-now"}, true),
            "the issue report being sent, a schedule being edited and the pairing under way");
  kept.arm({"/app", "--pair"});
  EXPECT_EQ(kept.back_words({"join"}), "the issue report being sent, a schedule being edited, the pairing under way and "
                                       "the restart prompt that a start of vellmar asked for");
}

// The reports the data folder holds for this user come back with the page, which offers them:
// named, all under the key "report" whatever their words, the one being written counted once.
TEST(Kept, ReportsHeldInTheDataFolderAreNamedAsBack) {
  Kept kept;
  EXPECT_EQ(kept.back_words({}, false, {"k1"}), "an issue report that was not sent");
  EXPECT_EQ(kept.back_words({}, false, {"k1", "k2"}), "issue reports that were not sent");
  EXPECT_TRUE(kept.keep("report", json::Value::object().set("key", "k1").set("description", "x")));
  EXPECT_EQ(kept.back_words({}, false, {"k1"}), "the issue report being written");
  EXPECT_TRUE(kept.keep("held-reports", json::Value::array().push(json::Value::object().set("key", "k3"))));
  EXPECT_EQ(kept.back_words({}, false, {"k1", "k2"}), "the issue report being written and issue reports that were not sent");
  for (const auto& item : kept.back_items({}, false, {"k1", "k2"})) EXPECT_EQ(item.key, "report") << item.words;
}

}  // namespace
