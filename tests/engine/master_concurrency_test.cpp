/*
 * Runs the master's block render and recorder tap on one thread while the test thread calls its
 * setters and reads its meters, so that ThreadSanitizer or a crash can reveal unsynchronised
 * access. Setup ends before the core thread starts, and the recording stops only after that thread
 * has joined, so the overlap is confined to the two loops. The started flag opens it, and the done
 * flag, set after 400 blocks, ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// The core thread renders blocks (both buses and the recorder tap) while the UI thread changes
// every setting the page reaches and reads the meters, as the state publisher does.
TEST(MasterConcurrencyTest, SettersAndMeterReadsRunAgainstTheBlockRender) {
  test::ScopedTempDir dir;
  test::MasterRig rig;
  rig.config.framesPerBuffer = 64;
  Master master(&rig.song);
  master.set_pdc_mode(rig.song.sessionGeneration, 2);
  test::Fill(rig.add(1), 64, 0.5f, -0.5f);
  test::Fill(rig.add(2), 64, 0.25f, 0.25f);
  rig.tracks[1]->chainLatency = 32;
  test::FakeEngineTrack& pfl = rig.add(3);
  test::Fill(pfl, 64, 0.1f, 0.1f);
  pfl.pfl = true;
  master.start_recording((dir.path() / "race.wav").string(), 48000);
  ASSERT_TRUE(master.recording.load());

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread core([&] {
    std::vector<float> interleaved(128);
    started.store(true);
    for (uint64_t block = 0; block < 400; ++block) {
      const test::RenderedBlock out = test::RenderMasterBlock(master, rig, block);
      // The recorder takes interleaved frames: frame f goes to 2f and 2f + 1, so frame 63 fills
      // the last two of the 128 floats.
      for (size_t f = 0; f < out.left.size(); ++f) {
        interleaved[2 * f] = out.left[f];
        interleaved[2 * f + 1] = out.right[f];
      }
      master.record_block(interleaved.data(), 64);
    }
    done.store(true);
  });
  while (!started.load()) std::this_thread::yield();

  // Adding up the loaded values also checks them: a single NaN or infinity makes the final sum
  // non-finite.
  float sink = 0.0f;
  int round = 0;
  while (!done.load()) {
    // x steps from 0.0 to 0.9, so the threshold (at most 0.945) stays below the ceiling (at least
    // 0.95) even when only one of the two has been updated.
    const float x = static_cast<float>(round % 10) / 10.0f;
    master.set_cut_param(round % 6, x * 100.0f);
    master.setReturnLevel(round % 4, x);
    master.set_soft_limiter_threshold(0.9f + x * 0.05f);
    master.set_soft_limiter_ceiling(0.95f + x * 0.04f);
    master.set_soft_limiter_enabled(round % 3 != 0);
    master.masterVolume.store(0.5 + x);
    master.pflVolume.store(x);
    master.set_pdc_mode(rig.song.sessionGeneration, 1 + round % 2);
    if (round % 50 == 0) master.reset_meters();
    for (size_t c = 0; c < 2; ++c) {
      sink += master.rmsDb[c].load() + master.peakDb[c].load() + master.masterMeters.rms[c].load() +
              master.pflMeters.peak[c].load() + static_cast<float>(master.maxRms[c].load());
    }
    sink += static_cast<float>(master.pdc_status() & 0xFF) + (master.recording.load() ? 1.0f : 0.0f) +
            (master.recordingPaused.load() ? 1.0f : 0.0f) + static_cast<float>(master.slowestPluginSlot.load()) +
            static_cast<float>(master.recording_dropped_blocks());
    ++round;
  }
  core.join();
  master.stop_recording();
  EXPECT_TRUE(std::isfinite(sink));
  EXPECT_GT(round, 0);
}

}  // namespace
}  // namespace tw
