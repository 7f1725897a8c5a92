/*
 * Checks the history record on its own, with no session running: the names it shows for undo and
 * redo, how a stack of records folds into list entries, its defaults, and what it disposes of when
 * destroyed, moved from or assigned over. The naming tests set plain fields or push records onto a
 * stack and read the labels back. The ownership tests install discarders that just note what they
 * are given, so addresses inside a small array can pose as tracks, scenes and layers. Discarders
 * and notes are static state, so the fixture clears the notes before a test and puts default
 * discarders back after it.
 */
#include "core/history/session_history_action.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tw {
namespace {

// Other fields keep their defaults, so a test states just what it is about. Gesture 0 marks a
// record that belongs to no gesture.
SessionHistoryAction Record(uint32_t kind, uint64_t gestureId = 0) {
  SessionHistoryAction action;
  action.kind = kind;
  action.gestureId = gestureId;
  return action;
}

// The names are those of the edit, not of what applying the record does: a record that removes a
// track (kind 1) undoes an addition, so it reads "Add Track" on the undo side and "Delete Track"
// on the redo side. Kinds and parameters are written as raw numbers, so renumbering one of them
// shows up here.
TEST(SessionHistoryActionTest, DisplayNamesPerKindAndSubKind) {
  struct Case {
    const char* what;
    SessionHistoryActionFields fields;
    const char* undoName;
    const char* redoName;
  };
  // Sets the kind, then lets the row's lambda set its sub-kind field; the generic parameter keeps
  // the rows short.
  auto with = [](uint32_t kind, auto set) {
    SessionHistoryActionFields f;
    f.kind = kind;
    set(f);
    return f;
  };
  auto plain = [](auto&) {};
  // Several rows pin the fallback names: trackSettingParam 18 still has a name of its own while 19
  // falls back to "Edit Track", and layerMixParam 9 to "Edit Layer". Kind 22 with nothing set
  // reads as playback BPM because layerTimingParam starts at 1, not 0.
  const Case cases[] = {
      {"default record", SessionHistoryActionFields{}, "Delete Track", "Add Track"},
      {"track remove", with(1, plain), "Add Track", "Delete Track"},
      {"scene restore", with(2, plain), "Delete Scene", "Add Scene"},
      {"overwrite scene", with(4, plain), "Overwrite Scene", "Overwrite Scene"},
      {"layer restore", with(7, plain), "Delete Layer", "Add Layer"},
      {"clear track", with(9, plain), "Clear Track", "Clear Track"},
      {"convert track", with(9, [](auto& f) { f.oldTrackType = 1; }), "Convert Track To Audio", "Convert Track To Audio"},
      {"clip remove", with(12, plain), "Import Clip", "Remove Clip"},
      {"rm take remove", with(15, plain), "Restore RM Take", "Delete RM Take"},
      {"plugin remove checked", with(19, plain), "Load Plugin", "Eject Plugin"},
      {"layer pan", with(21, [](auto& f) { f.layerMixParam = 1; }), "Set Layer Pan", "Set Layer Pan"},
      {"layer mix unknown", with(21, [](auto& f) { f.layerMixParam = 9; }), "Edit Layer", "Edit Layer"},
      {"layer timing default", with(22, plain), "Set Layer Playback BPM", "Set Layer Playback BPM"},
      {"layer timing negative", with(22, [](auto& f) { f.layerTimingParam = -1; }), "Edit Layer", "Edit Layer"},
      {"midi tail mode", with(23, [](auto& f) { f.layerSettingParam = 6; }), "Set MIDI Tail Overlap Mode",
       "Set MIDI Tail Overlap Mode"},
      {"track fx send", with(26, [](auto& f) { f.trackMixParam = 8; }), "Set Track FX Send", "Set Track FX Send"},
      {"rm max seconds", with(27, [](auto& f) { f.trackSettingParam = 18; }), "Set RM Max Record Seconds",
       "Set RM Max Record Seconds"},
      {"track setting unknown", with(27, [](auto& f) { f.trackSettingParam = 19; }), "Edit Track", "Edit Track"},
      {"master filter", with(28, [](auto& f) { f.masterParam = 3; }), "Set Master Filter", "Set Master Filter"},
      {"original speed", with(30, [](auto& f) { f.tempoParam = 2; }), "Set Original Song Speed",
       "Set Original Song Speed"},
      {"metronome volume", with(31, plain), "Set Metronome Volume", "Set Metronome Volume"},
      {"metronome other", with(31, [](auto& f) { f.metronomeParam = 1; }), "Edit Session", "Edit Session"},
      {"session setting 7", with(32, [](auto& f) { f.sessionSettingParam = 7; }), "Edit Session", "Edit Session"},
      {"master clip", with(32, [](auto& f) { f.sessionSettingParam = 2; }), "Set Master Clip", "Set Master Clip"},
      {"plugin preset", with(46, plain), "Change Plugin Preset", "Change Plugin Preset"},
      {"scene move", with(48, plain), "Move Scene", "Move Scene"},
      {"mapping no label", with(49, plain), "Edit MIDI Mapping", "Edit MIDI Mapping"},
      {"mapping label", with(49, [](auto& f) { f.label = "Learn CC 7"; }), "Learn CC 7", "Learn CC 7"},
      {"kind 50", with(50, plain), "Session Action", "Session Action"},
  };
  for (const Case& c : cases) {
    SessionHistoryAction action;
    // Assigns just the base part of the record, so the names have to come from these fields alone,
    // with no object retained.
    static_cast<SessionHistoryActionFields&>(action) = c.fields;
    EXPECT_STREQ(action.displayName(true), c.undoName) << c.what;
    EXPECT_STREQ(action.displayName(false), c.redoName) << c.what;
  }
}

// The label names the record at the back of the stack, which is its top: after the second push the
// first record no longer shows. An empty verb gives the bare name, with no space in front.
TEST(SessionHistoryActionTest, UndoAndRedoLabels) {
  SessionHistoryStack stack;
  EXPECT_EQ(undoRedoLabel("Undo", stack, true), "Nothing to undo");
  EXPECT_EQ(undoRedoLabel("Redo", stack, false), "Nothing to redo");
  stack.push_back(Record(SessionHistoryKind::TrackRestore));
  EXPECT_EQ(undoRedoLabel("Undo", stack, true), "Undo Delete Track");
  stack.push_back(Record(SessionHistoryKind::TrackRemove));
  EXPECT_EQ(undoRedoLabel("Redo", stack, false), "Redo Delete Track");
  EXPECT_EQ(undoRedoLabel("", stack, true), "Add Track");
}

// Reading {0, 7, 7, 0, 7} from the top gives 7 alone, 0 alone, the pair of 7s, then 0 alone, so
// the counts are {1, 1, 2, 1}. The top 7 does not join the pair, because a record of another
// gesture lies between them, and two neighbouring 0s stay two entries.
TEST(SessionHistoryActionTest, EntriesFoldAdjacentRecordsOfOneGesture) {
  const struct {
    std::vector<uint64_t> gestures;  // bottom to top
    std::vector<int32_t> counts;     // top first
  } cases[] = {
      {{0, 7, 7, 0, 7}, {1, 1, 2, 1}},
      {{7, 7, 7}, {3}},
      {{3, 3, 4, 4, 4}, {3, 2}},
      {{0, 0}, {1, 1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SessionHistoryStack stack;
    for (uint64_t g : c.gestures) {
      stack.push_back(Record(SessionHistoryKind::TrackMixValue, g));
    }
    const auto entries = historyEntryNames(stack, true);
    // Stops here on a mismatch, since the loop below indexes the counts by entry.
    ASSERT_EQ(entries.size(), c.counts.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].count, c.counts[i]) << i;
      EXPECT_EQ(entries[i].label, "Set Track Volume");
    }
  }
}

// The lower record is a volume edit by default and the upper one a pan edit. Folded into one entry
// of two, they take the name of the newer one.
TEST(SessionHistoryActionTest, EntryLabelComesFromTheRunsTopRecord) {
  SessionHistoryStack stack;
  stack.push_back(Record(SessionHistoryKind::TrackMixValue, 5));
  SessionHistoryAction top = Record(SessionHistoryKind::TrackMixValue, 5);
  top.trackMixParam = 1;
  stack.push_back(std::move(top));
  const auto entries = historyEntryNames(stack, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Set Track Pan");
  EXPECT_EQ(entries[0].count, 2);
}

// Counts what the discarders are asked to dispose of; addresses stand in for session objects.
struct Discarded {
  // A multiset keeps duplicates, so an object discarded twice fails the comparison instead of
  // vanishing in it.
  static inline std::multiset<const void*> objects;
  static inline int plugins = 0;
};

// The discarders installed here note an address or count a call and free nothing, which lets a
// test hand a record pointers that are not real objects. The code under test may pass such
// pointers on and compare them, but must not read through them.
class SessionHistoryOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Discarded::objects.clear();
    Discarded::plugins = 0;
    HistoryResourceDiscarders d;
    d.deleteTrack = [](Track* t) { Discarded::objects.insert(t); };
    d.deleteScene = [](Scene* s) { Discarded::objects.insert(s); };
    d.deleteMidiMapping = [](MidiMapping* m) { Discarded::objects.insert(m); };
    d.retireOrDeleteClip = [](AudioClip* c) { Discarded::objects.insert(c); };
    d.releaseRemovedLayer = [](Layer* l) { Discarded::objects.insert(l); };
    d.dropPlugin = [](std::shared_ptr<IPlugin>&) { ++Discarded::plugins; };
    SetHistoryResourceDiscarders(d);
  }
  // Runs after the test body, so records local to the body are destroyed while the noting
  // discarders are still in place.
  void TearDown() override { SetHistoryResourceDiscarders(HistoryResourceDiscarders{}); }

  // Returns the address of slot `i` typed as T. Different slots give different addresses whatever
  // the type, so a test can tell its objects apart; `i` must lie in 0 to 15, the size of the
  // array.
  template <class T>
  T* Fake(int i) {
    return reinterpret_cast<T*>(&storage_[i]);
  }

 private:
  int storage_[16] = {};
};

// Fills the retaining fields side by side with two plain references, so one destruction shows
// which pointers the record owns and which it merely names.
TEST_F(SessionHistoryOwnershipTest, DestroyingDiscardsEveryRetainedObjectOnce) {
  {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::LayerRestore;
    action.retainedTrack = Fake<Track>(0);
    action.retainedCell = Fake<Scene>(1);
    action.retainedOtherCell = Fake<Scene>(2);
    action.retainedCells = {Fake<Scene>(3), nullptr};
    action.retainedMidiMappings = {Fake<MidiMapping>(4)};
    action.sceneRemoval.sceneIndex = 2;
    action.sceneRemoval.removedScenes = {Fake<Scene>(5)};
    action.layer = Fake<Layer>(6);
    action.clip = Fake<AudioClip>(7);  // not owned: the record is not of the clip-restore kind
    // The pointer gets a deleter that does nothing, because the address is no plug-in and the
    // default deleter would delete it.
    action.plugin = std::shared_ptr<IPlugin>(reinterpret_cast<IPlugin*>(Fake<int>(8)), [](IPlugin*) {});
    action.track = Fake<Track>(9);  // identity only
    EXPECT_TRUE(action.retainsSessionObjects());
  }
  // The null among the retained cells is skipped, and slots 7 and 9 are absent: the clip and
  // `track` still belong to the session.
  const std::multiset<const void*> expected = {Fake<Track>(0), Fake<Scene>(1), Fake<Scene>(2), Fake<Scene>(3),
                                               Fake<MidiMapping>(4), Fake<Scene>(5), Fake<Layer>(6)};
  EXPECT_EQ(Discarded::objects, expected);
  EXPECT_EQ(Discarded::plugins, 1);
}

// Both records name a clip and die at the end of the block, yet just the restore record's clip is
// discarded. A clip that a remove record names is still in the song's pool.
TEST_F(SessionHistoryOwnershipTest, ClipIsOwnedOnlyByAClipRestoreRecord) {
  {
    SessionHistoryAction restore;
    restore.kind = SessionHistoryKind::ClipRestore;
    restore.clip = Fake<AudioClip>(0);
    SessionHistoryAction remove;
    remove.kind = SessionHistoryKind::ClipRemove;
    remove.clip = Fake<AudioClip>(1);
  }
  EXPECT_EQ(Discarded::objects, (std::multiset<const void*>{Fake<AudioClip>(0)}));
}

// Follows one track through three records in turn. If a move left the pointer behind in its
// source, two destructors would each discard the same track.
TEST_F(SessionHistoryOwnershipTest, MovedFromRecordDestroysNothingTheNewOwnerHolds) {
  SessionHistoryAction source;
  source.retainedTrack = Fake<Track>(0);
  source.newText = "Lead";
  source.newInputChannels = {1, 2};
  {
    SessionHistoryAction moved(std::move(source));
    EXPECT_EQ(source.retainedTrack, nullptr);
    EXPECT_TRUE(source.newText.empty());
    EXPECT_TRUE(source.newInputChannels.empty());
    EXPECT_EQ(source.layerTimingParam, 1) << "the source is a default record again";
    EXPECT_EQ(source.newPreferences.bpmNoteRoot, 60);
    EXPECT_TRUE(Discarded::objects.empty());

    SessionHistoryAction assigned;
    assigned.retainedCell = Fake<Scene>(1);
    assigned = std::move(moved);  // the old cell of `assigned` is discarded first
    EXPECT_EQ(Discarded::objects, (std::multiset<const void*>{Fake<Scene>(1)}));
    EXPECT_EQ(assigned.retainedTrack, Fake<Track>(0));
    EXPECT_EQ(assigned.newText, "Lead");
  }
  // The cell went during the assignment and the track when `assigned` died at the end of the
  // block, once each although three records had held the track.
  EXPECT_EQ(Discarded::objects, (std::multiset<const void*>{Fake<Scene>(1), Fake<Track>(0)}));
}

// For the two take kinds the kind alone decides: these records hold no pointer and still count as
// retaining.
TEST(SessionHistoryActionTest, RetainsSessionObjectsRule) {
  EXPECT_FALSE(Record(SessionHistoryKind::TrackMixValue).retainsSessionObjects());
  EXPECT_TRUE(Record(SessionHistoryKind::RmTakeRestore).retainsSessionObjects());
  EXPECT_TRUE(Record(SessionHistoryKind::RmTakeRemove).retainsSessionObjects());
}

// Index and id fields start at -1 because 0 is a valid scene, slot or track, so a record that left
// one unset would otherwise point at the first.
TEST(SessionHistoryActionTest, PreferenceStateDefaults) {
  const SessionHistoryAction::PreferencesRuntimeState p;
  EXPECT_EQ(p.bpmNoteRoot, 60);
  EXPECT_EQ(p.bpmNoteChannel, -1);
  EXPECT_EQ(p.bpmNoteBaseTempo, 120.0);
  EXPECT_TRUE(p.masterSoftLimiterEnabled);
  EXPECT_FLOAT_EQ(p.masterSoftLimiterThreshold, 0.95f);
  EXPECT_FLOAT_EQ(p.masterSoftLimiterCeiling, 0.99f);
  EXPECT_EQ(p.qRandomLayerSaveFeedbackThresholdPercent, 100);
  const SessionHistoryAction a;
  EXPECT_EQ(a.sceneRemoval.sceneIndex, -1);
  EXPECT_EQ(a.extraIndex, -1);
  EXPECT_EQ(a.newInputSourceTrackId, -1);
}

}  // namespace
}  // namespace tw
