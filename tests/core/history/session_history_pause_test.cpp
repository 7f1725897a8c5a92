// Which history steps hold the audio engine while they work, over a scripted PortAudio whose
// stream records its stops and starts: the stream is never stopped for a step.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/history/history_test_session.h"
#include "core/history/session_history_recorder.h"
#include "engine/audio_server.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw::test {
namespace {

using K = SessionHistoryKind;

class HistoryPauseTest : public ::testing::Test {
 protected:
  // The fake's host API and device have to be in place before the rig selects device 0, and the
  // stream has to be started before a test can tell that a step left it alone.
  HistoryPauseTest() : installed_(fake_) {
    ResetAudioStreamStateForTest();
    fake_.setHostApis({{"ALSA", paALSA}});
    fake_.setDevices({{"card", 0, 2, 2, 48000, 0.004, 0.004}}, 0, 0);
    rig_.audio().selectOutputDevice(0);
    EXPECT_TRUE(rig_.audio().reconfigure(48000, 256));
    EXPECT_EQ(rig_.audio().start_audio(0), paNoError);
    rig_.song().renumber_tracks();
  }
  ~HistoryPauseTest() override {
    // The destructor body runs before the members go, so the stream is stopped while the fake is
    // still installed.
    rig_.audio().stop_audio();
    ResetAudioStreamStateForTest();
  }

  // Declaration order matters: members are destroyed from the last to the first, so the rig goes
  // before the installed fake, and the fake itself goes last.
  FakePortAudio fake_;
  ScopedFakePortAudio installed_;
  CoreLoopRig rig_{3, 4};
};

TEST_F(HistoryPauseTest, StructuralStepsHoldTheEngineWhileTheStreamPlaysOn) {
  struct Case {
    const char* name;
    std::function<SessionHistoryAction(CoreLoopRig&)> record;
    bool pauses;
  };
  // The cases share one rig and run in this order, each on what the earlier ones left. The removal
  // without mappings has to precede the one that adds a mapping, since that mapping would
  // otherwise turn it into a step that holds the engine.
  const std::vector<Case> cases = {
      {"track volume", [](CoreLoopRig& rig) {
         SessionHistoryAction a;
         a.kind = K::TrackMixValue;
         a.track = TrackAt(rig, 0);
         a.trackId = 0;
         a.oldFloat = 0.5f;
         return a;
       }, false},
      {"track move", [](CoreLoopRig&) {
         SessionHistoryAction a;
         a.kind = K::TrackMove;
         a.slot = 0;
         a.otherSlot = 1;
         return a;
       }, true},
      {"cell restore", [](CoreLoopRig& rig) {
         SessionHistoryAction a;
         a.kind = K::CellRestore;
         a.track = TrackAt(rig, 1);
         // The id is read from the track itself, because the track move before this case has
         // changed which track slot 1 holds.
         a.trackId = TrackAt(rig, 1)->id;
         a.sceneIndex = 0;
         // Held while the cell is cloned and released on return, before the record is applied.
         std::lock_guard lock(rig.song().structureMutex);
         a.retainedCell = cloneCellForHistory(TrackAt(rig, 1), 0);
         return a;
       }, true},
      {"track removal without mappings", [](CoreLoopRig& rig) {
         SessionHistoryAction a;
         a.kind = K::TrackRemove;
         a.track = TrackAt(rig, 2);
         a.trackId = TrackAt(rig, 2)->id;
         return a;
       }, false},
      {"track removal with mappings", [](CoreLoopRig& rig) {
         EXPECT_TRUE(rig.song().add_midi_mapping(-1, "PLAY", "toggle", "note", 36, 0));
         SessionHistoryAction a;
         a.kind = K::TrackRemove;
         a.track = TrackAt(rig, 1);
         a.trackId = TrackAt(rig, 1)->id;
         return a;
       }, true},
      {"mapping edit", [](CoreLoopRig& rig) {
         SessionHistoryAction a;
         a.kind = K::MidiMappingEdit;
         // Captured from the song just before the step, so the table the record expects is the one
         // in force.
         a.expectedMappings = CaptureHistoryMidiMappingTable(&rig.song());
         a.sessionGeneration = rig.song().projectSessionGeneration.load();
         return a;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set-up and earlier cases have already moved these counters, so the checks compare
    // differences.
    const int stops = fake_.stopCalls;
    const int starts = fake_.startCalls;
    const uint64_t holds = rig_.audio().engineHoldCount.load();
    SessionHistoryAction record = c.record(rig_);
    bool applied = false;
    ApplyRecord(rig_, record, applied);
    EXPECT_TRUE(applied);
    // A structural step takes exactly one hold however much it changes; the others take none.
    EXPECT_EQ(rig_.audio().engineHoldCount.load() - holds, c.pauses ? 1u : 0u);
    EXPECT_EQ(fake_.stopCalls, stops);
    EXPECT_EQ(fake_.startCalls, starts);
    EXPECT_TRUE(AudioServer::isStreamActive());
    EXPECT_EQ(rig_.audio().engineHeld.load(), 0);
    EXPECT_EQ(rig_.audio().engineEnabled.load(), 1) << "the engine runs again afterwards";
  }
}

TEST_F(HistoryPauseTest, AStoppedEngineIsNotStartedByAStructuralStep) {
  // The engine is switched off before the step, so a hold that ended by simply enabling the
  // engine, without regard to its earlier state, would fail the last check.
  rig_.audio().pause_engine(false);
  const int starts = fake_.startCalls;
  SessionHistoryAction a;
  a.kind = K::SceneMove;
  a.slot = 0;
  a.otherSlot = 2;
  bool applied = false;
  ApplyRecord(rig_, a, applied);
  EXPECT_TRUE(applied);
  EXPECT_EQ(fake_.startCalls, starts);
  EXPECT_EQ(rig_.audio().engineEnabled.load(), 0);
}

}  // namespace
}  // namespace tw::test
