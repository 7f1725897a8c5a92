// Seeded random launch scenarios: an unarmed track with material is fired, cell-fired and
// stopped at random moments while the song plays, block by block, and after every step its
// launch state and the queue are compared with a small reference model of the quantize modes.
// A failure names its seed; rerun that seed alone to reproduce it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "launch_rig.h"
#include "session/timed_action.h"
#include "session/track.h"

namespace tw {
namespace {

using test::LaunchRig;

// What the launch logic promises for one unarmed track while the song plays.
class LaunchModel {
 public:
  explicit LaunchModel(int mode) : queuedMode_(mode == 1 || mode == 2) {}

  void fire() {
    if (pendingStart) {
      pendingStart = false;
      erase(TimedAction::StartPlaying);
    } else if (playing) {
      // An unarmed track that plays is never stopped by a fire.
    } else if (queuedMode_) {
      pendingStart = true;
      queue.push_back(TimedAction::StartPlaying);
    } else {
      playing = true;
    }
  }

  void stop() {
    if (!playing) return;
    if (queuedMode_) {
      queue.push_back(TimedAction::StopPlaying);
    } else {
      playing = false;
    }
  }

  void bar() {
    for (int type : queue) {
      if (type == TimedAction::StartPlaying) {
        playing = true;
        pendingStart = false;
      } else {
        playing = false;
      }
    }
    queue.clear();
  }

  size_t count(int type) const {
    size_t n = 0;
    for (int t : queue) n += t == type ? 1 : 0;
    return n;
  }

  bool playing = true;  // the transport start plays the cell
  bool pendingStart = false;
  std::vector<int> queue;

 private:
  void erase(int type) {
    std::vector<int> kept;
    for (int t : queue) {
      if (t != type) kept.push_back(t);
    }
    queue.swap(kept);
  }

  bool queuedMode_;
};

TEST(LaunchScenarioTest, RandomFiresAndStopsFollowTheReferenceModel) {
  constexpr uint32_t kScenarios = 24;
  constexpr int kSteps = 40;
  for (uint32_t seed = 1; seed <= kScenarios; ++seed) {
    std::mt19937 rng(seed);
    const int mode = static_cast<int>(rng() % 4);
    SCOPED_TRACE("seed=" + std::to_string(seed) + " quantize mode " + std::to_string(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    ASSERT_NE(rig.add_material(), nullptr);
    rig.start_transport();
    LaunchModel model(mode);
    bool failed = false;
    for (int step = 0; step < kSteps && !failed; ++step) {
      std::string op;
      switch (rng() % 4) {
        case 0:
          op = "fire";
          t->fire(false);
          model.fire();
          break;
        case 1:
          op = "cell fire";
          t->fire(true);
          model.fire();
          break;
        case 2:
          op = "stop";
          t->stop();
          model.stop();
          break;
        default: {
          const int bar = rig.song->metro->barNumber.load();
          const int blocks = 1 + static_cast<int>(rng() % 500);
          op = "advance " + std::to_string(blocks) + " blocks";
          for (int i = 0; i < blocks; ++i) rig.block();
          for (int b = bar; b < rig.song->metro->barNumber.load(); ++b) model.bar();
          break;
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + op);
      EXPECT_EQ(t->isPlaying.load(), model.playing);
      EXPECT_EQ(t->isTriggeredForPlaying, model.pendingStart);
      EXPECT_EQ(rig.queued(TimedAction::StartPlaying, t->id), model.count(TimedAction::StartPlaying));
      EXPECT_EQ(rig.queued(TimedAction::StopPlaying, t->id), model.count(TimedAction::StopPlaying));
      EXPECT_EQ(t->isStopped, !model.playing);
      failed = ::testing::Test::HasFailure();
    }
    if (failed) break;
  }
}

}  // namespace
}  // namespace tw
