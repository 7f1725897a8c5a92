// The sound libraries' messages reach the log as diagnostic lines. ALSA's library calls its
// handler on whatever thread met the error, a device's real-time thread included, so the route
// allocates nothing.
#include "engine/sound_library_messages.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "support/log_capture.h"
#include "support/real_time_call_counter.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::RealTimeCallCounter;
using test::RtCall;
using test::RtThread;

// Runs `work` on a thread of its own counted as a library's; what it called, once it ended.
template <class Work>
std::vector<test::RtCallRow> CountedOnALibraryThread(Work work) {
  RealTimeCallCounter::Take();
  std::thread library([&] {
    RealTimeCallCounter::MarkThisThread(RtThread::kOther);
    work();
    RealTimeCallCounter::MarkThisThread(RtThread::kNone);
  });
  library.join();
  return RealTimeCallCounter::Take();
}

TEST(SoundLibraryMessagesTest, AnAlsaLineGoesToTheLogWithoutAnAllocation) {
  if (!RealTimeCallCounter::Install()) GTEST_SKIP() << "no allocator hooks in this build";
  test::ScopedTempDir dir;
  test::ScopedEnv appData("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  // The program logs long before any device thread runs.
  TW_LOG(1, 1) << "start-up line\n";
  RouteAlsaMessagesToLog();

  const auto live = CountedOnALibraryThread([] {
    void* volatile block = std::malloc(16);
    std::free(block);
  });
  ASSERT_GE(RealTimeCallCounter::Total(live, RtThread::kOther, RtCall::kAllocation), 1u)
      << RealTimeCallCounter::Format(live, "  ");
  const auto rows = CountedOnALibraryThread([] {
    snd_lib_error("pcm.c", 2666, "snd_pcm_open_noupdate", 0, "Unknown PCM %s", "tw-none");
    snd_lib_error("seq_hw.c", 466, "snd_seq_hw_open", -ENOENT, "open %s failed", "/dev/snd/seq");
  });
  EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kOther, RtCall::kAllocation), 0u)
      << RealTimeCallCounter::Format(rows, "  ");
  EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kOther, RtCall::kFree), 0u)
      << RealTimeCallCounter::Format(rows, "  ");

  const std::string text = log.Finish();
  // Each a line of its own at the diagnostic level.
  auto lineWith = [&text](const std::string& ending) {
    const size_t end = text.find(ending);
    if (end == std::string::npos) return std::string();
    const size_t start = text.rfind('\n', end);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, end + ending.size() - from);
  };
  for (const char* ending : {"]: [PA][ALSA] pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM tw-none\n",
                                   "]: [PA][ALSA] seq_hw.c:466:(snd_seq_hw_open) open /dev/snd/seq failed: No such "
                                   "file or directory\n"}) {
    EXPECT_NE(lineWith(ending).find(" [DETAIL] "), std::string::npos) << ending << text;
  }
}

}  // namespace
}  // namespace tw
