/*
 * Sends track mixer commands through the command bus and the core loop, then checks what each one
 * leaves behind. The single-command tests are tables of rows run by one checker, which settles a
 * fresh rig, takes a baseline of the session fingerprint and edit revision, posts the command,
 * runs one pass and compares undo records, session and republished track states. Tests that need
 * several commands, or several in one batch, share a fixture with a larger rig. In both cases the
 * events of the first pass are thrown away before anything is measured, so what is read later
 * comes from the commands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "support/command_builder.h"
#include "support/core_loop_rig.h"
#include "support/float_limits.h"

namespace tw {
namespace {

using test::CoreLoopRig;

using test::kInf;
using test::kNaN;

using test::Make;

// The payload is value-initialised, so fields other than the track id keep their defaults. It
// suits commands that need nothing but a track.
template <class P>
CoreCommand On(int32_t trackId) {
  P p{};
  p.trackId = trackId;
  return CoreCommand(p);
}

// Passes the number on unchanged, NaN and infinity included, which the refusal rows depend on.
CoreCommand Volume(int32_t track, float v) {
  return Make<cmd::TrackSetVolume>([&](auto& p) {
    p.trackId = track;
    p.volume = v;
  });
}

// Input and output lists are separate payload types, hence the two branches. The vector is taken
// by value and moved into the heap box the payload carries.
CoreCommand List(bool output, int32_t track, std::vector<int32_t> channels) {
  if (output) {
    cmd::TrackSetOutputChannels p;
    p.trackId = track;
    p.channels = HeapBox<std::vector<int32_t>>::make(std::move(channels));
    return CoreCommand(p);
  }
  cmd::TrackSetInputChannels p;
  p.trackId = track;
  p.channels = HeapBox<std::vector<int32_t>>::make(std::move(channels));
  return CoreCommand(p);
}

// Reduces a batch of events to the set of tracks republished: events for 1, 0 and 1 give {0, 1}.
// Expected lists must therefore be ascending and free of duplicates, and neither the order nor the
// number of repeats is checked.
std::vector<int32_t> TrackStatesIn(const std::vector<UiEvent>& events) {
  std::vector<int32_t> ids;
  for (const UiEvent& e : events) {
    if (const auto* s = e.getIf<TrackState>()) ids.push_back(s->trackId);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The rig with track 1 turned into a Return track, or into a record-monitor track.
void MakeReturn(CoreLoopRig& rig) { rig.song().get_track_by_id(1)->set_type(3); }
// Acts on track 0, so the rows using it address track 0, while the Return rows address track 1.
void MakeRecordMonitor(CoreLoopRig& rig) { rig.song().get_track_by_id(0)->set_is_record_monitor(true); }

// One command on a fresh session (two tracks, four scenes): the records it leaves, and the
// track states the batch republishes.
struct Case {
  const char* name;
  // Runs before the baseline is taken, so its direct changes to the song do not count as the
  // command's. It must leave no undo record, because the stack size is compared as a whole.
  std::function<void(CoreLoopRig&)> setup;
  // Called after setup and the baseline, just before posting.
  std::function<CoreCommand()> make;
  std::vector<int> kinds;  // history kinds recorded, in order; empty: nothing recorded
  int param;               // sub-kind of the last record (26: mix, 27: setting), -1 not checked
  int extraIndex;          // extra index of the last record, -2 not checked
  // Ascending ids without repeats; an empty list demands that no track state at all is sent.
  std::vector<int32_t> republished;
};

// Runs one row on its own rig, so rows cannot affect each other. An empty list of kinds switches
// the check from "changed and recorded" to "left exactly as it was".
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  CoreLoopRig rig;
  if (c.setup) c.setup(rig);
  // This pass lets the setup settle, and its events are dropped; otherwise the states it publishes
  // would be counted as the command's at the end.
  rig.runPasses(1);
  rig.takeEvents();
  const std::string before = rig.fingerprint();
  const uint64_t revision = rig.song().editRevision.load();
  ASSERT_TRUE(rig.post(c.make()));
  rig.runPasses(1);
  const auto& undo = rig.loop().history().undoStack();
  // Has to be fatal: the loop below indexes the stack by the expected kinds, and the last record
  // is read after that.
  ASSERT_EQ(undo.size(), c.kinds.size());
  for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(undo[i].kind, static_cast<uint32_t>(c.kinds[i]));
  // A refused edit must leave both the content and the revision alone. Comparing the fingerprint
  // by itself would miss an edit that bumps the revision without changing anything.
  if (c.kinds.empty()) {
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(rig.song().editRevision.load(), revision);
  } else {
    EXPECT_NE(rig.fingerprint(), before);
    EXPECT_GT(rig.song().editRevision.load(), revision);
    const SessionHistoryAction& top = undo.back();
    if (c.param >= 0) {
      // Mix records and setting records keep their sub-kind in different fields, so the kind picks
      // the field. The volume row, kind 26 with param 0, reads the mix field; the mute row, kind
      // 27 with param 0, reads the setting field.
      EXPECT_EQ(top.kind == 26 ? top.trackMixParam : top.trackSettingParam, c.param);
    }
    // The skip value is -2 because -1 is itself an expected result: it is what records without a
    // band or send index hold.
    if (c.extraIndex != -2) {
      EXPECT_EQ(top.extraIndex, c.extraIndex);
    }
  }
  // Checked for refused commands too, since many of them still send the track's real state back.
  EXPECT_EQ(TrackStatesIn(rig.takeEvents()), c.republished);
}

// Each row must ask for something a fresh track does not already have, or nothing would be
// recorded. The two monitoring rows show this: style 1 with behaviour 0 changes both and leaves
// two records, the behaviour (12) last, while style 7 with behaviour 2 leaves just the style
// record (11), as the behaviour already is 2. A uniform reverse records sub-kind 2, the same as
// the reverse-on command, and an inverting one records 3.
TEST(TrackMixerCommands, SwitchesSetRecordAndRepublish) {
  const std::vector<Case> cases = {
      {"mute", {}, [] { return On<cmd::TrackMute>(0); }, {27}, 0, -1, {0}},
      {"solo republishes every track", {},
       [] { return Make<cmd::TrackSetSolo>([](auto& p) { p.trackId = 0; p.solo = 1; }); }, {27}, 1, -1, {0, 1}},
      {"uniform reverse", {},
       [] { return Make<cmd::TrackSetReverse>([](auto& p) { p.trackId = 0; p.reversed = 1; p.uniform = 1; }); },
       {27}, 2, -1, {0}},
      {"inverting reverse", {},
       [] { return Make<cmd::TrackSetReverse>([](auto& p) { p.trackId = 0; p.reversed = 1; }); }, {27}, 3, -1, {0}},
      {"reverse on", {}, [] { return On<cmd::TrackReverseOn>(0); }, {27}, 2, -1, {0}},
      {"arm", {}, [] { return Make<cmd::TrackSetArmed>([](auto& p) { p.trackId = 0; p.armed = 1; }); }, {27}, 4, -1,
       {0}},
      {"pfl", {}, [] { return Make<cmd::TrackSetPfl>([](auto& p) { p.trackId = 0; p.pfl = 1; }); }, {27}, 10, -1, {0}},
      {"play lock", {}, [] { return On<cmd::TrackPlayLockOn>(0); }, {27}, 5, -1, {0}},
      {"auto spread", {}, [] { return On<cmd::TrackAutoSpreadOn>(0); }, {27}, 7, -1, {0}},
      {"random panning off", {}, [] { return On<cmd::TrackLayersRandomPanningOff>(0); }, {27}, 8, -1, {0}},
      {"continuous overdub", {}, [] { return On<cmd::TrackContinuousOverdubOn>(0); }, {27}, 9, -1, {0}},
      {"MIDI output mode", {},
       [] { return Make<cmd::TrackSetMidiOutputMode>([](auto& p) { p.trackId = 0; p.mode = 2; }); }, {27}, 13, -1, {0}},
      {"send 2 pre-fader", {},
       [] { return Make<cmd::TrackSetFxSendEnabled>([](auto& p) { p.trackId = 0; p.send = 2; p.enabled = 1; }); },
       {27}, 14, 2, {0}},
      {"monitoring style and auto behaviour", {},
       [] { return Make<cmd::TrackSetMonitoring>([](auto& p) { p.trackId = 0; p.style = 1; p.autoBehavior = 0; }); },
       {27, 27}, 12, -1, {0}},
      {"monitoring style 7 is style 0", {},
       [] { return Make<cmd::TrackSetMonitoring>([](auto& p) { p.trackId = 0; p.style = 7; p.autoBehavior = 2; }); },
       {27}, 11, -1, {0}},
      {"record-monitor start with master", MakeRecordMonitor,
       [] { return Make<cmd::RmSetStartWithMaster>([](auto& p) { p.trackId = 0; p.on = 1; }); }, {27}, 15, -1, {0}},
      {"record-monitor length", MakeRecordMonitor,
       [] { return Make<cmd::RmSetMaxRecordSeconds>([](auto& p) { p.trackId = 0; p.seconds = 9000; }); }, {27}, 18,
       -1, {0}},
      {"record monitor on", {},
       [] { return Make<cmd::TrackSetRecordMonitor>([](auto& p) { p.trackId = 0; p.on = 1; }); }, {37}, -1, -2, {0}},
  };
  for (const Case& c : cases) Check(c);
}

// EQ bands and sends share one sub-kind each, so their records also carry the index: band 1 is
// sub-kind 7 with extra index 1. Name, device and routing edits have history kinds of their own,
// and for those neither sub-kind nor index is checked.
TEST(TrackMixerCommands, MixValuesSetRecordAndRepublish) {
  const std::vector<Case> cases = {
      {"volume", {}, [] { return Volume(0, 0.5f); }, {26}, 0, -1, {0}},
      {"pan", {}, [] { return Make<cmd::TrackSetPan>([](auto& p) { p.trackId = 0; p.pan = 0.2f; }); }, {26}, 1, -1,
       {0}},
      {"gain", {}, [] { return Make<cmd::TrackSetGain>([](auto& p) { p.trackId = 0; p.gain = 2.0f; }); }, {26}, 2, -1,
       {0}},
      {"feedback", {},
       [] { return Make<cmd::TrackSetFeedback>([](auto& p) { p.trackId = 0; p.feedback = 0.5f; }); }, {26}, 3, -1,
       {0}},
      {"monitor level", {},
       [] { return Make<cmd::TrackSetMonitorLevel>([](auto& p) { p.trackId = 0; p.level = 0.9f; }); }, {26}, 4, -1,
       {0}},
      {"fade in", {}, [] { return Make<cmd::TrackSetFadeIn>([](auto& p) { p.trackId = 0; p.value = 250; }); }, {26}, 5,
       -1, {0}},
      {"EQ band 1", {},
       [] { return Make<cmd::TrackSetEqBand>([](auto& p) { p.trackId = 0; p.band = 1; p.value = 0.75f; }); }, {26},
       7, 1, {0}},
      {"send 3", {},
       [] { return Make<cmd::TrackSetFxSend>([](auto& p) { p.trackId = 0; p.send = 3; p.level = 0.4f; }); }, {26}, 8,
       3, {0}},
      {"name", {},
       [] {
         cmd::TrackSetName p;
         p.trackId = 0;
         p.name = HeapBox<std::string>::make("Bass");
         return CoreCommand(p);
       },
       {38}, -1, -2, {0}},
      {"MIDI input device", {},
       [] {
         cmd::TrackSetMidiInputDevice p;
         p.trackId = 0;
         p.deviceName = HeapBox<std::string>::make("Keys");
         p.deviceId = 3;
         return CoreCommand(p);
       },
       {36}, -1, -2, {0}},
      {"output to the pfl bus", {}, [] { return List(true, 0, {-2, -2}); }, {34}, -1, -2, {0}},
      {"internal input from track 1", {},
       [] {
         // Track 0 listens and track 1 is the source. The expected list holds just the listener:
         // the source's state is not sent again.
         return Make<cmd::TrackSetInternalInputRouting>([](auto& p) {
           p.trackId = 0;
           p.sourceTrackId = 1;
           p.tapPoint = 1;
         });
       },
       {35}, -1, -2, {0}},
  };
  for (const Case& c : cases) Check(c);
}

// Refusal rows: the session, the stacks and the edit revision stay as they were. A track that
// exists is still republished (the page gets its real state back), except where said.
TEST(TrackMixerCommands, RefusedEditsChangeNothing) {
  // NaN needs refusing explicitly, because it compares unequal to everything and would pass a
  // plain "has it changed" test. Setting volume 1.0 is refused for the opposite reason: a fresh
  // track already has it. Return tracks differ by command: arming or internal input sends nothing
  // back, while auto spread and monitoring republish the track.
  const std::vector<Case> cases = {
      {"volume NaN", {}, [] { return Volume(0, kNaN); }, {}, -1, -2, {0}},
      {"volume infinite", {}, [] { return Volume(0, kInf); }, {}, -1, -2, {0}},
      {"gain NaN", {}, [] { return Make<cmd::TrackSetGain>([](auto& p) { p.trackId = 0; p.gain = kNaN; }); }, {}, -1,
       -2, {0}},
      {"pan infinite", {}, [] { return Make<cmd::TrackSetPan>([](auto& p) { p.trackId = 0; p.pan = -kInf; }); }, {},
       -1, -2, {0}},
      {"EQ value NaN", {},
       [] { return Make<cmd::TrackSetEqBand>([](auto& p) { p.trackId = 0; p.band = 0; p.value = kNaN; }); }, {}, -1,
       -2, {0}},
      {"EQ band 3", {},
       [] { return Make<cmd::TrackSetEqBand>([](auto& p) { p.trackId = 0; p.band = 3; p.value = 0.2f; }); }, {}, -1,
       -2, {0}},
      {"send 4", {},
       [] { return Make<cmd::TrackSetFxSend>([](auto& p) { p.trackId = 0; p.send = 4; p.level = 0.5f; }); }, {}, -1,
       -2, {0}},
      {"send switch 5", {},
       [] { return Make<cmd::TrackSetFxSendEnabled>([](auto& p) { p.trackId = 0; p.send = 5; p.enabled = 1; }); },
       {}, -1, -2, {0}},
      {"volume it already has", {}, [] { return Volume(0, 1.0f); }, {}, -1, -2, {0}},
      {"unknown track", {}, [] { return Volume(99, 0.5f); }, {}, -1, -2, {}},
      {"arm a Return track", MakeReturn,
       [] { return Make<cmd::TrackSetArmed>([](auto& p) { p.trackId = 1; p.armed = 1; }); }, {}, -1, -2, {}},
      {"internal input of a Return track", MakeReturn,
       [] {
         // The source, track 0, exists, so the refusal comes from the listener being a Return
         // track.
         return Make<cmd::TrackSetInternalInputRouting>([](auto& p) { p.trackId = 1; p.sourceTrackId = 0; });
       },
       {}, -1, -2, {}},
      {"auto spread of a Return track", MakeReturn, [] { return On<cmd::TrackAutoSpreadOn>(1); }, {}, -1, -2, {1}},
      {"monitoring of a Return track", MakeReturn,
       [] { return Make<cmd::TrackSetMonitoring>([](auto& p) { p.trackId = 1; p.style = 1; }); }, {}, -1, -2, {1}},
      {"record-monitor switch of a plain track", {},
       [] { return Make<cmd::RmSetLinkStart>([](auto& p) { p.trackId = 0; p.on = 1; }); }, {}, -1, -2, {0}},
      {"same name", [](CoreLoopRig& rig) { rig.song().get_track_by_id(0)->set_name("Bass"); },
       [] {
         // The setup has already given the track this name, so the command asks for no change;
         // unlike the unchanged volume, it republishes nothing.
         cmd::TrackSetName p;
         p.trackId = 0;
         p.name = HeapBox<std::string>::make("Bass");
         return CoreCommand(p);
       },
       {}, -1, -2, {}},
  };
  for (const Case& c : cases) Check(c);
}

// For tests that build up state over several commands. The history is not cleared between runs, so
// the stack sizes checked are totals since the start of the test.
class TrackMixerCommandsTest : public ::testing::Test {
 protected:
  TrackMixerCommandsTest() {
    rig.runPasses(1);
    rig.takeEvents();
  }

  // Gives each command a pass of its own; a test that wants two commands in one batch has to post
  // them itself. Events are not taken here, so they pile up over several runs until the test reads
  // them. A failed post ends this helper but not the calling test.
  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }

  // The lookup result is dereferenced unchecked, so the id must name an existing track.
  Track& track(int32_t id) { return *rig.song().get_track_by_id(id); }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }

  // Three tracks leave room for a Return track between two plain ones, and six scenes make 5 the
  // last cell index.
  CoreLoopRig rig{3, 6};
};

TEST_F(TrackMixerCommandsTest, OnlyTheLastVolumeOfABatchIsAppliedAndRecorded) {
  // Both posts come before the pass, which puts them in the same batch.
  ASSERT_TRUE(rig.post(Volume(0, 0.3f)));
  ASSERT_TRUE(rig.post(Volume(0, 0.6f)));
  rig.runPasses(1);
  EXPECT_FLOAT_EQ(track(0).volume.load(), 0.6f);
  ASSERT_EQ(undo().size(), 1u);
  // The old value is the volume from before the batch, not the skipped 0.3, so undo goes back to
  // where the user started.
  EXPECT_FLOAT_EQ(undo().back().oldFloat, 1.0f);
  EXPECT_FLOAT_EQ(undo().back().newFloat, 0.6f);
}

TEST_F(TrackMixerCommandsTest, PlayLockOffJoinsTheLiveScene) {
  run(On<cmd::TrackPlayLockOn>(0));
  // Puts the locked track on a different scene from the song's, so that releasing the lock has
  // something to correct.
  track(0).currentSceneIndex = 5;
  rig.song().currentScene = 2;
  run(On<cmd::TrackPlayLockOff>(0));
  EXPECT_EQ(track(0).currentSceneIndex, 2);
  // Lies past the six cells, 0 to 5. The track stands on scene 2 at this point, so the 5 expected
  // below can only come from the clamp.
  rig.song().currentScene = 40;
  run(On<cmd::TrackPlayLockOn>(0));
  run(On<cmd::TrackPlayLockOff>(0));
  EXPECT_EQ(track(0).currentSceneIndex, 5) << "clamped to the last cell";
}

TEST_F(TrackMixerCommandsTest, DisarmingCancelsAQueuedRecordTrigger) {
  Track& t = track(0);
  // A quantize mode together with a running transport makes the cell's recording wait as a trigger
  // instead of starting at once; the fatal check below confirms that it is waiting.
  t.quantizeMode = 1;
  rig.song().transportRunning.store(true);
  run(Make<cmd::TrackSetArmed>([](auto& p) { p.trackId = 0; p.armed = 1; }));
  run(Make<cmd::CellRecord>([](auto& p) { p.trackId = 0; p.sceneId = 1; }));
  ASSERT_TRUE(t.isTriggeredForRecording.load());
  run(Make<cmd::TrackSetArmed>([](auto& p) { p.trackId = 0; p.armed = 0; }));
  EXPECT_FALSE(t.isTriggeredForRecording.load());
  EXPECT_EQ(t.pendingCellScene.load(), -1);
  // Cancelling must also take out the timed action: one left in the list would still name the
  // disarmed track. The list is read under its mutex.
  std::lock_guard lock(rig.song().timedActionMutex);
  for (const TimedAction* a : rig.song().timedActions) EXPECT_NE(a->trackId, 0);
}

TEST_F(TrackMixerCommandsTest, SelectionStepsOverReturnTracksAndStopsAtTheEnds) {
  // The order becomes plain, Return, plain, so one step forward from track 0 has to land on track
  // 2, and one step back from there on track 0.
  track(1).set_type(3);
  run(Make<cmd::TrackSelect>([](auto& p) { p.trackId = 0; }));
  EXPECT_TRUE(track(0).selected);
  run(Make<cmd::TrackSelectStep>([](auto& p) { p.next = 1; }));
  EXPECT_TRUE(track(2).selected) << "the Return track is stepped over";
  EXPECT_FALSE(track(0).selected);
  run(Make<cmd::TrackSelectStep>([](auto& p) { p.next = 1; }));
  EXPECT_TRUE(track(2).selected) << "no wrap at the end";
  run(Make<cmd::TrackSelectStep>([](auto& p) { p.next = 0; }));
  EXPECT_TRUE(track(0).selected);
  EXPECT_TRUE(undo().empty()) << "selection is not an edit";
}

// The keyboard's step goes round the four MIDI output modes from the one the track holds.
TEST_F(TrackMixerCommandsTest, MidiOutputModeStepGoesRoundTheFourModes) {
  // Set directly, so it adds no undo record. From 2 the steps give 3, then wrap to 0, then 1.
  track(0).set_midi_output_mode(2);
  for (int expected : {3, 0, 1}) {
    run(Make<cmd::TrackSetMidiOutputMode>([](auto& p) {
      p.trackId = 0;
      p.step = 1;
    }));
    EXPECT_EQ(track(0).midiOutputMode.load(), expected);
  }
  // Steps made in separate passes are not merged; each can be undone by itself.
  EXPECT_EQ(undo().size(), 3u);
}

TEST_F(TrackMixerCommandsTest, OverdubOnSeveralTracksIsOneUndoStep) {
  cmd::TracksSetContinuousOverdub p;
  // Track 77 does not exist. It is skipped without failing the rest, which leaves three records
  // for four ids.
  p.trackIds = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>{0, 1, 2, 77});
  p.enabled = true;
  run(CoreCommand(p));
  ASSERT_EQ(undo().size(), 3u);
  for (const SessionHistoryAction& a : undo()) {
    EXPECT_EQ(a.trackSettingParam, 9);
    // Checked besides equality, because records that all had gesture id 0 would also be equal to
    // each other without being grouped.
    EXPECT_NE(a.gestureId, 0u);
    EXPECT_EQ(a.gestureId, undo().front().gestureId);
  }
  for (int32_t id : {0, 1, 2}) EXPECT_TRUE(track(id).continuousOverdub);
}

// A monitoring request that changes both the style and the auto behaviour is one undo step.
TEST_F(TrackMixerCommandsTest, MonitoringStyleAndBehaviourAreOneUndoStep) {
  const int32_t style = track(0).monitorStyle.load();
  const int32_t behaviour = track(0).monitorAutoBehavior;
  run(Make<cmd::TrackSetMonitoring>([](auto& p) { p.trackId = 0; p.style = 1; p.autoBehavior = 0; }));
  ASSERT_EQ(undo().size(), 2u);
  EXPECT_NE(undo().front().gestureId, 0u);
  EXPECT_EQ(undo().back().gestureId, undo().front().gestureId);
  // A single undo has to take back both records, as they share a gesture id; the empty stack and
  // the two restored values show that it did.
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_TRUE(undo().empty());
  EXPECT_EQ(track(0).monitorStyle.load(), style);
  EXPECT_EQ(track(0).monitorAutoBehavior, behaviour);
}

// An inverting reverse that asks for the value the track already has changes nothing: the
// layers keep their own flags, as the empty history says.
TEST_F(TrackMixerCommandsTest, InvertingReverseToTheSameValueLeavesTheLayersAlone) {
  Track& t = track(0);
  // A short silent stereo clip of 441 frames, there so that the layer has material to refer to.
  AudioClip* clip = rig.song().create_AudioClip(std::vector<float>(2 * 441, 0.0f), 2, 441, 44100, -1);
  Layer* layer = t.scenes.at(0)->add_layer_from_pool(clip->id);
  ASSERT_NE(layer, nullptr);
  // The layer's flag now differs from its track's, which is off. If the request below wrongly
  // inverted the layers, this flag would drop to false.
  layer->Reverse = true;
  run(Make<cmd::TrackSetReverse>([](auto& p) { p.trackId = 0; p.reversed = 0; }));
  EXPECT_TRUE(layer->Reverse);
  EXPECT_TRUE(undo().empty());
  // The track's flag goes from off to on, a real change, so the layer is flipped from true to
  // false rather than set to the track's new value.
  run(Make<cmd::TrackSetReverse>([](auto& p) { p.trackId = 0; p.reversed = 1; }));
  EXPECT_FALSE(layer->Reverse) << "a change of the track's flag still inverts its layers";
  ASSERT_EQ(undo().size(), 1u);
}

TEST_F(TrackMixerCommandsTest, PflMutesAndUnmutesUnderTheSongRule) {
  rig.song().pflMutesTrack = true;
  run(Make<cmd::TrackSetPfl>([](auto& p) { p.trackId = 0; p.pfl = 1; }));
  EXPECT_TRUE(track(0).muted.load());
  run(Make<cmd::TrackSetPfl>([](auto& p) { p.trackId = 0; p.pfl = 0; }));
  EXPECT_FALSE(track(0).muted.load());
  // This track is muted by hand before PFL is switched on, so switching PFL off must not unmute
  // it. On track 0 above, PFL made the mute and therefore takes it away again.
  run(On<cmd::TrackMute>(1));
  run(Make<cmd::TrackSetPfl>([](auto& p) { p.trackId = 1; p.pfl = 1; }));
  run(Make<cmd::TrackSetPfl>([](auto& p) { p.trackId = 1; p.pfl = 0; }));
  EXPECT_TRUE(track(1).muted.load()) << "a mute PFL did not make stays";
}

TEST_F(TrackMixerCommandsTest, OutputListMinusOneRoutesToTheMaster) {
  // Going to the PFL bus first makes the return to the master a real change, with a known old
  // target in its record.
  run(List(true, 0, {-2, -2}));
  EXPECT_EQ(track(0).get_output_target(), "pfl");
  run(List(true, 0, {-1, -1}));
  EXPECT_EQ(track(0).get_output_target(), "master");
  ASSERT_EQ(undo().size(), 2u);
  EXPECT_EQ(undo().back().oldOutputTarget, "pfl");
  EXPECT_EQ(undo().back().newOutputTarget, "master");
}

TEST_F(TrackMixerCommandsTest, InputChannelsOfMidiAndReturnTracksOnlyRepublish) {
  track(1).set_type(1);
  track(2).set_type(3);
  // Taken after the types are set, so that it differs later only if one of the two commands
  // changes something.
  const std::string before = rig.fingerprint();
  run(List(false, 1, {1}));
  run(List(false, 2, {1}));
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
  // Holds the events of both runs, since neither took them: each refused command still sent its
  // own track's state.
  EXPECT_EQ(TrackStatesIn(rig.takeEvents()), (std::vector<int32_t>{1, 2}));
}

}  // namespace
}  // namespace tw
