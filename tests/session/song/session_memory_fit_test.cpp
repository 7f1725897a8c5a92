/*
 * Checks how a session is cut down to a byte budget, scenes first and tracks only when a single
 * scene is still too large, and how the cell estimates that feed such a budget compare between
 * quantize modes.
 */
#include "session/song/session_memory_fit.h"

#include <gtest/gtest.h>

#include <vector>

#include "session/tracks/scene.h"

namespace tw {
namespace {

// A scene costs the fixed row plus one cell per track: 30 + 10 + 20 = 60, so four need 240 and a
// budget of 239 holds three. At one scene, tracks go from the end: 50 + 100 + 200 = 350 fits into
// 360, but another 300 does not. Scene counts of zero or less come back unchanged.
TEST(SessionMemoryFitTest, LowersScenesFirstThenTracksToTheBudget) {
  struct Case {
    const char* what;
    std::vector<uint64_t> cells;
    uint64_t fixedRow;
    int scenes;
    uint64_t budget;
    int wantTracks, wantScenes;
  } cases[] = {
      {"fits exactly", {10, 20}, 30, 4, 240, 2, 4},
      {"one byte short drops a scene", {10, 20}, 30, 4, 239, 2, 3},
      {"scenes lowered to what fits", {100, 100, 100}, 100, 50, 1000, 3, 2},
      {"never below one scene", {100, 100, 100}, 100, 50, 400, 3, 1},
      {"tracks cut from the end when one scene does not fit", {100, 200, 300}, 50, 8, 360, 2, 1},
      {"only the fixed columns fit", {100, 200}, 50, 8, 60, 0, 1},
      {"no tracks: the fixed row decides", {}, 100, 10, 550, 0, 5},
      {"zero scenes left alone", {100}, 100, 0, 1, 1, 0},
      {"negative scenes left alone", {100}, 100, -3, 1, 1, -3},
      {"a large budget changes nothing", {1000, 1000}, 4000, 50, uint64_t{1} << 40, 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SessionFit fit = FitSessionToMemory(c.cells, c.fixedRow, c.scenes, c.budget);
    EXPECT_EQ(fit.tracks, c.wantTracks);
    EXPECT_EQ(fit.scenes, c.wantScenes);
  }
}

// The cell estimate follows the slot pool of the quantize mode, a few words per empty slot; the
// machine always offers some budget.
TEST(SessionMemoryFitTest, CellEstimateFollowsThePoolSize) {
  const uint64_t mode0 = Scene::estimated_cell_bytes(0);
  const uint64_t mode2 = Scene::estimated_cell_bytes(2);
  const uint64_t mode3 = Scene::estimated_cell_bytes(3);
  EXPECT_LT(mode2, mode0);
  EXPECT_LT(mode0, mode3);
  // Bounds the estimate for an empty cell to less than 64 bytes per pool slot.
  EXPECT_LT(mode3, Scene::pool_size_for_mode(3) * 64);
  EXPECT_GT(SessionMemoryBudgetBytes(), 0u);
}

}  // namespace
}  // namespace tw
