/*
 * Sends scene and scene chain requests as JSON to a test session and checks the replies, the names
 * of the edits and the session the core leaves. A reply is given when the request is queued, from
 * the session as it stands then, so a test lets the core run with pass() before it reads the
 * result or sends a request that depends on it. Single requests are rows of a table for RunRows;
 * longer stories keep one GridSession and drive it step by step. The copy tests turn the session
 * into text and compare it after the copy, its undo and its redo. The last tests repeat the
 * requests with no song and with a full command bus.
 */
#include "ui/requests/scene_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/layer_material.h"
#include "ui/requests/grid_request_fixture.h"
#include "ui/requests/scene_chain_requests.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kMidiTrack;
using test::Row;
using test::RunRows;
using test::With;

// The id is taken as json and not as a string, so that a row can also send one of the wrong type:
// SceneRequest("fireScene", 2) carries a number, which must be refused as invalidRequest.
json SceneRequest(const char* type, json sceneId) { return {{"type", type}, {"sceneId", sceneId}}; }

// Launching and selecting judge an id differently. A launch looks only at its form, so "sc9" is
// accepted in a session of four scenes while "sc0" is refused; a selection looks at the count too,
// so "sc4" passes and "sc5" is refused with totalScenes 4. The launch and stop rows give their
// refusal under "reason", the selection rows under "error".
TEST(SceneRequests, LaunchAndSelection) {
  // A reply repeats the ids in the form they were sent: "Sc3" keeps its capital, and a track stays
  // "t1" or 0. An id that is missing or not a string comes back as "". The layer may be sent as
  // layerId or childId, but is answered as layerId. "l5000" has a valid form and fails only when
  // looked up, hence layerNotFound, where a numeric layer is invalidChildSelection.
  RunRows({
      {"fire a scene: queued for the next bar", SceneRequest("fireScene", "sc2"),
       {{"sceneId", "sc2"}, {"ok", true}}, false, "",
       "sceneStateChanged"},
      {"fire beyond the scenes is queued", SceneRequest("fireScene", "sc9"), {{"sceneId", "sc9"}, {"ok", true}}},
      {"fire without a scene", json{{"type", "fireScene"}},
       {{"sceneId", ""}, {"ok", false}, {"reason", "invalid-scene"}}},
      {"fire with a numeric scene", SceneRequest("fireScene", 2),
       {{"sceneId", ""}, {"ok", false}, {"reason", "invalidRequest"}}},
      {"record a scene: launched first", SceneRequest("recordScene", "Sc3"),
       {{"sceneId", "Sc3"}, {"ok", true}}, false, "",
       "sceneStateChanged"},
      {"record scene 0", SceneRequest("recordScene", "sc0"),
       {{"sceneId", "sc0"}, {"ok", false}, {"reason", "invalid-scene"}}},
      {"stop a scene that does not play", SceneRequest("stopScene", "sc1"), {{"sceneId", "sc1"}, {"ok", true}}},
      {"stop without a scene", json{{"type", "stopScene"}},
       {{"sceneId", ""}, {"ok", false}, {"reason", "invalid-scene"}}},
      {"select the last scene", SceneRequest("selectScene", "sc4"), {{"sceneId", "sc4"}, {"ok", true}}},
      {"select one beyond", SceneRequest("selectScene", "sc5"),
       {{"sceneId", "sc5"}, {"ok", false}, {"error", "invalidScene"}, {"totalScenes", 4}}},
      {"select a layer by id", json{{"type", "selectChild"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "Layer_0"}},
       {{"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", "Layer_0"}, {"ok", true}}},
      {"select through childId", json{{"type", "selectChild"}, {"trackId", kMidiTrack}, {"sceneId", "sc1"}, {"childId", "l0"}},
       {{"trackId", kMidiTrack}, {"sceneId", "sc1"}, {"layerId", "l0"}, {"ok", true}}},
      {"select past the cell's pool", json{{"type", "selectChild"}, {"trackId", 0}, {"sceneId", "sc3"}, {"layerId", "l5000"}},
       {{"trackId", 0}, {"sceneId", "sc3"}, {"layerId", "l5000"}, {"ok", false}, {"error", "layerNotFound"}}},
      {"select on the master", json{{"type", "selectChild"}, {"trackId", "master"}, {"sceneId", "sc1"}, {"layerId", "0"}},
       {{"trackId", "master"}, {"sceneId", "sc1"}, {"layerId", "0"}, {"ok", false}, {"error", "invalidChildSelection"}}},
      {"select with a numeric layer", json{{"type", "selectChild"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerId", 0}},
       {{"trackId", 0}, {"sceneId", "sc1"}, {"layerId", ""}, {"ok", false}, {"error", "invalidChildSelection"}}},
  });
}

// Indexes count from 0 and ids from 1, so "sc2" is index 1. In a session of four scenes a copy
// that inserts may go to index 4, which appends it, while one that overwrites needs a row that
// exists and is refused at 4.
TEST(SceneRequests, Structure) {
  // A rename is answered before the core has made it: accepted and publishPending are true while
  // applied is still false. A rename to the name the scene already has gets the same answer,
  // although its row expects no edit label.
  const json queuedName = {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}};
  const json refusedName = {{"ok", false}, {"accepted", false}, {"applied", false}, {"publishPending", false}};
  // An index must be a JSON integer: the text "0", the fraction 1.0 and a missing index are all
  // read as -1 and refused, never converted. For a rename the scene is checked before the name, so
  // "scene2" without a name answers invalidSceneIndex and not emptyName. A name is repeated with
  // its spaces, and the id is matched whatever its case.
  RunRows({
      {"add a scene", json{{"type", "addScene"}}, {{"ok", true}, {"totalScenes", 5}}, true, "Add Scene", "sessionInit"},
      {"append a copy", json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 4}},
       {{"fromIndex", 0}, {"toIndex", 4}, {"overwrite", false}, {"ok", true}}, true, "Add Scene", "sessionInit"},
      {"insert a copy before its source", json{{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 1}},
       {{"fromIndex", 1}, {"toIndex", 1}, {"overwrite", false}, {"ok", true}}, true, "Add Scene"},
      {"overwrite another scene", json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 2}, {"overwrite", true}},
       {{"fromIndex", 0}, {"toIndex", 2}, {"overwrite", true}, {"ok", true}}, true, "Overwrite Scene"},
      {"overwrite past the end", json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 4}, {"overwrite", true}},
       {{"fromIndex", 0}, {"toIndex", 4}, {"overwrite", true}, {"ok", false}, {"error", "invalidSceneIndexes"},
        {"totalScenes", 4}}},
      {"copy with a textual index", json{{"type", "copyScene"}, {"fromIndex", "0"}, {"toIndex", 1}},
       {{"fromIndex", -1}, {"toIndex", 1}, {"overwrite", false}, {"ok", false}, {"error", "invalidSceneIndexes"},
        {"totalScenes", 4}}},
      {"delete a scene", json{{"type", "deleteScene"}, {"sceneIndex", 1}}, {{"sceneIndex", 1}, {"ok", true}}, true,
       "Delete Scene", "sessionInit"},
      {"delete without an index", json{{"type", "deleteScene"}},
       {{"sceneIndex", -1}, {"ok", false}, {"error", "invalidSceneIndex"}, {"totalScenes", 4}}},
      {"delete a fractional index", json{{"type", "deleteScene"}, {"sceneIndex", 1.0}},
       {{"sceneIndex", -1}, {"ok", false}, {"error", "invalidSceneIndex"}, {"totalScenes", 4}}},
      {"move a scene", json{{"type", "reorderScenes"}, {"fromIndex", 0}, {"toIndex", 2}},
       {{"fromIndex", 0}, {"toIndex", 2}, {"ok", true}}, true, "Move Scene", "sessionInit"},
      {"move onto itself", json{{"type", "reorderScenes"}, {"fromIndex", 2}, {"toIndex", 2}},
       {{"fromIndex", 2}, {"toIndex", 2}, {"ok", false}, {"error", "invalidSceneIndexes"}, {"totalScenes", 4}}},
      {"rename in capitals", json{{"type", "setSceneName"}, {"sceneId", "SC2"}, {"name", " Verse "}},
       With(queuedName, {{"sceneId", "SC2"}, {"name", " Verse "}}), true, "Rename Scene", "sessionInit"},
      {"rename to the current name", json{{"type", "setSceneName"}, {"sceneId", "sc1"}, {"name", "Scene 1"}},
       With(queuedName, {{"sceneId", "sc1"}, {"name", "Scene 1"}})},
      {"rename scene 0", json{{"type", "setSceneName"}, {"sceneId", "sc0"}, {"name", "A"}},
       With(refusedName, {{"sceneId", "sc0"}, {"name", "A"}, {"error", "invalidSceneIndex"}, {"totalScenes", 4}})},
      {"a bad index comes before an empty name", json{{"type", "setSceneName"}, {"sceneId", "scene2"}},
       With(refusedName, {{"sceneId", "scene2"}, {"name", ""}, {"error", "invalidSceneIndex"}, {"totalScenes", 4}})},
      {"an empty name", json{{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", ""}},
       With(refusedName, {{"sceneId", "sc2"}, {"name", ""}, {"error", "emptyName"}})},
      {"a numeric name", json{{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", 5}},
       With(refusedName, {{"sceneId", "sc2"}, {"name", ""}, {"error", "invalidRequest"}})},
  });
}

// An inserted copy takes its source's name with " copy" added; an overwritten row keeps the name
// it had.
TEST(SceneRequests, CopiesAreNamedAfterTheirSource) {
  GridSession grid;
  ASSERT_EQ(grid.reply({{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", "Verse"}})["ok"], true);
  // The rename must reach the session before the copies are requested. A copy is built from the
  // row as it stands at its request, and the core refuses one whose source row was renamed in
  // between.
  grid.pass();
  // Both copies wait for the same pass. The order matters for the indexes: the first appends at 4
  // and moves no other row, so index 1 is still the source for the second.
  ASSERT_EQ(grid.reply({{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 4}})["ok"], true);
  ASSERT_EQ(grid.reply({{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 0}, {"overwrite", true}})["ok"], true);
  grid.pass();
  // After the rename the rows are Scene 1, Verse, Scene 3, Scene 4. The append adds "Verse copy"
  // as the fifth, and the overwrite of row 0 changes its cells but leaves "Scene 1".
  EXPECT_EQ(grid.song().SceneNames, (std::vector<std::string>{"Scene 1", "Verse", "Scene 3", "Scene 4", "Verse copy"}));
}

// Row 1 of a GridSession dressed as a copy must carry it: named Verse; on the audio track a stereo
// layer with values and warp markers a new layer does not have, and a muted one; on the MIDI track
// a layer of two notes; the record-monitor track's cell with its stop button off. Row 1 is the
// current scene, and the chain names it.
void DressCopySource(Song& song) {
  Layer* audio = test::AddAudioLayer(song, kAudioTrack, 1, 4410, 2);
  Layer* muted = test::AddAudioLayer(song, kAudioTrack, 1, 2205, 1);
  // The first note is switched on at 0 and off at 5000. The second starts at 6000 and has no
  // note-off in the list, so a copy must also carry a note that is left open.
  test::AddMidiLayer(song, kMidiTrack, 1, {{0x90, 64, 90, 0}, {0x80, 64, 0, 5000}, {0x90, 67, 80, 6000}}, 44100);
  // A failed ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore check HasFatalFailure() right after the call, or they would go on with a
  // half-dressed session.
  ASSERT_TRUE(audio && muted);
  std::lock_guard lock(song.structureMutex);
  audio->Volume = 0.3f;
  audio->set_pan(0.2f);
  audio->Reverse = true;
  audio->FadeIn = 12;
  audio->set_tune_semitones(3.0);
  audio->set_playback_bars(2.0);
  // The result is asserted because a refused warp state would leave the layer without its markers,
  // and the copy tests would then pass without having compared any.
  ASSERT_TRUE(audio->set_warp_state(true, {{100, 1.0}, {2000, 2.5}}));
  audio->playing = true;
  muted->Mute = true;
  song.get_scene(test::kRecordMonitorTrack, 1)->set_stop_button_enabled(false);
  song.SceneNames[1] = "Verse";
  song.currentScene = 1;
  song.get_track_by_id(kMidiTrack)->currentSceneIndex = 1;
  // Index 1 is "sc2", the middle entry. A row inserted at 0 pushes the source from index 1 to 2,
  // so the current scenes and the chain, which name rows by position, are part of what the two
  // ways of copying must agree on.
  song.sceneChainIds = {"sc1", "sc2", "sc3"};
}

// The session as a copy leaves it: the fingerprint, and what it leaves out (every cell's name and
// id and its layers' names), the current scene, the cycle references and the history's labels.
std::string CopyState(GridSession& grid) {
  std::string state = grid.mark().fingerprint;
  Song& song = grid.song();
  std::lock_guard lock(song.structureMutex);
  state += "current=" + std::to_string(song.currentScene) + " cycles=";
  // The comma after each number keeps the values apart: without it 1 and 2 would read the same as
  // 12.
  for (int32_t bars : song.sceneChainCycleBarsReference) state += std::to_string(bars) + ",";
  for (Track* t : song.tracks) {
    for (const Scene* cell : t->scenes) {
      state += "\ncell " + std::to_string(t->id) + "/" + std::to_string(cell->id) + " " + cell->name + ":";
      for (const Layer* l : cell->layers) {
        // Empty and free slots are skipped, so two sessions count as equal in this list when their
        // used layers have the same names in the same order, even if the free slots between them
        // differ.
        if (l && !l->slotFree) state += " " + l->name;
      }
    }
  }
  state += "\nlast=" + grid.lastEdit();
  return state;
}

// A copy built by its request off the core and linked there leaves the session, its undo and its
// redo as the copy the core made itself did: inserted before, at and after its source and
// appended, and over an empty row and one with material, with audio and MIDI layers.
TEST(SceneRequests, ACopyBuiltByItsRequestLeavesWhatACopyMadeOnTheCoreLeft) {
  struct Case {
    const char* what;
    int from;
    int to;
    bool overwrite;
    const char* label;
    const char* name;  // the row's name at `to` after the copy
  };
  // An inserted copy stands at `to` itself and pushes the row there down. With the source at 1,
  // `to` 1 puts the copy at 1 and the source at 2; `to` 3 gives Scene 1, Verse, Scene 3, Verse
  // copy, Scene 4. Overwrites expect the old name of the row.
  const Case cases[] = {
      {"appended", 1, 4, false, "Add Scene", "Verse copy"},
      {"inserted before its source", 1, 0, false, "Add Scene", "Verse copy"},
      {"inserted at its source", 1, 1, false, "Add Scene", "Verse copy"},
      {"inserted after its source", 1, 3, false, "Add Scene", "Verse copy"},
      {"over an empty row", 1, 2, true, "Overwrite Scene", "Scene 3"},
      {"over a row with material", 1, 0, true, "Overwrite Scene", "Scene 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> states[2];  // by the request, by the core: after the copy, its undo, its redo
    for (int path = 0; path < 2; ++path) {
      // Each path starts from a new session dressed in the same way, so that a difference between
      // the states can come only from how the copy was made.
      GridSession grid;
      DressCopySource(grid.song());
      if (HasFatalFailure()) return;
      if (path == 0) {
        ASSERT_EQ(grid.reply({{"type", "copyScene"}, {"fromIndex", c.from}, {"toIndex", c.to}, {"overwrite", c.overwrite}})
                      .value("ok", false),
                  true);
      } else {
        // Posted straight to the core, past the request, with its last member left empty: the
        // command brings no ready-built cells, and the core makes the copy itself.
        CoreCommand command(cmd::SceneCopy{c.from, c.to, c.overwrite ? uint8_t{1} : uint8_t{0}, {}});
        ASSERT_TRUE(TryPostCoreCommand(command));
      }
      grid.pass();
      EXPECT_EQ(grid.lastEdit(), c.label);
      EXPECT_EQ(grid.song().get_scene_name(c.to), c.name);
      states[path].push_back(CopyState(grid));
      // The undo is only queued here; the pass that follows carries it out. A state taken between
      // the two would still show the copy.
      grid.send({{"type", "sessionUndo"}});
      grid.pass();
      states[path].push_back(CopyState(grid));
      grid.send({{"type", "sessionRedo"}});
      grid.pass();
      states[path].push_back(CopyState(grid));
    }
    // The states are compared step by step, so that a failure says whether the copy, its undo or
    // its redo went apart. The size is asserted first because the lines below index the lists
    // directly.
    ASSERT_EQ(states[0].size(), 3u);
    EXPECT_EQ(states[0][0], states[1][0]) << "after the copy";
    EXPECT_EQ(states[0][1], states[1][1]) << "after its undo";
    EXPECT_EQ(states[0][2], states[1][2]) << "after its redo";
  }
}

// The undo of an overwrite puts back the very cells the row held before, with the song's current
// scene, every track's current scene and the chain as they were before the copy; its redo puts
// the copy's cells back with those as they were before the undo (here moved on after the copy).
// Over a row with material and over an empty one, the current scene's row included.
TEST(SceneRequests, AnOverwriteUndoneAndRedoneBringsBackTheRowsCellsCurrentScenesAndChain) {
  struct Case {
    const char* what;
    int from;
    int to;
  };
  const Case cases[] = {
      {"over a row with material", 1, 0},
      {"over an empty row", 1, 2},
      {"over the current scene's row", 0, 1},
  };
  // What the undo and the redo restore: the fingerprint (names, material, every track's current
  // scene), the current scene, the chain, and which cells stand at the row, with their names,
  // ids, owners and stop buttons.
  const auto state = [](GridSession& grid, int row) {
    std::string s = grid.mark().fingerprint;
    Song& song = grid.song();
    std::lock_guard lock(song.structureMutex);
    s += "current=" + std::to_string(song.currentScene) + " chain=";
    for (const std::string& id : song.sceneChainIds) s += id + ",";
    for (Track* t : song.tracks) {
      // The row must exist in every track, since the index is not checked. The overwrites in this
      // test use rows 0 to 2 and leave the number of rows alone.
      const Scene* cell = t->scenes[static_cast<size_t>(row)];
      char address[32];
      // The address tells the cell itself from one that merely looks like it: a cell rebuilt with
      // equal contents would stand at another address while the old one is kept, and the
      // comparison would fail.
      std::snprintf(address, sizeof address, "%p", static_cast<const void*>(cell));
      // The owner is compared with the track that holds the cell now, so a cell put back into the
      // row without its owner set to that track shows as "stray".
      s += std::string("\ncell ") + address + " " + std::to_string(cell->id) + " " + cell->name +
           (cell->ownerTrack_ == t ? " owned" : " stray") + (cell->StopButtonEnabled.load() ? " stop" : " nostop");
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GridSession grid;
    DressCopySource(grid.song());
    if (HasFatalFailure()) return;
    const json copy = {{"type", "copyScene"}, {"fromIndex", c.from}, {"toIndex", c.to}, {"overwrite", true}};
    // Copied and undone once first, so that what the session derives from its cells (the master
    // clip, the chain's cursor) is settled before it is compared.
    ASSERT_EQ(grid.reply(copy).value("ok", false), true);
    grid.pass();
    grid.send({{"type", "sessionUndo"}});
    grid.pass();
    // Taken after a copy and its undo, this is the state both later undos must return to. The
    // chain is still sc1, sc2, sc3.
    const std::string before = state(grid, c.to);
    ASSERT_EQ(grid.reply(copy).value("ok", false), true);
    grid.pass();
    ASSERT_EQ(grid.lastEdit(), "Overwrite Scene");
    // Guards against an empty test: if the copy had left the state as it was, the comparisons
    // after the undo would hold without the undo having done anything.
    ASSERT_NE(state(grid, c.to), before);
    {
      // The session moves on after the copy, as launches and chain edits would move it.
      Song& song = grid.song();
      // The lock ends with this block, before state() is called and takes the same mutex.
      std::lock_guard lock(song.structureMutex);
      // These values differ from those the session was dressed with: the current scene goes from 1
      // to 3 and the chain from sc1, sc2, sc3 to sc4, sc1. An undo that left them alone, or a redo
      // that restored the moment right after the copy, would be noticed.
      song.currentScene = 3;
      song.get_track_by_id(kAudioTrack)->currentSceneIndex = 2;
      song.sceneChainIds = {"sc4", "sc1"};
      // The chain was replaced directly, so its cursor is brought into line with it by hand. Scene
      // index 3 is "sc4", now the chain's first entry.
      song.sync_scene_chain_cursor_to_scene(song.currentScene, true);
    }
    const std::string copied = state(grid, c.to);
    grid.send({{"type", "sessionUndo"}});
    grid.pass();
    EXPECT_EQ(state(grid, c.to), before) << "after the undo";
    grid.send({{"type", "sessionRedo"}});
    grid.pass();
    EXPECT_EQ(state(grid, c.to), copied) << "after the redo";
    // A second undo shows that the redo kept the row's old cells when it put the copy's back,
    // rather than letting them go.
    grid.send({{"type", "sessionUndo"}});
    grid.pass();
    EXPECT_EQ(state(grid, c.to), before) << "after the second undo";
  }
}

TEST(SceneRequests, TheLastSceneStays) {
  GridSession grid;
  // All three deletes are answered before the core takes any, so each is judged against a session
  // that still has four scenes. Index 0 is valid each time because the rows behind move up, and
  // one pass then leaves a single scene.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(grid.reply({{"type", "deleteScene"}, {"sceneIndex", 0}})["ok"], true);
  grid.pass();
  ASSERT_EQ(grid.song().sceneCount, 1);
  // The request has no index, which with four scenes answers invalidSceneIndex. Here the answer is
  // cannotDeleteLastScene, so the number of scenes is checked before the index.
  EXPECT_EQ(grid.reply({{"type", "deleteScene"}}),
            (json{{"sceneIndex", -1}, {"ok", false}, {"error", "cannotDeleteLastScene"}, {"totalScenes", 1}}));
  EXPECT_EQ(grid.reply({{"type", "reorderScenes"}, {"fromIndex", 0}, {"toIndex", 0}})["error"], "invalidSceneIndexes");
}

// The rows rely on the chain a session starts with, sc1 and sc2: the steps that are launched and
// the cursors in the replies follow from it.
TEST(SceneRequests, Chain) {
  // Used both as the request's list and as the expected reply. It equals the starting chain, which
  // is why setting it must record no edit.
  const json chain2 = {{"sceneChainIds", {"sc1", "sc2"}}};
  // The reply to a new list drops what is not a string, here the 3, but passes on "sc0" and "sc99"
  // though no such scenes exist. Cursor 50 is likewise answered as sent. A step is limited to the
  // chain: 9 becomes 1, the last of two entries, and launches sc2. A missing step counts as 0,
  // while the text "1" is refused rather than converted.
  RunRows({
      {"entries are passed on and kept by the rule",
       json{{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc3", "SC2", "sc02", 3, "sc0", "sc99"}}},
       {{"ok", true}, {"sceneChainIds", {"sc3", "SC2", "sc02", "sc0", "sc99"}}, {"sceneChainEnabled", false},
        {"sceneChainCursor", 0}},
       true, "Set Scene Chain IDs", "sceneStateChanged", false},
      {"the entries the chain holds record nothing", With(json{{"type", "setSceneChainIds"}}, chain2),
       With(json{{"ok", true}}, chain2), false, "", nullptr, false},
      {"no list clears the chain", json{{"type", "setSceneChainIds"}}, {{"ok", true}, {"sceneChainIds", json::array()}},
       true, "Set Scene Chain IDs", nullptr, false},
      {"only the loop switch", json{{"type", "setSceneChainState"}, {"sceneChainLoopEnabled", true}},
       {{"ok", true}, {"sceneChainLoopEnabled", true}, {"sceneChainEnabled", false}, {"sceneChainAutoMode", "SceneCycleBar"},
        {"sceneChainCursor", 0}, {"sceneChainPaused", false}},
       true, "Set Scene Chain State", nullptr, false},
      {"a lower-case mode is answered as sent and held as NextBar",
       json{{"type", "setSceneChainState"}, {"sceneChainAutoMode", "fixedbars4"}, {"sceneChainCursor", 50}},
       {{"ok", true}, {"sceneChainAutoMode", "fixedbars4"}, {"sceneChainCursor", 50}}, true, "Set Scene Chain State",
       nullptr, false},
      {"a numeric switch", json{{"type", "setSceneChainState"}, {"sceneChainEnabled", 1}},
       {{"ok", false}, {"reason", "invalidRequest"}, {"sceneChainEnabled", false}}, false, "", nullptr, false},
      {"pause", json{{"type", "setSceneChainPaused"}, {"paused", true}}, {{"ok", true}, {"sceneChainPaused", true}},
       false, "", "sceneStateChanged", false},
      {"pause with a number", json{{"type", "setSceneChainPaused"}, {"paused", 1}},
       {{"ok", false}, {"reason", "invalidRequest"}}, false, "", nullptr, false},
      {"rewind", json{{"type", "rewindSceneChain"}}, {{"ok", true}, {"sceneChainCursor", 0}}, false, "", nullptr, false},
      {"fire the chain with the transport stopped", json{{"type", "fireSceneChain"}},
       {{"ok", true}, {"sceneId", "sc1"}, {"sceneChainCursor", 0}}, true, "", "sceneStateChanged", false},
      {"a step beyond the chain launches its last entry", json{{"type", "fireSceneChainStep"}, {"stepIndex", 9}},
       {{"ok", true}, {"sceneId", "sc2"}, {"stepIndex", 1}, {"sceneChainCursor", 1}}, true, "", nullptr, false},
      {"no step launches the first entry", json{{"type", "fireSceneChainStep"}},
       {{"ok", true}, {"sceneId", "sc1"}, {"stepIndex", 0}, {"sceneChainCursor", 0}}, true, "", nullptr, false},
      {"a textual step", json{{"type", "fireSceneChainStep"}, {"stepIndex", "1"}},
       {{"ok", false}, {"reason", "invalidRequest"}}},
  });
}

TEST(SceneRequests, AnEmptyChainCannotBeRewoundOrFired) {
  GridSession grid;
  ASSERT_EQ(grid.reply({{"type", "setSceneChainIds"}, {"sceneChainIds", json::array()}})["ok"], true);
  // The chain is emptied only by this pass. Without it the requests below would still find sc1 and
  // sc2 and be accepted.
  grid.pass();
  const test::SessionMark before = grid.mark();
  EXPECT_EQ(grid.reply({{"type", "rewindSceneChain"}}), (json{{"ok", false}, {"reason", "empty"}}));
  EXPECT_EQ(grid.reply({{"type", "fireSceneChain"}}), (json{{"ok", false}, {"reason", "empty"}}));
  // A step into an empty chain has its own reason, invalid-step, where the rewind and the plain
  // launch answer "empty".
  EXPECT_EQ(grid.reply({{"type", "fireSceneChainStep"}, {"stepIndex", 0}}), (json{{"ok", false}, {"reason", "invalid-step"}}));
  // If a refused request had queued a command after all, this pass would carry it out and the mark
  // taken next would show the change.
  grid.pass();
  EXPECT_EQ(grid.mark(), before);
}

TEST(SceneRequests, WithoutASession) {
  GridSession grid;
  grid.withdrawSong();
  // The chain's settings as answered when there is no song to read them from, so that the page
  // still gets every field it shows. These replies carry no reason or error; the two setters that
  // use them add their own fields with With().
  const json neutral = {{"ok", false},
                        {"sceneChainEnabled", false},
                        {"sceneChainAutoEnabled", false},
                        {"sceneChainLoopEnabled", false},
                        {"sceneChainRecordLoopEnabled", false},
                        {"sceneChainAutoMode", "SceneCycleBar"},
                        {"sceneChainCursor", 0}};
  // The requests are well formed, so the missing song is the cause of each refusal. Launches and
  // most chain requests report it as reason "no-song", the others as error "songNotAvailable", and
  // what was asked for is repeated where the reply normally carries it.
  struct Case {
    json request;
    json reply;
  } cases[] = {
      {SceneRequest("fireScene", "sc1"), {{"sceneId", "sc1"}, {"ok", false}, {"reason", "no-song"}}},
      {SceneRequest("recordScene", "sc1"), {{"sceneId", "sc1"}, {"ok", false}, {"reason", "no-song"}}},
      {SceneRequest("stopScene", "sc1"), {{"sceneId", "sc1"}, {"ok", false}, {"error", "songNotAvailable"}}},
      {SceneRequest("selectScene", "sc1"), {{"sceneId", "sc1"}, {"ok", false}, {"error", "songNotAvailable"}}},
      {json{{"type", "selectChild"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerId", "0"}},
       {{"trackId", 0}, {"sceneId", "sc1"}, {"layerId", "0"}, {"ok", false}, {"error", "songNotAvailable"}}},
      {json{{"type", "addScene"}}, {{"ok", false}, {"error", "songNotAvailable"}, {"totalScenes", 0}}},
      {json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}},
       {{"fromIndex", 0}, {"toIndex", 1}, {"overwrite", false}, {"ok", false}, {"error", "songNotAvailable"}}},
      {json{{"type", "deleteScene"}, {"sceneIndex", 1}}, {{"sceneIndex", 1}, {"ok", false}, {"error", "songNotAvailable"}}},
      {json{{"type", "reorderScenes"}, {"fromIndex", 0}, {"toIndex", 1}},
       {{"fromIndex", 0}, {"toIndex", 1}, {"ok", false}, {"error", "songNotAvailable"}}},
      {json{{"type", "setSceneName"}, {"sceneId", "sc1"}, {"name", "A"}},
       {{"sceneId", "sc1"}, {"name", "A"}, {"ok", false}, {"accepted", false}, {"applied", false}, {"publishPending", false},
        {"error", "songNotAvailable"}}},
      {json{{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc1"}}}, With(neutral, {{"sceneChainIds", json::array()}})},
      {json{{"type", "setSceneChainState"}},
       With(neutral, {{"sceneChainPaused", false}, {"sceneChainActiveStep", -1}})},
      {json{{"type", "setSceneChainPaused"}, {"paused", true}},
       {{"ok", false}, {"reason", "no-song"}, {"sceneChainPaused", false}}},
      {json{{"type", "rewindSceneChain"}}, {{"ok", false}, {"reason", "no-song"}}},
      {json{{"type", "fireSceneChain"}}, {{"ok", false}, {"reason", "no-song"}}},
      {json{{"type", "fireSceneChainStep"}, {"stepIndex", 0}}, {{"ok", false}, {"reason", "no-song"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(grid.reply(c.request), c.reply) << c.request;
  // A refusal must also leave nothing behind: a command queued here would act on a song that is
  // published later.
  EXPECT_EQ(grid.rig_.queuedCommands(), 0u);
}

TEST(SceneRequests, AFullBus) {
  GridSession grid;
  const test::SessionMark before = grid.mark();
  // `key` is the field in which the reply gives its code, and `uiBus` says whether the reply must
  // contain a "uiBus" entry. The rename differs from the rest with its own code, queueFull.
  struct Case {
    json request;
    const char* key;
    const char* code;
    bool uiBus;
  } cases[] = {
      {SceneRequest("fireScene", "sc1"), "reason", "queueUnavailableOrFull", true},
      {SceneRequest("recordScene", "sc1"), "reason", "queueUnavailableOrFull", true},
      {SceneRequest("stopScene", "sc1"), "error", "queueUnavailableOrFull", true},
      {json{{"type", "addScene"}}, "error", "queueUnavailableOrFull", true},
      {json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}}, "error", "queueUnavailableOrFull", true},
      {json{{"type", "deleteScene"}, {"sceneIndex", 1}}, "error", "queueUnavailableOrFull", true},
      {json{{"type", "reorderScenes"}, {"fromIndex", 0}, {"toIndex", 1}}, "error", "queueUnavailableOrFull", true},
      {json{{"type", "setSceneName"}, {"sceneId", "sc1"}, {"name", "A"}}, "error", "queueFull", false},
      {json{{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc2"}}}, "reason", "queueUnavailableOrFull", false},
      {json{{"type", "setSceneChainState"}}, "reason", "queueUnavailableOrFull", false},
      {json{{"type", "setSceneChainPaused"}, {"paused", true}}, "reason", "queueUnavailableOrFull", true},
      {json{{"type", "rewindSceneChain"}}, "reason", "queueUnavailableOrFull", true},
      {json{{"type", "fireSceneChain"}}, "reason", "queueUnavailableOrFull", true},
      {json{{"type", "fireSceneChainStep"}, {"stepIndex", 1}}, "reason", "queueUnavailableOrFull", true},
  };
  // The bus is filled only after the mark is taken. Each request below would be accepted by a
  // session of four scenes, so the full bus is what refuses it.
  grid.fillCommandBus();
  for (const Case& c : cases) {
    const json reply = grid.reply(c.request);
    EXPECT_EQ(reply["ok"], false) << c.request;
    EXPECT_EQ(reply[c.key], c.code) << c.request;
    EXPECT_EQ(reply.contains("uiBus"), c.uiBus) << c.request;
  }
  // The chain's refusals carry the chain as it is, for the page to redraw.
  EXPECT_EQ(grid.reply({{"type", "setSceneChainIds"}})["sceneChainIds"], (json{"sc1", "sc2"}));
  // The step is limited to the chain before the command is posted, so even the refusal answers 1,
  // the last of two entries, and not the 7 that was sent.
  EXPECT_EQ(grid.reply({{"type", "fireSceneChainStep"}, {"stepIndex", 7}})["stepIndex"], 1);
  // A refused addScene answers 0 scenes, although the session still has its four.
  EXPECT_EQ(grid.reply({{"type", "addScene"}})["totalScenes"], 0);
  // The commands that filled the bus are taken off first, so the pass does not carry them out. The
  // session must then match its first mark: none of the refused requests may have changed it.
  grid.drainCommandBus();
  grid.pass();
  EXPECT_EQ(grid.mark(), before);
}

}  // namespace
}  // namespace tw
