// The page's full refresh builds every cell's layer list and every track's state on the UI thread
// while the core thread edits the same layers, cells and scenes: every value the refresh reads is
// written by the core under the Song's lock (which the refresh takes for each cell and track) or
// is an atomic. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "bus/ui_buses.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/fake_web_view.h"
#include "support/layer_material.h"
#include "ui/publish/session_refresh.h"

namespace tw {
namespace {

constexpr int kRefreshedAudioTrack = 0;
constexpr int kRefreshedSpreadTrack = 1;
constexpr int kRefreshedMidiTrack = 2;

void PostOrRelease(CoreCommand command) {
  if (!TryPostCoreCommand(command)) ReleaseCoreCommand(command);
}

// One round of the core's edits of what the refresh reads.
void PostLayerAndCellEdits(int round) {
  const bool odd = round % 2 != 0;
  const float value = static_cast<float>(round % 10) / 10.0f;
  PostOrRelease(CoreCommand(cmd::LayerSetVolume{kRefreshedAudioTrack, 0, 0, value}));
  PostOrRelease(CoreCommand(cmd::LayerSetPan{kRefreshedAudioTrack, 0, 0, value}));
  PostOrRelease(CoreCommand(cmd::LayerSetGain{kRefreshedAudioTrack, 0, 1, value}));
  PostOrRelease(CoreCommand(cmd::LayerToggleMute{kRefreshedAudioTrack, 0, 0, odd}));
  PostOrRelease(CoreCommand(cmd::LayerToggleSolo{kRefreshedAudioTrack, 0, 1, odd}));
  // The track's reverse, the uniform way and the way that turns every layer's own flag over.
  PostOrRelease(odd ? CoreCommand(cmd::TrackReverseOn{kRefreshedAudioTrack}) : CoreCommand(cmd::TrackReverseOff{kRefreshedAudioTrack}));
  PostOrRelease(CoreCommand(cmd::TrackSetReverse{.trackId = kRefreshedAudioTrack, .reversed = static_cast<uint8_t>(odd ? 0 : 1)}));
  // Auto-spread switched on fills the track's other cells with its current cell's layers.
  PostOrRelease(odd ? CoreCommand(cmd::TrackAutoSpreadOn{kRefreshedSpreadTrack}) : CoreCommand(cmd::TrackAutoSpreadOff{kRefreshedSpreadTrack}));
  PostOrRelease(CoreCommand(cmd::CellAddEmptyMidiLayer{kRefreshedMidiTrack, round % 4, 1.0}));
  if (round % 5 == 4) {
    PostOrRelease(CoreCommand(cmd::CellClear{kRefreshedMidiTrack, round % 4, {}}));
    PostOrRelease(CoreCommand(cmd::CellClear{kRefreshedSpreadTrack, 1 + round % 3, {}}));
  }
  // A row comes and goes again.
  if (round % 8 == 3) PostOrRelease(CoreCommand(cmd::SceneCreate{}));
  if (round % 8 == 7) PostOrRelease(CoreCommand(cmd::SceneDelete{4, {}}));
}

TEST(SessionRefreshConcurrencyTest, TheRefreshIsBuiltWhileTheCoreEditsLayersCellsAndScenes) {
  test::CoreLoopRig rig(3, 4);
  Song& song = rig.song();
  {
    std::lock_guard lock(song.structureMutex);
    song.get_track_by_id(kRefreshedMidiTrack)->type.store(TrackType::kMidi);
  }
  ASSERT_NE(test::AddAudioLayer(song, kRefreshedAudioTrack, 0, 4410, 2), nullptr);
  ASSERT_NE(test::AddAudioLayer(song, kRefreshedAudioTrack, 0, 2205, 1), nullptr);
  ASSERT_NE(test::AddAudioLayer(song, kRefreshedSpreadTrack, 0, 2205, 1), nullptr);
  ASSERT_NE(test::AddMidiLayer(song, kRefreshedMidiTrack, 0, {{0x90, 60, 100, 0}, {0x80, 60, 0, 11025}}, 88200), nullptr);
  rig.runPasses(1);
  rig.takeEvents();

  std::atomic<bool> done{false};
  std::atomic<int> refreshes{0};
  std::thread ui([&] {
    test::FakeWebView view;
    while (!done.load()) {
      SendMainShellSessionInitAndRefreshSpa(&view, &song);
      view.Clear();
      refreshes.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int round = 0;
  for (; (round < 200 || refreshes.load() < 30) && std::chrono::steady_clock::now() < deadline; ++round) {
    PostLayerAndCellEdits(round);
    rig.runPasses(1);
    rig.takeEvents();
  }
  done.store(true);
  ui.join();
  EXPECT_GE(round, 200);
  EXPECT_GE(refreshes.load(), 30);
  std::lock_guard lock(song.structureMutex);
  EXPECT_FALSE(song.tracks.empty());
}

}  // namespace
}  // namespace tw
