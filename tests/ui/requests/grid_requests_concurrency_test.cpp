// The UI thread asks for waveforms and take lists while the core thread records: the page's
// requests read clips under the Song's lock only to find and pin them, and read their samples
// outside it, so a layer recorded into the pool and a take imported into it meanwhile must
// neither race with them nor be freed under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime_ui_hooks.h"

#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/record_monitor_take.h"
#include "support/scoped_env.h"
#include "support/take_supply.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kRecordMonitorTrack;

// The test's own thread as the UI thread: what the core thread hands to the UI thread (a refused
// copy, to be freed there) waits until run(), as it waits for the program's UI loop. Without it
// the hand-over has nowhere to go and the copy is lost.
class TestThreadAsUi {
 public:
  TestThreadAsUi() {
    uiThread() = std::this_thread::get_id();
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return std::this_thread::get_id() == uiThread(); };
    hooks.dispatcherPost = [](std::function<void()> fn) {
      std::lock_guard lock(mutex());
      queue().push_back(std::move(fn));
    };
    PublishRuntimeUiHooks(hooks);
  }
  // Runs what is still posted (before the session it belongs to goes).
  ~TestThreadAsUi() {
    run();
    ClearRuntimeUiHooks();
  }
  TestThreadAsUi(const TestThreadAsUi&) = delete;
  TestThreadAsUi& operator=(const TestThreadAsUi&) = delete;

  // Runs everything posted so far, and what that posts in turn. The UI thread only.
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex());
        if (queue().empty()) return;
        fn = std::move(queue().front());
        queue().pop_front();
      }
      fn();
    }
  }

 private:
  static std::thread::id& uiThread() {
    static std::thread::id id;
    return id;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::deque<std::function<void()>>& queue() {
    static std::deque<std::function<void()>> q;
    return q;
  }
};

// One layer recorded into the audio track's current cell, as the engine block records it; the
// finalisation it posts runs in the loop's next pass.
void RecordLayer(Track& track, int blocks) {
  track.record();
  Scene* cell = track.get_current_scene();
  Layer* take = nullptr;
  if (cell != nullptr) {
    for (Layer* l : cell->layers) {
      if (l != nullptr && l->recording) take = l;
    }
  }
  if (take == nullptr) return;
  constexpr int kBlock = 256;
  std::vector<float> input(kBlock, 0.3f);
  const float* channels[1] = {input.data()};
  const int map[1] = {0};
  for (int b = 0; b < blocks; ++b) {
    take->capture_input(channels, map, 1, 1, kBlock);
    take->playhead += static_cast<float>(kBlock);
    // The take's worker catches up, as it does in real time between two blocks.
    test::ServiceTakeAndCatchUp(*take);
  }
  track.stop_recording();
}

TEST(GridRequestsConcurrency, WaveformsAndTakeListsWhileTheCoreRecords) {
  test::ScopedTempDir runtime;
  test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
  GridSession grid;
  Track& audio = *grid.song().get_track_by_id(kAudioTrack);
  Track& rm = *grid.song().get_track_by_id(kRecordMonitorTrack);
  std::atomic<bool> done{false};

  std::thread core([&] {
    for (int round = 0; round < 12; ++round) {
      RecordLayer(audio, 4 + round);
      test::RecordMonitorTake(rm, 512 + 64 * round, 0.1f * (round % 5));
      grid.rig_.runPasses(2);
    }
    done.store(true);
  });

  int asked = 0;
  int waveforms = 0;
  while (!done.load() || asked < 50) {
    for (int layer = 0; layer < 6; ++layer) {
      const auto messages = grid.answer({{"type", "requestLayerWaveform"}, {"trackId", "0"}, {"sceneId", "sc1"},
                                         {"layerId", "l" + std::to_string(layer)}, {"maxPoints", 256}});
      ASSERT_EQ(messages.size(), 1u);
      if (!messages[0].contains("error")) ++waveforms;
    }
    const auto list = grid.answer({{"type", "requestRmTakes"}, {"trackId", "t3"}});
    ASSERT_EQ(list.size(), 2u);
    for (const json& take : list[0]["takes"]) {
      const auto wave = grid.answer({{"type", "requestRmTakeWaveform"}, {"trackId", "t3"}, {"clipId", take["clipId"]}});
      ASSERT_EQ(wave.size(), 1u);
      EXPECT_FALSE(wave[0].contains("error")) << wave[0].value("error", "");
    }
    grid.pump();
    ++asked;
  }
  core.join();
  EXPECT_GT(waveforms, 0);
  // Every recorded take is listed, whole, with its file in the takes folder.
  const auto list = grid.answer({{"type", "requestRmTakes"}, {"trackId", "t3"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["takes"].size(), 12u);
  for (const json& take : list[0]["takes"]) EXPECT_EQ(take["hasFileOnDisk"], true);
}

// The UI thread builds copies of the first row while the core thread records into the audio
// track's cell of that row and links the copies: the request reads the row under the Song's lock
// a track at a time, and the core links a copy only while what it copied is still there, or
// refuses it. Every row ends with one cell per track, and every copied layer holds a clip of the
// pool.
TEST(GridRequestsConcurrency, RowCopiesAreBuiltWhileTheCoreRecordsIntoTheirSourceRow) {
  GridSession grid;
  TestThreadAsUi ui;
  Track& audio = *grid.song().get_track_by_id(kAudioTrack);
  std::atomic<bool> done{false};

  std::thread core([&] {
    for (int round = 0; round < 8; ++round) {
      RecordLayer(audio, 2 + round);
      grid.rig_.runPasses(2);
    }
    done.store(true);
  });

  int asked = 0;
  while (!done.load() || asked < 4) {
    if (asked < 12) {
      const auto messages = grid.answer({{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}});
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages[0].value("ok", false), true);
      ++asked;
    }
    grid.pump();
  }
  core.join();
  // Every copy built while a take went in may have been refused, however the threads ran; with
  // nothing recording, a copy asked for now is linked.
  Song& song = grid.song();
  int scenes = 0;
  {
    std::lock_guard lock(song.structureMutex);
    scenes = song.sceneCount;
  }
  const auto last = grid.answer({{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}});
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last[0].value("ok", false), true);
  grid.rig_.runPasses(2);

  std::lock_guard lock(song.structureMutex);
  EXPECT_GT(song.sceneCount, scenes);
  for (Track* t : song.tracks) {
    ASSERT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    for (const Scene* cell : t->scenes) {
      for (const Layer* l : cell->layers) {
        if (!l || l->slotFree || l->clip == nullptr) continue;
        EXPECT_NE(std::find(song.clipPool.begin(), song.clipPool.end(), l->clip), song.clipPool.end());
      }
    }
  }
}

// The UI thread builds copies of the audio track, copying its cells a cell at a time under the
// Song's lock, while the core thread records into that track and links the copies: each copy is
// linked only while what it copied is still there, or refused. Every track ends with a cell per
// row, and every copied layer holds a clip of the pool.
TEST(GridRequestsConcurrency, TrackCopiesAreBuiltWhileTheCoreRecordsIntoTheirSource) {
  GridSession grid;
  TestThreadAsUi ui;
  Track& audio = *grid.song().get_track_by_id(kAudioTrack);
  std::atomic<bool> done{false};

  std::thread core([&] {
    for (int round = 0; round < 8; ++round) {
      RecordLayer(audio, 2 + round);
      grid.rig_.runPasses(2);
    }
    done.store(true);
  });

  const auto ask = [&grid] {
    const auto messages = grid.answer({{"type", "duplicateTrack"}, {"trackId", kAudioTrack}});
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].value("ok", false), true);
  };
  int asked = 0;
  while (!done.load() || asked < 4) {
    if (asked < 12) {
      ask();
      ++asked;
    }
    grid.pump();
  }
  core.join();
  // With nothing recording, a copy asked for now is linked.
  Song& song = grid.song();
  size_t tracks = 0;
  {
    std::lock_guard lock(song.structureMutex);
    tracks = song.tracks.size();
  }
  ask();
  grid.rig_.runPasses(2);

  std::lock_guard lock(song.structureMutex);
  EXPECT_GT(song.tracks.size(), tracks);
  for (Track* t : song.tracks) {
    ASSERT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    for (const Scene* cell : t->scenes) {
      for (const Layer* l : cell->layers) {
        if (!l || l->slotFree || l->clip == nullptr) continue;
        EXPECT_NE(std::find(song.clipPool.begin(), song.clipPool.end(), l->clip), song.clipPool.end());
      }
    }
  }
}

}  // namespace
}  // namespace tw
