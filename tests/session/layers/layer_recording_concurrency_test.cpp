// The hand-offs of a recording layer, run on separate threads so that ThreadSanitizer sees every
// access of each side: an audio take's capture ring between the block render (which copies each
// block into it) and the take's worker (which drains it into the take's space), and the end of
// the take while the worker may still be draining; a MIDI take's chunks between the render (which
// fills them) and the core thread's service pass (which supplies empty ones and collects full
// ones).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/midi_take_kit.h"
#include "session/layers/take_space.h"
#include "session/media/midi_clip.h"
#include "session/tracks/track.h"
#include "support/wait_until.h"

namespace tw {
namespace {

TEST(LayerRecordingConcurrencyTest, EveryFrameTheRenderReportsWrittenArrivesInOrder) {
  Track track(0, 0, 0);
  Layer layer(&track, nullptr);
  AudioClip clip(2);
  layer.clip = &clip;
  ASSERT_TRUE(layer.begin_audio_capture(2));

  constexpr int kBlock = 256;
  constexpr int kBlocks = 3000;  // about twelve rings
  std::vector<float> expected;
  expected.reserve(static_cast<size_t>(kBlock) * kBlocks * 2);
  // The render runs on a thread of its own while the worker drains; the take ends on this thread
  // (the core thread's part) once the render stopped, with the worker possibly mid-step.
  std::thread render([&] {
    std::vector<float> left(kBlock), right(kBlock);
    const float* inputs[2] = {left.data(), right.data()};
    const int map[2] = {0, 1};
    int64_t count = 0;
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kBlock; ++i) {
        left[static_cast<size_t>(i)] = static_cast<float>(count + i);
        right[static_cast<size_t>(i)] = -static_cast<float>(count + i);
      }
      const uint64_t written = layer.capture_input(inputs, map, 2, 2, kBlock);
      // Frames beyond `written` are dropped by design while the ring is full.
      for (uint64_t i = 0; i < written; ++i) {
        expected.push_back(left[i]);
        expected.push_back(right[i]);
      }
      if (written < static_cast<uint64_t>(kBlock)) std::this_thread::yield();
      count += kBlock;
    }
  });
  render.join();

  EXPECT_EQ(layer.capturedFrames.load() * 2, expected.size());
  ASSERT_GT(expected.size(), 0u);
  TakeSpace* space = layer.takeSpace;
  ASSERT_NE(space, nullptr);
  layer.collect_audio_take();
  EXPECT_FALSE(layer.is_recording_audio());
  ASSERT_TRUE(test::WaitUntil([&] { return space->whole(); })) << "the worker's last step did not land";
  ASSERT_EQ(clip.samples.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(clip.samples[i], expected[i]) << i;
  layer.end_audio_capture();
}

TEST(LayerRecordingConcurrencyTest, MidiEventsCrossChunksInOrder) {
  Track track(0, 0, 0);
  Layer layer(&track, nullptr);
  layer.set_midi_clip(new MidiClip());
  std::unique_ptr<MidiTakeKit> kit(MakeMidiTakeKit());
  ASSERT_TRUE(layer.begin_midi_capture(kit.get()));
  kit.release();  // the take keeps its kit and lets it go at the stop
  constexpr uint32_t kEvents = 50000;  // about 12 chunks
  std::atomic<bool> done{false};
  std::vector<uint32_t> accepted;
  accepted.reserve(kEvents);
  std::thread service([&] {
    while (!done.load(std::memory_order_acquire)) layer.service_record_pools();
    layer.service_record_pools();
  });
  std::thread render([&] {
    for (uint32_t i = 0; i < kEvents; ++i) {
      if (layer.capture_midi_event(MidiEvent{0x90, static_cast<uint8_t>(i % 128), 100, i})) {
        accepted.push_back(i);
      } else {
        std::this_thread::yield();
      }
    }
    done.store(true, std::memory_order_release);
  });
  render.join();
  service.join();
  layer.collect_midi_take();
  ASSERT_EQ(layer.midi->events.size(), accepted.size());
  ASSERT_GT(accepted.size(), 0u);
  for (size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(layer.midi->events[i].sampleOffset, accepted[i]) << i;
}

}  // namespace
}  // namespace tw
