#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "core/history/history_test_session.h"
#include "core/history/session_history_recorder.h"

namespace tw::test {
namespace {

using K = SessionHistoryKind;

class SessionUndoTest : public ::testing::Test {
 protected:
  SessionUndoTest() { rig.song().renumber_tracks(); }
  ~SessionUndoTest() override { SetSessionHistoryApplySeamsForTesting({}); }

  SessionHistoryRecorder& recorder() { return rig.loop().recorder(); }
  SessionHistoryStack& undo() { return History(rig).undoStack(); }
  SessionHistoryStack& redo() { return History(rig).redoStack(); }

  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }
  void undoOnce() { run(CoreCommand(cmd::SessionUndo{})); }
  void redoOnce() { run(CoreCommand(cmd::SessionRedo{})); }
  void jump(bool redoStack, int steps, uint64_t revision) {
    cmd::SessionHistoryJump p;
    p.redo = redoStack;
    p.steps = steps;
    p.revision = revision;
    p.sessionGeneration = rig.song().projectSessionGeneration.load();
    run(CoreCommand(p));
  }
  // Records a track volume change as the mixer command would.
  void volume(int track, float to) {
    Track* t = TrackAt(rig, track);
    const float from = t->volume.load();
    t->set_volume(to);
    recorder().recordTrackMixValue(t, TrackMixParam::kVolume, from, to, -1, false);
  }
  std::vector<std::string> structureReasons() {
    std::vector<std::string> reasons;
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* s = e.getIf<SessionStructureChanged>()) reasons.push_back(s->reason);
      if (e.getIf<SessionHistoryState>()) reasons.push_back("history-state");
    }
    return reasons;
  }

  CoreLoopRig rig{3, 4};
};

TEST_F(SessionUndoTest, UndoAndRedoOfOneEditMoveItBetweenTheStacks) {
  volume(1, 0.25f);
  rig.takeEvents();
  undoOnce();
  EXPECT_FLOAT_EQ(TrackAt(rig, 1)->volume.load(), 1.0f);
  EXPECT_TRUE(undo().empty());
  ASSERT_EQ(redo().size(), 1u);
  EXPECT_FLOAT_EQ(redo().back().oldFloat, 0.25f);
  EXPECT_EQ(structureReasons(), (std::vector<std::string>{"session-undo", "history-state"}));

  redoOnce();
  EXPECT_FLOAT_EQ(TrackAt(rig, 1)->volume.load(), 0.25f);
  EXPECT_EQ(undo().size(), 1u);
  EXPECT_TRUE(redo().empty());
  EXPECT_EQ(structureReasons(), (std::vector<std::string>{"session-redo", "history-state"}));
}

// A batch of edits taken by one pass publishes the history once, after the pass, with every
// record in it; a jump made against the state published before the batch is still stale.
TEST_F(SessionUndoTest, OnePassPublishesTheHistoryOnceAndKeepsEarlierJumpsStale) {
  const uint64_t seen = History(rig).revision();
  rig.takeEvents();
  // A volume and a pan edit on each track: six records (edits of one value on one track would be
  // folded into one by the loop).
  for (int track = 0; track < 3; ++track) {
    cmd::TrackSetVolume volume;
    volume.trackId = track;
    volume.volume = 0.2f;
    ASSERT_TRUE(rig.post(CoreCommand(volume)));
    cmd::TrackSetPan pan;
    pan.trackId = track;
    pan.pan = 0.1f;
    ASSERT_TRUE(rig.post(CoreCommand(pan)));
  }
  cmd::SessionHistoryJump stale;
  stale.steps = 1;
  stale.revision = seen;
  stale.sessionGeneration = rig.song().projectSessionGeneration.load();
  ASSERT_TRUE(rig.post(CoreCommand(stale)));
  rig.runPasses(1);
  ASSERT_EQ(undo().size(), 6u) << "the jump made against the earlier state undid nothing";
  std::vector<SessionHistoryState> states;
  for (const UiEvent& e : rig.takeEvents()) {
    if (const auto* s = e.getIf<SessionHistoryState>()) states.push_back(*s);
  }
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].undoEntries.size(), 6u);
  EXPECT_EQ(states[0].revision, History(rig).revision());
  EXPECT_GT(states[0].revision, seen);
}

TEST_F(SessionUndoTest, UndoOnAnEmptyStackChangesAndPublishesNothing) {
  const std::string before = rig.fingerprint();
  rig.takeEvents();
  undoOnce();
  redoOnce();
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(structureReasons().empty());
}

TEST_F(SessionUndoTest, AFailingRecordIsDroppedUnlessItMaySucceedLater) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool kept;
  };
  const Case cases[] = {
      {"mapping edit", K::MidiMappingEdit, true}, {"clip import", K::ClipRemove, true},
      {"clip removal", K::ClipRestore, true},     {"take deletion", K::RmTakeRestore, true},
      {"take restore", K::RmTakeRemove, true},    {"track volume", K::TrackMixValue, false},
      {"track name", K::TrackName, false},        {"layer deletion", K::LayerRestore, false},
      {"plug-in preset", K::PluginPreset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    SessionHistoryAction record;
    record.kind = c.kind;
    record.trackId = 99;  // no such track: every kind fails
    record.sessionGeneration = rig.song().projectSessionGeneration.load() + 1;
    History(rig).pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(record));
    rig.takeEvents();
    undoOnce();
    EXPECT_EQ(undo().size(), c.kept ? 1u : 0u);
    EXPECT_TRUE(redo().empty());
    const std::vector<std::string> events = structureReasons();
    EXPECT_EQ(events.size(), c.kept ? 0u : 1u) << "a dropped record republishes the history";
  }
}

TEST_F(SessionUndoTest, AJumpUndoesWholeStepsAndPublishesOnce) {
  const std::string expected = rig.fingerprint();
  History(rig).beginGesture(500);
  for (int i = 0; i < 4; ++i) volume(i % 3, 0.1f * static_cast<float>(i + 1));
  History(rig).endGesture(500);
  volume(0, 0.9f);
  volume(1, 0.8f);
  ASSERT_EQ(undo().size(), 5u) << "the gesture keeps one record per track";
  rig.takeEvents();
  jump(false, 3, History(rig).revision());
  EXPECT_TRUE(undo().empty());
  EXPECT_EQ(redo().size(), 5u);
  EXPECT_EQ(rig.fingerprint(), expected);
  EXPECT_EQ(structureReasons(), (std::vector<std::string>{"session-history-jump-undo", "history-state"}));

  jump(true, 3, History(rig).revision());
  EXPECT_EQ(undo().size(), 5u);
  EXPECT_FLOAT_EQ(TrackAt(rig, 1)->volume.load(), 0.8f);
  const std::vector<SessionHistoryEntry> entries = historyEntryNames(undo(), true);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].count, 3) << "the gesture is one step again";
}

TEST_F(SessionUndoTest, JumpsThatDoNotFitAreAnsweredWithAFreshStateOnly) {
  volume(0, 0.5f);
  volume(1, 0.5f);
  const std::string before = rig.fingerprint();
  const uint64_t revision = History(rig).revision();
  struct Case {
    const char* name;
    int steps;
    uint64_t revision;
    uint64_t generationOffset;
  };
  const Case cases[] = {
      {"stale revision", 1, revision - 1, 0}, {"more steps than the stack holds", 3, revision, 0},
      {"no steps", 0, revision, 0},           {"too many steps", 129, revision, 0},
      {"another session", 1, revision, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.takeEvents();
    cmd::SessionHistoryJump p;
    p.steps = c.steps;
    p.revision = c.revision == revision ? History(rig).revision() : c.revision;
    p.sessionGeneration = rig.song().projectSessionGeneration.load() + c.generationOffset;
    run(CoreCommand(p));
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(undo().size(), 2u);
    EXPECT_EQ(structureReasons(), std::vector<std::string>{"history-state"});
  }
}

TEST_F(SessionUndoTest, AJumpStopsAtAStepThatFailsAndStillPublishes) {
  volume(0, 0.5f);
  SessionHistoryAction broken;
  broken.kind = K::TrackName;
  broken.trackId = 99;
  History(rig).pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(broken));
  rig.takeEvents();
  jump(false, 2, History(rig).revision());
  EXPECT_EQ(undo().size(), 1u) << "the broken record is dropped, the volume edit stays";
  EXPECT_FLOAT_EQ(TrackAt(rig, 0)->volume.load(), 0.5f);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"history-state"});
}

TEST_F(SessionUndoTest, AGroupWithAMemberThatIsGoneIsRefusedWhole) {
  Layer* layers[4];
  for (int i = 0; i < 4; ++i) layers[i] = AddAudioLayer(rig, 0, i);
  const uint64_t gesture = History(rig).nextLayerBatchGestureId();
  for (int i = 0; i < 4; ++i) {
    SessionHistoryAction a;
    a.kind = K::LayerMixValue;
    a.track = TrackAt(rig, 0);
    a.trackId = 0;
    a.sceneIndex = i;
    a.layer = layers[i];
    a.layerId = layers[i]->Id;
    a.oldFloat = 0.1f;
    a.newFloat = layers[i]->Volume;
    a.gestureId = gesture;
    History(rig).pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(a));
  }
  undo().front().layerId = 77;  // the fourth member from the top names a layer that is gone
  const std::string before = rig.fingerprint();
  for (int attempt = 0; attempt < 2; ++attempt) {
    undoOnce();
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(undo().size(), 4u);
    EXPECT_TRUE(redo().empty());
  }
}

// Deletes layers as the batch deletion command does: one kind-7 record per layer, one gesture.
void DeleteLayersAsOneBatch(CoreLoopRig& rig, const std::vector<Layer*>& layers) {
  const uint64_t gesture = History(rig).nextLayerBatchGestureId();
  for (Layer* layer : layers) {
    SessionHistoryAction remove;
    remove.kind = K::LayerRemove;
    remove.track = layer->track;
    remove.trackId = layer->track->id;
    remove.sceneIndex = layer->scene->id;
    remove.layer = layer;
    remove.layerId = layer->Id;
    bool applied = false;
    SessionHistoryAction record = ApplyRecord(rig, remove, applied);
    ASSERT_TRUE(applied);
    record.gestureId = gesture;
    History(rig).recordEdit(std::move(record));
  }
}

const Layer* g_refusedLayer = nullptr;
bool RefuseOneLayer(const SessionHistoryAction& a) { return a.layer == g_refusedLayer; }

TEST_F(SessionUndoTest, ALayerBatchThatFailsHalfwayIsRolledBackAndStaysWhole) {
  std::vector<Layer*> layers = {AddAudioLayer(rig, 0, 0), AddMidiLayer(rig, 1, 0), AddAudioLayer(rig, 2, 1),
                                AddMidiLayer(rig, 0, 2)};
  SettleMasterClip(rig);
  const std::string withLayers = rig.fingerprint();
  DeleteLayersAsOneBatch(rig, layers);
  SettleMasterClip(rig);  // as the deletion command does
  const std::string deleted = rig.fingerprint();
  ASSERT_NE(deleted, withLayers);

  // The third record from the top names layers[1].
  g_refusedLayer = layers[1];
  SessionHistoryApplySeams seams;
  seams.refuseApply = &RefuseOneLayer;
  SetSessionHistoryApplySeamsForTesting(seams);
  undoOnce();
  EXPECT_EQ(rig.fingerprint(), deleted);
  ASSERT_EQ(undo().size(), 4u);
  EXPECT_TRUE(redo().empty());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(undo()[i].kind, K::LayerRestore);
    EXPECT_EQ(undo()[i].layer, layers[i]) << "the records keep their order";
    EXPECT_TRUE(layers[i]->slotFree && layers[i]->slotReserved) << "the rollback freed no layer for good";
  }

  SetSessionHistoryApplySeamsForTesting({});
  undoOnce();
  EXPECT_EQ(rig.fingerprint(), withLayers) << "every layer is back with its clip and MIDI";
  EXPECT_TRUE(undo().empty());
  EXPECT_EQ(redo().size(), 4u);

  redoOnce();
  EXPECT_EQ(rig.fingerprint(), deleted);
  ASSERT_EQ(undo().size(), 4u);
  EXPECT_EQ(historyEntryNames(undo(), true).size(), 1u) << "the batch is one step again";
}

// A named command, for tables of edits.
struct CommandCase {
  const char* name;
  CoreCommand command;
};

// The structural edits that can take the master clip's material: a scene delete, a track clear
// and a cell clear of track 0, scene 0.
std::vector<CommandCase> StructuralEditsOfFirstCell() {
  return {
      {"scene delete", CoreCommand(cmd::SceneDelete{0, {}})},
      {"track clear", CoreCommand(cmd::TrackClear{0, {}})},
      {"cell clear", CoreCommand(cmd::CellClear{0, 0, {}})},
  };
}

// A rig of 3 tracks and 4 scenes that the runtime names, as in the application: the song then
// keeps pool clips (a cleared cell's) while history still names them.
struct NamedRig {
  CoreLoopRig rig{3, 4};
  NamedRig() {
    RuntimeContext context;
    context.song = &rig.song();
    context.coreThread = &rig.core();
    PublishRuntimeContext(context);
    rig.song().renumber_tracks();
  }
  ~NamedRig() { ClearRuntimeContext(); }
  void post(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }
};

// Edits that take the master clip's material away make the repair pick other material; undoing
// them gives the master clip back to the material it had, and redoing moves it again.
TEST_F(SessionUndoTest, UndoingAStructuralEditGivesTheMasterClipBack) {
  for (const CommandCase& c : StructuralEditsOfFirstCell()) {
    SCOPED_TRACE(c.name);
    NamedRig named;
    CoreLoopRig& local = named.rig;
    const auto post = [&](CoreCommand command) { named.post(command); };
    const int32_t master = AddAudioLayer(local, 0, 0)->clip->id;
    const int32_t other = AddAudioLayer(local, 2, 1)->clip->id;
    SettleMasterClip(local);
    ASSERT_EQ(local.song().masterClipId, master);
    post(c.command);
    ASSERT_EQ(History(local).undoStack().size(), 1u);
    ASSERT_EQ(local.song().masterClipId, other) << "the repair moved it";
    const std::string edited = local.fingerprint();
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(local.song().masterClipId, master);
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_EQ(local.song().masterClipId, other);
    EXPECT_EQ(local.fingerprint(), edited);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(local.song().masterClipId, master) << "a second undo";
  }
}

// An edit that takes the song's last material clears the master clip and resets the tempo to
// 120; its undo gives back both, and its redo takes them again.
TEST_F(SessionUndoTest, UndoingAnEditThatEmptiedTheSongGivesTheTempoBack) {
  for (const CommandCase& c : StructuralEditsOfFirstCell()) {
    SCOPED_TRACE(c.name);
    NamedRig named;
    CoreLoopRig& local = named.rig;
    const auto post = [&](CoreCommand command) { named.post(command); };
    const int32_t master = AddAudioLayer(local, 0, 0)->clip->id;
    SettleMasterClip(local);
    local.song().set_bpm(166.0);
    local.song().songTempo = 166.0;
    const std::string before = local.fingerprint();
    post(c.command);
    ASSERT_EQ(History(local).undoStack().size(), 1u);
    EXPECT_EQ(local.song().masterClipId, -1);
    EXPECT_DOUBLE_EQ(local.song().get_bpm(), 120.0);
    const std::string edited = local.fingerprint();
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(local.song().masterClipId, master);
    EXPECT_DOUBLE_EQ(local.song().get_bpm(), 166.0);
    EXPECT_SAME_SESSION(before, local.fingerprint());
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_SAME_SESSION(edited, local.fingerprint());
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_SAME_SESSION(before, local.fingerprint());
  }
}

int ActiveLayerCount(Scene* cell) {
  int n = 0;
  for (Layer* layer : cell->layers) n += isLayerActive(layer) ? 1 : 0;
  return n;
}

// The first material of an empty song makes its master clip and sets the tempo before the edit is
// recorded, and the last material's removal resets the tempo to 120: undo gives back the tempo of
// the session before each such edit, whichever way the step is undone.
TEST_F(SessionUndoTest, UndoGivesBackTheTempoOfTheSessionBeforeTheFirstOrLastMaterial) {
  struct Case {
    const char* name;
    bool startsWithMaterial;
    std::function<CoreCommand(Song&, int32_t layerId)> edit;
  };
  const Case cases[] = {
      {"first import into an empty song", false,
       [](Song&, int32_t) {
         cmd::CellCommitDecodedAudio p;
         p.trackId = 0;
         p.sceneIndex = 0;
         p.name = HeapBox<std::string>::make("first.wav");
         p.frames = 88200;
         p.channels = 2;
         p.sampleRate = 44100;
         p.samples = HeapBox<std::vector<float>>::make(std::vector<float>(176400, 0.2f));
         p.sourcePath = HeapBox<std::string>::make("/tmp/first.wav");
         return CoreCommand(p);
       }},
      {"batch delete of the only layers", true,
       [](Song& song, int32_t layerId) {
         cmd::LayerDeleteBatch p;
         p.trackId = 0;
         p.sceneIndex = 0;
         p.layerIds = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>{layerId, layerId + 1});
         p.sessionGeneration = song.projectSessionGeneration.load();
         return CoreCommand(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamedRig named;
    CoreLoopRig& local = named.rig;
    int32_t layerId = -1;
    if (c.startsWithMaterial) {
      layerId = AddAudioLayer(local, 0, 0)->Id;
      AddAudioLayer(local, 0, 0);
      SettleMasterClip(local);
    }
    local.song().set_bpm(117.0);
    local.song().songTempo = 117.0;
    // The pool keeps an undone import's clip for its redo, so the sessions compare without it.
    const auto session = [&] {
      Song& song = local.song();
      return std::to_string(song.get_bpm()) + "/" + std::to_string(song.songTempo) + " master " +
             std::to_string(song.masterClipId) + " layers " + std::to_string(ActiveLayerCount(CellAt(local, 0, 0)));
    };
    const std::string before = session();
    named.post(c.edit(local.song(), layerId));
    ASSERT_FALSE(History(local).undoStack().empty());
    ASSERT_NE(local.song().get_bpm(), 117.0) << "the edit moved the tempo";
    const std::string edited = session();
    named.post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_TRUE(History(local).undoStack().empty());
    EXPECT_EQ(before, session());
    named.post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_EQ(edited, session());
    named.post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(before, session());
  }
}

// A MIDI layer's id names its material, and a moved layer takes a new id in its new cell: moving
// the master clip's MIDI layer into a cell whose pool has used that id leaves the master on
// material the session still plays, and undo and redo give each session back.
TEST_F(SessionUndoTest, MovingTheMasterMidiLayerKeepsTheMasterClipOnMaterial) {
  NamedRig named;
  CoreLoopRig& local = named.rig;
  const auto post = [&](CoreCommand command) { named.post(command); };
  TrackAt(local, 1)->set_type(1);
  const int32_t moved = AddMidiLayer(local, 1, 0)->Id;
  const int32_t kept = AddMidiLayer(local, 1, 1)->Id;
  SettleMasterClip(local);
  ASSERT_EQ(local.song().masterClipId, moved);
  std::vector<std::string> atDepth = {local.fingerprint()};
  cmd::LayerDeleteBatch remove;
  remove.trackId = 1;
  remove.sceneIndex = 1;
  remove.layerId = kept;
  remove.sessionGeneration = local.song().projectSessionGeneration.load();
  cmd::LayerDnD move;
  move.srcTrackId = 1;
  move.srcSceneIndex = 0;
  move.layerId = moved;
  move.dstTrackId = 1;
  move.dstSceneIndex = 1;
  for (const CoreCommand& command : {CoreCommand(remove), CoreCommand(move)}) {
    post(command);
    ASSERT_EQ(History(local).undoStack().size(), atDepth.size());
    atDepth.push_back(local.fingerprint());
  }
  const Layer* arrived = CellAt(local, 1, 1)->layers.front();
  for (const Layer* l : CellAt(local, 1, 1)->layers) {
    if (isLayerActive(l)) arrived = l;
  }
  ASSERT_TRUE(isLayerActive(arrived));
  ASSERT_NE(arrived->Id, moved) << "the moved layer took a new id";
  EXPECT_EQ(local.song().masterClipId, arrived->Id);
  ExpectUndoAndRedoThroughDepths(local, atDepth, post);
}

// A uniform reverse overwrites flags that layers were given one by one; undo gives each its own.
// Reverse off on a track that is not reversed changes only layers, and is still a step.
TEST_F(SessionUndoTest, UndoingAUniformTrackReverseGivesEachLayerItsOwnFlag) {
  cmd::TrackSetReverse setOn;
  setOn.trackId = 0;
  setOn.reversed = 1;
  setOn.uniform = 1;
  const std::vector<CommandCase> cases = {
      {"set reverse on", CoreCommand(setOn)},
      {"reverse on", CoreCommand(cmd::TrackReverseOn{0})},
      {"reverse off", CoreCommand(cmd::TrackReverseOff{0})},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLoopRig local{3, 4};
    local.song().renumber_tracks();
    AddAudioLayer(local, 0, 0)->Reverse = true;
    AddAudioLayer(local, 0, 0);
    AddMidiLayer(local, 0, 2);
    SettleMasterClip(local);
    const auto post = [&](CoreCommand command) {
      ASSERT_TRUE(local.post(command));
      local.runPasses(1);
    };
    const std::string before = local.fingerprint();
    post(c.command);
    ASSERT_EQ(History(local).undoStack().size(), 1u);
    const std::string edited = local.fingerprint();
    ASSERT_NE(edited, before);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_SAME_SESSION(before, local.fingerprint());
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_SAME_SESSION(edited, local.fingerprint());
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_SAME_SESSION(before, local.fingerprint());
  }
}

// A layer that history keeps aside (deleted before a uniform reverse, or added after it and then
// undone) is no part of what the reverse changed: undoing and redoing around it gives the layer
// back with the flag it had when it left.
TEST_F(SessionUndoTest, ALayerKeptAsideByHistoryComesBackWithItsOwnReverseFlag) {
  // The edits of each case, built on the session they are posted to.
  const auto deleteLayer = [](CoreLoopRig& local, int32_t layerId) {
    cmd::LayerDeleteBatch p;
    p.trackId = 0;
    p.sceneIndex = 0;
    p.layerId = layerId;
    p.sessionGeneration = local.song().projectSessionGeneration.load();
    return CoreCommand(p);
  };
  // A copy of the unreversed layer of track 1 into track 0.
  const auto copyIn = [](CoreLoopRig& local, int32_t) {
    cmd::LayerDnD p;
    p.srcTrackId = 1;
    p.srcSceneIndex = 1;
    p.layerId = CellAt(local, 1, 1)->layers.front()->Id;
    p.dstTrackId = 0;
    p.dstSceneIndex = 1;
    p.copy = true;
    return CoreCommand(p);
  };
  const auto reverseOn = [](CoreLoopRig&, int32_t) { return CoreCommand(cmd::TrackReverseOn{0}); };
  using Make = std::function<CoreCommand(CoreLoopRig&, int32_t)>;
  struct Case {
    const char* name;
    std::vector<Make> edits;
  };
  const std::vector<Case> cases = {
      {"reversed layer deleted before the reverse", {deleteLayer, reverseOn}},
      {"plain layer copied in after the reverse", {reverseOn, copyIn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLoopRig local{3, 4};
    local.song().renumber_tracks();
    AddAudioLayer(local, 0, 0);
    Layer* reversed = AddAudioLayer(local, 0, 0);
    reversed->Reverse = true;
    AddAudioLayer(local, 1, 1);
    SettleMasterClip(local);
    const auto post = [&](const CoreCommand& command) {
      ASSERT_TRUE(local.post(command));
      local.runPasses(1);
    };
    std::vector<std::string> atDepth = {local.fingerprint()};
    for (const Make& edit : c.edits) {
      post(edit(local, reversed->Id));
      ASSERT_EQ(History(local).undoStack().size(), atDepth.size());
      atDepth.push_back(local.fingerprint());
    }
    ExpectUndoAndRedoThroughDepths(local, atDepth, post);
  }
}

// A layer deleted from a cell stays in the cell, kept for the delete's undo. Edits that then
// replace that cell (by a copy of it, an empty cell or a whole row) must leave the kept layer
// where the delete's undo finds it, in its place among the others: undoing and redoing every
// step gives each session back. Once the later edit is undone and a new edit clears the redo
// stack, the delete still undoes. Each run ends with both records in history, the later one
// perhaps holding the cell that keeps the layer; ending it frees every layer once.
TEST_F(SessionUndoTest, ALayerKeptForItsDeleteSurvivesEditsThatReplaceItsCell) {
  cmd::LayerDnD layerMove;
  layerMove.srcTrackId = 0;
  layerMove.srcSceneIndex = 0;
  layerMove.dstTrackId = 1;
  layerMove.dstSceneIndex = 1;
  cmd::LayerSpread spread;
  spread.trackId = 0;
  spread.sceneIndex = 0;
  spread.overFollowingCells = true;
  cmd::SceneCopy sceneCopy;
  sceneCopy.fromIndex = 1;
  sceneCopy.toIndex = 0;
  sceneCopy.overwrite = 1;
  const std::vector<CommandCase> cases = {
      {"cell moved onto it", CoreCommand(cmd::CellDnD{1, 1, 0, 0, false})},
      {"cell moved away from it", CoreCommand(cmd::CellDnD{0, 0, 1, 1, false})},
      {"cell copied onto it", CoreCommand(cmd::CellDnD{1, 1, 0, 0, true})},
      {"layer moved out of it", CoreCommand(layerMove)},
      {"its first layer spread", CoreCommand(spread)},
      {"cell clear", CoreCommand(cmd::CellClear{0, 0, {}})},
      {"track clear", CoreCommand(cmd::TrackClear{0, {}})},
      {"scene copied over it", CoreCommand(sceneCopy)},
      {"scene delete", CoreCommand(cmd::SceneDelete{0, {}})},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    NamedRig named;
    CoreLoopRig& local = named.rig;
    const auto post = [&](CoreCommand command) { named.post(command); };
    const int32_t first = AddAudioLayer(local, 0, 0)->Id;
    const int32_t deleted = AddAudioLayer(local, 0, 0)->Id;
    AddAudioLayer(local, 0, 0);
    AddAudioLayer(local, 1, 1);
    SettleMasterClip(local);
    CoreCommand edit = c.command;
    if (auto* p = edit.getIf<cmd::LayerDnD>()) p->layerId = first;
    if (auto* p = edit.getIf<cmd::LayerSpread>()) p->layerId = first;

    cmd::LayerDeleteBatch remove;
    remove.trackId = 0;
    remove.sceneIndex = 0;
    remove.layerId = deleted;
    remove.sessionGeneration = local.song().projectSessionGeneration.load();
    const std::string before = local.fingerprint();
    post(CoreCommand(remove));
    const std::string removed = local.fingerprint();
    post(edit);
    ASSERT_EQ(History(local).undoStack().size(), 2u);
    const std::string edited = local.fingerprint();

    // The edit undone and its redo dropped by a new edit: what the edit replaced is gone.
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_SAME_SESSION(removed, local.fingerprint());
    post(CoreCommand(cmd::TrackSetVolume{2, 0.5f, 0}));
    post(CoreCommand(cmd::SessionUndo{}));
    ASSERT_EQ(History(local).undoStack().size(), 1u);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_TRUE(History(local).undoStack().empty()) << "the delete still undoes";
    EXPECT_SAME_SESSION(before, local.fingerprint()) << "the deleted layer is back in its place";

    // Both edits again, then undone and redone step by step.
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_SAME_SESSION(removed, local.fingerprint());
    post(edit);
    EXPECT_SAME_SESSION(edited, local.fingerprint());
    const std::vector<std::string> atDepth = {before, removed, edited};
    ExpectUndoAndRedoThroughDepths(local, atDepth, post);
  }
}

// The track's own undo and redo of its newest layer, then a session undo, leave two records
// that keep the same deleted layer: the delete the track's undo made (on the undo stack) and the
// redo of the track's redo (on the redo stack). Whichever goes first, as a redo stack cleared
// by a new edit or as a failing record dropped, leaves the layer to the other, so the next undo
// gives the layer back with its material.
TEST_F(SessionUndoTest, ALayerKeptByTwoRecordsStaysKeptWhenOneOfThemGoes) {
  struct Case {
    const char* name;
    std::function<void(Layer* kept)> dropOne;
  };
  const std::vector<Case> cases = {
      {"redo stack cleared by a new edit",
       [this](Layer*) {
         run(CoreCommand(cmd::TrackSetVolume{2, 0.5f, 0}));
         undoOnce();
       }},
      {"failing record dropped",
       [this](Layer* kept) {
         SessionHistoryAction failing;
         failing.kind = K::LayerRestore;
         failing.trackId = 99;  // no such track
         failing.sceneIndex = 0;
         failing.layer = kept;
         failing.layerId = kept->Id;
         History(rig).pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(failing));
         undoOnce();
         ASSERT_EQ(undo().size(), 1u) << "the failing record is dropped";
       }},
  };
  int32_t track = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    redo().clear();
    Layer* layer = AddAudioLayer(rig, track, 0);
    AudioClip* clip = layer->clip;
    run(CoreCommand(cmd::TrackUndo{track}));
    run(CoreCommand(cmd::TrackRedo{track}));
    ASSERT_EQ(undo().size(), 2u);
    undoOnce();
    ASSERT_TRUE(isLayerKeptForHistory(layer));
    ASSERT_EQ(redo().size(), 1u);
    c.dropOne(layer);
    EXPECT_TRUE(isLayerKeptForHistory(layer)) << "the other record still keeps it";
    undoOnce();
    EXPECT_FALSE(layer->slotFree);
    EXPECT_EQ(layer->clip, clip);
    ASSERT_NE(layer->clip, nullptr);
    EXPECT_EQ(layer->clip->frames, 4410);
    ++track;
  }
}

// A layer whose slot was freed for good leaves its old id in the slot. A delete's undo that
// looks for the layer by that id (its record names no layer of the cell: none, or the layer of
// the cell a copy came from) finds nothing to bring back instead of reviving the blank slot.
TEST_F(SessionUndoTest, ADeletesUndoNeverRevivesABlankSlotByItsOldId) {
  struct Case {
    const char* name;
    bool namesAnotherCellsLayer;
  };
  const Case cases[] = {{"no layer named", false}, {"a layer of another cell named", true}};
  int32_t track = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    redo().clear();
    Layer* freed = AddAudioLayer(rig, track, 0);
    Layer* elsewhere = AddAudioLayer(rig, track, 1);
    const int32_t oldId = freed->Id;
    cmd::LayerDeleteBatch remove;
    remove.trackId = track;
    remove.sceneIndex = 0;
    remove.layerId = oldId;
    remove.sessionGeneration = rig.song().projectSessionGeneration.load();
    run(CoreCommand(remove));
    ASSERT_TRUE(isLayerKeptForHistory(freed));
    undo().clear();  // the delete's record goes: the slot is freed for good
    ASSERT_TRUE(freed->slotFree);
    ASSERT_FALSE(freed->slotReserved);
    ASSERT_EQ(freed->Id, oldId);

    SessionHistoryAction stale;
    stale.kind = K::LayerRestore;
    stale.track = TrackAt(rig, track);
    stale.trackId = track;
    stale.sceneIndex = 0;
    stale.layer = c.namesAnotherCellsLayer ? elsewhere : nullptr;
    stale.layerId = oldId;
    History(rig).pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(stale));
    undoOnce();
    EXPECT_TRUE(freed->slotFree) << "the blank slot stays free";
    EXPECT_TRUE(undo().empty()) << "the record finds nothing and is dropped";
    EXPECT_TRUE(redo().empty());
    EXPECT_FALSE(elsewhere->slotFree) << "the other cell's layer is untouched";
    ++track;
  }
}

TEST_F(SessionUndoTest, AMappingEditChangedOutsideHistoryStaysOnItsStack) {
  Song& song = rig.song();
  cmd::MidiMappingHistoryEdit edit;
  edit.sessionGeneration = song.projectSessionGeneration.load();
  edit.before = HeapBox<std::vector<MidiMappingSnapshot>>::make(CaptureHistoryMidiMappingTable(&song));
  ASSERT_TRUE(song.add_midi_mapping(0, "MUTE", "toggle", "cc", 20, 1));
  edit.after = HeapBox<std::vector<MidiMappingSnapshot>>::make(CaptureHistoryMidiMappingTable(&song));
  run(CoreCommand(edit));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_STREQ(undo().back().displayName(true), "Edit MIDI Mapping");

  ASSERT_TRUE(song.add_midi_mapping(-1, "PLAY", "toggle", "note", 36, 0));
  const std::string changed = rig.fingerprint();
  undoOnce();
  EXPECT_EQ(rig.fingerprint(), changed);
  EXPECT_EQ(undo().size(), 1u);

  ASSERT_TRUE(song.delete_midi_mapping(-1, "PLAY"));
  rig.takeEvents();
  undoOnce();
  EXPECT_TRUE(undo().empty());
  ASSERT_EQ(redo().size(), 1u);
  std::lock_guard lock(song.midiMappingMutex);
  EXPECT_TRUE(song.midiMappings.empty());
}

TEST_F(SessionUndoTest, MappingEditsThatChangeNothingOrBelongToAnotherSessionAreNotRecorded) {
  Song& song = rig.song();
  ASSERT_TRUE(song.add_midi_mapping(0, "MUTE", "toggle", "cc", 20, 1));
  const auto table = CaptureHistoryMidiMappingTable(&song);
  struct Case {
    const char* name;
    uint64_t generationOffset;
    bool sameTables;
  };
  const Case cases[] = {{"equal tables", 0, true}, {"older session", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::MidiMappingHistoryEdit edit;
    edit.sessionGeneration = song.projectSessionGeneration.load() - c.generationOffset;
    edit.before = HeapBox<std::vector<MidiMappingSnapshot>>::make(c.sameTables ? table : std::vector<MidiMappingSnapshot>{});
    edit.after = HeapBox<std::vector<MidiMappingSnapshot>>::make(table);
    run(CoreCommand(edit));
    EXPECT_TRUE(undo().empty());
  }
}

}  // namespace
}  // namespace tw::test
