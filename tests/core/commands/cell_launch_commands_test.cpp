/*
 * Posts launch, record, stop and stop-button commands to a core loop and checks the timed-action
 * queue, the trigger flags and the undo history they leave. A test sets track and transport state
 * directly on the song, sends a command through run(), which posts it and makes one loop pass, and
 * then compares a copy of the queue with the expected entries. While a fixture lives, the handler
 * for TransportPlay is replaced by a recorder, so a launch that asks for the transport shows up in
 * a static list. That list outlives the fixture, so the constructor empties it before the test
 * body runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/ui_event.h"
#include "core/commands/cell_launch_operations.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/history/session_history.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "support/command_builder.h"
#include "support/core_loop_rig.h"

namespace tw {
namespace {

using test::CoreLoopRig;

using test::Make;

// Transport starts asked for by a launch, seen in place of the transport handler.
std::vector<uint8_t>& TransportPlays() {
  // Static because the handler is a plain function pointer and has no object to store its findings
  // in.
  static std::vector<uint8_t> plays;
  return plays;
}

// Notes the fromLaunch flag and reports the command as done without touching transportRunning, so
// the transport state stays as the test set it.
CoreDispatchResult RecordTransportPlay(CoreDispatchContext&, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::TransportPlay>()) TransportPlays().push_back(p->fromLaunch);
  return CoreDispatchResult::kDone;
}

// A queued action as the tests compare it.
struct Queued {
  // The defaulted comparison makes vector checks sensitive to order as well as content. Other
  // fields of a TimedAction take no part in it.
  int32_t type;
  int32_t trackId;
  int32_t scene;
  bool operator==(const Queued&) const = default;
};

class CellLaunchCommandsTest : public ::testing::Test {
 protected:
  // The rig is declared before previousPlay_, so it is built before the handler is swapped, and
  // the destructor body restores the handler while the rig still exists. The first pass and
  // takeEvents() flush start-up events, so a test sees just what its own commands publish.
  CellLaunchCommandsTest()
      : previousPlay_(
            SetCoreCommandHandlerForTesting(kCoreCommandAlternative<cmd::TransportPlay>, &RecordTransportPlay)) {
    TransportPlays().clear();
    rig.runPasses(1);
    rig.takeEvents();
  }
  ~CellLaunchCommandsTest() override {
    SetCoreCommandHandlerForTesting(kCoreCommandAlternative<cmd::TransportPlay>, previousPlay_);
  }

  // A failed ASSERT here leaves run() but not the calling test, so the checks after it still
  // execute.
  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }

  // Dereferences the lookup unchecked, so the id must be one of the rig's tracks.
  Track& track(int32_t id) { return *rig.song().get_track_by_id(id); }
  uint64_t generation() { return rig.song().projectSessionGeneration.load(); }

  // One second of stereo silence at 48 kHz as a layer of the cell.
  Layer* addAudioLayer(int32_t trackId, int32_t scene) {
    // 96000 samples are 48000 frames of 2 channels, which last one second at 48000 Hz.
    AudioClip* clip = rig.song().create_AudioClip(std::vector<float>(96000, 0.0f), 2, 48000, 48000, -1);
    return track(trackId).scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
  }

  std::vector<Queued> queue() {
    // The song's list is copied under its mutex into plain values, so tests compare after the lock
    // is released and keep no pointers to queued actions.
    std::lock_guard lock(rig.song().timedActionMutex);
    std::vector<Queued> out;
    for (const TimedAction* a : rig.song().timedActions) out.push_back({a->type, a->trackId, a->scene});
    return out;
  }

  CoreCommand fire(int32_t trackId, int32_t scene) {
    return Make<cmd::CellFire>([&](auto& p) {
      p.trackId = trackId;
      p.sceneId = scene;
    });
  }

  // Three tracks with four cells: track ids 0 to 2 and scenes 0 to 3 are valid in these tests.
  CoreLoopRig rig{3, 4};

 private:
  CoreCommandHandler previousPlay_;
};

TEST_F(CellLaunchCommandsTest, QuantisedFireQueuesOneLaunchAndARefireReplacesIt) {
  // With a quantise mode set and the transport running, the launch has to wait in the queue rather
  // than start in this pass.
  track(0).quantizeMode = 1;
  rig.song().transportRunning.store(true);
  run(fire(0, 2));
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StartPlaying, 0, 2}}));
  EXPECT_EQ(track(0).pendingCellScene.load(), 2);
  EXPECT_TRUE(track(0).isTriggeredForPlaying.load());
  // Scene 3 takes the place of scene 2 on the same track: the queue still holds one entry, and the
  // pending scene follows it.
  run(fire(0, 3));
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StartPlaying, 0, 3}}));
  EXPECT_EQ(track(0).pendingCellScene.load(), 3);
  EXPECT_TRUE(TransportPlays().empty());
}

TEST_F(CellLaunchCommandsTest, FireWhileStoppedStartsTheCellAndTheTransportInOnePass) {
  // Quantised again, but the transport is stopped, so the launch does not wait in the queue.
  track(0).quantizeMode = 1;
  addAudioLayer(0, 1);
  run(fire(0, 1));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(track(0).currentSceneIndex, 1);
  EXPECT_TRUE(track(0).isPlaying.load());
  // Exactly one request, carrying fromLaunch = 1.
  EXPECT_EQ(TransportPlays(), (std::vector<uint8_t>{1}));
}

TEST_F(CellLaunchCommandsTest, FireInModeZeroWhileStoppedLeavesTheTransportAlone) {
  addAudioLayer(0, 1);
  run(fire(0, 1));
  EXPECT_TRUE(track(0).isPlaying.load());
  EXPECT_TRUE(TransportPlays().empty());
}

TEST_F(CellLaunchCommandsTest, QuantisedFinishQueuesTheStopAheadOfEverything) {
  Track& t = track(0);
  t.quantizeMode = 2;
  t.currentSceneIndex = 1;
  // The recording state is set by hand; no input is captured in this test.
  t.isRecording.store(true);
  t.continuousOverdub = true;
  rig.song().transportRunning.store(true);
  // Another track's launch is already waiting, so the expected order proves that the stop goes in
  // front of it instead of at the end.
  rig.song().queue_timed_action(new TimedAction(TimedAction::StartPlaying, 1, 2, true));
  run(Make<cmd::CellFire>([&](auto& p) {
    p.trackId = 0;
    p.sceneId = 1;
    p.finishRecording = 1;
    // A finish needs the current session generation; the refusal test below shows that generation
    // + 1 has no effect.
    p.sessionGeneration = generation();
  }));
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StopRecording, 0, 1}, {TimedAction::StartPlaying, 1, 2}}));
  // The trigger flag stays up while the stop is waiting, although the track is already recording.
  EXPECT_TRUE(t.isTriggeredForRecording.load());
  EXPECT_FALSE(t.continuousOverdub);
  const auto& undo = rig.loop().history().undoStack();
  ASSERT_EQ(undo.size(), 1u);
  // The one undo step goes from 1 to 0, matching continuousOverdub, which the finish turned from
  // true to false.
  EXPECT_EQ(undo.back().trackSettingParam, 9);
  EXPECT_EQ(undo.back().oldInt, 1);
  EXPECT_EQ(undo.back().newInt, 0);
  t.isRecording.store(false);
}

// Refused or empty commands: no queued action, no launch state, no history.
TEST_F(CellLaunchCommandsTest, RefusedLaunchesChangeNothing) {
  // This state gives the refusals their causes: track 0 is armed with a layer in cell 0, track 1
  // is unarmed, and track 2 is the Return track.
  addAudioLayer(0, 0);
  track(0).armed = 1;
  track(2).set_type(3);
  struct Case {
    const char* name;
    std::function<CoreCommand()> make;
  };
  // One above the current generation, so it cannot match the running session.
  const uint64_t stale = generation() + 1;
  const Case cases[] = {
      {"finish with a stale session",
       [&] {
         return Make<cmd::CellFire>([&](auto& p) {
           p.trackId = 0;
           p.finishRecording = 1;
           p.sessionGeneration = stale;
         });
       }},
      {"finish without a session", [&] { return Make<cmd::CellFire>([&](auto& p) { p.finishRecording = 1; }); }},
      {"cancel with a stale session",
       [&] {
         return Make<cmd::CellFire>([&](auto& p) {
           p.cancelPending = 1;
           p.sessionGeneration = stale;
         });
       }},
      {"fire an unknown track", [&] { return fire(42, 0); }},
      {"fire a Return track", [&] { return fire(2, 0); }},
      {"fire past the last cell", [&] { return fire(0, 4); }},
      {"record mode 3", [&] { return Make<cmd::CellRecord>([&](auto& p) { p.trackId = 1; p.recordMode = 3; }); }},
      {"record mode 1 in a stale session",
       [&] {
         return Make<cmd::CellRecord>([&](auto& p) {
           p.trackId = 0;
           p.recordMode = 1;
           p.sessionGeneration = stale;
         });
       }},
      {"record on an unarmed track",
       [&] { return Make<cmd::CellRecord>([&](auto& p) { p.trackId = 1; p.sceneId = 1; }); }},
      {"record mode 0 into a cell with a layer",
       [&] { return Make<cmd::CellRecord>([&](auto& p) { p.trackId = 0; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, after the shared setup, so a difference can come only from the
    // command under test.
    const std::string before = rig.fingerprint();
    run(c.make());
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_TRUE(queue().empty());
    for (int32_t id : {0, 1}) {
      EXPECT_FALSE(track(id).isTriggeredForPlaying.load());
      EXPECT_FALSE(track(id).isTriggeredForRecording.load());
      EXPECT_FALSE(track(id).isRecording.load());
    }
    // The cases share one rig and the history is never cleared, so a step left by an earlier case
    // would show here too.
    EXPECT_TRUE(rig.loop().history().undoStack().empty());
  }
}

TEST_F(CellLaunchCommandsTest, RecordIntoACellWithItsStopButtonOffDoesNothing) {
  // Arming the track removes the other reason for a refusal, leaving the stop button as the cause.
  track(1).armed = 1;
  run(Make<cmd::CellSetStopButton>([](auto& p) { p.trackId = 1; p.sceneId = 2; }));
  ASSERT_FALSE(track(1).scenes[2]->StopButtonEnabled.load());
  run(Make<cmd::CellRecord>([](auto& p) { p.trackId = 1; p.sceneId = 2; }));
  EXPECT_FALSE(track(1).isRecording.load());
  EXPECT_FALSE(track(1).isTriggeredForRecording.load());
}

TEST_F(CellLaunchCommandsTest, QuantisedRecordQueuesPlayAndRecordAndCancelWithdrawsThem) {
  Track& t = track(1);
  t.armed = 1;
  t.quantizeMode = 1;
  rig.song().transportRunning.store(true);
  run(Make<cmd::CellRecord>([](auto& p) { p.trackId = 1; p.sceneId = 2; }));
  // Play comes before record for the same cell, so both actions must be withdrawn by the cancel.
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StartPlaying, 1, 2}, {TimedAction::StartRecording, 1, 2}}));
  EXPECT_TRUE(t.isTriggeredForRecording.load());
  EXPECT_EQ(t.pendingCellScene.load(), 2);
  run(Make<cmd::CellFire>([&](auto& p) {
    p.trackId = 1;
    p.sceneId = 2;
    p.cancelPending = 1;
    p.cancelRecording = 1;
    p.sessionGeneration = generation();
  }));
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(t.isTriggeredForRecording.load());
  // A pending scene of -1 means that no cell is waiting.
  EXPECT_EQ(t.pendingCellScene.load(), -1);
}

TEST_F(CellLaunchCommandsTest, CancellingARecordTriggerKeepsOtherTracksLaunches) {
  for (int32_t id : {0, 1}) {
    track(id).armed = 1;
    track(id).quantizeMode = 1;
  }
  rig.song().transportRunning.store(true);
  run(Make<cmd::CellRecord>([](auto& p) { p.trackId = 0; p.sceneId = 1; }));
  run(Make<cmd::CellRecord>([](auto& p) { p.trackId = 1; p.sceneId = 3; }));
  // Track 0's play and record entries both go, while track 1's pair keeps its order.
  run(Make<cmd::TrackCancelRecordTrigger>([](auto& p) { p.trackId = 0; }));
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StartPlaying, 1, 3}, {TimedAction::StartRecording, 1, 3}}));
  EXPECT_FALSE(track(0).isTriggeredForRecording.load());
  EXPECT_EQ(track(0).pendingCellScene.load(), -1);
  EXPECT_TRUE(track(1).isTriggeredForRecording.load());
}

TEST_F(CellLaunchCommandsTest, StopButtonOfACellWithLayersStaysOn) {
  addAudioLayer(0, 1);
  // The refused switch must leave the edit revision alone, yet still publish an event with enabled
  // true, so a listener learns the state that holds.
  const uint64_t revision = rig.song().editRevision.load();
  run(Make<cmd::CellSetStopButton>([](auto& p) { p.trackId = 0; p.sceneId = 1; }));
  EXPECT_TRUE(track(0).scenes[1]->StopButtonEnabled.load());
  EXPECT_EQ(rig.song().editRevision.load(), revision);
  bool published = false;
  for (const UiEvent& e : rig.takeEvents()) {
    if (const auto* s = e.getIf<CellStopButtonChanged>()) {
      published = true;
      EXPECT_TRUE(s->enabled);
    }
  }
  EXPECT_TRUE(published);
}

TEST_F(CellLaunchCommandsTest, StopButtonOffCancelsTheCellsQueuedLaunch) {
  track(0).quantizeMode = 1;
  rig.song().transportRunning.store(true);
  run(fire(0, 3));
  const uint64_t revision = rig.song().editRevision.load();
  run(Make<cmd::CellSetStopButton>([](auto& p) { p.trackId = 0; p.sceneId = 3; }));
  EXPECT_FALSE(track(0).scenes[3]->StopButtonEnabled.load());
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(track(0).isTriggeredForPlaying.load());
  // Here the cell is empty and the switch takes effect, so it counts as an edit.
  EXPECT_GT(rig.song().editRevision.load(), revision);
}

TEST_F(CellLaunchCommandsTest, TrackStopClearsItsQueueAndTriggers) {
  track(0).quantizeMode = 1;
  track(1).quantizeMode = 1;
  rig.song().transportRunning.store(true);
  run(fire(0, 3));
  run(fire(1, 2));
  run(Make<cmd::TrackStop>([](auto& p) { p.trackId = 0; }));
  EXPECT_EQ(queue(), (std::vector<Queued>{{TimedAction::StartPlaying, 1, 2}})) << "track 1 keeps its launch";
  EXPECT_FALSE(track(0).isTriggeredForPlaying.load());
  EXPECT_EQ(track(0).pendingCellScene.load(), -1);
}

TEST_F(CellLaunchCommandsTest, TrackFireOnALinkedRecordMonitorTrackStopsTheWholeGroup) {
  for (int32_t id : {0, 1}) {
    track(id).set_is_record_monitor(true);
    track(id).rmLinkStart = true;
  }
  // The recording runs on track 1 while the command names track 0, so the stop has to travel
  // through the link.
  track(1).isRecording.store(true);
  run(Make<cmd::TrackFire>([](auto& p) { p.trackId = 0; }));
  EXPECT_FALSE(track(1).isRecording.load());
  EXPECT_FALSE(track(0).isRecording.load());
}

TEST_F(CellLaunchCommandsTest, ALaunchedCellIsPublishedOnlyOnceItsLayersReportPositions) {
  Layer* layer = addAudioLayer(0, 0);
  track(0).engineActive.store(true);
  rig.setEngineRunning(true);
  // Draining the events on each call means a count covers only what was published since the
  // previous call.
  auto cellsPublished = [&] {
    int n = 0;
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* c = e.getIf<SceneLayersChanged>()) n += c->trackId == 0 && c->sceneId == 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_FALSE(CellLayersReadyToPublish(&rig.song(), &rig.audio(), 0, 0));
  // The stop gives the loop a reason to publish the cell, which is then held back.
  run(Make<cmd::TrackStop>([](auto& p) { p.trackId = 0; }));
  EXPECT_EQ(cellsPublished(), 0) << "held back: the layer has no position for this transport";
  // The snapshot carries the current transport reset serial and the layer's phase revision, tying
  // the position to this transport run.
  layer->publish_audio_playback_snapshot(0.25, 0.25, 4.0, 0.0, 1.0, -1.0, -1.0, false, 0, 0.0,
                                         rig.song().transportResetSerial.load(), layer->get_phase_revision());
  // No new command is posted: the held cell goes out on the next pass by itself.
  rig.runPasses(1);
  EXPECT_EQ(cellsPublished(), 1);
  rig.setEngineRunning(false);
  track(0).engineActive.store(false);
}

}  // namespace
}  // namespace tw
