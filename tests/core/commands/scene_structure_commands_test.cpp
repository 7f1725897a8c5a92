/*
 * Checks the commands that create, delete, reorder, rename and copy scene rows, each row being one
 * cell in every track. Small builders fill the command payloads, and the fixture runs them on a
 * song of two tracks and four rows. The tests then compare the cells, the row names, the undo
 * record and the published structure reason. Refused commands must leave the song's fingerprint,
 * the edit revision and the undo stack as they were. The last test runs the commands on a core
 * that has no song.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_handler_fixture.h"
#include "core/loop/core_thread.h"
#include "support/log_capture.h"
#include "core/commands/scene_cells.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"

namespace tw {
namespace {

using test::CommandHandlerTest;

// With `overwrite`, `to` must be an existing row. Without it, `to` is the place where a new row is
// inserted, so the row count itself is allowed and appends: with four rows, 4 is accepted and 5 is
// refused.
CoreCommand Copy(int32_t from, int32_t to, bool overwrite) {
  cmd::SceneCopy p;
  p.fromIndex = from;
  p.toIndex = to;
  p.overwrite = overwrite ? 1 : 0;
  return CoreCommand(p);
}

CoreCommand Rename(int32_t index, const char* name) {
  cmd::SceneRename p;
  p.sceneIndex = index;
  p.name = HeapBox<std::string>::make(name);
  return CoreCommand(p);
}

CoreCommand DeleteScene(int32_t index) {
  cmd::SceneDelete p;
  p.sceneIndex = index;
  return CoreCommand(p);
}

// `to` is the index the row has after the move, so moving 0 to 2 leaves it at index 2.
CoreCommand ReorderScenes(int32_t from, int32_t to) {
  cmd::SceneReorder p;
  p.fromIndex = from;
  p.toIndex = to;
  return CoreCommand(p);
}

class SceneStructureTest : public CommandHandlerTest {
 protected:
  SceneStructureTest() : CommandHandlerTest(2, 4) {}

  // Puts one layer of a fresh pool clip into track 0's cell at `scene`; returns the clip id.
  int addMaterial(int scene, int clipId) {
    // The song is edited directly under its structure mutex and not through a command, so this
    // setup adds no undo record and the tests can count only their own.
    std::lock_guard lock(song().structureMutex);
    song().create_AudioClip(std::vector<float>(64, 0.25f), 1, 64, 48000, clipId);
    Layer* l = song().tracks[0]->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clipId);
    // ASSERT_NE would not compile here, because it returns without a value and this function
    // returns an int.
    EXPECT_NE(l, nullptr);
    return clipId;
  }

  // The clip ids of track 0's used layers, cell by cell.
  std::vector<std::vector<int>> clipsByCell() {
    std::vector<std::vector<int>> out;
    for (const Scene* cell : song().tracks[0]->scenes) {
      std::vector<int> ids;
      // A layer without a clip shows up as -1 instead of being dropped, so an unexpected one makes
      // the comparison fail.
      for (const Layer* l : CollectUsedLayers(cell)) ids.push_back(l->clip ? l->clip->id : -1);
      out.push_back(ids);
    }
    return out;
  }

  // Rows exist only by agreement between the tracks: each track has as many cells as the song has
  // scenes, each cell's id is its position, and there is one name per row. An ASSERT that fails
  // here leaves this helper only; the calling test goes on.
  void expectCellsInStep() {
    for (const Track* t : song().tracks) {
      ASSERT_EQ(static_cast<int>(t->scenes.size()), song().sceneCount);
      for (size_t i = 0; i < t->scenes.size(); ++i) EXPECT_EQ(t->scenes[i]->id, static_cast<int>(i));
    }
    EXPECT_EQ(static_cast<int>(song().SceneNames.size()), song().sceneCount);
  }
};

TEST_F(SceneStructureTest, CreateAppendsARowToEveryTrackWithThePoolTheTrackUses) {
  // Only track 1 gets another pool size, which shows that the new cell is sized per track: 256
  // layers for track 0, 600 for track 1.
  song().tracks[1]->layerPoolSize = 600;
  run(CoreCommand(cmd::SceneCreate{}));
  EXPECT_EQ(song().sceneCount, 5);
  expectCellsInStep();
  EXPECT_EQ(song().tracks[0]->scenes[4]->layers.size(), 256u);
  EXPECT_EQ(song().tracks[1]->scenes[4]->layers.size(), 600u);
  // Default names count from one, so the row at index 4 is "Scene 5".
  EXPECT_EQ(song().tracks[0]->scenes[4]->name, "Scene 5");
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneRemove);
  EXPECT_EQ(undo()[0].sceneIndex, 4);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"scene-create"});
}

TEST_F(SceneStructureTest, DeleteKeepsTheRowForUndoAndNeverRemovesTheLastOne) {
  addMaterial(1, 31);
  run(DeleteScene(1));
  EXPECT_EQ(song().sceneCount, 3);
  expectCellsInStep();
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneRestore);
  EXPECT_EQ(undo()[0].sceneRemoval.sceneIndex, 1);
  // One removed cell for each of the two tracks, including track 1, which had no material.
  EXPECT_EQ(undo()[0].sceneRemoval.removedScenes.size(), 2u);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"scene-delete"});

  // Three rows are left. Deleting row 0 twice works because the rows behind it move down, and it
  // leaves the single row that the next delete must refuse.
  run(DeleteScene(0));
  run(DeleteScene(0));
  ASSERT_EQ(song().sceneCount, 1);
  const std::string before = rig_.fingerprint();
  const uint64_t revision = editRevision();
  run(DeleteScene(0));
  EXPECT_EQ(rig_.fingerprint(), before);
  EXPECT_EQ(editRevision(), revision);
  EXPECT_EQ(undo().size(), 3u);
}

TEST_F(SceneStructureTest, RefusedRowEditsChangeNothing) {
  // Valid rows are 0 to 3. Besides indexes out of range, the list holds edits without effect: a
  // move or an overwrite onto itself, an empty name, and "Scene 2", which row 1 already has.
  const CoreCommand refused[] = {DeleteScene(-1),       DeleteScene(4),       ReorderScenes(1, 1),
                                 ReorderScenes(0, 4),   ReorderScenes(-1, 2), Rename(9, "X"),
                                 Rename(1, ""),         Rename(1, "Scene 2"), Copy(2, 2, true),
                                 Copy(0, 4, true),      Copy(4, 0, false),    Copy(0, 5, false)};
  for (const CoreCommand& c : refused) {
    const std::string before = rig_.fingerprint();
    const uint64_t revision = editRevision();
    run(c);
    EXPECT_EQ(rig_.fingerprint(), before) << CoreCommandAlternativeName(c.alternative());
    EXPECT_EQ(editRevision(), revision) << CoreCommandAlternativeName(c.alternative());
    EXPECT_TRUE(undo().empty());
    EXPECT_TRUE(structureReasons().empty());
  }
}

TEST_F(SceneStructureTest, ReorderMovesCellsAndNamesTogether) {
  addMaterial(0, 41);
  run(Rename(0, "Intro"));
  run(ReorderScenes(0, 2));
  EXPECT_EQ(song().get_scene_name(2), "Intro");
  // Rows 1 and 2 move down to 0 and 1, and clip 41 arrives at index 2 along with its name.
  EXPECT_EQ(clipsByCell(), (std::vector<std::vector<int>>{{}, {}, {41}, {}}));
  expectCellsInStep();
  ASSERT_EQ(undo().size(), 2u);
  EXPECT_EQ(undo()[1].kind, SessionHistoryKind::SceneMove);
  // The record holds the row's present place in `slot` and its former place in `otherSlot`.
  EXPECT_EQ(undo()[1].slot, 2);
  EXPECT_EQ(undo()[1].otherSlot, 0);
}

TEST_F(SceneStructureTest, RenameRecordsTheOldNameAndPublishes) {
  run(Rename(1, "Verse"));
  EXPECT_EQ(song().get_scene_name(1), "Verse");
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneName);
  EXPECT_EQ(undo()[0].newText, "Verse");
  EXPECT_EQ(undo()[0].oldText, "Scene 2");
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"scene-rename"});
}

TEST_F(SceneStructureTest, CopyIntoANewRowNamesItAfterItsSource) {
  struct Case {
    const char* name;
    int from;
    int to;
    int newIndex;  // where the copy lands
    std::vector<std::vector<int>> clips;
  };
  // Inserting at 0 pushes the source from row 2 to row 3, so clip 7 is then in rows 0 and 3.
  const Case cases[] = {
      {"appended", 2, 4, 4, {{}, {}, {7}, {}, {7}}},
      {"inserted before its source", 2, 0, 0, {{7}, {}, {}, {7}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own four-row song and empty undo stack, since a copy leaves five rows
    // behind.
    test::CoreLoopRig fresh(2, 4);
    fresh.runPasses(1);
    {
      std::lock_guard lock(fresh.song().structureMutex);
      fresh.song().create_AudioClip(std::vector<float>(64, 0.25f), 1, 64, 48000, 7);
      fresh.song().tracks[0]->scenes[2]->add_layer_from_pool(7);
      fresh.song().set_scene_name(2, "Chorus");
    }
    ASSERT_TRUE(fresh.post(Copy(c.from, c.to, false)));
    fresh.runPasses(1);
    EXPECT_EQ(fresh.song().sceneCount, 5);
    EXPECT_EQ(fresh.song().get_scene_name(c.newIndex), "Chorus copy");
    std::vector<std::vector<int>> clips;
    for (const Scene* cell : fresh.song().tracks[0]->scenes) {
      std::vector<int> ids;
      for (const Layer* l : CollectUsedLayers(cell)) ids.push_back(l->clip ? l->clip->id : -1);
      clips.push_back(ids);
    }
    EXPECT_EQ(clips, c.clips);
    ASSERT_EQ(fresh.loop().history().undoStack().size(), 1u);
    EXPECT_EQ(fresh.loop().history().undoStack()[0].kind, SessionHistoryKind::SceneRemove);
    EXPECT_EQ(fresh.loop().history().undoStack()[0].sceneIndex, c.newIndex);
    fresh.loop().history().undoStack().clear();
  }
}

TEST_F(SceneStructureTest, OverwriteCopyKeepsTheReplacedCellsForUndo) {
  addMaterial(0, 11);
  addMaterial(3, 12);
  run(Copy(0, 3, true));
  EXPECT_EQ(clipsByCell(), (std::vector<std::vector<int>>{{11}, {}, {}, {11}}));
  EXPECT_EQ(song().sceneCount, 4);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneSlotsRestore);
  EXPECT_EQ(undo()[0].sceneIndex, 3);
  // The overwrite replaces the row in both tracks, so both old cells are kept. The first is track
  // 0's, with the one layer of clip 12.
  ASSERT_EQ(undo()[0].sceneRemoval.removedScenes.size(), 2u);
  EXPECT_EQ(CollectUsedLayers(undo()[0].sceneRemoval.removedScenes[0]).size(), 1u);
  EXPECT_EQ(structureReasons(), std::vector<std::string>{"scene-copy"});
}

TEST_F(SceneStructureTest, AnEmptyCellIsNamedAfterItsRowAndSizedForItsTrack) {
  song().tracks[0]->layerPoolSize = 300;
  song().set_scene_name(2, "Bridge");
  Scene* cell = MakeEmptyCellForTrackCore(&song(), song().tracks[0], 2);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->name, "Bridge");
  EXPECT_EQ(cell->id, 2);
  EXPECT_EQ(cell->layers.size(), 300u);
  EXPECT_TRUE(CollectUsedLayers(cell).empty());
  // The new cell was not put into the track, so the test has to delete it.
  delete cell;
  EXPECT_EQ(MakeEmptyCellForTrackCore(nullptr, song().tracks[0], 2), nullptr);
  EXPECT_TRUE(CollectUsedLayers(nullptr).empty());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(StructureCommandsWithoutSong, EachLogsItsLineAndChangesNothing) {
  struct Case {
    CoreCommand command;
    const char* line;
  };
  cmd::TrackAdd add;
  cmd::SceneRename rename;
  rename.name = HeapBox<std::string>::make("X");
  const Case cases[] = {
      {CoreCommand(cmd::TrackCreate{}), "[CORETHREAD] CreateTrack: song_ == nullptr"},
      {CoreCommand(add), "[CORETHREAD] CreateTrackDetailed: song_ == nullptr"},
      {CoreCommand(cmd::TrackDelete{}), "[CORETHREAD] TrackDelete: song_ == nullptr"},
      {CoreCommand(cmd::TrackReorder{}), "[CORETHREAD] TrackReorder: song_ == nullptr"},
      {CoreCommand(cmd::SceneCreate{}), "[CORETHREAD] CreateScene: song_ == nullptr"},
      {CoreCommand(cmd::SceneDelete{}), "[CORETHREAD] SceneDelete: song_ == nullptr"},
      {CoreCommand(cmd::SceneReorder{}), "[CORETHREAD] SceneReorder: song_ == nullptr"},
      {CoreCommand(rename), "[CORETHREAD] SetSceneName: song_ == nullptr"},
      {CoreCommand(cmd::SceneCopy{}), "[CORETHREAD] SceneCopy: song_ == nullptr"},
  };
  test::CoreLoopRig rig;
  // This second core has a null song but shares the rig's audio and clock. Its loop takes the
  // commands posted through the rig, whose own loop is not run here.
  CoreThread core(nullptr, &rig.audio(), nullptr, rig.clock());
  CoreLoop loop(core);
  const std::string before = rig.fingerprint();
  test::LogCapture log;
  for (const Case& c : cases) ASSERT_TRUE(rig.post(c.command));
  loop.runPass();
  const std::string text = log.Finish();
  for (const Case& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
  // The rig's own song must stay untouched as well.
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(loop.history().undoStack().empty());
}

}  // namespace
}  // namespace tw
