// Records that outlive a command and name their track by id (a quantize-mode change waiting for
// its track to be idle, a queued plug-in load, the track the arm follows, an internal input's
// source) while tracks are deleted, moved, and those edits undone and redone: ids are list
// positions, so each record must follow its own track or be dropped with a log line. A failure
// prints its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "bus/core_command.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"

namespace tw::test {
namespace {

constexpr int kLoadSlot = 1;

bool InList(Song& song, const Track* track) {
  return std::find(song.tracks.begin(), song.tracks.end(), track) != song.tracks.end();
}

class FollowRun {
 public:
  explicit FollowRun(uint32_t seed) : rng_(seed) {
    HistoryResourceDiscarders d;
    d.deleteTrack = [](Track* t) { delete t; };
    d.deleteScene = [](Scene* s) { delete s; };
    SetHistoryResourceDiscarders(d);
    rig_.song().renumber_tracks();
    rig_.runPasses(1);
    rig_.takeEvents();
    tracks_ = rig_.song().tracks;
  }
  ~FollowRun() {
    rig_.loop().history().undoStack().clear();
    rig_.loop().history().redoStack().clear();
    SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
  }
  FollowRun(const FollowRun&) = delete;
  FollowRun& operator=(const FollowRun&) = delete;

  void post(CoreCommand command) {
    ASSERT_TRUE(rig_.post(command));
    rig_.runPasses(1);
    rig_.takeEvents();
  }

  // A quantize-mode change waiting on a busy track, the arm following another, a plug-in load
  // held in the queue for a third, and an internal input between two more.
  void makeRecords() {
    quantized_ = tracks_[4];
    quantized_->isTriggeredForPlaying = true;
    post(CoreCommand(cmd::TrackSetQuantizeMode{quantized_->id, 1, {}}));
    ASSERT_EQ(rig_.loop().pendingQuantizeModeChanges().size(), 1u);

    followed_ = tracks_[3];
    post(CoreCommand(cmd::TrackSelect{.trackId = followed_->id}));
    ASSERT_EQ(rig_.core().followArmSelection.trackId, followed_->id);
    ASSERT_NE(static_cast<int32_t>(followed_->armed), 0);

    loaded_ = tracks_[5];
    CoreThread& core = rig_.core();
    core.pluginLoadNotBefore = std::numeric_limits<int64_t>::max();
    PendingPluginLoad load;
    load.trackId = loaded_->id;
    load.slot = kLoadSlot;
    load.path = "native:gain";
    load.projectRestore = true;
    load.track = loaded_;
    load.sessionGeneration = rig_.song().projectSessionGeneration.load();
    core.pendingPluginLoads.push_back(std::move(load));
    core.storePendingPluginLoadCount_();

    listener_ = tracks_[1];
    source_ = tracks_[2];
    post(CoreCommand(cmd::TrackSetInternalInputRouting{listener_->id, source_->id, 0}));
    ASSERT_EQ(listener_->internalInputSourceTrackId, source_->id);
    // The run undoes and redoes its own edits only: the records stay made.
    rig_.loop().history().undoStack().clear();
  }

  // One delete, move, undo or redo.
  void step() {
    Song& song = rig_.song();
    const int count = static_cast<int>(song.tracks.size());
    const int what = std::uniform_int_distribution<int>(0, 3)(rng_);
    const auto any = [&] { return std::uniform_int_distribution<int>(0, count - 1)(rng_); };
    if (what == 0 && count > 2) {
      const int at = any();
      log_.push_back("delete " + std::to_string(at));
      post(CoreCommand(cmd::TrackDelete{at, {}, 0, {}}));
    } else if (what == 1) {
      const int from = any();
      const int to = any();
      log_.push_back("move " + std::to_string(from) + " to " + std::to_string(to));
      post(CoreCommand(cmd::TrackReorder{from, to}));
    } else if (what == 2) {
      log_.push_back("undo");
      post(CoreCommand(cmd::SessionUndo{}));
    } else {
      log_.push_back("redo");
      post(CoreCommand(cmd::SessionRedo{}));
    }
  }

  // Every record still waiting names the id its own track has now.
  void expectRecordsOnTheirTracks() {
    Song& song = rig_.song();
    std::lock_guard lock(song.structureMutex);
    for (const PendingQuantizeModeChange& change : rig_.loop().pendingQuantizeModeChanges()) {
      ASSERT_TRUE(InList(song, change.track)) << "a change waits for a track that left the list";
      EXPECT_EQ(change.trackId, change.track->id) << "quantize-mode change";
    }
    for (const PendingPluginLoad& load : rig_.core().pendingPluginLoads) {
      ASSERT_TRUE(InList(song, load.track)) << "a load waits for a track that left the list";
      EXPECT_EQ(load.trackId, load.track->id) << "plug-in load";
    }
    const FollowArmSelection& f = rig_.core().followArmSelection;
    if (f.trackId >= 0) {
      ASSERT_TRUE(InList(song, f.track)) << "the arm follows a track that left the list";
      EXPECT_EQ(f.trackId, f.track->id) << "followed arm track";
    }
    if (InList(song, listener_) && InList(song, source_)) {
      EXPECT_EQ(listener_->internalInputSourceKind, 1);
      EXPECT_EQ(listener_->internalInputSourceTrackId, source_->id) << "internal input";
    }
  }

  // Undoes everything, so every track is back, then lets each record that still waits land:
  // on its own track and no other.
  void landRecords() {
    for (int i = 0; i < 200 && !rig_.loop().history().undoStack().empty(); ++i) post(CoreCommand(cmd::SessionUndo{}));
    Song& song = rig_.song();
    ASSERT_EQ(song.tracks.size(), tracks_.size()) << "every delete was undone";
    const bool changeWaits = !rig_.loop().pendingQuantizeModeChanges().empty();

    quantized_->isTriggeredForPlaying = false;
    rig_.core().pluginLoadNotBefore = 0;
    for (int i = 0; i < 50 && (!rig_.core().pendingPluginLoads.empty() ||
                               !rig_.loop().pendingQuantizeModeChanges().empty());
         ++i) {
      rig_.runPasses(1);
      rig_.takeEvents();
    }
    for (Track* t : song.tracks) {
      SCOPED_TRACE("track " + std::to_string(t->id));
      EXPECT_EQ(static_cast<int32_t>(t->quantizeMode), changeWaits && t == quantized_ ? 1 : 0);
      if (t != loaded_) {
        PluginFactory* holder = t->pluginSlots[static_cast<size_t>(kLoadSlot)];
        EXPECT_FALSE(holder && holder->hasPlugin()) << "the load landed on another track";
      }
    }
    if (!changeWaits) {
      EXPECT_NE(capture_.Finish().find("TrackQModeDropped reason=track_gone"), std::string::npos);
    }

    // Leaving the followed track gives it back the arm it had before it was followed, and
    // changes no other track's.
    const FollowArmSelection& f = rig_.core().followArmSelection;
    if (f.trackId < 0) return;
    Track* followed = const_cast<Track*>(f.track);
    ASSERT_TRUE(f.armedBeforeNoted);
    const bool armedBefore = f.armedBefore;
    Track* next = nullptr;
    for (Track* t : song.tracks) {
      if (t != followed && !t->is_return_track()) next = t;
    }
    ASSERT_NE(next, nullptr);
    std::vector<int32_t> armed;
    for (const Track* t : song.tracks) armed.push_back(static_cast<int32_t>(t->armed));
    post(CoreCommand(cmd::TrackSelect{.trackId = next->id}));
    for (size_t i = 0; i < song.tracks.size(); ++i) {
      const Track* t = song.tracks[i];
      SCOPED_TRACE("track " + std::to_string(t->id));
      if (t == next) {
        EXPECT_NE(static_cast<int32_t>(t->armed), 0);
      } else if (t == followed) {
        EXPECT_EQ(static_cast<int32_t>(t->armed) != 0, armedBefore);
      } else {
        EXPECT_EQ(static_cast<int32_t>(t->armed), armed[i]);
      }
    }
  }

  const std::vector<std::string>& log() const { return log_; }

 private:
  CoreLoopRig rig_{6, 2};
  LogCapture capture_;  // in the rig's per-user folder
  std::mt19937 rng_;
  std::vector<Track*> tracks_;
  Track* quantized_ = nullptr;
  Track* followed_ = nullptr;
  Track* loaded_ = nullptr;
  Track* listener_ = nullptr;
  Track* source_ = nullptr;
  std::vector<std::string> log_;
};

TEST(TrackIdFollow, WaitingRecordsFollowTheirTrackThroughDeletesMovesUndosAndRedos) {
  const SongSettings saved = GetPreferencesSnapshot();
  SongSettings follow = saved;
  follow.armBehavior = 2;  // the arm follows the selected track
  PublishPreferences(follow);
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FollowRun run(seed);
    run.makeRecords();
    if (testing::Test::HasFatalFailure()) break;
    for (int i = 0; i < 24; ++i) {
      run.step();
      SCOPED_TRACE("after " + run.log().back());
      run.expectRecordsOnTheirTracks();
      if (testing::Test::HasFatalFailure()) break;
    }
    run.landRecords();
    if (testing::Test::HasFailure()) {
      std::string steps;
      for (const std::string& s : run.log()) steps += s + "; ";
      ADD_FAILURE() << "steps: " << steps;
      break;
    }
  }
  PublishPreferences(saved);
}

}  // namespace
}  // namespace tw::test
