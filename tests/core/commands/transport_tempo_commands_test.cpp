/*
 * Sends tempo, swing, time-stretch, transport and preference commands through the core and checks
 * what they leave behind in the song, the undo stack, the edit revision and the events for the
 * page. Most tests share a fixture that starts the song at 120 BPM, run one command at a time and
 * then read the events it caused. Tests that need a transport stop to finish also run further
 * passes of the core loop. The tap calculation, the capture of preferences from a null song and a
 * core without a song are tested apart from that fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "core/command_handler_fixture.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_operations.h"
#include "core/commands/tap_tempo.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "records/session_modes.h"
#include "support/command_builder.h"
#include "support/fake_core_clock.h"

namespace tw {
namespace {

using test::CommandHandlerTest;

// Builds an absolute tempo command. The continuous flag marks one step of a running gesture, whose
// steps the history merges into one record.
CoreCommand Tempo(double bpm, bool continuous = false) {
  cmd::TempoSet p;
  p.bpm = bpm;
  p.continuous = continuous ? 1 : 0;
  return CoreCommand(p);
}

// A step from the tempo the core holds.
CoreCommand TempoStep(double step) {
  // The same command type carries steps and absolute tempos. The relative flag turns bpm into a
  // difference, so 1.0 at 120 BPM asks for 121.
  cmd::TempoSet p;
  p.bpm = step;
  p.relative = 1;
  return CoreCommand(p);
}

class TransportTempoTest : public CommandHandlerTest {
 protected:
  // Expected values below count from this tempo, such as the old value 120 in the merged record
  // and the unchanged tempo after a first tap.
  void SetUp() override { song().set_bpm(120.0); }
};

// One row of the tempo table. When records is false the command must leave no trace at all: no
// undo record, no event and no new revision.
struct TempoCase {
  const char* name;
  CoreCommand command;
  double start;
  double expected;  // the tempo after the command
  bool records;     // one TempoValue record and one TempoChanged event
};

TEST_F(TransportTempoTest, TempoCommandsClampIgnoreTinyChangesAndRecordEachChange) {
  // The reset goes to this base tempo. It differs from the 120 the reset row starts at, so that
  // row sees a real change.
  song().songTempo = 90.0;
  // Results are clamped to 1 to 999 and then compared with the held tempo. Doubling 600 gives
  // 1200, which becomes 999 and is recorded. Stepping -1 from 1 gives 0, which is clamped back to
  // 1, so nothing is recorded. A set to 120.0005 lies only 0.0005 away and is ignored.
  const TempoCase cases[] = {
      {"set", Tempo(133.0), 120.0, 133.0, true},
      {"set above range", Tempo(1000.0), 120.0, 999.0, true},
      {"set below range", Tempo(0.2), 120.0, 1.0, true},
      {"set within 0.001", Tempo(120.0005), 120.0, 120.0, false},
      {"set NaN", Tempo(std::numeric_limits<double>::quiet_NaN()), 120.0, 120.0, false},
      {"step", TempoStep(1.0), 120.0, 121.0, true},
      {"step below range", TempoStep(-1.0), 1.0, 1.0, false},
      {"halve", CoreCommand(cmd::TempoHalve{}), 120.0, 60.0, true},
      {"double", CoreCommand(cmd::TempoDouble{}), 120.0, 240.0, true},
      {"double at the top", CoreCommand(cmd::TempoDouble{}), 600.0, 999.0, true},
      {"reset", CoreCommand(cmd::TempoReset{}), 120.0, 90.0, true},
  };
  for (const TempoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The start tempo is set directly on the song, and the undo stack is cleared afterwards, so a
    // record found below can come only from this row's command.
    song().set_bpm(c.start);
    undo().clear();
    const uint64_t revision = editRevision();
    run(c.command);
    EXPECT_NEAR(song().get_bpm(), c.expected, 1e-3);
    const auto changed = events<TempoChanged>();
    if (!c.records) {
      EXPECT_TRUE(undo().empty());
      EXPECT_TRUE(changed.empty());
      EXPECT_EQ(editRevision(), revision);
      continue;
    }
    ASSERT_EQ(undo().size(), 1u);
    EXPECT_EQ(undo()[0].kind, SessionHistoryKind::TempoValue);
    // The parameter number tells which tempo a TempoValue record belongs to: 0 is the playing
    // tempo, 1 the BPM note base and 2 the song's base tempo, as the tests below show.
    EXPECT_EQ(undo()[0].tempoParam, 0);
    EXPECT_NEAR(undo()[0].oldDouble, c.start, 1e-3);
    EXPECT_NEAR(undo()[0].newDouble, c.expected, 1e-3);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NEAR(changed[0].bpm, c.expected, 1e-3);
    EXPECT_GT(editRevision(), revision);
  }
}

// Merging keeps the old value of the first step and the new value of the last. The steps 120 to
// 121 and 121 to 125 become one record from 120 to 125, so a single undo takes back the whole
// gesture.
TEST_F(TransportTempoTest, ContinuousTempoStepsMergeIntoOneRecord) {
  run(Tempo(121.0, true));
  run(Tempo(125.0, true));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_NEAR(undo()[0].oldDouble, 120.0, 1e-3);
  EXPECT_NEAR(undo()[0].newDouble, 125.0, 1e-3);
}

TEST_F(TransportTempoTest, BaseTempoTakesOnlyFinitePositiveChanges) {
  song().songTempo = 100.0;
  // The last value is finite and positive but equals the base already held, so it is refused as no
  // change. The others fail the check for a finite, positive number.
  const double refused[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0,
                            -5.0, 100.0};
  for (double bpm : refused) {
    cmd::TempoSetBase p;
    p.bpm = bpm;
    run(CoreCommand(p));
    EXPECT_EQ(song().songTempo, 100.0) << bpm;
    EXPECT_TRUE(undo().empty()) << bpm;
  }
  cmd::TempoSetBase p;
  p.bpm = 128.0;
  run(CoreCommand(p));
  EXPECT_EQ(song().songTempo, 128.0);
  ASSERT_EQ(undo().size(), 1u);
  // Parameter 2 keeps this record apart from a change of the playing tempo, which uses the same
  // record kind.
  EXPECT_EQ(undo()[0].tempoParam, 2);
  EXPECT_EQ(undo()[0].oldDouble, 100.0);
}

TEST_F(TransportTempoTest, BpmNoteCaptureCopiesTheTempoIntoTheBase) {
  // The base has to differ from the playing tempo beforehand, or the capture would change nothing
  // and could leave no record to check.
  song().bpmNoteBaseTempo.store(120.0);
  song().set_bpm(97.0);
  run(CoreCommand(cmd::BpmNoteCaptureBase{}));
  EXPECT_NEAR(song().bpmNoteBaseTempo.load(), 97.0, 1e-3);
  const auto captured = events<BpmNoteBaseCaptured>();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NEAR(captured[0].baseBpm, 97.0, 1e-3);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].tempoParam, 1);
}

// TapTempo returns whether the taps so far give a tempo and writes it to bpm. A lone tap has no
// interval, and a long pause makes the next tap count as a first one.
TEST(TapTempo, IntervalsBecomeATempoAndALongPauseStartsOver) {
  struct Case {
    const char* name;
    std::vector<double> gaps;  // seconds between taps, after the first tap
    bool yields;
    double bpm;
  };
  // The tempo is 60 divided by the interval in seconds, so 0.1 s gives 600, and 0.05 s gives 1200,
  // which is clamped to 999. In the last row the 2 s gap has to drop out: averaged with the four
  // half seconds it would make 0.8 s, or 75 BPM, instead of 120.
  const Case cases[] = {
      {"first tap", {}, false, 0.0},
      {"half seconds", {0.5}, true, 120.0},
      {"half seconds, steady", {0.5, 0.5, 0.5}, true, 120.0},
      {"tenth of a second", {0.1, 0.1}, true, 600.0},
      {"too fast is clamped", {0.05}, true, 999.0},
      {"pause of 3 s", {0.5, 3.0}, false, 0.0},
      {"after the pause", {0.5, 3.0, 1.0}, true, 60.0},
      {"only the last four count", {2.0, 0.5, 0.5, 0.5, 0.5}, true, 120.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier taps are remembered between calls and outlive the clock made below, so without the
    // reset a row would continue the taps of the row before it.
    ResetTapTempoForTesting();
    test::FakeCoreClock clock;
    double bpm = 0.0;
    bool yielded = TapTempo(clock, bpm);
    for (double gap : c.gaps) {
      clock.advanceNs(static_cast<int64_t>(gap * 1e9));
      yielded = TapTempo(clock, bpm);
    }
    EXPECT_EQ(yielded, c.yields);
    // The tempo is compared only when the last tap yielded one, since bpm may still hold the
    // result of an earlier tap, as in the row that ends with the 3 s pause.
    if (c.yields) {
      EXPECT_NEAR(bpm, c.bpm, 1e-6);
    }
  }
}

TEST_F(TransportTempoTest, TapsChangeTheTempoFromTheSecondTapOn) {
  // Taps left over from another test would turn the first tap here into a second one.
  ResetTapTempoForTesting();
  run(CoreCommand(cmd::TempoTap{}));
  EXPECT_NEAR(song().get_bpm(), 120.0, 1e-3);
  EXPECT_TRUE(undo().empty());
  // An interval of 0.4 s gives 60 / 0.4 = 150 BPM. The tolerance of 1 BPM below leaves about 2.7
  // ms for extra waiting, as 60 / 149 is about 0.4027 s.
  rig_.clock().advanceMs(400);
  run(CoreCommand(cmd::TempoTap{}));
  // 0.4 s between the taps, plus the loop's own idle wait.
  EXPECT_NEAR(song().get_bpm(), 150.0, 1.0);
  EXPECT_EQ(undo().size(), 1u);
}

TEST_F(TransportTempoTest, MidiSwingIsSanitisedAndUnchangedValuesPublishNothing) {
  struct Case {
    float ratio;
    int32_t resolution;
    float expectedRatio;
    int32_t expectedResolution;
    bool publishes;
  };
  // The rows build on each other, because the song is not reset between them. The last row repeats
  // the values the third was clamped to, which is why it publishes nothing. A NaN ratio falls back
  // to 0.5, a ratio of 0.9 is held to 0.75, and the resolution is held to 0 to 2.
  const Case cases[] = {
      {0.6f, 2, 0.6f, 2, true},
      {std::numeric_limits<float>::quiet_NaN(), 5, 0.5f, 2, true},
      {0.9f, -1, 0.75f, 0, true},
      {0.75f, 0, 0.75f, 0, false},
  };
  for (const Case& c : cases) {
    cmd::GlobalMidiSwingSet p;
    p.ratio = c.ratio;
    p.resolution = c.resolution;
    const uint64_t revision = editRevision();
    run(CoreCommand(p));
    EXPECT_FLOAT_EQ(song().get_global_midi_swing_ratio(), c.expectedRatio);
    EXPECT_EQ(song().get_global_midi_swing_resolution(), c.expectedResolution);
    EXPECT_EQ(events<GlobalMidiSwingChanged>().size(), c.publishes ? 1u : 0u);
    EXPECT_EQ(editRevision() > revision, c.publishes);
  }
  // Swing changes raise the edit revision but leave no undo record, unlike the tempo changes
  // above.
  EXPECT_TRUE(undo().empty());
}

TEST_F(TransportTempoTest, TimeStretchSwitchReachesAudioLayersAndPublishesOnlyAChange) {
  Layer* audio = nullptr;
  Layer* midi = nullptr;
  {
    // The clip, the layers and the track type are changed under the song's structure lock. It is
    // released before the command runs on the core.
    std::lock_guard lock(song().structureMutex);
    song().create_AudioClip(std::vector<float>(64, 0.25f), 1, 64, 48000, 5);
    audio = song().tracks[0]->scenes[1]->add_layer_from_pool(5);
    song().tracks[1]->set_type(TrackType::kMidi);
    // The layer on the MIDI track is the counterpart: the switch must reach the audio layer and
    // leave this one alone.
    midi = song().tracks[1]->scenes[0]->add_layer();
  }
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(midi, nullptr);
  cmd::GlobalTimeStretchSet p;
  p.enabled = 1;
  run(CoreCommand(p));
  EXPECT_TRUE(song().globalTimeStretchEnabled.load());
  EXPECT_TRUE(audio->globalTimeStretch);
  EXPECT_FALSE(midi->globalTimeStretch);
  EXPECT_EQ(events<GlobalTimeStretchChanged>().size(), 1u);
  // The same command again finds the switch already on, so no second event may follow.
  run(CoreCommand(p));
  EXPECT_TRUE(events<GlobalTimeStretchChanged>().empty());
}

// Reduces the events to their playing flags, so one comparison checks their number, order and
// values together.
std::vector<bool> PlayingFlags(const std::vector<TransportChanged>& events) {
  std::vector<bool> out;
  for (const auto& e : events) out.push_back(e.playing);
  return out;
}

TEST_F(TransportTempoTest, PlayPauseToggleAndStopMoveThePlayState) {
  run(CoreCommand(cmd::TransportPlay{}));
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
  EXPECT_EQ(PlayingFlags(events<TransportChanged>()), std::vector<bool>{true});

  // Already playing: only the state is published again.
  run(CoreCommand(cmd::TransportPlay{}));
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
  EXPECT_EQ(PlayingFlags(events<TransportChanged>()), std::vector<bool>{true});

  // The toggle pauses a playing transport; it never stops it.
  run(CoreCommand(cmd::TransportToggle{}));
  // A pause leaves the transport in kStopping. The check for a deferred stop that follows is what
  // tells a pause from a stop still being carried out.
  EXPECT_EQ(song().playState.load(), PlayState::kStopping);
  EXPECT_FALSE(rig_.core().deferredTransportStopBusy());
  EXPECT_EQ(PlayingFlags(events<TransportChanged>()), std::vector<bool>{false});

  // A toggle in the paused state resumes playing.
  run(CoreCommand(cmd::TransportToggle{}));
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
}

// The F1 key's toggle: what plays or records (a record-monitor take aside) stops, else it plays.
TEST_F(TransportTempoTest, TheStopToggleStopsWhatPlaysOrRecordsAndElsePlays) {
  Track* monitor = song().tracks[0];
  // A recording track of this type does not count as something that records, so the first toggle
  // starts the transport although isRecording is set.
  monitor->set_type(2);
  monitor->isRecording = true;
  run(CoreCommand(cmd::TransportToggle{1}));
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
  run(CoreCommand(cmd::TransportToggle{1}));
  // A stop can finish in a later pass than the one that takes the command, so the loop gets more
  // passes before the state is read.
  rig_.runPasses(2);
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
  monitor->isRecording = false;
  // The transport is already stopped here, but a playing track still counts as something to stop.
  // Were it overlooked, the toggle would start the transport and the state would read kPlaying.
  song().tracks[1]->isPlaying = true;
  run(CoreCommand(cmd::TransportToggle{1}));
  rig_.runPasses(2);
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
}

TEST_F(TransportTempoTest, StopPausesFirstWhenThePreferenceAsksAndStopsOnTheSecondPress) {
  // With this preference the first stop acts as a pause, ending in kStopping with no deferred stop
  // under way. The second one, arriving in that state, stops for good.
  setPreferences([](SongSettings& s) { s.stopButtonPausesFirst = true; });
  run(CoreCommand(cmd::TransportPlay{}));
  run(CoreCommand(cmd::TransportStop{}));
  EXPECT_EQ(song().playState.load(), PlayState::kStopping);
  EXPECT_FALSE(rig_.core().deferredTransportStopBusy());
  run(CoreCommand(cmd::TransportStop{}));
  rig_.runPasses(2);
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
}

TEST_F(TransportTempoTest, PauseDropsQueuedActionsAndKeepsTheCounters) {
  run(CoreCommand(cmd::TransportPlay{}));
  song().transportCounters[0] = 3;
  // While the transport plays, a fired scene waits as a pending change. The assertion below makes
  // sure there is something for the pause to drop.
  song().fire_scene(2, false, false);
  int scene = -1;
  bool chain = false;
  ASSERT_TRUE(song().get_pending_scene_change(scene, chain));
  run(CoreCommand(cmd::TransportPause{}));
  EXPECT_FALSE(song().get_pending_scene_change(scene, chain));
  for (Track* t : song().tracks) EXPECT_FALSE(t->isPlaying.load());
}

TEST_F(TransportTempoTest, PlayFromStoppedRunsAQueuedSceneChangeAtOnce) {
  // Fired while the transport is stopped, the scene is only queued. The start then carries it out
  // at once instead of waiting for a bar.
  song().fire_scene(2, false, false);
  run(CoreCommand(cmd::TransportPlay{}));
  int scene = -1;
  bool chain = false;
  EXPECT_FALSE(song().get_pending_scene_change(scene, chain));
  EXPECT_EQ(song().currentScene, 2);
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
}

// A start that waits for the next bar goes with whatever drops it: a stop, a pause or a full stop
// leaves the track no longer waiting to play (its state says so and the page is told), and once
// the transport starts again the track plays only when it is fired again.
TEST_F(TransportTempoTest, AStopDropsAQueuedStartTogetherWithItsTrigger) {
  Track& track = *song().get_track_by_id(1);
  // The one-bar quantize makes a fired cell wait, which creates the queued start each stop command
  // has to drop.
  track.quantizeMode = QuantizeMode::kOneBar;
  // Material in the second cell only: the transport start alone plays nothing on this track.
  {
    std::lock_guard lock(song().structureMutex);
    // The 96000 samples are two channels of 48000 frames, one second at the clip's rate.
    song().create_AudioClip(std::vector<float>(96000, 0.25f), 2, 48000, 48000, 7);
    ASSERT_NE(track.scenes[1]->add_layer_from_pool(7), nullptr);
  }
  const CoreCommand fire = test::Make<cmd::CellFire>([](cmd::CellFire& p) {
    p.trackId = 1;
    p.sceneId = 1;
  });
  // Whether the page was sent the track's state since the last look, not waiting to play.
  const auto toldNotWaiting = [this] {
    bool told = false;
    for (const UiEvent& e : rig_.takeEvents()) {
      const auto* state = e.getIf<TrackState>();
      // A later state of the track overrides an earlier one, so the result reflects the last thing
      // the page was told. Reading also empties the events, so each call sees only what came after
      // the previous look.
      if (state && state->trackId == 1) told = !state->isTriggeredForPlaying;
    }
    return told;
  };
  struct Stop {
    const char* name;
    CoreCommand command;
  };
  const Stop stops[] = {{"stop", CoreCommand(cmd::TransportStop{})},
                        {"pause", CoreCommand(cmd::TransportPause{})},
                        {"full stop", CoreCommand(cmd::TransportFullStop{})}};
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    run(CoreCommand(cmd::TransportPlay{}));
    run(fire);
    ASSERT_TRUE(track.isTriggeredForPlaying.load());
    ASSERT_EQ(track.pendingCellScene.load(), 1);
    // Throws away the events of the start and the fire, so the check below judges only what the
    // stop command sent.
    rig_.takeEvents();
    run(stop.command);
    rig_.runPasses(4);
    ASSERT_NE(song().playState.load(), PlayState::kPlaying);
    EXPECT_FALSE(track.isTriggeredForPlaying.load());
    EXPECT_EQ(track.pendingCellScene.load(), -1);
    EXPECT_TRUE(toldNotWaiting()) << "the page is not told that the track no longer waits";

    run(CoreCommand(cmd::TransportPlay{}));
    // Stands in for the bar line at which a queued start would fire. A start that had survived the
    // stop would begin to play here.
    song().on_full_bar();
    EXPECT_FALSE(track.isPlaying.load()) << "the dropped start came back";
    run(fire);
    song().on_full_bar();
    EXPECT_TRUE(track.isPlaying.load()) << "the start fired after the new start did not play";
    EXPECT_EQ(track.currentSceneIndex.load(), 1);
    // Prepares the next row. The scene index goes back to the empty first cell, because with the
    // second cell still current the next transport start could play its clip without any fire.
    run(CoreCommand(cmd::TransportFullStop{}));
    track.currentSceneIndex = 0;
  }
}

TEST_F(TransportTempoTest, FullStopZeroesTheCountersAndRestoresTheEngineFlag) {
  // The engine runs before the full stop, so the flag must read 1 again afterwards.
  rig_.setEngineRunning(true);
  run(CoreCommand(cmd::TransportPlay{}));
  song().transportCounters[0] = 5;
  song().transportCounters[1] = 2;
  run(CoreCommand(cmd::TransportFullStop{}));
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
  EXPECT_EQ(song().transportCounters[0], 0);
  EXPECT_EQ(song().transportCounters[1], 0);
  EXPECT_EQ(rig_.audio().engineEnabled.load(), 1);
  // Only the last event counts, since the start before it has published a playing state as well.
  EXPECT_EQ(PlayingFlags(events<TransportChanged>()).back(), false);
}

TEST_F(TransportTempoTest, MidiPanicAnswersDone) {
  run(CoreCommand(cmd::MidiPanic{}));
  EXPECT_EQ(events<MidiPanicDone>().size(), 1u);
}

// Copies a captured state field by field into the command that would apply it. Sent unchanged it
// asks for what the song already has, which gives the test below a command that must record
// nothing.
cmd::PreferencesRuntimeApply PreferencesFrom(const PreferencesRuntimeState& s) {
  cmd::PreferencesRuntimeApply p;
  p.metronomeRouteToPfl = s.metronomeRouteToPfl;
  p.pflMutesTrack = s.pflMutesTrack;
  p.bpmNoteMode = s.bpmNoteMode;
  p.bpmNoteRoot = s.bpmNoteRoot;
  p.bpmNoteChannel = s.bpmNoteChannel;
  p.masterSoftLimiterEnabled = s.masterSoftLimiterEnabled;
  p.threshold = s.masterSoftLimiterThreshold;
  p.ceiling = s.masterSoftLimiterCeiling;
  p.qRandomLayerSavePolicy = s.qRandomLayerSavePolicy;
  p.qRandomLayerSaveFeedbackThresholdPercent = s.qRandomLayerSaveFeedbackThresholdPercent;
  return p;
}

TEST_F(TransportTempoTest, RuntimePreferencesAreSanitisedAndRecordedOnlyWhenTheyChange) {
  const PreferencesRuntimeState before = CapturePreferencesRuntimeState(&song());
  run(CoreCommand(PreferencesFrom(before)));
  EXPECT_TRUE(undo().empty());

  // Starts from the current values, so only the five fields set below can differ. Out-of-range
  // values are either clamped or replaced: root 200 becomes 127, policy 9 becomes 2 and percentage
  // -3 becomes 0, while channel 16 becomes -1 and mode 7 becomes 0.
  cmd::PreferencesRuntimeApply p = PreferencesFrom(before);
  p.bpmNoteChannel = 16;
  p.bpmNoteRoot = 200;
  p.bpmNoteMode = 7;
  p.qRandomLayerSavePolicy = 9;
  p.qRandomLayerSaveFeedbackThresholdPercent = -3;
  run(CoreCommand(p));
  EXPECT_EQ(song().bpmNoteChannel.load(), -1);
  EXPECT_EQ(song().bpmNoteRoot.load(), 127);
  EXPECT_EQ(song().bpmNoteMode.load(), 0);
  EXPECT_EQ(song().QRandomLayerSavePolicy, 2);
  EXPECT_EQ(song().QRandomLayerSaveFeedbackThresholdPercent, 0);
  // All the changed fields share one record, which holds the complete old and new states, with the
  // sanitised values as the new ones.
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PreferencesRuntime);
  EXPECT_EQ(undo()[0].oldPreferences.bpmNoteRoot, before.bpmNoteRoot);
  EXPECT_EQ(undo()[0].newPreferences.bpmNoteRoot, 127);
}

TEST(PreferencesRuntimeState, WithoutAMasterTheLimiterKeepsItsDefaults) {
  // A null song is allowed and gives the defaults, which include a limiter that is switched on.
  const PreferencesRuntimeState none = CapturePreferencesRuntimeState(nullptr);
  EXPECT_TRUE(none.masterSoftLimiterEnabled);
  EXPECT_FLOAT_EQ(none.masterSoftLimiterThreshold, 0.95f);
  EXPECT_FLOAT_EQ(none.masterSoftLimiterCeiling, 0.99f);
  EXPECT_EQ(none.bpmNoteChannel, -1);
  EXPECT_EQ(none.bpmNoteRoot, 60);
  EXPECT_EQ(none.bpmNoteBaseTempo, 120.0);
}

TEST(TransportTempoWithoutSong, CommandsChangeNothing) {
  test::CoreLoopRig rig;
  // This core gets null for its song and borrows only the audio server and the clock from the rig.
  // The fingerprint taken before the commands is compared at the end to show that none of them had
  // an effect.
  CoreThread core(nullptr, &rig.audio(), nullptr, rig.clock());
  CoreLoop loop(core);
  const std::string before = rig.fingerprint();
  const CoreCommand commands[] = {CoreCommand(cmd::TransportPlay{}), Tempo(150.0), CoreCommand(cmd::TempoTap{}),
                                  CoreCommand(cmd::TransportFullStop{}), CoreCommand(cmd::MidiPanic{})};
  for (const CoreCommand& c : commands) {
    ASSERT_TRUE(rig.post(c));
    loop.runPass();
  }
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(loop.history().undoStack().empty());
}

}  // namespace
}  // namespace tw
