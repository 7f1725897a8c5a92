/*
 * Checks the recorder that turns finished edits into undo records, and the helpers that copy cells
 * and find layers for history. The tests call the recorder directly, without posting commands,
 * then read the newest record on the undo stack, the redo stack and the song's revision. The cell
 * tests build copies under the song's structure lock and delete what they are given. The last test
 * needs no session: it compares a hand-written table of command numbers and record kinds with the
 * mapping in the code, which the random history test also relies on to know which commands must be
 * driven.
 */
#include "core/history/session_history_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/history/history_test_session.h"

namespace tw::test {
namespace {

using K = SessionHistoryKind;

// Fixture with a fresh session for each test. The recorder is the core loop's own, so what it
// writes lands in the same history that undo() and History(rig) read.
class RecorderTest : public ::testing::Test {
 protected:
  // Three tracks of four scenes each: valid track indexes are 0 to 2 and valid scene indexes 0 to
  // 3. The tests below use scene 4 as the first one out of range.
  CoreLoopRig rig{3, 4};
  SessionHistoryRecorder& recorder() { return rig.loop().recorder(); }
  SessionHistoryStack& undo() { return History(rig).undoStack(); }
};

// One recorder, called once with an edit that changed nothing and once with one that did.
struct RecorderCase {
  const char* name;
  // Returns what the recorder returned: true when a record was written. The flag picks the new
  // value, equal to the old one when false. Cases about the track, the master or the song ignore
  // the pointers they don't need.
  std::function<bool(SessionHistoryRecorder&, Track*, Layer*, bool changed)> record;
  // Runs only after a changed edit, on the single record that edit left on the undo stack.
  std::function<void(const SessionHistoryAction&)> check;
};

// Runs the same two calls for each recorder in the table. The layer mix case uses 0.5000001 as its
// unchanged value, which as a float is not equal to 0.5, so that recorder has to compare with a
// tolerance; an exact comparison would push a record and fail here.
TEST_F(RecorderTest, EachRecorderSkipsUnchangedValuesAndWritesItsKindWithNewAfterOld) {
  Track* track = TrackAt(rig, 1);
  Layer* layer = AddAudioLayer(rig, 1, 2);
  const std::vector<WarpMarker> markers = {{100, 1.0}};
  const std::vector<RecorderCase> cases = {
      {"layer mix",
       [](auto& r, Track* t, Layer* l, bool c) { return r.recordLayerMixValue(t, 2, l, 1, 0.5f, c ? 0.7f : 0.5000001f); },
       [&](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::LayerMixValue);
         EXPECT_EQ(a.layerMixParam, 1);
         EXPECT_EQ(a.sceneIndex, 2);
         // The record names its layer by pointer and by id. Both are needed later, because
         // findCellLayer accepts a pointer only when the id matches too.
         EXPECT_EQ(a.layer, layer);
         EXPECT_EQ(a.layerId, layer->Id);
         EXPECT_FLOAT_EQ(a.oldFloat, 0.5f);
         EXPECT_FLOAT_EQ(a.newFloat, 0.7f);
       }},
      {"layer timing",
       [](auto& r, Track* t, Layer* l, bool c) { return r.recordLayerTimingValue(t, 2, l, 2, 1.0, c ? 3.0 : 1.0); },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::LayerTimingValue);
         EXPECT_EQ(a.layerTimingParam, 2);
         EXPECT_DOUBLE_EQ(a.oldDouble, 1.0);
         EXPECT_DOUBLE_EQ(a.newDouble, 3.0);
       }},
      {"layer range",
       [](auto& r, Track* t, Layer* l, bool c) {
         // Five old values come first, then the same five new ones. Only the second differs, 100
         // before and 200 after, so one changed member is enough to write the record.
         return r.recordLayerRange(t, 2, l, 0, 100, 5, 0, 1.0, 0, c ? 200.0f : 100.0f, 5, 0, 1.0);
       },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::LayerRange);
         EXPECT_FLOAT_EQ(a.oldEnd, 100.0f);
         EXPECT_FLOAT_EQ(a.newEnd, 200.0f);
         // Values that did not change are stored as well: the playhead stays 5 and the double
         // stays 1.0, yet both are in the record, so that undo can put back the whole range.
         EXPECT_FLOAT_EQ(a.oldPlayhead, 5.0f);
         EXPECT_DOUBLE_EQ(a.newDouble, 1.0);
       }},
      {"layer warp",
       [&](auto& r, Track* t, Layer* l, bool c) {
         // The flag and the marker list change together here, from off with no markers to on with
         // one marker. In the unchanged call both sides are off and empty.
         return r.recordLayerWarp(t, 2, l, false, {}, c, c ? markers : std::vector<WarpMarker>{});
       },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::LayerWarp);
         EXPECT_EQ(a.oldWarpEnabled, 0);
         EXPECT_EQ(a.newWarpEnabled, 1);
         ASSERT_EQ(a.newWarpMarkers.size(), 1u);
         EXPECT_EQ(a.newWarpMarkers[0].SourceFrame, 100);
         // A warp record can also carry a range. This recorder was given none, so the record must
         // say so, or undo would take the range fields as meant.
         EXPECT_FALSE(a.warpIncludesRange);
       }},
      {"layer setting",
       [](auto& r, Track* t, Layer* l, bool c) { return r.recordLayerSetting(t, 2, l, 1, 1, c ? 2 : 1); },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::LayerSetting);
         EXPECT_EQ(a.layerSettingParam, 1);
         EXPECT_EQ(a.oldInt, 1);
         EXPECT_EQ(a.newInt, 2);
       }},
      {"track mix",
       [](auto& r, Track* t, Layer*, bool c) {
         return r.recordTrackMixValue(t, TrackMixParam::kEq, 0.5f, c ? 0.25f : 0.5f, 2, true);
       },
       [&](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::TrackMixValue);
         EXPECT_EQ(a.track, track);
         EXPECT_EQ(a.trackId, 1);
         // Written as a number on purpose: the record stores the parameter as a plain integer, and
         // the check fails if the enumerator kEq moves away from 7.
         EXPECT_EQ(a.trackMixParam, 7);
         EXPECT_EQ(a.extraIndex, 2);
         EXPECT_TRUE(a.continuous);
         EXPECT_FLOAT_EQ(a.newFloat, 0.25f);
       }},
      {"track toggle keeps no gesture outside the settings undone as a group",
       [](auto& r, Track* t, Layer*, bool c) {
         return r.recordTrackToggle(t, TrackSettingParam::kMute, 0, c ? 1 : 0, 3, 77);
       },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::TrackSetting);
         EXPECT_EQ(a.trackSettingParam, 0);
         EXPECT_EQ(a.extraIndex, 3);
         // Gesture 77 was passed in, but a mute toggle drops it and stores 0. The next case passes
         // the same 77 for continuous overdub, where it must survive because several tracks are
         // undone as one entry.
         EXPECT_EQ(a.gestureId, 0u);
       }},
      {"continuous overdub toggle keeps its gesture",
       [](auto& r, Track* t, Layer*, bool c) {
         return r.recordTrackToggle(t, TrackSettingParam::kContinuousOverdub, 0, c ? 1 : 0, -1, 77);
       },
       [](const SessionHistoryAction& a) { EXPECT_EQ(a.gestureId, 77u); }},
      {"master value",
       [](auto& r, Track*, Layer*, bool c) { return r.recordMasterValue(2, 1.0f, c ? 0.5f : 1.0f, 3); },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::MasterValue);
         EXPECT_EQ(a.masterParam, 2);
         EXPECT_EQ(a.extraIndex, 3);
       }},
      {"tempo",
       [](auto& r, Track*, Layer*, bool c) { return r.recordTempoValue(0, 120.0, c ? 90.0 : 120.0, false); },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::TempoValue);
         EXPECT_DOUBLE_EQ(a.oldDouble, 120.0);
         EXPECT_DOUBLE_EQ(a.newDouble, 90.0);
       }},
      {"metronome volume",
       [](auto& r, Track*, Layer*, bool c) { return r.recordMetronomeValue(0, 0.5f, c ? 0.9f : 0.5f); },
       [](const SessionHistoryAction& a) { EXPECT_EQ(a.kind, K::MetronomeVolume); }},
      {"session setting",
       [](auto& r, Track*, Layer*, bool c) { return r.recordSessionSetting(2, -1, c ? 4 : -1); },
       [](const SessionHistoryAction& a) {
         EXPECT_EQ(a.kind, K::SessionSetting);
         EXPECT_EQ(a.sessionSettingParam, 2);
         EXPECT_EQ(a.newInt, 4);
       }},
  };
  for (const RecorderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty undo stack, so the size checks below count this case's record
    // alone.
    History(rig).undoStack().clear();
    // The unchanged call goes first, while the stack is empty, so a record written by mistake
    // shows up at once and can't be confused with the real one.
    EXPECT_FALSE(c.record(recorder(), track, layer, false));
    EXPECT_TRUE(undo().empty());
    ASSERT_TRUE(c.record(recorder(), track, layer, true));
    // Asserted rather than expected, since the check reads the newest record and there must be one
    // to read.
    ASSERT_EQ(undo().size(), 1u);
    c.check(undo().back());
  }
}

// Each call passes values that do differ, such as 0 and 1, so the refusal can only come from the
// null track or layer and not from the unchanged-value rule.
TEST_F(RecorderTest, NullTargetsRecordNothing) {
  Layer* layer = AddAudioLayer(rig, 0, 0);
  Track* track = TrackAt(rig, 0);
  EXPECT_FALSE(recorder().recordLayerMixValue(nullptr, 0, layer, 0, 0.0f, 1.0f));
  EXPECT_FALSE(recorder().recordLayerSetting(track, 0, nullptr, 0, 0, 1));
  EXPECT_FALSE(recorder().recordTrackMixValue(nullptr, TrackMixParam::kVolume, 0.0f, 1.0f, -1, false));
  EXPECT_FALSE(recorder().recordTrackToggle(nullptr, TrackSettingParam::kMute, 0, 1, -1, 0));
  EXPECT_FALSE(recorder().recordLayerAdded(track, 0, nullptr));
  EXPECT_TRUE(undo().empty());
}

TEST_F(RecorderTest, ARecordedEditEmptiesTheRedoStackAndMarksTheSongModified) {
  Track* track = TrackAt(rig, 0);
  // A placeholder that is never redone. It only gives the redo stack something to lose, so its
  // other fields stay at their defaults.
  SessionHistoryAction parked;
  parked.kind = K::TrackName;
  History(rig).pushSessionHistoryAction(SessionHistory::Stack::Redo, std::move(parked));
  // Read after the placeholder is pushed, so that the comparisons below measure the recorder's
  // effect alone.
  const uint64_t revision = rig.song().editRevision.load();

  // An edit that changed nothing leaves the redo stack alone.
  EXPECT_FALSE(recorder().recordTrackMixValue(track, TrackMixParam::kVolume, 0.5f, 0.5f, -1, false));
  EXPECT_EQ(History(rig).redoStack().size(), 1u);
  EXPECT_EQ(rig.song().editRevision.load(), revision);

  EXPECT_TRUE(recorder().recordTrackMixValue(track, TrackMixParam::kVolume, 0.5f, 0.6f, -1, false));
  EXPECT_TRUE(History(rig).redoStack().empty());
  // Exactly one step up: a recorded edit must count as one modification of the song, not two.
  EXPECT_EQ(rig.song().editRevision.load(), revision + 1);
  EXPECT_TRUE(rig.song().dirty.load());
}

// Differs from the other recorders: this one touches neither the redo stack nor the song's
// revision. A caller that relies on it to do either would leave stale redo steps behind or an
// edited song unmarked.
TEST_F(RecorderTest, LayerAddedOnlyPushes) {
  Track* track = TrackAt(rig, 0);
  Layer* layer = AddAudioLayer(rig, 0, 1);
  SessionHistoryAction parked;
  parked.kind = K::TrackName;
  History(rig).pushSessionHistoryAction(SessionHistory::Stack::Redo, std::move(parked));
  const uint64_t revision = rig.song().editRevision.load();
  ASSERT_TRUE(recorder().recordLayerAdded(track, 1, layer));
  // The caller clears the redo stack before the edit and marks the song after it.
  EXPECT_EQ(History(rig).redoStack().size(), 1u);
  EXPECT_EQ(rig.song().editRevision.load(), revision);
  const SessionHistoryAction& a = undo().back();
  // Adding a layer is recorded under the removing kind, because the record says what undo has to
  // do: take this layer out of the cell again.
  EXPECT_EQ(a.kind, K::LayerRemove);
  EXPECT_EQ(a.layer, layer);
  EXPECT_EQ(a.layerId, layer->Id);
  EXPECT_EQ(a.sceneIndex, 1);
  EXPECT_EQ(a.layerState, 1);
}

TEST_F(RecorderTest, ContinuousOverdubOnThreeTracksIsOneEntryOfThreeSteps) {
  // One id shared by the three toggles below. The shared id is what joins separate records into
  // one entry; each toggle still pushes a record of its own.
  const uint64_t gesture = NextMultiTrackGestureId();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        recorder().recordTrackToggle(TrackAt(rig, i), TrackSettingParam::kContinuousOverdub, 0, 1, -1, gesture));
  }
  const std::vector<SessionHistoryEntry> entries = historyEntryNames(undo(), true);
  ASSERT_EQ(entries.size(), 1u);
  // The entry counts three steps under one label, so undoing this entry means undoing three
  // records.
  EXPECT_EQ(entries[0].count, 3);
  EXPECT_EQ(entries[0].label, "Set Track Continuous Overdub");
}

TEST_F(RecorderTest, CellCopyHoldsEveryActiveLayerInANewCellOfTheSameTrack) {
  Track* track = TrackAt(rig, 0);
  Layer* audio = AddAudioLayer(rig, 0, 1);
  audio->Volume = 0.3f;
  AddMidiLayer(rig, 0, 1);
  // Added and then released, so the cell has held three layers of which two are active. The copy
  // must leave this one out.
  Layer* gone = AddAudioLayer(rig, 0, 1);
  CellAt(rig, 0, 1)->release_layer(gone, false);
  CellAt(rig, 0, 1)->StopButtonEnabled.store(false);

  Scene* copy = nullptr;
  {
    // The cell is copied under the structure lock, as the track's cells must not change while they
    // are read. The checks on the finished copy need no lock, since only this test holds it.
    std::lock_guard lock(rig.song().structureMutex);
    copy = cloneCellForHistory(track, 1);
    // Scene indexes outside 0 to 3 give null instead of a cell, on both sides of the range.
    EXPECT_EQ(cloneCellForHistory(track, 4), nullptr);
    EXPECT_EQ(cloneCellForHistory(track, -1), nullptr);
  }
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, CellAt(rig, 0, 1));
  EXPECT_EQ(copy->ownerTrack_, track);
  EXPECT_EQ(copy->id, 1);
  EXPECT_FALSE(copy->StopButtonEnabled.load());
  // The slot array has the full size for the track's quantize mode even though only two slots are
  // filled, so the size of the list says nothing about how many layers it holds.
  EXPECT_EQ(copy->layers.size(), Scene::pool_size_for_mode(track->quantizeMode)) << "a whole pool";
  EXPECT_EQ(std::count_if(copy->layers.begin(), copy->layers.end(), [](const Layer* l) { return l != nullptr; }), 2)
      << "whose slots hold the active layers and nothing else";
  std::vector<const Layer*> active;
  for (const Layer* l : copy->layers) {
    if (isLayerActive(l)) active.push_back(l);
  }
  ASSERT_EQ(active.size(), 2u);
  // Audio layers share the clip with the original, while the MIDI below must be a separate object:
  // editing the notes of one must not change the other.
  EXPECT_EQ(active[0]->clip, audio->clip);
  EXPECT_FLOAT_EQ(active[0]->Volume, 0.3f);
  EXPECT_NE(active[1]->midi, nullptr);
  EXPECT_NE(active[1]->midi, CellAt(rig, 0, 1)->layers[1]->midi) << "the copy owns its own MIDI";
  // The copied layers must point at the copy and not at the cell they came from, or following a
  // layer back to its scene would lead into the live session.
  for (const Layer* l : active) {
    EXPECT_EQ(l->scene, copy);
    EXPECT_EQ(l->track, track);
  }
  // The copy was never put into a track, so the test owns it and has to free it.
  delete copy;
}

TEST_F(RecorderTest, TrackCellsAreCopiedOrReplacedWithEmptyCellsInOrder) {
  Track* track = TrackAt(rig, 1);
  AddAudioLayer(rig, 1, 0);
  AddAudioLayer(rig, 1, 3);
  // Held to the end of the test, because every step from here on reads or replaces the track's
  // cells.
  std::lock_guard lock(rig.song().structureMutex);
  EXPECT_EQ(countActiveLayers(track), 2);

  std::vector<Scene*> copies;
  ASSERT_TRUE(cloneTrackCellsForHistory(track, copies));
  ASSERT_EQ(copies.size(), 4u);
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i]->id, static_cast<int>(i));

  // Keeps the pointers as they were, to show that the replaced cells are handed over themselves,
  // in order, and not as copies.
  const std::vector<Scene*> before = track->scenes;
  std::vector<Scene*> old;
  ASSERT_TRUE(replaceTrackCellsWithEmpty(track, old));
  EXPECT_EQ(old, before);
  EXPECT_EQ(countActiveLayers(track), 0);
  ASSERT_EQ(track->scenes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(track->scenes[i]->id, static_cast<int>(i));
    // The empty cells take the song's scene names, so a cleared track still shows the same names
    // as the others.
    EXPECT_EQ(track->scenes[i]->name, rig.song().get_scene_name(static_cast<int>(i)));
  }
  // Both lists belong to the caller by now: the copies were never in the track, and the old cells
  // have been taken out of it.
  for (Scene* s : copies) delete s;
  for (Scene* s : old) delete s;
}

TEST_F(RecorderTest, FindCellLayerWantsPointerAndIdOrFallsBackToTheId) {
  Layer* layer = AddAudioLayer(rig, 0, 0);
  Scene* cell = CellAt(rig, 0, 0);
  EXPECT_EQ(findCellLayer(cell, layer, layer->Id), layer);
  // The right pointer with the wrong id finds nothing. An address alone does not prove identity,
  // since a later layer may be placed where a deleted one was.
  EXPECT_EQ(findCellLayer(cell, layer, layer->Id + 5), nullptr);
  // Without a pointer the id alone decides, which lets a record find a layer that was built anew
  // under its old id.
  EXPECT_EQ(findCellLayer(cell, nullptr, layer->Id), layer);
  EXPECT_EQ(findCellLayer(nullptr, layer, layer->Id), nullptr);
}

// Pins numbers that are easy to shift by accident. Adding a command in the middle of the list, or
// moving a history kind, changes what the mapping gives, and this table then names the row that no
// longer fits.
TEST(SessionHistoryKindSources, EachRecordingCommandIsPinnedToItsKinds) {
  struct Row {
    uint16_t alternative;
    const char* name;
    std::vector<uint32_t> kinds;
  };
  // One row for each command, with every kind it may record. A command with two kinds, such as
  // SceneCopy with 3 and 4, expects both bits: 8 + 16 = 24.
  const std::vector<Row> rows = {
      {129, "TrackDelete", {0}},           {58, "TrackCreate", {1}},
      {59, "TrackAdd", {1}},               {130, "TrackDuplicate", {1}},
      {149, "SceneDelete", {2}},           {148, "SceneCreate", {3}},
      {151, "SceneCopy", {3, 4}},          {127, "CellClear", {5}},
      {185, "CellDnD", {5, 6}},            {184, "LayerDnD", {6, 8}},
      {118, "TrackUndo", {7}},             {189, "LayerDeleteBatch", {7}},
      {119, "TrackRedo", {8}},             {128, "CellAddEmptyMidiLayer", {8}},
      {178, "CellImportAudioFile", {8}},   {179, "CellCommitDecodedAudio", {8}},
      {180, "CellImportMidiFile", {8}},    {181, "CellCommitDecodedMidi", {8}},
      {182, "LayerDuplicate", {8}},        {221, "FinalizeRecordedLayer", {8}},
      {232, "ClipsPoolAddToCell", {8}},    {234, "RmTakePromoteToCell", {8}},
      {95, "TrackSpreadLastLayer", {9}},   {126, "TrackClear", {9}},
      {147, "ConvertMidiTrackToAudio", {9}}, {183, "LayerSpread", {9}},
      {204, "LayerToggleMute", {10}},      {205, "LayerToggleSolo", {10}},
      {203, "MidiClipSetNotes", {11}},     {229, "ClipsPoolAdd", {12}},
      {230, "ClipsPoolCommitDecodedAudio", {12}}, {233, "RmTakeDelete", {14}},
      {71, "RmClearCaptureIssue", {16}},   {132, "TrackEjectPlugin", {17}},
      {226, "TrackLoadPlugin", {19, 20}},  {190, "LayerSetVolume", {21}},
      {211, "LayerSetFadeIn", {21}},       {194, "LayerSetTune", {22}},
      {208, "LayerSetPlaybackBpm", {22}},  {209, "LayerSetPlaybackBars", {22}},
      {210, "LayerSetOriginalBars", {22}}, {218, "LayerDoubleOriginalBpm", {22}},
      {193, "LayerSetTimeStretch", {23}},  {195, "LayerSetRegionEnabled", {23}},
      {196, "LayerSetMidiNoteTails", {23}}, {197, "LayerSetMidiTailOverlapMode", {23}},
      {198, "LayerSetPlayMode", {23}},     {206, "LayerSetReverse", {23}},
      {216, "LayerSetStartMode", {23}},    {199, "LayerSetRange", {24}},
      {213, "LayerSetStartPoint", {24}},   {214, "LayerSetEndPoint", {24}},
      {215, "LayerSetPlayStartPoint", {24}}, {201, "LayerSetWarpState", {25}},
      {88, "TrackSetVolume", {26}},        {89, "TrackSetMonitorLevel", {26}},
      {116, "TrackSetFxSend", {26}},       {61, "CellFire", {27}},
      {67, "RmSetStartWithMaster", {27}},  {74, "TrackSetArmed", {27}},
      {75, "TrackSetMuted", {27}},         {78, "TrackSetSolo", {27}},
      {79, "TrackSolo", {27}},             {80, "TrackUnsolo", {27}},
      {81, "TrackSetReverse", {27}},       {83, "TrackReverseOn", {27}},
      {84, "TrackReverseOff", {27}},       {87, "TrackSetMidiOutputMode", {27}},
      {96, "TrackSetLayersRandomPanning", {27}}, {99, "TrackSetPlayLock", {27}},
      {102, "TrackSetContinuousOverdub", {27}}, {103, "TracksSetContinuousOverdub", {27}},
      {107, "TrackSetPfl", {27}},          {111, "TrackSetMonitoring", {27}},
      {45, "MasterSetVolume", {28}},       {46, "MasterSetReturnLevel", {28}},
      {51, "MasterSetCutParam", {28}},     {53, "PflSetVolume", {28}},
      {47, "MasterSetOutputChannels", {29}}, {54, "PflSetOutputChannels", {29}},
      {6, "BpmNoteCaptureBase", {30}},     {10, "TempoSet", {30}},
      {13, "TempoReset", {30}},            {14, "TempoTap", {30}},
      {22, "TempoDouble", {30}},           {23, "TempoSetBase", {30}},
      {15, "MetronomeSetVolume", {31}},    {16, "MetronomeSetRoute", {32}},
      {18, "MetronomeSetMuted", {32}},     {19, "MetronomeUnmute", {32}},
      {20, "MetronomeMute", {32}},         {228, "SetMasterClip", {32}},
      {109, "TrackSetInputChannels", {33}}, {110, "TrackSetOutputChannels", {34}},
      {106, "TrackSetInternalInputRouting", {35}}, {86, "TrackSetMidiInputDevice", {36}},
      {66, "TrackSetRecordMonitor", {37}}, {85, "TrackSetName", {38}},
      {152, "SceneRename", {39}},          {159, "SceneChainSetIds", {40}},
      {160, "SceneChainSetState", {41}},   {17, "PreferencesRuntimeApply", {42}},
      {227, "TrackMovePlugin", {43}},      {133, "TrackSetPluginBypass", {44}},
      {144, "PluginParameterEdit", {45}},  {131, "TrackReorder", {47}},
      {150, "SceneReorder", {48}},         {125, "MidiMappingHistoryEdit", {49}},
  };
  uint64_t covered = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ties the number to the name first, so a shifted command list is reported as a wrong name and
    // not only as a wrong set of kinds.
    EXPECT_STREQ(CoreCommandAlternativeName(row.alternative), row.name);
    uint64_t expected = 0;
    // The shifted one has to be 64 bits wide, because kinds go past 31.
    for (uint32_t kind : row.kinds) expected |= uint64_t{1} << kind;
    EXPECT_EQ(SessionHistoryKindsRecordedBy(row.alternative), expected);
    covered |= expected;
  }
  // Every kind but the ones only undo and redo produce (13, 15, 18) and the unused 46.
  for (uint32_t kind = 0; kind <= K::MidiMappingEdit; ++kind) {
    // A new kind that no row produces fails here until it gets a command in the table or joins
    // these exceptions.
    const bool producedByCommands = kind != 13 && kind != 15 && kind != 18 && kind != 46;
    EXPECT_EQ((covered >> kind) & 1, producedByCommands ? 1u : 0u) << "kind " << kind;
  }
  // Undo itself records nothing, or each undo would add a step to be undone. A command with an
  // empty mask is also skipped by the random test's check for undriven commands.
  EXPECT_EQ(SessionHistoryKindsRecordedBy(kCoreCommandAlternative<cmd::SessionUndo>), 0u);
  EXPECT_EQ(SessionHistoryKindsRecordedBy(kCoreCommandAlternative<cmd::TrackSetNativeGainParameter>), 0u);
}

}  // namespace
}  // namespace tw::test
