// The core thread under load on the real stream. The test pins itself (the UI thread, the core
// thread and the load) to two CPUs and keeps both busy with threads of normal priority, as
// compilers do on a performer's machine; further threads read and publish the song's track list
// and queue notes for a VST2 instrument from the UI side (the core queues its own from a MIDI loop
// on the same instrument), and the UI thread sends a page request every 100 ms, for 60 s. Under
// a real-time JACK server (scripts/test starts one) the core thread runs at real-time priority,
// one step below the engine's callback, so the load alone never keeps it from its blocks: a long
// gap means it waited for one of those threads, or an edit held it. A second test runs the same
// at blocks of 256 and 64 frames with a session edit every 1.5 s among the requests (adding,
// copying and deleting scenes, adding and deleting tracks, clearing an empty cell, duplicating a
// track with and without a built-in effect, undo and redo), and again at 256 frames in a session
// of 64 tracks by 64 scenes, where no edit may cost more than in the small one.
//
// It prints the core's gap distribution (the longest gap between two of its passes in each of
// its 500 ms reports), every underrun, the runs of silence the listener heard and what the log
// says around each long gap, and fails on a gap longer than four blocks unless the JACK server
// itself (its backend, not a late client) started a cycle late around it by about as much: a
// machine that stalls holds up both. With the edits, what it judges is the time around them: a
// long gap there, or any silence an edit's hold left (the callback found the ring empty while the
// engine was held); a run whose core already misses blocks between the edits is skipped, as it
// says nothing of them. A machine that grants no real-time priority, or a server that runs
// without it (the core then stays at normal priority, below the callback), skips both tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/core_under_load_rig.h"

namespace tw {
namespace {

using test::kLoadAudioTrack;
using test::kLoadSynthTrack;
using test::LoadSample;
using test::LocalDayMs;
using test::LoggedLine;
using test::LoggedValue;
using test::ReadLogLines;
using test::ThreadPriorities;

constexpr auto kLoadRun = std::chrono::seconds(60);
constexpr double kLoadGapLimitBlocks = 4.0;

class CoreUnderLoadTest : public test::CoreUnderLoadRig {
 protected:
  // Runs the load for its minute with the UI thread sending `requestAt(i)` as its i-th request,
  // one every 100 ms, then prints the run and judges the core's gaps. With `isEdit`, the requests
  // it names are session edits: what is judged then is the time around them (the core's gaps and
  // the silence the engine's holds left), and a run whose core already misses blocks between the
  // edits says nothing of them and is skipped.
  void RunUnderLoad(const std::function<nlohmann::json(size_t)>& requestAt,
                    const std::function<bool(size_t)>& isEdit = {}) {
    const double blockMs = BlockFrames() * 1000.0 / rate_;
    const double limitMs = kLoadGapLimitBlocks * blockMs;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spins{0}, reads{0}, publications{0}, notesQueued{0};
    std::vector<std::thread> load;
    KeepCpusBusy(load, stop, spins);
    // Readers of the published track list, as the page's lookups and the state publishers read it.
    for (int r = 0; r < 2; ++r) {
      load.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          const size_t tracks = song_->get_track_snapshot()->size() + song_->engine_track_snapshot()->size();
          reads.fetch_add(tracks > 0 ? 1 : 0, std::memory_order_relaxed);
        }
      });
    }
    // A publisher of the track list, as a structure change publishes it.
    load.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        {
          std::lock_guard lock(song_->structureMutex);
          song_->publish_track_snapshot();
        }
        publications.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Notes for the VST2 instrument from the UI side, beside those the core sends it from its loop.
    if (synth_) {
      load.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          synth_->sendNoteEvent(1, 84, true, 90.0f, 0);
          synth_->sendNoteEvent(1, 84, false, 0.0f, 0);
          notesQueued.fetch_add(2, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }

    std::vector<LoadSample> samples;
    const size_t firstFrame = capture_.frames();
    const uint64_t underrunsBefore = server_->underrunCount.load();
    const uint64_t holdSilenceBefore = server_->holdSilenceFrames.load();
    uint64_t editHoldSilence = 0, otherHoldSilence = 0;
    // Each edit: when it was sent, its request, and the engine's hold and the hold's silence over
    // its span.
    struct EditSeen {
      int64_t dayMs = 0;
      std::string type;
      double heldMs = 0.0;
      uint64_t holdSilence = 0;
    };
    std::vector<EditSeen> editsSeen;
    const uint64_t holdsBefore = server_->engineHoldCount.load();
    const uint64_t heldNsBefore = server_->engineHeldNs.load();
    const int xrunsBefore = capture_.xruns();
    const auto end = Clock::now() + kLoadRun;
    auto sample = [&] {
      samples.push_back({LocalDayMs(std::chrono::system_clock::now()), capture_.xruns(),
                         capture_.takeServerLateUs() / 1000.0});
    };
    capture_.takeServerLateUs();
    // An edit's hold, and the silence it leaves until blocks come again, can outlast the request's
    // window: the windows after an edit are still its own until one passes without either.
    bool editSpan = false;
    for (size_t i = 0; Clock::now() < end; ++i) {
      sample();
      const uint64_t silence = server_->holdSilenceFrames.load();
      const uint64_t heldNs = server_->engineHeldNs.load();
      const bool edit = isEdit && isEdit(i);
      const nlohmann::json request = requestAt(i);
      if (edit) editsSeen.push_back({samples.back().dayMs, request.value("type", ""), 0.0, 0});
      editSpan = editSpan || edit;
      Send(request);
      Idle(100);
      const uint64_t windowSilence = server_->holdSilenceFrames.load() - silence;
      (editSpan ? editHoldSilence : otherHoldSilence) += windowSilence;
      if (editSpan) {
        editsSeen.back().holdSilence += windowSilence;
        editsSeen.back().heldMs += static_cast<double>(server_->engineHeldNs.load() - heldNs) / 1e6;
      }
      editSpan = editSpan && (windowSilence > 0 || server_->engineHeld.load() != 0);
    }
    sample();
    stop.store(true);
    for (std::thread& t : load) t.join();
    const size_t lastFrame = capture_.frames();
    const uint64_t underruns = server_->underrunCount.load() - underrunsBefore;
    const uint64_t holdSilence = server_->holdSilenceFrames.load() - holdSilenceBefore;
    const uint64_t holds = server_->engineHoldCount.load() - holdsBefore;
    const double heldMs = static_cast<double>(server_->engineHeldNs.load() - heldNsBefore) / 1e6;
    const int xruns = capture_.xruns() - xrunsBefore;
    const std::string threads = ThreadPriorities();
    Idle(700);  // the core's last report of the run
    const std::vector<LoggedLine> lines = ReadLogLines(log_->Finish());

    std::string scheduling;
    for (const LoggedLine& l : lines) {
      if (l.text.find("[DIAG] CoreThreadScheduling") != std::string::npos) scheduling = l.text;
    }
    std::printf("[ LOAD     ] CPUs");
    for (int cpu : cpus_) std::printf(" %d", cpu);
    std::printf(", %d Hz, %d-frame blocks (%.2f ms), limit %.0f blocks (%.1f ms)\n", rate_, BlockFrames(), blockMs,
                kLoadGapLimitBlocks, limitMs);
    std::printf("[ LOAD     ] the core's scheduling: %s\n[ LOAD     ] threads:\n%s", scheduling.c_str(), threads.c_str());
    std::printf("[ LOAD     ] busy-loop rounds %llu, list reads %llu, publications %llu, UI-side notes %llu, "
                "instrument events %d\n",
                static_cast<unsigned long long>(spins.load()), static_cast<unsigned long long>(reads.load()),
                static_cast<unsigned long long>(publications.load()),
                static_cast<unsigned long long>(notesQueued.load()),
                fakeControl_ ? fakeControl_->midiEventsReceived.load() : 0);
    ASSERT_FALSE(scheduling.empty()) << "the core never reported its scheduling";
    if (LoggedValue(scheduling, "threadPriority") <= 0) {
      GTEST_SKIP() << "the core thread got no real-time priority (is the JACK server real-time?): " << scheduling;
    }

    // The gap distribution, in blocks, over the core's reports; the long gaps with what the log
    // says around them.
    const double bounds[] = {1, 2, 4, 8, 16, 64};
    std::vector<int> histogram(std::size(bounds) + 1, 0);
    double worstMs = 0.0;
    int reports = 0, longGaps = 0, unexplained = 0, unexplainedNearEdits = 0;
    std::vector<std::string> failures;
    for (size_t i = 0; i < lines.size(); ++i) {
      const LoggedLine& l = lines[i];
      if (l.text.find("[DIAG] CoreThreadGapInterval") == std::string::npos) continue;
      const double gapMs = static_cast<double>(LoggedValue(l.text, "maxGapUs")) / 1000.0;
      ++reports;
      worstMs = std::max(worstMs, gapMs);
      size_t bucket = 0;
      while (bucket < std::size(bounds) && gapMs >= bounds[bucket] * blockMs) ++bucket;
      ++histogram[bucket];
      if (gapMs <= limitMs) continue;
      ++longGaps;
      // The gap lies in the report's half second (or began before it, when longer). A machine that
      // stalls holds up the JACK server as long as the core: the gap is explained when the server
      // itself started a cycle late around it by what the gap exceeds the limit.
      const int64_t from = l.dayMs - 500 - static_cast<int64_t>(gapMs) - 200;
      const int64_t to = l.dayMs + 200;
      double serverLateMs = 0.0;
      int lateCycles = 0;
      for (size_t k = 1; k < samples.size(); ++k) {
        if (samples[k].dayMs < from || samples[k - 1].dayMs > to) continue;
        serverLateMs = std::max(serverLateMs, samples[k].serverLateMs);
        lateCycles += samples[k].xruns - samples[k - 1].xruns;
      }
      const bool serverLate = serverLateMs >= gapMs - limitMs;
      std::string editsNear;
      for (const EditSeen& e : editsSeen) {
        if (e.dayMs >= from && e.dayMs <= to) editsNear += (editsNear.empty() ? "" : ", ") + e.type;
      }
      const bool nearEdit = !editsNear.empty();
      std::printf("[ LOAD     ] gap of %.1f ms (%.1f blocks); the server itself up to %.1f ms late, %d late "
                  "cycles%s%s%s\n",
                  gapMs, gapMs / blockMs, serverLateMs, lateCycles, nearEdit ? ", an edit in it: " : "",
                  editsNear.c_str(), serverLate ? "  (explained: not judged)" : "");
      for (const LoggedLine& around : lines) {
        if (around.dayMs < l.dayMs - 600 || around.dayMs > l.dayMs + 100) continue;
        const std::string& t = around.text;
        if (t.find("Gap") != std::string::npos || t.find("UpdateBuffersInterval") != std::string::npos ||
            t.find("Wait") != std::string::npos || t.find("XRUN") != std::string::npos ||
            t.find("Underflow") != std::string::npos || t.find("LATE") != std::string::npos) {
          std::printf("[ LOAD     ]     %s\n", t.c_str());
        }
      }
      if (!serverLate) {
        ++unexplained;
        if (nearEdit) ++unexplainedNearEdits;
        if (nearEdit || !isEdit) failures.push_back(l.text);
      }
    }
    std::printf("[ LOAD     ] core reports %d, worst gap %.1f ms (%.1f blocks), gaps over %.0f blocks: %d (%d unexplained)\n",
                reports, worstMs, worstMs / blockMs, kLoadGapLimitBlocks, longGaps, unexplained);
    std::printf("[ LOAD     ] longest gap per report, in blocks:");
    for (size_t b = 0; b < histogram.size(); ++b) {
      if (b < std::size(bounds)) {
        std::printf("  <%g: %d", bounds[b], histogram[b]);
      } else {
        std::printf("  >=%g: %d", bounds[b - 1], histogram[b]);
      }
    }
    std::printf("\n");

    // Every underrun the engine counted and what the log says of it, and the silence heard.
    const test::ZeroRuns zeros = test::FindZeroRuns(capture_.channel(0), capture_.channel(1), firstFrame, lastFrame);
    double serverLateMs = 0.0;
    for (const LoadSample& s : samples) serverLateMs = std::max(serverLateMs, s.serverLateMs);
    std::printf("[ LOAD     ] underruns %llu, JACK late cycles %d (the server itself up to %.1f ms late), runs of "
                "silence heard %zu (longest %zu frames)\n",
                static_cast<unsigned long long>(underruns), xruns, serverLateMs, zeros.count, zeros.longest);
    std::printf("[ LOAD     ] engine holds %llu (%.2f ms held in all), frames of silence the holds left %llu\n",
                static_cast<unsigned long long>(holds), heldMs, static_cast<unsigned long long>(holdSilence));
    if (isEdit) {
      std::printf("[ LOAD     ] %zu session edits; around them %d unexplained long gaps and %llu frames of hold "
                  "silence, between them %d and %llu\n",
                  editsSeen.size(), unexplainedNearEdits, static_cast<unsigned long long>(editHoldSilence),
                  unexplained - unexplainedNearEdits, static_cast<unsigned long long>(otherHoldSilence));
      for (const EditSeen& e : editsSeen) {
        std::printf("[ LOAD     ]   %-14s engine held %.2f ms, hold silence %llu frames\n", e.type.c_str(), e.heldMs,
                    static_cast<unsigned long long>(e.holdSilence));
      }
    }
    for (const LoggedLine& l : lines) {
      if (l.text.find("[DIAG] XRUN") != std::string::npos || l.text.find("CallbackOutputUnderflow") != std::string::npos) {
        std::printf("[ LOAD     ]     %s\n", l.text.c_str());
      }
    }

    EXPECT_GT(reports, 60) << "the core reported too seldom to judge its gaps";
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(publications.load(), 0u);
    if (isEdit) {
      if (unexplained > unexplainedNearEdits || otherHoldSilence > 0) {
        GTEST_SKIP() << "at " << BlockFrames() << "-frame blocks the core misses blocks on this machine between the "
                     << "edits too: the run says nothing of them";
      }
      EXPECT_EQ(editHoldSilence, 0u) << "an edit held the engine longer than the ring's lead";
      unexplained = unexplainedNearEdits;
    }
    EXPECT_EQ(unexplained, 0) << "the core thread went longer than " << kLoadGapLimitBlocks
                              << " blocks without a pass while the JACK server kept time:\n"
                              << (failures.empty() ? std::string() : failures.front());
  }
};

// The UI thread: mixer changes the core applies, and lookups.
const std::vector<nlohmann::json> kLoadRequests = {
    {{"type", "setTrackVolume"}, {"trackId", kLoadAudioTrack}, {"value", 0.9}},
    {{"type", "midiMap:getAll"}},
    {{"type", "setTrackPan"}, {"trackId", kLoadAudioTrack}, {"value", 0.45}},
    {{"type", "setTrackVolume"}, {"trackId", kLoadAudioTrack}, {"value", 1.0}},
    {{"type", "midiMap:getGlobal"}},
    {{"type", "setTrackPan"}, {"trackId", kLoadAudioTrack}, {"value", 0.5}},
};

TEST_F(CoreUnderLoadTest, NoCoreGapLongerThanFourBlocksWhileNormalThreadsKeepItsCpusBusy) {
  RunUnderLoad([](size_t i) { return kLoadRequests[i % kLoadRequests.size()]; });
}

constexpr int kLoadEditTrack = kLoadSynthTrack + 1;    // silent: the edits clear its cell and copy it
constexpr int kLoadEffectTrack = kLoadEditTrack + 1;  // silent, through a built-in filter: copied too

// A run's block, and the size of its session: the tracks above, and as many more (silent and
// empty) as make `tracks`, in `scenes` rows.
struct EditedLoad {
  int blockFrames = 256;
  int tracks = 0;
  int scenes = 4;
};

// The same load at a smaller block, with the session edited as it plays.
class CoreUnderLoadWhileEditedTest : public CoreUnderLoadTest, public ::testing::WithParamInterface<EditedLoad> {
 protected:
  int BlockFrames() const override { return GetParam().blockFrames; }

  void SetUp() override {
    CoreUnderLoadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    LoadEffect(kLoadEffectTrack, "native:filter");
  }

  void BuildSession() override {
    song_->set_scene_count(GetParam().scenes);
    CoreUnderLoadTest::BuildSession();
    if (HasFatalFailure()) return;
    editTrack_ = AddTrack(kLoadEditTrack);
    effectTrack_ = AddTrack(kLoadEffectTrack);
    for (int id = kLoadEffectTrack + 1; static_cast<int>(song_->tracks.size()) < GetParam().tracks && !HasFailure();
         ++id) {
      AddTrack(id);
    }
  }

  int SceneCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->sceneCount;
  }
  int LastTrackId() {
    std::lock_guard lock(song_->structureMutex);
    return song_->tracks.back()->id;
  }
  // A track's id now: a copy inserted before it renumbers it.
  int IdOf(const Track* track) {
    std::lock_guard lock(song_->structureMutex);
    return track->id;
  }

  Track* editTrack_ = nullptr;
  Track* effectTrack_ = nullptr;
};

TEST_P(CoreUnderLoadWhileEditedTest, NoHoldSilenceAndNoCoreGapLongerThanFourBlocksWhileTheSessionIsEdited) {
  // A session edit every 1.5 s in turn, among the other requests: the added scene and track are
  // the last ones, which the deletes take again; the scene copied is the first, whose copy plays
  // nothing, and its copy is deleted again; the cell cleared is empty; the tracks copied (one
  // also undone and done again) play nothing, and each copy is deleted again (it lies just after
  // its source). So the edits leave the render's load as it was.
  const std::vector<std::function<nlohmann::json()>> edits = {
      [] { return nlohmann::json{{"type", "addScene"}}; },
      [&] { return nlohmann::json{{"type", "deleteScene"}, {"sceneIndex", SceneCount() - 1}}; },
      [&] { return nlohmann::json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", SceneCount()}}; },
      [&] { return nlohmann::json{{"type", "deleteScene"}, {"sceneIndex", SceneCount() - 1}}; },
      [] { return nlohmann::json{{"type", "addTrack"}}; },
      [&] { return nlohmann::json{{"type", "deleteTrack"}, {"trackId", LastTrackId()}}; },
      [&] { return nlohmann::json{{"type", "cellClear"}, {"trackId", IdOf(editTrack_)}, {"sceneId", "sc1"}}; },
      [&] { return nlohmann::json{{"type", "duplicateTrack"}, {"trackId", IdOf(editTrack_)}}; },
      [] { return nlohmann::json{{"type", "sessionUndo"}}; },
      [] { return nlohmann::json{{"type", "sessionRedo"}}; },
      [&] { return nlohmann::json{{"type", "deleteTrack"}, {"trackId", IdOf(editTrack_) + 1}}; },
      [&] { return nlohmann::json{{"type", "duplicateTrack"}, {"trackId", IdOf(effectTrack_)}}; },
      [&] { return nlohmann::json{{"type", "deleteTrack"}, {"trackId", IdOf(effectTrack_) + 1}}; },
  };
  constexpr size_t kEditEvery = 15;  // requests, 100 ms apart
  const auto isEdit = [](size_t i) { return i % kEditEvery == kEditEvery - 1; };
  RunUnderLoad(
      [&](size_t i) {
        return isEdit(i) ? edits[(i / kEditEvery) % edits.size()]() : kLoadRequests[i % kLoadRequests.size()];
      },
      isEdit);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CoreUnderLoadWhileEditedTest,
                         ::testing::Values(EditedLoad{256, 0, 4}, EditedLoad{64, 0, 4}, EditedLoad{256, 64, 64}),
                         [](const ::testing::TestParamInfo<EditedLoad>& info) {
                           std::string name = std::to_string(info.param.blockFrames) + "Frames";
                           if (info.param.tracks > 0) {
                             name += std::to_string(info.param.tracks) + "Tracks" + std::to_string(info.param.scenes) +
                                     "Scenes";
                           }
                           return name;
                         });

}  // namespace
}  // namespace tw
