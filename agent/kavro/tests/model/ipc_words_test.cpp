#include "model/ipc_words.h"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(IpcWords, ReasonsAndKill) {
  EXPECT_STREQ(to_string(LeftReason::SameMachine), "same_machine");
  EXPECT_STREQ(to_string(ExitReason::SessionCap), "session_cap");
  EXPECT_EQ(kill_reason_from("service_stop"), KillReason::ServiceStop);
  EXPECT_EQ(kill_reason_from("Service_stop"), std::nullopt);
}

}  // namespace
}  // namespace ipc
