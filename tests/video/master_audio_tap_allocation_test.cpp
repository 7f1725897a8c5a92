// The core thread's push into the master audio tap allocates nothing: stored, lost to a full
// ring, silent, re-stamped after a pause, or of another rate.
#include <gtest/gtest.h>

#include <vector>

#include "support/allocation_counter.h"
#include "video/video_capture_rig.h"

namespace tw {
namespace {

class MasterAudioTapAllocationTest : public test::VideoCaptureRig {};

TEST_F(MasterAudioTapAllocationTest, APushNeverAllocates) {
  engineOn = false;
  std::vector<float> tone(2048, 0.25f), silence(2048, 0.0f);
  int64_t stored = -1;
  clock.afterMs(100, [&] {
    tCountAllocations = true;
    for (int i = 0; i < 200; ++i) service->pushMasterAudio(tone.data(), tone.data(), 2048, 48000);
    service->pushMasterAudio(silence.data(), silence.data(), 512, 48000);
    service->pushMasterAudio(nullptr, tone.data(), 512, 48000);
    tCountAllocations = false;
    clock.advanceNs(2000000000LL);  // an engine pause: the next block is stamped at the clock
    tCountAllocations = true;
    service->pushMasterAudio(tone.data(), tone.data(), 512, 48000);
    service->pushMasterAudio(tone.data(), tone.data(), 512, 44100);
    tCountAllocations = false;
    stored = service->getStatus().audioBlocks;
  });
  clock.afterMs(3000, [this] { service->requestStop(); });
  ASSERT_TRUE(service->startRecording(test::kTestWindow, 48000, Settings()));
  WaitForEnd();
  EXPECT_GT(stored, 100);
  EXPECT_EQ(gCountedAllocations.load(), 0);
}

}  // namespace
}  // namespace tw
