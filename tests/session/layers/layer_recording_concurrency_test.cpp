// The record chunk hand-off between a layer's block render (which fills chunks) and the core
// thread's service pass (which supplies empty chunks and collects full ones), run on two threads
// so that ThreadSanitizer sees every access of both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/midi_take_kit.h"
#include "session/media/midi_clip.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

TEST(LayerRecordingConcurrencyTest, EveryFrameTheRenderReportsWrittenArrivesInOrder) {
  Track track(0, 0, 0);
  Layer layer(&track, nullptr);
  AudioClip clip(2);
  layer.clip = &clip;
  ASSERT_TRUE(layer.begin_audio_capture(2));

  constexpr int kBlock = 256;
  constexpr int kBlocks = 3000;  // about 23 chunks
  std::atomic<bool> done{false};
  std::vector<float> expected;
  expected.reserve(static_cast<size_t>(kBlock) * kBlocks * 2);

  std::thread service([&] {
    while (!done.load(std::memory_order_acquire)) layer.service_record_pools();
    layer.service_record_pools();
  });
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
      // Frames beyond `written` are dropped by design when no empty chunk is ready.
      for (uint64_t i = 0; i < written; ++i) {
        expected.push_back(left[i]);
        expected.push_back(right[i]);
      }
      if (written < static_cast<uint64_t>(kBlock)) std::this_thread::yield();
      count += kBlock;
    }
    done.store(true, std::memory_order_release);
  });
  render.join();
  service.join();

  EXPECT_EQ(layer.filledDropCount.load(), 0);
  EXPECT_EQ(layer.capturedFrames.load() * 2, expected.size());
  ASSERT_GT(expected.size(), 0u);
  layer.collect_audio_take();
  EXPECT_FALSE(layer.is_recording_audio());
  ASSERT_EQ(clip.samples.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(clip.samples[i], expected[i]) << i;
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
