// Track setting, routing, record-monitor and track move edits made through their commands, then
// undone and redone through the history commands.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/history/history_test_session.h"
#include "core/plugin_command_fixture.h"
#include "core/history/session_history_operations.h"
#include "engine/audio_server.h"
#include "records/session_modes.h"
#include "session/song/timed_action.h"

namespace tw::test {
namespace {

CoreCommand Outputs(int32_t track, std::vector<int32_t> channels) {
  cmd::TrackSetOutputChannels p;
  p.trackId = track;
  p.channels = HeapBox<std::vector<int32_t>>::make(std::move(channels));
  return CoreCommand(p);
}

// Gives the track a device with two outputs, so that a bus routes it to channels {0, 1}.
void TwoOutputDevice(CoreLoopRig& rig, int track) {
  rig.audio().engineOutputChannels.store(2);
  TrackAt(rig, track)->audioCfg_ = &rig.audio();
}

struct CommandEditCase {
  const char* name;
  std::function<void(CoreLoopRig&)> prepare;
  std::function<CoreCommand()> command;
  const char* target = nullptr;  // track 0's output target after the edit ("" explicit channels); null: not checked
};

void Check(const CommandEditCase& c) {
  SCOPED_TRACE(c.name);
  CoreLoopRig rig(4, 4);
  rig.song().renumber_tracks();
  if (c.prepare) c.prepare(rig);
  const std::string before = rig.fingerprint();
  ASSERT_TRUE(rig.post(c.command()));
  rig.runPasses(1);
  const std::string after = rig.fingerprint();
  ASSERT_NE(before, after) << "the edit changes the session";
  if (c.target) {
    EXPECT_EQ(TrackAt(rig, 0)->get_output_target(), c.target);
  }
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
  rig.runPasses(1);
  EXPECT_SAME_SESSION(before, rig.fingerprint());
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionRedo{})));
  rig.runPasses(1);
  EXPECT_SAME_SESSION(after, rig.fingerprint());
}

// The command changes the session; undo gives back the session before it and redo the one after.
TEST(SessionHistoryTrackSetting, UndoGivesBackTheSessionBeforeTheEditAndRedoTheOneAfter) {
  const std::vector<CommandEditCase> cases = {
      {"record-monitor flag switched off", [](CoreLoopRig& rig) { TrackAt(rig, 0)->set_is_record_monitor(true); },
       [] { return CoreCommand(cmd::TrackSetRecordMonitor{0, 0}); }},
      {"record-monitor flag switched on", nullptr, [] { return CoreCommand(cmd::TrackSetRecordMonitor{0, 1}); }},
      // Without a device a bus leaves no channels, while a new track starts on the master bus
      // with {0, 1}: undo gives back the channels as they were.
      {"a bus over channels the bus does not give", nullptr, [] { return Outputs(0, {-2, -2}); }, "pfl"},
      {"explicit channels over the master bus's own", [](CoreLoopRig& rig) { TwoOutputDevice(rig, 0); },
       [] { return Outputs(0, {0, 1}); }, ""},
      {"an empty list over a bus without channels",
       [](CoreLoopRig& rig) { applyTrackOutputRouting(TrackAt(rig, 0), {}, "pfl"); }, [] { return Outputs(0, {}); },
       ""},
      // The switch leaves the default names as they were; the move renumbers the tracks, which
      // renames the default-named ones by their order among tracks of their kind.
      {"a track move after a record-monitor switch",
       [](CoreLoopRig& rig) {
         ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackSetRecordMonitor{1, 1})));
         rig.runPasses(1);
       },
       [] { return CoreCommand(cmd::TrackReorder{3, 0}); }},
      {"the master bus over explicit channels equal to its own",
       [](CoreLoopRig& rig) {
         TwoOutputDevice(rig, 0);
         TrackAt(rig, 0)->set_outChs({1});
         TrackAt(rig, 0)->set_outChs({0, 1});
       },
       [] { return Outputs(0, {-1, -1}); }, "master"},
  };
  for (const CommandEditCase& c : cases) Check(c);
}

// Undoing an arm disarms as the arm command does: a record trigger queued for another cell
// meanwhile goes with it, so the track does not start recording disarmed on the next bar.
TEST(SessionHistoryTrackSetting, UndoingAnArmCancelsTheRecordTriggerQueuedMeanwhile) {
  CoreLoopRig rig(2, 4);
  Track& track = *TrackAt(rig, 0);
  track.quantizeMode = 1;
  rig.song().transportRunning.store(true);
  for (CoreCommand command : {CoreCommand(cmd::TrackSetArmed{.trackId = 0, .armed = 1}), CoreCommand(cmd::CellRecord{0, 2, 0, 0, 0}),
                              CoreCommand(cmd::SessionUndo{})}) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }
  EXPECT_EQ(track.armed, 0);
  EXPECT_FALSE(track.isTriggeredForRecording.load());
  EXPECT_EQ(track.pendingCellScene.load(), -1);
  std::lock_guard lock(rig.song().timedActionMutex);
  for (const TimedAction* a : rig.song().timedActions) EXPECT_NE(a->trackId, 0) << "action type " << a->type;
}

// A track routed to the master bus takes the master's channels, as every track on the bus does
// after a change of the master's channels: undoing such a change then gives the track back the
// channels it had.
TEST(SessionHistoryTrackSetting, UndoingAMasterOutputChangeGivesATrackRoutedToTheMasterItsChannels) {
  CoreLoopRig rig(2, 4);
  cmd::MasterSetOutputChannels master;
  master.channels = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>{1, 0});
  for (CoreCommand command : {Outputs(0, {-2, -2}), Outputs(0, {-1, -1})}) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }
  const std::string routed = rig.fingerprint();
  for (CoreCommand command : {CoreCommand(master), CoreCommand(cmd::SessionUndo{})}) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }
  EXPECT_SAME_SESSION(routed, rig.fingerprint());
}

// A plug-in with audio inputs that shows whether its transport runs.
class InputPlugin : public StubPlugin {
 public:
  InputPlugin() : StubPlugin(nullptr, 48000, 64, "Input", "/plugins/input.vst3") {}
  bool isTransportPlaying() override { return running; }
  bool transportPlay() override { return running = true; }
  bool transportStop() override {
    running = false;
    return true;
  }
  bool running = false;
};

class MonitoringHistoryTest : public PluginCommandFixture {};

// Undo and redo start and stop a track's input plug-ins as the edit itself did: an audio track
// whose auto monitoring follows its arm, with the transport stopped.
TEST_F(MonitoringHistoryTest, UndoAndRedoStartAndStopInputPluginsAsTheEditDid) {
  struct Case {
    const char* name;
    CoreCommand command;
  };
  const Case cases[] = {
      {"arm", CoreCommand(cmd::TrackSetArmed{.trackId = 0, .armed = 1})},
      {"monitor style input only", CoreCommand(cmd::TrackSetMonitoring{0, MonitorStyle::kInputOnly, 1})},
      {"auto monitoring independent of arm", CoreCommand(cmd::TrackSetMonitoring{0, MonitorStyle::kAuto, 0})},
  };
  Track& track = *rig.song().get_track_by_id(0);
  track.monitorStyle.store(MonitorStyle::kAuto);
  track.monitorAutoBehavior = 1;
  track.mon.store(0.5f);
  auto input = place(0, 0, std::make_shared<InputPlugin>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    post(c.command);
    EXPECT_TRUE(input->running);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_FALSE(input->running);
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_TRUE(input->running);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_FALSE(input->running);
  }
}

}  // namespace
}  // namespace tw::test
