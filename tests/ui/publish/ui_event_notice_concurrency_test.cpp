// The UI thread builds the track states and cell layer lists the core's notices stand for, from
// the song as it is, while the core thread fires and stops cells, tracks and scenes and runs the
// bar passes that carry them out: every value the builders read is written by the core under the
// Song's lock (which the builders take) or is an atomic. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "core/commands/ui_snapshot_builders.h"
#include "records/session_modes.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/layer_material.h"
#include "ui/publish/ui_event_json.h"

namespace tw {
namespace {

void PostLaunchCommand(CoreCommand command) {
  if (!TryPostCoreCommand(command)) ReleaseCoreCommand(command);
}

// One round of the core's launches: cells and tracks fired and stopped, a scene fired and
// stopped, each queued for the bar or carried out at once as the track's mode says.
void PostLaunches(int round) {
  const int32_t track = round % 3;
  const int32_t scene = (round / 3) % 2;
  cmd::CellFire fire;
  fire.trackId = track;
  fire.sceneId = scene;
  PostLaunchCommand(CoreCommand(fire));
  if (round % 4 == 1) PostLaunchCommand(CoreCommand(cmd::TrackStop{track}));
  if (round % 5 == 2) PostLaunchCommand(CoreCommand(cmd::TrackFire{(track + 1) % 3}));
  if (round % 7 == 3) PostLaunchCommand(CoreCommand(cmd::SceneFire{.sceneIndex = scene}));
  if (round % 11 == 5) PostLaunchCommand(CoreCommand(cmd::SceneStop{scene}));
}

TEST(UiEventNoticeConcurrencyTest, NoticesAreBuiltWhileTheCoreLaunchesAndRunsTheBarPasses) {
  test::CoreLoopRig rig(3, 2);
  Song& song = rig.song();
  for (int32_t track = 0; track < 3; ++track) {
    for (int32_t scene = 0; scene < 2; ++scene) ASSERT_NE(test::AddAudioLayer(song, track, scene, 4410, 2), nullptr);
  }
  ASSERT_NE(test::AddMidiLayer(song, 2, 1, {{0x90, 60, 100, 0}, {0x80, 60, 0, 11025}}, 88200), nullptr);
  {
    std::lock_guard lock(song.structureMutex);
    song.get_track_by_id(0)->quantizeMode = QuantizeMode::kOneBar;
    song.get_track_by_id(1)->quantizeMode = QuantizeMode::kImmediate;
    song.get_track_by_id(2)->quantizeMode = QuantizeMode::kOneBar;
  }
  song.transportRunning.store(true);
  rig.runPasses(1);
  rig.takeEvents();
  // The page's track ids are the tracks' places in the runtime's song.
  PublishRuntimeContext({&song, nullptr, nullptr, true, false});

  std::atomic<bool> done{false};
  std::atomic<int> rendered{0};  // notices built and rendered
  std::thread ui([&] {
    // The event pump's part: each notice becomes its record, built from the song now, and is
    // rendered for the page.
    while (!done.load()) {
      UiEvent event;
      {
        UiEventBusRef bus = AcquireUiEventBus();
        if (!bus || !bus->tryPop(event)) {
          std::this_thread::yield();
          continue;
        }
      }
      const bool notice = event.holds<TrackStateNotice>() || event.holds<SceneLayersNotice>();
      ResolveUiEventNotice(&song, &rig.audio(), event);
      nlohmann::json message;
      if (UiEventToJson(event, message) && notice) rendered.fetch_add(1);
      ReleaseUiEvent(event);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int round = 0;
  int barsWithLaunches = 0;
  for (; (round < 400 || rendered.load() < 100) && std::chrono::steady_clock::now() < deadline; ++round) {
    PostLaunches(round);
    rig.runPasses(1);
    // The bar line: the queued launches and stops are carried out, as the render's bar pass does.
    if (round % 3 == 2) {
      {
        std::lock_guard lock(song.timedActionMutex);
        if (!song.timedActions.empty()) ++barsWithLaunches;
      }
      song.on_full_bar();
    }
  }
  done.store(true);
  ui.join();
  ClearRuntimeContext();
  EXPECT_GE(round, 400);
  EXPECT_GT(barsWithLaunches, 0) << "no bar pass carried out a queued launch";
  EXPECT_GE(rendered.load(), 100);
}

}  // namespace
}  // namespace tw
