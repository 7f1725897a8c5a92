// Seeded random launch scenarios: a track is fired, cell-fired and stopped at random moments
// while the song plays, block by block, and after every step its launch state and the queue are
// compared with a small reference model of the quantize modes: an unarmed track with material
// (play and stop), and an armed track that starts empty (record, overdub and stop). A failure
// names its seed; rerun that seed alone to reproduce it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session/launch_rig.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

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


// What the launch logic promises for an armed track without continuous overdub while the song
// plays; its cell starts empty, so every layer with material comes from a take.
class RecordModel {
 public:
  explicit RecordModel(int mode) : mode_(mode) {}

  void fire() {
    if (!material && (stopped || (!playing && !rec))) {
      if (queued_()) {
        queue.push_back(TimedAction::StartRecording);
        trigRec = true;
      } else {
        start_take_();
      }
    } else if (stopped) {
      if (queued_()) {
        trigPlay = true;
        queue.push_back(TimedAction::StartPlaying);
      } else {
        set_playing_();
      }
    } else if (rec) {
      if (mode_ == 0) {
        end_takes_();
      } else {
        queue.push_back(TimedAction::StopRecording);
        trigRec = true;
      }
    } else if (playing) {
      if (queued_()) {
        trigRec = true;
        queue.push_back(TimedAction::StartRecording);
      } else {
        start_take_();
      }
    }
  }

  // The cell-fire command plays and never records, armed or not.
  void cell_fire() {
    if (!material) return;
    if (trigPlay) {
      trigPlay = false;
      std::vector<int> kept;
      for (int t : queue) {
        if (t != TimedAction::StartPlaying) kept.push_back(t);
      }
      queue.swap(kept);
    } else if (playing || rec) {
    } else if (queued_()) {
      trigPlay = true;
      queue.push_back(TimedAction::StartPlaying);
    } else {
      set_playing_();
    }
  }

  void stop() {
    if (!playing && !rec) return;
    if (queued_()) {
      queue.push_back(TimedAction::StopPlaying);
    } else {
      process_stop_();
    }
  }

  // One engine block: capture, the track's own stop when nothing is left to play, then the bar.
  void block(bool bar) {
    if (rec) ++takeBlocks;
    if (playing && !rec && !trigPlay && !trigRec && !material) playing = false;
    if (!bar) return;
    std::vector<int> pass;
    pass.swap(queue);
    for (int type : pass) {
      switch (type) {
        case TimedAction::StartPlaying:
          set_playing_();
          if (!material) {
            if (rec) {
              playing = false;
            } else {
              playing = false;
              stopped = true;
            }
          }
          trigPlay = false;
          break;
        case TimedAction::StopPlaying:
          process_stop_();
          break;
        case TimedAction::StartRecording:
          if (mode_ == 1) queue.push_back(TimedAction::StopRecording);
          trigRec = false;
          start_take_();
          break;
        default:  // StopRecording, whatever scene the track is on
          trigRec = false;
          process_stop_();
          set_playing_();
          break;
      }
    }
  }

  size_t count(int type) const {
    size_t n = 0;
    for (int t : queue) n += t == type ? 1 : 0;
    return n;
  }

  bool rec = false;
  bool playing = false;
  bool stopped = true;
  bool trigRec = false;
  bool trigPlay = false;
  bool material = false;
  int takeBlocks = 0;
  std::vector<int> queue;

 private:
  bool queued_() const { return mode_ == 1 || mode_ == 2; }
  void set_playing_() {
    playing = true;
    stopped = false;
  }
  void start_take_() {
    if (!rec) takeBlocks = 0;
    rec = true;
    stopped = false;
  }
  // A take with captured frames becomes material and plays; an empty one leaves nothing.
  void end_takes_() {
    if (!rec) return;
    rec = false;
    if (takeBlocks > 0) {
      material = true;
      set_playing_();
    }
    takeBlocks = 0;
  }
  void process_stop_() {
    end_takes_();
    playing = false;
    rec = false;
    stopped = true;
  }

  int mode_;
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

bool CellHasMaterial(Scene* cell) {
  for (const Layer* l : cell->layers) {
    if (l && !l->slotFree && l->clip && l->clip->frames > 0) return true;
  }
  return false;
}

// Mode 3 is left out: its takes end by themselves at a random length.
TEST(LaunchScenarioTest, RandomArmedFiresRecordOverdubAndStopLikeTheReferenceModel) {
  constexpr uint32_t kScenarios = 24;
  constexpr int kSteps = 40;
  for (uint32_t seed = 1; seed <= kScenarios; ++seed) {
    std::mt19937 rng(seed);
    const int mode = static_cast<int>(rng() % 3);
    SCOPED_TRACE("seed=" + std::to_string(seed) + " quantize mode " + std::to_string(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    t->set_armed(true);
    rig.start_transport();
    RecordModel model(mode);
    bool failed = false;
    for (int step = 0; step < kSteps && !failed; ++step) {
      std::string op;
      const uint32_t pick = rng() % 8;
      if (pick < 3) {
        op = "fire";
        t->fire(false);
        model.fire();
      } else if (pick == 3) {
        op = "cell fire";
        t->fire(true);
        model.cell_fire();
      } else if (pick == 4) {
        op = "stop";
        t->stop();
        model.stop();
      } else {
        const int blocks = 1 + static_cast<int>(rng() % 600);
        op = "advance " + std::to_string(blocks) + " blocks";
        for (int i = 0; i < blocks; ++i) {
          const int bar = rig.song->metro->barNumber.load();
          rig.block();
          model.block(rig.song->metro->barNumber.load() != bar);
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + op);
      EXPECT_EQ(t->isRecording.load(), model.rec);
      EXPECT_EQ(t->isPlaying.load(), model.playing);
      EXPECT_EQ(t->isStopped, model.stopped);
      EXPECT_EQ(t->isTriggeredForRecording, model.trigRec);
      EXPECT_EQ(t->isTriggeredForPlaying, model.trigPlay);
      EXPECT_EQ(CellHasMaterial(rig.cell()), model.material);
      for (int type : {TimedAction::StartPlaying, TimedAction::StopPlaying, TimedAction::StartRecording,
                       TimedAction::StopRecording}) {
        EXPECT_EQ(rig.queued(type, t->id), model.count(type)) << "queued actions of type " << type;
      }
      failed = ::testing::Test::HasFailure();
    }
    if (failed) break;
  }
}

}  // namespace
}  // namespace tw
