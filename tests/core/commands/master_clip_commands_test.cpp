// The master clip, record-monitor take and preview note commands through the real core loop,
// and the monitoring rule that keeps a track's input plug-ins running.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/history/session_history.h"
#include "runtime/runtime_context.h"
#include "core/commands/track_monitoring_sync.h"
#include "core/plugin_command_fixture.h"
#include "records/session_modes.h"
#include "support/layer_material.h"

namespace tw {
namespace {

// An instrument that remembers the notes it was sent and whether its transport runs.
class RecordingInstrument : public test::StubPlugin {
 public:
  struct Note {
    int channel;
    int key;
    bool on;
    float velocity;
  };
  // The defaults describe a plug-in that every rule tested here accepts: a VST3 instrument with
  // two audio inputs. A test then changes one argument to make a plug-in that one rule rejects.
  explicit RecordingInstrument(PluginType type = PluginType::VST3, bool instrument = true, int inputs = 2)
      : StubPlugin(nullptr, 48000, 64, "Synth", "/plugins/synth.vst3"), type_(type), instrument_(instrument),
        inputs_(inputs) {}
  PluginType getPluginType() override { return type_; }
  bool isInstrument() override { return instrument_; }
  int64_t getNumInputs() override { return inputs_; }
  // Arguments are stored exactly as received, so a test can tell whether channel or velocity was
  // altered on the way. The last argument is ignored.
  void sendNoteEvent(int channel, int key, bool on, float velocity, int) override {
    notes.push_back({channel, key, on, velocity});
  }
  bool isTransportPlaying() override { return running; }
  // Changes only the running flag. The starts and stops counters belong to startProcessing and
  // stopProcessing, so the monitoring test can see that both the transport and the processing
  // calls were made.
  bool transportPlay() override {
    running = true;
    return true;
  }
  bool transportStop() override {
    running = false;
    return true;
  }
  bool startProcessing() override {
    ++starts;
    return true;
  }
  bool stopProcessing() override {
    ++stops;
    return true;
  }

  std::vector<Note> notes;
  bool running = false;
  int starts = 0;
  int stops = 0;

 private:
  PluginType type_;
  bool instrument_;
  int inputs_;
};

class MasterClipCommandsTest : public test::PluginCommandFixture {
 protected:
  // Posts one command and runs one core pass. Events left from earlier work are thrown away before
  // the pass, so what a test finds in events afterwards belongs to this command alone. A failed
  // ASSERT_TRUE here returns from this helper only, not from the calling test.
  void post(CoreCommand c) {
    ASSERT_TRUE(rig.post(std::move(c)));
    rig.takeEvents();
    rig.runPasses(1);
    drained();
  }
  // Hides the fixture's function of the same name, hence the qualified call. The plug-in is marked
  // as loaded before it goes into its slot.
  std::shared_ptr<RecordingInstrument> place(int32_t trackId, int32_t slot,
                                             std::shared_ptr<RecordingInstrument> p, bool bypassed = false) {
    p->setLoaded(true);
    return PluginCommandFixture::place(trackId, slot, std::move(p), bypassed);
  }
  // A take clip of `frames` frames listed on the track, as a finished capture leaves it.
  int32_t addTake(int32_t trackId, int frames = 64) {
    Song& song = rig.song();
    // One hold of the mutex covers both creating the clip and listing it, so code that takes the
    // same mutex cannot see the clip without its entry on the track.
    std::lock_guard lock(song.structureMutex);
    AudioClip* clip = song.create_AudioClip(std::vector<float>(static_cast<size_t>(frames), 0.5f), 1, frames, 48000, -1);
    song.get_track_by_id(trackId)->rmTakeClipIds.push_back(clip->id);
    return clip->id;
  }
  // Takes structureMutex itself, so call it without holding that lock.
  bool inPool(int32_t clipId) {
    std::lock_guard lock(rig.song().structureMutex);
    return rig.song().get_AudioClip(clipId) != nullptr;
  }
  // The position of the first event of type T among the drained events, -1 when none.
  template <class T>
  int indexOf() {
    // Used to compare the order of two events. Since -1 is smaller than any real position, check
    // that the result is not negative before using it as an index or trusting a less-than
    // comparison.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].getIf<T>()) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_F(MasterClipCommandsTest, SettingTheMasterClipRecordsAndPublishesOnlyAChange) {
  Song& song = rig.song();
  song.masterClipId = 4;
  undo().clear();
  const uint64_t revision = song.editRevision.load();
  // Setting the value already held must leave no trace: no undo record, no event and the same edit
  // revision.
  post(CoreCommand(cmd::SetMasterClip{4}));
  EXPECT_TRUE(undo().empty());
  EXPECT_TRUE(test::All<MasterClipChanged>(events).empty());
  EXPECT_EQ(song.editRevision.load(), revision);

  post(CoreCommand(cmd::SetMasterClip{9}));
  EXPECT_EQ(song.masterClipId, 9);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SessionSetting);
  // The single record carries both ends of the change, 4 and 9.
  EXPECT_EQ(undo()[0].oldInt, 4);
  EXPECT_EQ(undo()[0].newInt, 9);
  const auto changed = test::All<MasterClipChanged>(events);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]->masterClipId, 9);
  EXPECT_GT(song.editRevision.load(), revision);
}

TEST_F(MasterClipCommandsTest, TakeDeleteRefusalsNameTheirReason) {
  const int32_t take = addTake(0);
  // This clip exists but is listed on track 1. Asking track 0 to delete it must fail just as an
  // unknown id does, which shows that the track's own list decides.
  const int32_t unlisted = addTake(1);
  struct Case {
    int32_t trackId;
    int32_t clipId;
    const char* error;
  } cases[] = {
      {7, take, "track not found"},
      {0, unlisted, "take or audio clip not found"},
      {0, 12345, "take or audio clip not found"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a record left by one refusal cannot be blamed on the next.
    undo().clear();
    post(CoreCommand(cmd::RmTakeDelete{c.trackId, c.clipId}));
    const auto results = test::All<RmTakeDeleteResult>(events);
    ASSERT_EQ(results.size(), 1u) << c.error;
    EXPECT_FALSE(results[0]->ok);
    EXPECT_EQ(results[0]->error, c.error);
    // The refusal repeats the requested track id even when no such track exists, as with 7.
    EXPECT_EQ(results[0]->trackId, c.trackId);
    EXPECT_TRUE(undo().empty()) << c.error;
  }
  EXPECT_EQ(rig.song().get_track_by_id(0)->rmTakeClipIds.size(), 1u);
}

TEST_F(MasterClipCommandsTest, DeletingTheOnlyUseOfTheMasterClipTakeClearsItBeforeTheResult) {
  Song& song = rig.song();
  const int32_t take = addTake(0);
  song.masterClipId = take;
  post(CoreCommand(cmd::RmTakeDelete{0, take}));
  EXPECT_TRUE(song.get_track_by_id(0)->rmTakeClipIds.empty());
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::RmTakeRestore);
  EXPECT_EQ(undo()[0].clipId, take);
  const auto results = test::All<RmTakeDeleteResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->ok);
  // Either outcome is accepted here, but the reported flag must agree with the pool. The branches
  // below then check the master clip that goes with each outcome.
  EXPECT_EQ(results[0]->deletedFromPool, !inPool(take));
  if (results[0]->deletedFromPool) {
    EXPECT_EQ(song.masterClipId, -1);
    const int changed = indexOf<MasterClipChanged>();
    ASSERT_GE(changed, 0);
    EXPECT_EQ(events[static_cast<size_t>(changed)].getIf<MasterClipChanged>()->masterClipId, -1);
    // A listener that handles events in order has already dropped the master clip when the delete
    // result arrives.
    EXPECT_LT(changed, indexOf<RmTakeDeleteResult>());
  } else {
    EXPECT_EQ(song.masterClipId, take) << "the history keeps the clip for the undo";
  }
}

// While the history can undo a take's delete, the take's clip stays in the pool; once that record
// leaves the history (here pushed off the bottom by later edits) the clip is freed, and the pool
// and the master clip the page shows follow.
TEST_F(MasterClipCommandsTest, DeletedTakesClipIsFreedWhenItsRecordLeavesTheHistory) {
  Song& song = rig.song();
  RuntimeContext context;
  context.song = &song;
  context.coreThread = &rig.core();
  context.published = true;
  PublishRuntimeContext(context);
  const int32_t take = addTake(0);
  song.masterClipId = take;
  post(CoreCommand(cmd::RmTakeDelete{0, take}));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_TRUE(inPool(take)) << "kept for the undo";
  EXPECT_EQ(song.masterClipId, take);

  // Muting and unmuting in turn makes every edit a real change with its own record. The delete is
  // the first record, so kMaxRecords - 1 edits fill the history and the last one pushes the delete
  // out. That is why the check inside the loop skips the final round.
  for (size_t edits = 0; edits < SessionHistory::kMaxRecords; ++edits) {
    if (edits % 2 == 0) {
      post(CoreCommand(cmd::TrackMute{1}));
    } else {
      post(CoreCommand(cmd::TrackUnmute{1}));
    }
    if (edits + 1 < SessionHistory::kMaxRecords) {
      ASSERT_TRUE(inPool(take)) << edits;
    }
  }
  ASSERT_EQ(undo().size(), SessionHistory::kMaxRecords);
  // The front is the oldest record, so the delete would be found here if it had survived.
  EXPECT_NE(undo().front().kind, SessionHistoryKind::RmTakeRestore);
  EXPECT_FALSE(inPool(take));
  EXPECT_EQ(song.masterClipId, -1);
  // post drops earlier events, so these come from the pass of the last edit alone, the one that
  // pushed the record out.
  const auto changed = test::All<MasterClipChanged>(events);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]->masterClipId, -1);
  EXPECT_EQ(test::All<ClipsPoolState>(events).size(), 1u);
  // The published pointers refer to this test's rig, so they are withdrawn before the rig goes
  // away.
  ClearRuntimeContext();
}

TEST_F(MasterClipCommandsTest, DeletingATakeStillUsedByALayerKeepsTheClipAndTheMasterClip) {
  Song& song = rig.song();
  const int32_t take = addTake(0);
  {
    Layer* layer = test::AddAudioLayer(song, 1, 0, 32);
    std::lock_guard lock(song.structureMutex);
    // The layer is pointed at the take's clip, which gives that clip a second use besides the take
    // list. The enclosing block releases the mutex before post runs a core pass.
    layer->clip = song.get_AudioClip(take);
  }
  song.masterClipId = take;
  post(CoreCommand(cmd::RmTakeDelete{0, take}));
  const auto results = test::All<RmTakeDeleteResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->ok);
  EXPECT_FALSE(results[0]->deletedFromPool);
  EXPECT_TRUE(inPool(take));
  EXPECT_EQ(song.masterClipId, take);
  EXPECT_TRUE(test::All<MasterClipChanged>(events).empty());
}

TEST_F(MasterClipCommandsTest, PromoteRefusalsNameTheirReason) {
  Song& song = rig.song();
  const int32_t take = addTake(0);
  // The scene count is one past the last valid index, so it tests the upper bound, while -1 tests
  // the lower one.
  const int32_t scenes = static_cast<int32_t>(song.get_track_by_id(1)->scenes.size());
  struct Case {
    int32_t source;
    int32_t clipId;
    int32_t target;
    int32_t scene;
    bool midiTarget;
    const char* error;
  } cases[] = {
      {9, take, 1, 0, false, "track not found"},
      {0, take, 9, 0, false, "track not found"},
      {1, take, 1, 0, false, "take not found in source track"},
      {0, take, 1, 0, true, "target track is not audio"},
      {0, take, 1, scenes, false, "target scene out of range"},
      {0, take, 1, -1, false, "target scene out of range"},
  };
  for (const Case& c : cases) {
    // Set again for every case because the MIDI row changes track 1. Without the reset, the scene
    // rows after it would still be aiming at a MIDI track.
    song.get_track_by_id(1)->type.store(c.midiTarget ? TrackType::kMidi : TrackType::kAudio);
    undo().clear();
    post(CoreCommand(cmd::RmTakePromoteToCell{c.source, c.clipId, c.target, c.scene}));
    const auto results = test::All<RmTakePromoteResult>(events);
    ASSERT_EQ(results.size(), 1u) << c.error;
    EXPECT_FALSE(results[0]->ok);
    EXPECT_EQ(results[0]->error, c.error);
    EXPECT_EQ(results[0]->layerId, -1);
    EXPECT_TRUE(undo().empty()) << c.error;
  }
}

TEST_F(MasterClipCommandsTest, PromoteAddsALayerOfTheTakeUndoneByRemovingIt) {
  Song& song = rig.song();
  const int32_t take = addTake(0, 128);
  post(CoreCommand(cmd::RmTakePromoteToCell{0, take, 1, 2}));
  const auto results = test::All<RmTakePromoteResult>(events);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]->ok) << results[0]->error;
  EXPECT_GE(results[0]->layerId, 0);
  EXPECT_EQ(results[0]->targetSceneId, 2);
  ASSERT_EQ(undo().size(), 1u);
  // Undo records name the action that reverses the edit: adding a layer is stored as LayerRemove,
  // just as deleting a take is stored as RmTakeRestore.
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::LayerRemove);
  EXPECT_FALSE(test::All<SceneLayersChanged>(events).empty());
  std::lock_guard lock(song.structureMutex);
  bool found = false;
  for (const Layer* l : song.get_scene(1, 2)->layers) {
    // Empty entries and freed slots are skipped before the id is compared. The layer must refer to
    // the take's own clip id, so a copy of the clip would fail.
    if (l && !l->slotFree && l->Id == results[0]->layerId) found = l->clip && l->clip->id == take;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(song.get_track_by_id(0)->rmTakeClipIds.size(), 1u) << "the take stays listed";
}

TEST_F(MasterClipCommandsTest, PreviewNotesReachOnlyActiveHostedInstruments) {
  Song& song = rig.song();
  auto synth = place(0, 0, std::make_shared<RecordingInstrument>());
  // This plug-in and the next two each miss one condition: this one is bypassed, builtIn has the
  // NATIVE type, and effect is not an instrument.
  auto bypassed = place(0, 1, std::make_shared<RecordingInstrument>(), true);
  auto builtIn = place(0, 2, std::make_shared<RecordingInstrument>(PluginType::NATIVE));
  auto effect = place(0, 3, std::make_shared<RecordingInstrument>(PluginType::VST2, false));
  auto vst2 = place(0, 4, std::make_shared<RecordingInstrument>(PluginType::VST2));
  Track* track = song.get_track_by_id(0);

  post(CoreCommand(cmd::MidiPreviewNote{0, 0x13, 60, 100, 1}));
  ASSERT_EQ(synth->notes.size(), 1u);
  EXPECT_EQ(synth->notes[0].channel, 0x13) << "the plug-in gets the channel as sent";
  EXPECT_EQ(synth->notes[0].key, 60);
  EXPECT_TRUE(synth->notes[0].on);
  // Velocity is passed on as 100, not scaled to a range of 0 to 1.
  EXPECT_EQ(synth->notes[0].velocity, 100.0f);
  EXPECT_EQ(vst2->notes.size(), 1u);
  EXPECT_TRUE(bypassed->notes.empty());
  EXPECT_TRUE(builtIn->notes.empty());
  EXPECT_TRUE(effect->notes.empty());
  // Two plug-ins received the note, yet the count is 1: it counts notes, not receivers.
  EXPECT_EQ(track->soundingInputNotes.load(), 1);
  // The release comes on channel 3 while the note began on 0x13, which is 19, or 16 + 3. The count
  // must still return to 0, so both have to be matched as the same note.
  post(CoreCommand(cmd::MidiPreviewNote{0, 3, 60, 100, 0}));
  EXPECT_EQ(track->soundingInputNotes.load(), 0);

  // Track 1 has no plug-in yet at this point and gets a bypassed one next. Neither note may raise
  // the count.
  post(CoreCommand(cmd::MidiPreviewNote{1, 0, 60, 100, 1}));
  place(1, 0, std::make_shared<RecordingInstrument>(), true);
  post(CoreCommand(cmd::MidiPreviewNote{1, 0, 60, 100, 1}));
  EXPECT_EQ(song.get_track_by_id(1)->soundingInputNotes.load(), 0) << "a bypassed instrument counts nothing";
  // Track 9 does not exist; the command only has to pass without harm.
  post(CoreCommand(cmd::MidiPreviewNote{9, 0, 60, 100, 1}));
}

// ---- monitoring keeps input plug-ins running ----

struct MonitoringCase {
  const char* name;
  int32_t type;
  int32_t style;
  int autoBehavior;  // -1 preference, 0 independent of arm, 1 follow arm
  // In the table 0 lets trackArmed decide, 256 forces disarmed and 257 forces armed: 256 marks the
  // override and the lowest bit gives the arm state.
  uint16_t armOverride;
  bool trackArmed;
  float mon;
  bool songPlays;
  bool trackPlays;
  bool runningBefore;
  bool runningAfter;
};

class MonitoringSyncTest : public MasterClipCommandsTest, public ::testing::WithParamInterface<MonitoringCase> {};

TEST_P(MonitoringSyncTest, InputPluginsRunWhileMonitoredAndRestWhenIdle) {
  const MonitoringCase& c = GetParam();
  Song& song = rig.song();
  Track* track = song.get_track_by_id(0);
  track->type.store(c.type);
  track->monitorStyle.store(c.style);
  track->monitorAutoBehavior = c.autoBehavior;
  track->armed = c.trackArmed ? 1 : 0;
  track->mon.store(c.mon);
  song.transportRunning.store(c.songPlays);
  track->isPlaying.store(c.trackPlays);
  auto input = place(0, 0, std::make_shared<RecordingInstrument>());
  auto generator = place(0, 1, std::make_shared<RecordingInstrument>(PluginType::VST3, true, 0));
  // The flag is set directly rather than through transportPlay or startProcessing, so the counters
  // stay at 0 and record only what the sync does.
  input->running = c.runningBefore;
  generator->running = c.runningBefore;

  // Called directly, without a command or a core pass, so the expectations below see its effect
  // alone.
  SyncTrackPluginsToMonitoring(&song, track, c.armOverride);
  EXPECT_EQ(input->running, c.runningAfter);
  // A start is counted only on a change from stopped to running, and a stop only on the reverse.
  // OffStops goes from true to false, giving 0 starts and 1 stop; OffWhileTrackPlaysKeepsThem
  // stays true, giving 0 of both.
  EXPECT_EQ(input->starts, !c.runningBefore && c.runningAfter ? 1 : 0);
  EXPECT_EQ(input->stops, c.runningBefore && !c.runningAfter ? 1 : 0);
  EXPECT_EQ(generator->running, c.runningBefore) << "a plug-in without audio input is left alone";
  song.transportRunning.store(false);
}

// Rows differ from a neighbour in few fields, so a failure points at one rule. While the song or
// the track plays, the state is left as it was. Independence from arm holds for the audio row but
// not for the MIDI one, and a level of 1.0 stops the plug-ins even on an armed track.
const MonitoringCase kMonitoringCases[] = {
    {"InputOnlyStarts", TrackType::kAudio, MonitorStyle::kInputOnly, 1, 0, false, 0.5f, false, false, false, true},
    {"InputOnlyWhileSongPlaysLeavesThem", TrackType::kAudio, MonitorStyle::kInputOnly, 1, 0, false, 0.5f, true, false,
     false, false},
    {"OffStops", TrackType::kAudio, MonitorStyle::kOff, 1, 0, true, 0.5f, false, false, true, false},
    {"OffWhileTrackPlaysKeepsThem", TrackType::kAudio, MonitorStyle::kOff, 1, 0, true, 0.5f, false, true, true, true},
    {"AutoArmedStarts", TrackType::kAudio, MonitorStyle::kAuto, 1, 0, true, 0.5f, false, false, false, true},
    {"AutoUnarmedStops", TrackType::kAudio, MonitorStyle::kAuto, 1, 0, false, 0.5f, false, false, true, false},
    {"AutoArmOverrideArmedStarts", TrackType::kAudio, MonitorStyle::kAuto, 1, 257, false, 0.5f, false, false, false,
     true},
    {"AutoArmOverrideDisarmedStops", TrackType::kAudio, MonitorStyle::kAuto, 1, 256, true, 0.5f, false, false, true,
     false},
    {"AutoIndependentOfArmStarts", TrackType::kAudio, MonitorStyle::kAuto, 0, 0, false, 0.5f, false, false, false,
     true},
    {"AutoIndependentMidiFollowsArm", TrackType::kMidi, MonitorStyle::kAuto, 0, 0, false, 0.5f, false, false, true,
     false},
    {"AutoRecordMonitorAlwaysMonitors", TrackType::kRecordMonitor, MonitorStyle::kAuto, 1, 0, false, 0.5f, false,
     false, false, true},
    {"AutoLevelAllPlaybackStops", TrackType::kAudio, MonitorStyle::kAuto, 1, 0, true, 1.0f, false, false, true,
     false},
};

// The row's name becomes part of the test name, so each must be unique and made only of letters
// and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, MonitoringSyncTest, ::testing::ValuesIn(kMonitoringCases),
                         [](const ::testing::TestParamInfo<MonitoringCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tw
