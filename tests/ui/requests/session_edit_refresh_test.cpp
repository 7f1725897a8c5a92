// What the page is told after each session edit, and after its undo and its redo: the structure
// change brings "sessionInit" and then one "sceneLayersChanged" for every cell and one
// "trackState" for every track, built on the UI thread. Each is the message the core publishes
// for that cell or track when asked for it (command 186 or 57, the way the refresh used to go),
// and the core is asked for none of them.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;

// The cells and tracks of a run of messages, by page ids; a second message for one is a failure.
struct RefreshedPage {
  std::map<std::pair<std::string, std::string>, json> cells;
  std::map<std::string, json> tracks;
};

RefreshedPage RefreshedPageOf(const std::vector<json>& messages) {
  RefreshedPage view;
  for (const json& m : messages) {
    const std::string type = m.value("type", "");
    if (type == "sceneLayersChanged") {
      EXPECT_TRUE(view.cells.emplace(std::pair{m["trackId"], m["sceneId"]}, m).second) << "twice: " << m.dump();
    } else if (type == "trackState") {
      EXPECT_TRUE(view.tracks.emplace(m["trackId"], m).second) << "twice: " << m.dump();
    }
  }
  return view;
}

// The messages after the last "sessionInit" (none when there is none).
std::vector<json> AfterTheSnapshot(const std::vector<json>& messages) {
  for (size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].value("type", "") == "sessionInit") return {messages.begin() + static_cast<long>(i), messages.end()};
  }
  return {};
}

// What the core publishes for every cell and track when asked, as the pump renders it.
RefreshedPage PublishedByTheCore(GridSession& grid) {
  std::vector<std::pair<int32_t, size_t>> tracks;
  {
    std::lock_guard lock(grid.song().structureMutex);
    for (Track* t : grid.song().tracks) tracks.push_back({t->id, t->scenes.size()});
  }
  for (const auto& [id, cells] : tracks) {
    for (size_t scene = 0; scene < cells; ++scene) {
      CoreCommand cell(cmd::RequestCellLayers{id, static_cast<int32_t>(scene)});
      EXPECT_TRUE(TryPostCoreCommand(cell));
    }
  }
  for (const auto& [id, cells] : tracks) {
    CoreCommand state(cmd::RequestTrackState{id});
    EXPECT_TRUE(TryPostCoreCommand(state));
  }
  return RefreshedPageOf(grid.pass());
}

size_t CellsOfTheSession(GridSession& grid) {
  std::lock_guard lock(grid.song().structureMutex);
  size_t cells = 0;
  for (Track* t : grid.song().tracks) cells += t->scenes.size();
  return cells;
}

struct RefreshedEdit {
  const char* name;
  json request;
  bool announcesStructure;  // the edit itself (its undo and redo always do)
};

class SessionEditRefreshTest : public ::testing::TestWithParam<RefreshedEdit> {};

TEST_P(SessionEditRefreshTest, ThePageGetsEveryCellAndTrackAsTheCorePublishesThemAndTheCoreIsAskedForNone) {
  const RefreshedEdit& edit = GetParam();
  GridSession grid;
  const std::pair<const char*, json> steps[] = {
      {"edit", edit.request}, {"undo", {{"type", "sessionUndo"}}}, {"redo", {{"type", "sessionRedo"}}}};
  bool first = true;
  for (const auto& [step, request] : steps) {
    SCOPED_TRACE(std::string(edit.name) + " " + step);
    ASSERT_EQ(grid.reply(request).value("ok", false), true);
    const std::vector<json> sent = grid.pass();
    size_t asked = 0;
    for (CoreCommand& command : grid.takeCommands()) {
      if (command.getIf<cmd::RequestCellLayers>() || command.getIf<cmd::RequestTrackState>()) ++asked;
      ReleaseCoreCommand(command);
    }
    EXPECT_EQ(asked, 0u) << "cells or tracks asked of the core";
    const bool announced = !first || edit.announcesStructure;
    first = false;
    ASSERT_EQ(GridSession::ofType(sent, "sessionInit").size(), announced ? 1u : 0u);
    if (!announced) continue;

    const RefreshedPage refreshed = RefreshedPageOf(AfterTheSnapshot(sent));
    EXPECT_EQ(refreshed.cells.size(), CellsOfTheSession(grid));
    EXPECT_EQ(refreshed.tracks.size(), grid.song().tracks.size());
    const RefreshedPage reference = PublishedByTheCore(grid);
    ASSERT_EQ(reference.cells.size(), refreshed.cells.size());
    for (const auto& [cell, message] : reference.cells) {
      const auto it = refreshed.cells.find(cell);
      ASSERT_NE(it, refreshed.cells.end()) << cell.first << " " << cell.second;
      EXPECT_EQ(it->second, message) << cell.first << " " << cell.second;
    }
    EXPECT_EQ(refreshed.tracks, reference.tracks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEdit, SessionEditRefreshTest,
    ::testing::Values(RefreshedEdit{"addScene", {{"type", "addScene"}}, true},
                      RefreshedEdit{"deleteScene", {{"type", "deleteScene"}, {"sceneIndex", 0}}, true},
                      RefreshedEdit{"copyScene", {{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}}, true},
                      RefreshedEdit{"copySceneOver",
                               {{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 2}, {"overwrite", true}}, true},
                      RefreshedEdit{"cellClear", {{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc1"}}, false},
                      RefreshedEdit{"addTrack", {{"type", "addTrack"}, {"insertIndex", 0}}, true},
                      RefreshedEdit{"deleteTrack", {{"type", "deleteTrack"}, {"trackId", 0}}, true},
                      RefreshedEdit{"duplicateTrack", {{"type", "duplicateTrack"}, {"trackId", 1}}, true}),
    [](const ::testing::TestParamInfo<RefreshedEdit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
