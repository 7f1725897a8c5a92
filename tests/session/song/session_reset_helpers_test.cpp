/*
 * Checks the log line written when queues are drained around a session reset, and the process-wide
 * counter that hands out object ids.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/song/session_reset_helpers.h"
#include "session/session_test_util.h"
#include "support/log_capture.h"

namespace tw {
namespace {

TEST(SessionResetHelpersTest, DrainReportIsOneLineOnlyWhenSomethingWasDropped) {
  test::SessionTestFolder folder;
  test::LogCapture log;
  DrainSessionResetQueues("pre-reset", 0, 0);
  DrainSessionResetQueues("pre-reset", 3, 0);
  DrainSessionResetQueues("post-reset", 0, 2);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] SessionResetDrain phase=pre-reset commands=3 events=0"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] SessionResetDrain phase=post-reset commands=0 events=2"), std::string::npos);
  // The first call dropped nothing, so a line with two zeros would be its report.
  EXPECT_EQ(text.find("commands=0 events=0"), std::string::npos);
}

TEST(SessionResetHelpersTest, GenerationsFollowEachOtherAndAreNeverZero) {
  // The counter is shared by the process, so the first value is not fixed and only the steps after
  // it are compared.
  const uint64_t first = NextGlobalObjectId();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(NextGlobalObjectId(), first + 1);
  EXPECT_EQ(NextGlobalObjectId(), first + 2);
}

}  // namespace
}  // namespace tw
