/*
 * Applies single history records to a small live session and compares text fingerprints of the
 * session before and after. In the table tests a case edits the session directly and returns the
 * record that undoes it; ExpectRoundTrip applies that record and then the opposite it got back.
 * Further tests cover records that must be refused without a change, steps made to fail through
 * replaceable functions, and tracks, layers, clips and cells changing hands between session and
 * record. The replaceable functions are set globally, so the fixture resets them after a test.
 */
#include "core/history/session_history_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/history/history_test_session.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "midimap_model/midi_mapping.h"
#include "records/scene_removal_record.h"

namespace tw::test {
namespace {

using K = SessionHistoryKind;

// The members are public because the edit lambdas in the tables reach the rig and the two layers
// through a reference to the fixture. The session starts with an audio layer on track 0 and a MIDI
// layer on track 1, both in scene 1; track 2 gets no material, and the tests use it as free
// ground.
class HistoryApplyTest : public ::testing::Test {
 public:
  HistoryApplyTest() {
    // Track names follow their positions once the list is renumbered, as every structure edit does.
    rig.song().renumber_tracks();
    audio = AddAudioLayer(rig, 0, 1);
    midi = AddMidiLayer(rig, 1, 1);
    // Gives the chain cases a list that is not empty to replace and to restore.
    rig.song().sceneChainIds = {"sc1", "sc2"};
  }
  // An empty set of seams brings the normal functions back, so a test that makes a step fail does
  // not make it fail in the next one.
  ~HistoryApplyTest() override { SetSessionHistoryApplySeamsForTesting({}); }

  // Static, so that a table lambda without captures can call it with no fixture at hand.
  static SessionHistoryAction Record(uint32_t kind) {
    SessionHistoryAction a;
    a.kind = kind;
    return a;
  }
  // Uses the position as the id too, which holds while the rig's tracks stand in their first
  // order. For a track that was added or moved, use OnTrackOf, which reads the id from the track
  // itself.
  SessionHistoryAction OnTrack(uint32_t kind, int track) {
    SessionHistoryAction a = Record(kind);
    a.track = TrackAt(rig, track);
    a.trackId = track;
    return a;
  }
  SessionHistoryAction OnTrackOf(uint32_t kind, Track* track) {
    SessionHistoryAction a = Record(kind);
    a.track = track;
    a.trackId = track->id;
    return a;
  }
  // Notes the layer both by pointer and by id, because the lookup checks one against the other.
  // The layer must sit in a cell, as its track and scene are read here.
  SessionHistoryAction OnLayer(uint32_t kind, Layer* layer) {
    SessionHistoryAction a = Record(kind);
    a.track = layer->track;
    a.trackId = layer->track->id;
    a.sceneIndex = layer->scene->id;
    a.layer = layer;
    a.layerId = layer->Id;
    return a;
  }

  // Three tracks by four scenes, so track 3 and scene 4 are the first positions out of range. The
  // two layers below belong to this session; a test that gives one away or removes it must not
  // count on the pointer afterwards.
  CoreLoopRig rig{3, 4};
  Layer* audio = nullptr;
  Layer* midi = nullptr;
};

// An edit made directly on the session, returned as the record that undoes it.
struct EditCase {
  const char* name;
  // Has to read the old values before it changes the session, since the old half of the record is
  // what an undo writes back. Several cases leave the new half unset: the opposite record is then
  // filled from the session as it stands when the undo runs.
  std::function<SessionHistoryAction(HistoryApplyTest&)> edit;
  // Value edits and swaps answer with their own kind; adding and removing answer with the
  // counterpart, as TrackRemove does with TrackRestore.
  uint32_t oppositeKind;
  std::function<void(HistoryApplyTest&)> prepare = nullptr;  // runs before the first look
};

// Applying the record brings the session back to before the edit; applying its opposite brings
// it to after the edit again.
void ExpectRoundTrip(HistoryApplyTest& t, CoreLoopRig& rig, const std::vector<EditCase>& cases) {
  // The cases share one session, and each ends in the state after its edit, because the undo is
  // followed by a redo. A later case therefore starts from what the earlier ones left, and the
  // order of a table matters.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(t);
    const std::string before = rig.fingerprint();
    SessionHistoryAction record = c.edit(t);
    const std::string after = rig.fingerprint();
    // Without this check an edit that the fingerprint does not show would pass the comparisons
    // below even if applying did nothing.
    ASSERT_NE(before, after) << "the edit changes what the fingerprint shows";
    // A number other than the default 0, so that an opposite which dropped the gesture would be
    // noticed.
    record.gestureId = 42;
    bool applied = false;
    SessionHistoryAction opposite = ApplyRecord(rig, record, applied);
    ASSERT_TRUE(applied);
    EXPECT_SAME_SESSION(before, rig.fingerprint());
    EXPECT_EQ(opposite.kind, c.oppositeKind);
    EXPECT_EQ(opposite.gestureId, 42u) << "the opposite keeps the gesture";
    // The redo hands back a record of the first kind, which is what lets undo and redo go on
    // alternating.
    SessionHistoryAction back = ApplyRecord(rig, opposite, applied);
    ASSERT_TRUE(applied);
    EXPECT_SAME_SESSION(after, rig.fingerprint());
    EXPECT_EQ(back.kind, record.kind);
  }
}

// Within a kind a parameter number picks the field: layerMixParam 0 is the volume and 4 the fade
// out. One kind can thus carry many settings, each in the old and new value of its own type.
TEST_F(HistoryApplyTest, LayerValueKindsRestoreAndSwap) {
  const std::vector<EditCase> cases = {
      {"volume", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerMixValue, t.audio);
         a.layerMixParam = 0;
         a.oldFloat = t.audio->Volume;
         // The chained assignment puts the same value into record and layer, so the two cannot
         // drift apart when the number is changed.
         t.audio->Volume = a.newFloat = 0.25f;
         return a;
       }, K::LayerMixValue},
      {"fade out", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerMixValue, t.audio);
         a.layerMixParam = 4;
         // The mix kind carries its values as floats, so the fade length is converted on its way
         // into the record.
         a.oldFloat = static_cast<float>(t.audio->FadeOut);
         t.audio->FadeOut = 40;
         a.newFloat = 40.0f;
         return a;
       }, K::LayerMixValue},
      {"tune", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerTimingValue, t.audio);
         a.layerTimingParam = 2;
         a.oldDouble = t.audio->TuneSemitones;
         // Takes what the setter returns, not the 3.0 passed in, so the record holds the value the
         // layer reports.
         a.newDouble = t.audio->set_tune_semitones(3.0);
         return a;
       }, K::LayerTimingValue},
      {"original bpm", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerTimingValue, t.audio);
         a.layerTimingParam = 0;
         a.oldDouble = t.audio->OriginalBpm;
         t.audio->OriginalBpm = a.newDouble = 95.0;
         return a;
       }, K::LayerTimingValue},
      {"play mode", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerSetting, t.midi);
         a.layerSettingParam = 1;
         a.oldInt = t.midi->PlayMode;
         t.midi->PlayMode = a.newInt = 2;
         return a;
       }, K::LayerSetting},
      {"midi tail overlap", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerSetting, t.midi);
         a.layerSettingParam = 6;
         a.oldInt = t.midi->MidiTailOverlapMode;
         t.midi->MidiTailOverlapMode = 1;
         a.newInt = 1;
         return a;
       }, K::LayerSetting},
      {"range", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerRange, t.audio);
         a.oldStart = t.audio->StartPoint;
         a.oldEnd = t.audio->EndPoint;
         a.oldPlayStart = t.audio->PlayStart;
         // The bars belong to a range edit as well as the points do: they are noted before the end
         // moves and again after the recompute, so undo can restore both together.
         a.oldDouble = t.audio->PlaybackBars.load();
         t.audio->set_end_point(2000.0f);
         recomputeLayerPlaybackBars(t.audio->track, t.audio);
         a.newStart = t.audio->StartPoint;
         a.newEnd = t.audio->EndPoint;
         a.newDouble = t.audio->PlaybackBars.load();
         return a;
       }, K::LayerRange, [](HistoryApplyTest& t) {
         // Starts from frames 100 to 4000 of the 4410-frame clip, with the bars derived from that
         // range. The edit then pulls the end in to 2000, and the undo has consistent old bars to
         // go back to.
         t.audio->set_start_point(100.0f);
         t.audio->set_end_point(4000.0f);
         recomputeLayerPlaybackBars(t.audio->track, t.audio);
       }},
      {"warp", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::LayerWarp, t.audio);
         a.oldWarpEnabled = t.audio->WarpEnabled;
         a.oldWarpMarkers = t.audio->WarpMarkers;
         // The layer may refuse a set of markers, in which case there would be no edit to undo, so
         // the result is checked. The markers are read back from the layer afterwards for the new
         // half of the record.
         EXPECT_TRUE(t.audio->set_warp_state(true, {{2205, 2.0}}));
         recomputeLayerPlaybackBars(t.audio->track, t.audio);
         a.newWarpEnabled = 1;
         a.newWarpMarkers = t.audio->WarpMarkers;
         return a;
       }, K::LayerWarp},
  };
  ExpectRoundTrip(*this, rig, cases);
}

// Where a setting has several places, extraIndex says which one is meant: the EQ band, the FX send
// or the bit of the pre-fader mask. Elsewhere it stays at its default.
TEST_F(HistoryApplyTest, TrackValueKindsRestoreAndSwap) {
  const std::vector<EditCase> cases = {
      {"volume", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackMixValue, 0);
         a.oldFloat = TrackAt(t.rig, 0)->volume.load();
         TrackAt(t.rig, 0)->set_volume(a.newFloat = 0.4f);
         return a;
       }, K::TrackMixValue},
      {"eq band 2", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackMixValue, 0);
         a.trackMixParam = 7;
         a.extraIndex = 2;
         // The old level is written out, not read, so this case also relies on an EQ band starting
         // at 0.5; another starting level would fail the round trip.
         a.oldFloat = 0.5f;
         TrackAt(t.rig, 0)->set_eq_band(2, a.newFloat = 0.75f);
         return a;
       }, K::TrackMixValue},
      {"fx send 3", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackMixValue, 1);
         a.trackMixParam = 8;
         a.extraIndex = 3;
         a.oldFloat = TrackAt(t.rig, 1)->get_fx_send(3);
         TrackAt(t.rig, 1)->set_fx_send(3, a.newFloat = 0.6f);
         return a;
       }, K::TrackMixValue},
      {"mute", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackSetting, 2);
         // No parameter is set because the default trackSettingParam is the mute, and the old
         // value stays 0 for a track that was not muted.
         TrackAt(t.rig, 2)->set_muted(true);
         a.newInt = 1;
         return a;
       }, K::TrackSetting},
      {"quantize", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackSetting, 1);
         a.trackSettingParam = 6;
         a.oldInt = TrackAt(t.rig, 1)->quantizeMode;
         TrackAt(t.rig, 1)->set_quantize_mode(a.newInt = 2);
         return a;
       }, K::TrackSetting},
      {"fx pre bit 1", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackSetting, 1);
         a.trackSettingParam = 14;
         a.extraIndex = 1;
         // Bit 1 has the value 2. The record names the bit in extraIndex and its state in newInt,
         // so undo clears this one bit and leaves the rest of the mask alone.
         TrackAt(t.rig, 1)->fxPreMask = TrackAt(t.rig, 1)->fxPreMask | 2;
         a.newInt = 1;
         return a;
       }, K::TrackSetting},
      {"output target", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackOutputRouting, 0);
         a.oldOutputTarget = TrackAt(t.rig, 0)->get_output_target();
         applyTrackOutputRouting(TrackAt(t.rig, 0), {}, "pfl");
         a.newOutputTarget = "pfl";
         return a;
       }, K::TrackOutputRouting, [](HistoryApplyTest& t) {
         // Without a device a bus target leaves no channels; start from there.
         applyTrackOutputRouting(TrackAt(t.rig, 0), {}, "master");
       }},
      {"internal input", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackInternalInputRouting, 2);
         // Source kind 1, track 0 and tap point 2 appear again in the new fields below. The old
         // fields keep their defaults, which describe a track without an internal input.
         applyInternalInputRouting(TrackAt(t.rig, 2), 1, 0, 2);
         a.newInputSourceKind = 1;
         a.newInputSourceTrackId = 0;
         a.newInputTapPoint = 2;
         return a;
       }, K::TrackInternalInputRouting},
      {"midi input device", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackMidiInputDevice, 1);
         a.oldText = TrackAt(t.rig, 1)->get_midi_input_device_name();
         a.oldInt = TrackAt(t.rig, 1)->midiInputDeviceId;
         TrackAt(t.rig, 1)->set_midi_input_device("Keys", 3);
         a.newText = "Keys";
         a.newInt = 3;
         return a;
       }, K::TrackMidiInputDevice},
      {"record monitor", [](HistoryApplyTest& t) {
         Track* track = TrackAt(t.rig, 2);
         SessionHistoryAction a = t.OnTrack(K::TrackRecordMonitor, 2);
         // Type, arming, quantize mode and current scene are noted along with the flag, and before
         // the switch, so that undo can put back whatever turning the monitor on changes among
         // them.
         a.oldRecordMonitor = track->recordMonitorFlag;
         a.oldTrackType = track->type.load();
         a.oldArmed = static_cast<uint8_t>(track->armed);
         a.oldQuantizeMode = track->quantizeMode;
         a.oldCurrentScene = track->currentSceneIndex;
         track->set_is_record_monitor(true);
         return a;
       }, K::TrackRecordMonitor},
      {"name", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrack(K::TrackName, 0);
         a.oldText = TrackAt(t.rig, 0)->get_name();
         TrackAt(t.rig, 0)->set_name(a.newText = "Drums");
         return a;
       }, K::TrackName},
  };
  ExpectRoundTrip(*this, rig, cases);
}

// These records name no track or layer; the kind, and for some a parameter or an index, is enough
// to find the value in the song, its master or its metronome.
TEST_F(HistoryApplyTest, SessionValueKindsRestoreAndSwap) {
  const std::vector<EditCase> cases = {
      {"master volume", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::MasterValue);
         a.oldFloat = static_cast<float>(t.rig.song().master->masterVolume.load());
         t.rig.song().master->masterVolume.store(a.newFloat = 0.5f);
         return a;
       }, K::MasterValue},
      {"master filter frequency", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::MasterValue);
         a.masterParam = 3;
         a.extraIndex = 4;
         a.oldFloat = t.rig.song().master->get_cut_param(4);
         t.rig.song().master->set_cut_param(4, a.newFloat = 200.0f);
         return a;
       }, K::MasterValue},
      {"pfl outputs", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::MasterRouting);
         // Index 1 picks the PFL outputs of the master. Index 2 is already refused, as
         // FailedChecksChangeNothing shows.
         a.extraIndex = 1;
         a.oldOutputChannels = t.rig.song().master->get_pfl_outChs();
         t.rig.song().master->set_pfl_outChs({4, 5});
         a.newOutputChannels = {4, 5};
         return a;
       }, K::MasterRouting},
      {"tempo", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::TempoValue);
         a.oldDouble = t.rig.song().get_bpm();
         t.rig.song().set_bpm(a.newDouble = 140.0);
         return a;
       }, K::TempoValue},
      {"metronome volume", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::MetronomeVolume);
         a.oldFloat = static_cast<float>(t.rig.song().metro->clickVolume.load());
         t.rig.song().metro->set_volume(a.newFloat = 0.9f);
         return a;
       }, K::MetronomeVolume},
      {"metronome mute", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::SessionSetting);
         a.oldInt = t.rig.song().metro->muted.load();
         // Flips whatever state the metronome is in, so the edit makes a difference whichever way
         // the rig starts.
         t.rig.song().metro->set_is_muted(!a.oldInt);
         a.newInt = !a.oldInt;
         return a;
       }, K::SessionSetting},
      {"scene name", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::SceneName);
         a.sceneIndex = 2;
         a.oldText = t.rig.song().get_scene_name(2);
         t.rig.song().set_scene_name(2, a.newText = "Chorus");
         return a;
       }, K::SceneName},
      {"chain ids", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::SceneChainIds);
         a.oldChainIds = t.rig.song().get_scene_chain_ids();
         t.rig.song().set_scene_chain_ids(a.newChainIds = {"sc3", "sc1", "sc4"});
         return a;
       }, K::SceneChainIds},
      {"chain state", [](HistoryApplyTest& t) {
         Song& s = t.rig.song();
         SessionHistoryAction a = Record(K::SceneChainState);
         a.oldChainEnabled = s.get_scene_chain_enabled();
         a.oldChainLoop = s.get_scene_chain_loop_enabled();
         a.oldText = s.get_scene_chain_auto_mode();
         a.oldInt = s.get_scene_chain_cursor();
         // Just the old half of the chain state is recorded here. Redo still has to bring back the
         // values set by this call, so the opposite must read them from the song before the undo
         // overwrites them.
         s.set_scene_chain_state(true, false, true, false, a.oldText, 1);
         return a;
       }, K::SceneChainState},
      {"preferences", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::PreferencesRuntime);
         a.oldPreferences = CapturePreferencesRuntimeState(&t.rig.song());
         // Starting from a copy of the old state keeps the other preferences equal on both sides,
         // so the round trip is about the two fields changed below.
         a.newPreferences = a.oldPreferences;
         a.newPreferences.bpmNoteRoot = 72;
         a.newPreferences.qRandomLayerSavePolicy = 2;
         std::vector<int32_t> changed;
         ApplyPreferencesRuntimeState(&t.rig.song(), a.newPreferences, changed);
         return a;
       }, K::PreferencesRuntime},
  };
  ExpectRoundTrip(*this, rig, cases);
}

TEST_F(HistoryApplyTest, StructuralKindsRestoreAndProduceTheirOpposites) {
  // Each case leaves the session as after its edit; the cases that replace the fixture's cells
  // for good come last.
  const std::vector<EditCase> cases = {
      {"added track", [](HistoryApplyTest& t) {
         // Ids may change when the list is renumbered, so the record is built after that, from the
         // track itself. The table leaves this fourth track in the session for the cases that
         // follow.
         Track* added = t.rig.song().add_track(7, 0, 0, false);
         t.rig.song().renumber_tracks();
         return t.OnTrackOf(K::TrackRemove, added);
       }, K::TrackRestore},
      {"deleted scene", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::SceneRestore);
         // The song moves the row's cells into the record's sceneRemoval, which is where the undo
         // takes them from. The layer added in the prepare step makes the loss of their content
         // visible.
         EXPECT_TRUE(t.rig.song().delete_scene(3, a.sceneRemoval));
         a.sceneIndex = 3;
         return a;
       }, K::SceneRemove, [](HistoryApplyTest& t) { AddAudioLayer(t.rig, 2, 3); }},
      {"overwritten scene", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::SceneSlotsRestore);
         // Clearing keeps the row and puts other cells in it, so undo is an exchange of cells and
         // its opposite is of the same kind. After the deletion above, scene 2 is the last row.
         EXPECT_TRUE(t.rig.song().clear_scene(2, a.sceneRemoval));
         a.sceneIndex = 2;
         return a;
       }, K::SceneSlotsRestore, [](HistoryApplyTest& t) { AddAudioLayer(t.rig, 2, 2); }},
      {"layer mute", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrackOf(K::LayerMuteSolo, t.audio->track);
         a.sceneIndex = t.audio->scene->id;
         // One entry for the changed layer: its id, then zeros for the state before the mute.
         a.oldLayerMuteSolo = {{t.audio->Id, 0, 0, 0, 0}};
         t.audio->scene->mute_layer(t.audio);
         return a;
       }, K::LayerMuteSolo},
      {"midi notes", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnLayer(K::MidiClipEvents, t.midi);
         uint32_t length = 0;
         // Fills the old notes and the length from the clip, which has to happen before set_events
         // replaces them.
         MidiClip::get_events(t.midi->midi, a.oldMidiEvents, length);
         a.oldMidiLength = static_cast<int32_t>(length);
         std::vector<MidiEvent> notes = {{0x90, 64, 90, 10}, {0x80, 64, 0, 500}};
         MidiClip::set_events(t.midi->midi, notes, 44100);
         return a;
       }, K::MidiClipEvents},
      {"deleted take", [](HistoryApplyTest& t) {
         Track* track = TrackAt(t.rig, 2);
         SessionHistoryAction a = t.OnTrackOf(K::RmTakeRestore, track);
         a.clipId = t.audio->clip->id;
         a.trackIndex = 0;
         // Takes the id out of the track's list of takes and leaves the clip itself in the pool,
         // so the record needs no more than the clip's id.
         track->rmTakeClipIds.clear();
         return a;
       }, K::RmTakeRemove, [](HistoryApplyTest& t) { TrackAt(t.rig, 2)->rmTakeClipIds = {t.audio->clip->id}; }},
      {"capture issue", [](HistoryApplyTest& t) {
         SessionHistoryAction a = t.OnTrackOf(K::RmCaptureIssue, TrackAt(t.rig, 2));
         // Matches the call set_rm_capture_issue(12, 3) in the prepare step, whose arguments run
         // the other way round: 12 is the detail and 3 the issue.
         a.oldCaptureIssue = 3;
         a.oldCaptureIssueDetail = 12;
         TrackAt(t.rig, 2)->clear_rm_capture_issue();
         return a;
       }, K::RmCaptureIssue, [](HistoryApplyTest& t) { TrackAt(t.rig, 2)->set_rm_capture_issue(12, 3); }},
      {"imported clip", [](HistoryApplyTest& t) {
         SessionHistoryAction a = Record(K::ClipRemove);
         // Twenty samples make ten stereo frames. The clip gets the fixed id 90, and no layer
         // plays it, so the record is allowed to take it out of the pool.
         a.clip = t.rig.song().create_AudioClip(std::vector<float>(20, 0.1f), 2, 10, 44100, 90);
         a.clipId = 90;
         return a;
       }, K::ClipRestore},
      {"moved track", [](HistoryApplyTest& t) {
         t.rig.song().move_track(0, 2);
         SessionHistoryAction a = Record(K::TrackMove);
         // The record describes the way back: the track now stands in slot 2 and is to return to
         // slot 0. The scene move below is built the same way.
         a.slot = 2;
         a.otherSlot = 0;
         return a;
       }, K::TrackMove},
      {"moved scene", [](HistoryApplyTest& t) {
         t.rig.song().move_scene(0, 1);
         SessionHistoryAction a = Record(K::SceneMove);
         a.slot = 1;
         a.otherSlot = 0;
         return a;
       }, K::SceneMove},
      {"mapping edit", [](HistoryApplyTest& t) {
         Song& s = t.rig.song();
         SessionHistoryAction a = Record(K::MidiMappingEdit);
         // The table is captured on both sides of the edit. Undo compares the live table with the
         // expected one and refuses if something else changed it, then puts the other one in
         // place.
         a.restoreMappings = CaptureHistoryMidiMappingTable(&s);
         EXPECT_TRUE(s.add_midi_mapping(0, "MUTE", "toggle", "cc", 20, 1));
         a.expectedMappings = CaptureHistoryMidiMappingTable(&s);
         a.sessionGeneration = s.projectSessionGeneration.load();
         return a;
       }, K::MidiMappingEdit},
      {"cleared cell", [](HistoryApplyTest& t) {
         Track* track = t.audio->track;
         SessionHistoryAction a = t.OnTrackOf(K::CellRestore, track);
         // Read from the layer because the two moves above have shifted it: it began at track 0,
         // scene 1 and is now at track 2, scene 0.
         a.sceneIndex = t.audio->scene->id;
         a.currentScene = track->currentSceneIndex;
         // The copy must be made while the layer is still in the cell; taken after the removal it
         // would hold nothing to restore. No case after this one uses `t.audio`.
         a.retainedCell = cloneCellForHistory(track, a.sceneIndex);
         t.audio->scene->remove_layer(t.audio);
         return a;
       }, K::CellRestore},
      {"deleted layer", [](HistoryApplyTest& t) {
         // The deletion is made by applying a LayerRemove record. Its opposite is the restore
         // record that now owns the layer, and this is the record the round trip then tests.
         SessionHistoryAction remove = t.OnLayer(K::LayerRemove, t.midi);
         bool applied = false;
         SessionHistoryAction a = ApplyRecord(t.rig, remove, applied);
         EXPECT_TRUE(applied);
         return a;
       }, K::LayerRemove},
      {"cleared track", [](HistoryApplyTest& t) {
         Track* track = TrackAt(t.rig, 2);
         SessionHistoryAction a = t.OnTrackOf(K::TrackCellsRestore, track);
         a.currentScene = track->currentSceneIndex;
         // The old cells move into the record and empty ones take their place. Undo swaps the two
         // sets, so its opposite is the same kind again.
         EXPECT_TRUE(replaceTrackCellsWithEmpty(track, a.retainedCells));
         return a;
       }, K::TrackCellsRestore, [](HistoryApplyTest& t) { AddAudioLayer(t.rig, 2, 0); }},
      {"converted track", [](HistoryApplyTest& t) {
         Track* track = TrackAt(t.rig, 1);
         SessionHistoryAction a = t.OnTrackOf(K::TrackCellsRestore, track);
         a.extraIndex = 0;
         a.oldTrackType = 1;
         a.newTrackType = 0;
         // The live cells stay in the track and are changed further, so the record needs copies,
         // made before the type changes. The two track types tell this conversion apart from a
         // plain clear of the track.
         EXPECT_TRUE(cloneTrackCellsForHistory(track, a.retainedCells));
         track->set_type(0);
         Scene* cell = track->scenes[0];
         cell->remove_layer(cell->layers[0]);
         return a;
       }, K::TrackCellsRestore, [](HistoryApplyTest& t) {
         TrackAt(t.rig, 1)->set_type(1);
         AddMidiLayer(t.rig, 1, 0);
       }},
  };
  ExpectRoundTrip(*this, rig, cases);
}

// The records carry numbers outside the range on purpose, and applying them still succeeds. Tempo
// 0 becomes 1 and 1200 becomes 999; 0 seconds become 1 and 5000 become 3600.
TEST_F(HistoryApplyTest, ValueRestoresAreClampedAsTheLiveSettersClamp) {
  Track* rm = TrackAt(rig, 2);
  rm->set_is_record_monitor(true);
  struct Case {
    const char* name;
    SessionHistoryAction record;
    std::function<double()> read;
    double expected;
  };
  auto tempo = [](double v) {
    SessionHistoryAction a = Record(K::TempoValue);
    a.oldDouble = v;
    return a;
  };
  auto seconds = [&](int v) {
    SessionHistoryAction a = OnTrack(K::TrackSetting, 2);
    a.trackSettingParam = 18;
    a.oldInt = v;
    return a;
  };
  // Filled one by one, because an initializer list would copy the records instead of moving them.
  std::vector<Case> cases;
  cases.push_back({"tempo 0", tempo(0.0), [&] { return rig.song().get_bpm(); }, 1.0});
  cases.push_back({"tempo 1200", tempo(1200.0), [&] { return rig.song().get_bpm(); }, 999.0});
  cases.push_back({"rm seconds 0", seconds(0), [&] { return rm->rmMaxRecordSeconds; }, 1.0});
  cases.push_back({"rm seconds 5000", seconds(5000), [&] { return rm->rmMaxRecordSeconds; }, 3600.0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool applied = false;
    ApplyRecord(rig, c.record, applied);
    EXPECT_TRUE(applied);
    EXPECT_DOUBLE_EQ(c.read(), c.expected);
  }
}

// Each block builds a record with something wrong in it, and applying it must report failure and
// leave the fingerprint as it was. The whole list is built before the first record is applied, so
// the track types that two of the blocks set are in place for all the records, whatever their
// order.
TEST_F(HistoryApplyTest, FailedChecksChangeNothing) {
  Track* stale = TrackAt(rig, 0);
  std::vector<std::pair<const char*, SessionHistoryAction>> cases;
  auto add = [&](const char* name, SessionHistoryAction a) { cases.emplace_back(name, std::move(a)); };
  {
    SessionHistoryAction a = OnTrack(K::TrackMixValue, 0);
    a.trackMixParam = 7;
    // Band 2 is accepted in the track value test, so 3 is the first index past the end. FX send 4
    // below is chosen the same way, next to the accepted 3.
    a.extraIndex = 3;
    add("eq band 3", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::TrackMixValue, 0);
    a.trackMixParam = 8;
    a.extraIndex = 4;
    add("fx send 4", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::TrackSetting, 0);
    a.trackSettingParam = 14;
    a.extraIndex = 4;
    add("fx pre bit 4", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::MasterValue);
    a.masterParam = 2;
    a.extraIndex = 4;
    add("return 4", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::MasterRouting);
    a.extraIndex = 2;
    add("routing target 2", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::LayerMixValue, audio);
    // The pointer is that of a live layer and just the id is off, so a lookup that trusted the
    // pointer alone would let this through.
    a.layerId = audio->Id + 9;
    add("layer pointer with another id", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::LayerSetting, audio);
    a.sceneIndex = 9;
    add("scene out of range", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::LayerWarp, midi);
    a.oldWarpEnabled = 1;
    add("warp on a MIDI layer", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::LayerWarp, audio);
    a.oldWarpEnabled = 1;
    a.oldWarpMarkers = {{5000000, 1.0}};
    add("warp markers the layer refuses", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::TrackInputRouting, 0);
    TrackAt(rig, 1)->set_type(1);
    a.track = TrackAt(rig, 1);
    a.trackId = 1;
    a.oldInputChannels = {1};
    add("input channels on a MIDI track", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::SceneName);
    a.sceneIndex = 4;
    a.oldText = "x";
    add("scene name out of range", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::LayerRestore, audio);
    add("restore of a layer that is live", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::CellRestore, 0);
    a.sceneIndex = 1;
    add("cell restore without a cell", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::TrackCellsRestore, 0);
    // One cell for a track with four scenes: swapping it in would leave rows without a cell. The
    // record owns the copy.
    a.retainedCells.push_back(cloneCellForHistory(stale, 0));
    add("track cells restore with too few cells", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::TrackMove);
    a.slot = 1;
    a.otherSlot = 1;
    add("track move onto itself", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::SceneMove);
    a.slot = 0;
    a.otherSlot = 4;
    add("scene move out of range", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::SceneRemove);
    a.sceneIndex = 7;
    add("scene removal out of range", std::move(a));
  }
  {
    SessionHistoryAction a = OnLayer(K::MidiClipEvents, audio);
    add("MIDI events on an audio layer", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::MidiMappingEdit);
    a.sessionGeneration = rig.song().projectSessionGeneration.load() + 1;
    add("mapping edit of another session", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::MidiMappingEdit);
    // The generation matches here, so what refuses this record is the comparison of tables: one
    // expected mapping against a song that has none.
    a.sessionGeneration = rig.song().projectSessionGeneration.load();
    a.expectedMappings.resize(1);
    add("mapping edit whose table changed outside history", std::move(a));
  }
  {
    SessionHistoryAction a = Record(K::PluginPreset);
    add("plug-in preset", std::move(a));
  }
  {
    SessionHistoryAction a = OnTrack(K::TrackRemove, 0);
    TrackAt(rig, 0)->set_type(3);
    add("removal of a return track", std::move(a));
  }
  for (auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    const std::string before = rig.fingerprint();
    // Starts as true so that the false checked below must have come from the call.
    bool applied = true;
    ApplyRecord(rig, record, applied);
    EXPECT_FALSE(applied);
    EXPECT_EQ(rig.fingerprint(), before);
  }
}

// The lookup takes a pointer and an id. A pointer that is given has to be found among the
// session's tracks, and the id does not stand in for it; otherwise a record could change an
// unrelated track that was given the same id later.
TEST_F(HistoryApplyTest, ATrackPointerNoLongerInTheSessionFindsNothingEvenIfItsIdExists) {
  Track* removed = TrackAt(rig, 2);
  SessionHistoryAction remove = OnTrack(K::TrackRemove, 2);
  bool applied = false;
  // Kept until the end of the test, because this record owns the removed track. If it went
  // earlier, the track could be freed and the newcomer might get the same address.
  SessionHistoryAction restore = ApplyRecord(rig, remove, applied);
  ASSERT_TRUE(applied);
  Track* newcomer = rig.song().add_track(2, 0, 0, false);
  std::lock_guard lock(rig.song().structureMutex);
  EXPECT_EQ(findHistoryTrack(&rig.song(), removed, 2), nullptr);
  // With no pointer the id alone decides, and it finds the new track that carries id 2.
  EXPECT_EQ(findHistoryTrack(&rig.song(), nullptr, 2), newcomer);
}

TEST_F(HistoryApplyTest, UndoingATrackDeletionBringsBackItsPlaceMappingsAndDependentInput) {
  Song& song = rig.song();
  Track* source = TrackAt(rig, 1);
  // Track 2 now listens to track 1 at tap point 3. With the mapping below, deleting track 1
  // affects two things outside the track itself, and undo has to bring both back.
  applyInternalInputRouting(TrackAt(rig, 2), 1, 1, 3);
  ASSERT_TRUE(song.add_midi_mapping(1, "ARM", "toggle", "note", 40, 0));
  const std::string before = rig.fingerprint();

  SessionHistoryAction remove = OnTrack(K::TrackRemove, 1);
  bool applied = false;
  SessionHistoryAction restore = ApplyRecord(rig, remove, applied);
  ASSERT_TRUE(applied);
  EXPECT_EQ(restore.kind, K::TrackRestore);
  EXPECT_EQ(restore.retainedTrack, source);
  EXPECT_EQ(restore.trackIndex, 1);
  ASSERT_EQ(restore.internalInputDependents.size(), 1u);
  EXPECT_EQ(restore.internalInputDependents[0].tapPoint, 3);
  EXPECT_EQ(restore.retainedMidiMappings.size(), 1u);
  // The dependent was track 2 and has moved up to position 1 after the deletion.
  EXPECT_EQ(TrackAt(rig, 1)->internalInputSourceKind, 0) << "the dependent lost its source";
  EXPECT_TRUE(restore.retainsSessionObjects());

  SessionHistoryAction removeAgain = ApplyRecord(rig, restore, applied);
  ASSERT_TRUE(applied);
  EXPECT_EQ(rig.fingerprint(), before);
  // The record must let go of the pointer once the track is live again, or destroying the record
  // would discard a track the session is using.
  EXPECT_EQ(restore.retainedTrack, nullptr) << "the track moved back into the session";
  EXPECT_EQ(removeAgain.kind, K::TrackRemove);
  EXPECT_EQ(removeAgain.track, source);
}

// Takes the place of the step in which the song hands a removed track over to history, and reports
// failure.
bool RefuseReclaim(Song&, Track*) { return false; }

// The removal gets as far as taking the track out and then cannot obtain it for the record. The
// whole step has to be taken back: the track's place, the mapping and the input that depends on
// it.
TEST_F(HistoryApplyTest, ATrackTheSongDoesNotHandBackIsPutBackAndTheStepFails) {
  Song& song = rig.song();
  applyInternalInputRouting(TrackAt(rig, 2), 1, 1, 3);
  ASSERT_TRUE(song.add_midi_mapping(1, "ARM", "toggle", "note", 40, 0));
  const std::string before = rig.fingerprint();
  SessionHistoryApplySeams seams;
  seams.reclaimRemovedTrack = &RefuseReclaim;
  SetSessionHistoryApplySeamsForTesting(seams);

  SessionHistoryAction remove = OnTrack(K::TrackRemove, 1);
  bool applied = true;
  SessionHistoryAction opposite = ApplyRecord(rig, remove, applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(rig.fingerprint(), before);
  // Had the opposite kept the pointer, its destructor would discard a track that is back in the
  // session.
  EXPECT_EQ(opposite.retainedTrack, nullptr);
  EXPECT_TRUE(song.removedTracks.empty()) << "a track in the session is never left to be reaped";
}

// Takes the place of the exchange of a row's cells and reports that it did not happen.
bool RefuseSwap(Song&, SceneRemovalRecord&) { return false; }

TEST_F(HistoryApplyTest, AnOverwrittenSceneThatCannotTakeItsCellsBackKeepsItsContent) {
  Song& song = rig.song();
  SessionHistoryAction restore = Record(K::SceneSlotsRestore);
  // Moves the cells of row 1, with both fixture layers, into the record. The layer added below is
  // the newer content that must survive the failed undo.
  ASSERT_TRUE(song.clear_scene(1, restore.sceneRemoval));
  restore.sceneIndex = 1;
  AddAudioLayer(rig, 2, 1);  // what the overwrite put there
  const std::string before = rig.fingerprint();
  SessionHistoryApplySeams seams;
  seams.swapSceneSlots = &RefuseSwap;
  SetSessionHistoryApplySeamsForTesting(seams);

  bool applied = true;
  ApplyRecord(rig, restore, applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(rig.fingerprint(), before);

  // With the normal functions back, the second record is refused for its own content and not
  // because of the seam.
  SetSessionHistoryApplySeamsForTesting({});
  SessionHistoryAction mismatched = Record(K::SceneSlotsRestore);
  mismatched.sceneIndex = 2;
  mismatched.sceneRemoval.sceneIndex = 2;
  // Three entries, one for each track, so the count fits and what is missing is the cells
  // themselves.
  mismatched.sceneRemoval.removedScenes = {nullptr, nullptr, nullptr};
  ApplyRecord(rig, mismatched, applied);
  EXPECT_FALSE(applied) << "cells missing from the record leave the row as it is";
  EXPECT_EQ(rig.fingerprint(), before);
}

// A layer held by history plays a clip that the pool owns. If that clip is gone from the pool,
// restoring the layer would bring back one whose clip the song no longer holds, so the step has to
// fail.
TEST_F(HistoryApplyTest, ALayerWhoseClipLeftThePoolIsNotBroughtBack) {
  SessionHistoryAction remove = OnLayer(K::LayerRemove, audio);
  bool applied = false;
  SessionHistoryAction restore = ApplyRecord(rig, remove, applied);
  ASSERT_TRUE(applied);
  {
    std::lock_guard lock(rig.song().structureMutex);
    // Takes the pointer out of the pool without deleting the clip, which keeps it readable for the
    // rest of the test. The last line hands it back, so the song owns it again.
    std::erase(rig.song().clipPool, audio->clip);
  }
  const std::string before = rig.fingerprint();
  ApplyRecord(rig, restore, applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(rig.fingerprint(), before);
  rig.song().clipPool.push_back(audio->clip);
}

// Removing the clip would leave the fixture's audio layer playing something outside the pool, so
// the record is refused as long as that layer is live.
TEST_F(HistoryApplyTest, AClipStaysWhileALiveLayerUsesIt) {
  SessionHistoryAction remove = Record(K::ClipRemove);
  remove.clip = audio->clip;
  remove.clipId = audio->clip->id;
  const std::string before = rig.fingerprint();
  bool applied = true;
  ApplyRecord(rig, remove, applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(rig.fingerprint(), before);
  remove.clip = nullptr;  // the pool owns it
}

TEST_F(HistoryApplyTest, AnImportedClipComesBackToItsPlaceInThePool) {
  Song& song = rig.song();
  AudioClip* imported = song.create_AudioClip(std::vector<float>(64, 0.5f), 1, 64, 44100, -1);
  // A second clip behind the first one makes the place matter: a clip that was simply appended on
  // its return would end up last, and the comparison of the whole pool would fail.
  AudioClip* later = song.create_AudioClip(std::vector<float>(64, 0.25f), 1, 64, 44100, -1);
  const std::vector<AudioClip*> pool = song.clipPool;
  ASSERT_EQ(pool.back(), later);
  SessionHistoryAction remove = Record(K::ClipRemove);
  remove.clip = imported;
  remove.clipId = imported->id;
  bool applied = false;
  SessionHistoryAction restore = ApplyRecord(rig, remove, applied);
  ASSERT_TRUE(applied);
  EXPECT_EQ(std::count(song.clipPool.begin(), song.clipPool.end(), imported), 0);
  ApplyRecord(rig, restore, applied);
  ASSERT_TRUE(applied);
  EXPECT_EQ(song.clipPool, pool);
}

TEST_F(HistoryApplyTest, UndoingARangeEditGivesTheLayerItsBarsBack) {
  // A spread slice: the last quarter bar of a one-bar clip, holding its slice's bars.
  audio->UseSelection = true;
  audio->set_start_point(3308.0f);
  audio->set_end_point(4409.0f);
  audio->PlaybackBars.store(0.25);
  // The record says what the layer was before the edit below, including its 0.25 bars. Undo has to
  // write these bars back along with the points, in place of the 1.0 the edit left.
  SessionHistoryAction range = OnLayer(K::LayerRange, audio);
  range.oldStart = 3308.0f;
  range.oldEnd = 4409.0f;
  range.oldPlayStart = 3308.0f;
  range.oldDouble = 0.25;
  audio->set_start_point(0.0f);
  audio->PlaybackBars.store(1.0);
  bool applied = false;
  ApplyRecord(rig, range, applied);
  ASSERT_TRUE(applied);
  EXPECT_FLOAT_EQ(audio->StartPoint, 3308.0f);
  EXPECT_DOUBLE_EQ(audio->PlaybackBars.load(), 0.25);
}

TEST_F(HistoryApplyTest, UndoingAPlaybackTempoLeavesAnAudioLayersBarsAlone) {
  // Bars held with no original bars, as a converted or sliced layer may have them: the tempo it
  // plays at does not enter them, so neither the edit nor its undo may derive them anew.
  audio->OriginalBars = 0.0;
  audio->PlaybackBars.store(4.0);
  SessionHistoryAction tempo = OnLayer(K::LayerTimingValue, audio);
  // Parameter 1 is the playback tempo. The bars are set to 4.0 with no original bars to derive
  // them from, so a recompute during the undo would show as another number at the end.
  tempo.layerTimingParam = 1;
  tempo.oldDouble = audio->PlaybackBpm;
  audio->PlaybackBpm = tempo.newDouble = 150.0;
  bool applied = false;
  ApplyRecord(rig, tempo, applied);
  ASSERT_TRUE(applied);
  EXPECT_DOUBLE_EQ(audio->PlaybackBpm, tempo.oldDouble);
  EXPECT_DOUBLE_EQ(audio->PlaybackBars.load(), 4.0);
}

// With the rule on, PFL mutes a track and marks it as muted by PFL. The mark decides what happens
// when PFL goes off: track 0 is unmuted again, while track 1, which was muted beforehand, never
// got the mark and stays muted.
TEST_F(HistoryApplyTest, PflRestoreFollowsTheMuteRule) {
  Track* track = TrackAt(rig, 0);
  Track* mutedByUser = TrackAt(rig, 1);
  rig.song().pflMutesTrack = true;
  mutedByUser->set_muted(true);
  // Applies a record that restores PFL to `on`. The value goes into oldInt, because that is the
  // side an undo writes.
  auto pfl = [&](Track* t, int on) {
    SessionHistoryAction a = OnTrack(K::TrackSetting, t->id);
    a.trackSettingParam = 10;
    a.oldInt = on;
    bool applied = false;
    ApplyRecord(rig, a, applied);
    EXPECT_TRUE(applied);
  };
  pfl(track, 1);
  EXPECT_TRUE(track->muted.load());
  EXPECT_TRUE(track->mutedByPfl);
  pfl(mutedByUser, 1);
  EXPECT_TRUE(mutedByUser->muted.load());
  EXPECT_FALSE(mutedByUser->mutedByPfl);
  pfl(track, 0);
  pfl(mutedByUser, 0);
  EXPECT_FALSE(track->muted.load()) << "PFL had muted it";
  EXPECT_TRUE(mutedByUser->muted.load()) << "the user had muted it";
}

TEST_F(HistoryApplyTest, PreferenceStateMovesLimiterValuesOutOfEachOthersWay) {
  struct Case {
    float threshold;
    float ceiling;
    float startCeiling;
    float expectedThreshold;
    float expectedCeiling;
  };
  // The ceiling wins and the threshold is kept 0.001 below it: asked for 0.995 under a ceiling of
  // 0.99 it becomes 0.989, and 0.5 under a ceiling of 0.2 becomes 0.199. In the second case the
  // ceiling also has to come down from 0.9.
  const Case cases[] = {{0.995f, 0.99f, 0.99f, 0.989f, 0.99f}, {0.5f, 0.2f, 0.9f, 0.199f, 0.2f}};
  for (const Case& c : cases) {
    Master* master = rig.song().master;
    // The threshold goes down first, so it lies below both starting ceilings when they are set.
    master->set_soft_limiter_threshold(0.1f);
    master->set_soft_limiter_ceiling(c.startCeiling);
    PreferencesRuntimeState state;
    state.masterSoftLimiterThreshold = c.threshold;
    state.masterSoftLimiterCeiling = c.ceiling;
    std::vector<int32_t> changed;
    ApplyPreferencesRuntimeState(&rig.song(), state, changed);
    EXPECT_NEAR(master->softLimiterThreshold.load(), c.expectedThreshold, 1e-6);
    EXPECT_NEAR(master->softLimiterCeiling.load(), c.expectedCeiling, 1e-6);
  }
  // Out-of-range numbers are handled in two ways. Mode 5 falls back to 0 and channel 16 to -1,
  // while root 300 stops at 127, policy 9 at 2 and the percentage -4 at 0.
  PreferencesRuntimeState odd;
  odd.bpmNoteMode = 5;
  odd.bpmNoteRoot = 300;
  odd.bpmNoteChannel = 16;
  odd.qRandomLayerSavePolicy = 9;
  odd.qRandomLayerSaveFeedbackThresholdPercent = -4;
  std::vector<int32_t> changed;
  ApplyPreferencesRuntimeState(&rig.song(), odd, changed);
  EXPECT_EQ(rig.song().bpmNoteMode.load(), 0);
  EXPECT_EQ(rig.song().bpmNoteRoot.load(), 127);
  EXPECT_EQ(rig.song().bpmNoteChannel.load(), -1);
  EXPECT_EQ(rig.song().get_qrandom_layer_save_policy(), 2);
  EXPECT_EQ(rig.song().get_qrandom_layer_save_feedback_threshold_percent(), 0);
}

// Tracks 0 and 2 both have PFL on, but track 2 is muted already. Switching the rule on thus
// changes track 0 alone, and switching it off frees track 0 alone, so both calls report {0}.
TEST_F(HistoryApplyTest, TurningThePflMuteRuleOnAndOffReportsTheTracksItChanged) {
  TrackAt(rig, 0)->set_pfl(true);
  TrackAt(rig, 2)->set_pfl(true);
  TrackAt(rig, 2)->set_muted(true);
  PreferencesRuntimeState state = CapturePreferencesRuntimeState(&rig.song());
  state.pflMutesTrack = true;
  std::vector<int32_t> changed;
  ApplyPreferencesRuntimeState(&rig.song(), state, changed);
  EXPECT_EQ(changed, std::vector<int32_t>({0}));
  state.pflMutesTrack = false;
  // Emptied so that the second check sees what the second call reported and nothing left from the
  // first.
  changed.clear();
  ApplyPreferencesRuntimeState(&rig.song(), state, changed);
  EXPECT_EQ(changed, std::vector<int32_t>({0}));
  EXPECT_FALSE(TrackAt(rig, 0)->muted.load());
  EXPECT_TRUE(TrackAt(rig, 2)->muted.load());
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

// Undoing a cell clear puts in a copy of the cell, whose layers are new objects. The older volume
// record still points at the original layer, so it can find its target just by the layer id, which
// the copy keeps.
TEST_F(HistoryApplyTest, ALayerEditMadeBeforeACellClearStillUndoesOnceTheClearIsUndone) {
  Track* track = audio->track;
  SessionHistoryAction volume = OnLayer(K::LayerMixValue, audio);
  volume.oldFloat = audio->Volume;
  audio->Volume = volume.newFloat = 0.2f;
  const int32_t id = audio->Id;

  SessionHistoryAction clear = OnTrackOf(K::CellRestore, track);
  clear.sceneIndex = 1;
  // Copied after the volume edit, so the copy comes back at 0.2 and the volume record still has
  // something to undo.
  clear.retainedCell = cloneCellForHistory(track, 1);
  CellAt(rig, 0, 1)->remove_layer(audio);

  bool applied = false;
  SessionHistoryAction redoClear = ApplyRecord(rig, clear, applied);
  ASSERT_TRUE(applied);
  Layer* copy = findCellLayer(CellAt(rig, 0, 1), audio, id);
  ASSERT_NE(copy, nullptr) << "the copy keeps the layer's id";
  EXPECT_NE(copy, audio);
  ApplyRecord(rig, volume, applied);
  EXPECT_TRUE(applied);
  // 0.7 is the volume the layer had before the edit, held in the record's oldFloat.
  EXPECT_FLOAT_EQ(copy->Volume, 0.7f);
}

// A cell copy waits in history with a whole pool whose slots hold its layers and nothing else;
// undo puts it back as it is, its layers at their places, and the cell it replaced (now the redo
// record's) takes new layers again once redo brings it back.
TEST_F(HistoryApplyTest, ACellCopyWaitsWithItsLayersOnlyAndComesBackWithAWholePool) {
  // Turns the track into a MIDI track, so the loop covers both kinds of cell.
  midi->track->set_type(1);
  for (Track* track : {audio->track, midi->track}) {
    const bool midiTrack = track == midi->track;
    SCOPED_TRACE(midiTrack ? "MIDI track" : "audio track");
    // The number of slots depends on the track's quantize mode, so it is asked for and not written
    // as a constant.
    const size_t pool = Scene::pool_size_for_mode(track->quantizeMode);
    SessionHistoryAction clear = OnTrackOf(K::CellRestore, track);
    clear.sceneIndex = 1;
    {
      std::lock_guard lock(rig.song().structureMutex);
      clear.retainedCell = cloneCellForHistory(track, 1);
      ASSERT_NE(clear.retainedCell, nullptr);
      // Counts the slots that hold a layer, since the size of the list includes the empty ones.
      const auto held = [](const Scene* cell) {
        return std::count_if(cell->layers.begin(), cell->layers.end(), [](const Layer* l) { return l != nullptr; });
      };
      EXPECT_EQ(clear.retainedCell->layers.size(), pool);
      EXPECT_EQ(held(clear.retainedCell), 1) << "one layer, in the first slot";
      EXPECT_NE(clear.retainedCell->layers[0], nullptr);
      Scene* empty = cloneCellForHistory(track, 2);
      ASSERT_NE(empty, nullptr);
      EXPECT_EQ(held(empty), 0);
      // No record took this copy, so the test has to delete it itself.
      delete empty;
    }
    // Pointer and id are read before the removal, as the slot can no longer be relied on for them
    // afterwards.
    Layer* original = CellAt(rig, track->id, 1)->layers[0];
    const int32_t id = original->Id;
    CellAt(rig, track->id, 1)->remove_layer(original);

    bool applied = false;
    SessionHistoryAction redo = ApplyRecord(rig, clear, applied);
    ASSERT_TRUE(applied);
    Scene* live = CellAt(rig, track->id, 1);
    ASSERT_GE(live->layers.size(), pool);
    EXPECT_TRUE(isLayerActive(live->layers[0]));
    EXPECT_EQ(live->layers[0]->Id, id);
    if (midiTrack) {
      EXPECT_NE(live->layers[0]->midiNotes, nullptr) << "it plays its notes";
    }
    {
      std::lock_guard lock(rig.song().structureMutex);
      // Slot 0 holds the restored layer, so the remaining pool - 1 layers must still fit: the
      // slots that were empty in the copy have to be usable once the cell is live.
      for (size_t i = 1; i < pool; ++i) ASSERT_NE(live->add_layer(), nullptr) << "slot " << i;
    }
    // Brings back the cell that was emptied by hand, which had been waiting in the redo record,
    // and its pool must be complete as well.
    SessionHistoryAction again = ApplyRecord(rig, redo, applied);
    ASSERT_TRUE(applied);
    EXPECT_GE(CellAt(rig, track->id, 1)->layers.size(), pool);
  }
}

}  // namespace
}  // namespace tw::test
