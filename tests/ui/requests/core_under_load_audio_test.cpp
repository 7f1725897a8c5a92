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
// its 500 ms reports), every underrun, the runs of silence the listener heard, and the core's lags
// behind the JACK server's cycles, which the listener keeps as each cycle runs: a lag is a stretch
// of cycles in which the core put no block in the ring while the ring was below its lead, or the
// callback found the ring empty. It fails on a lag of more than four of the server's cycles,
// less the time the core waited for a CPU meanwhile (the machine's other real-time threads had
// it), and prints what the log says around each. A server that runs no cycle (a stalled machine
// holds it up with the core) leaves no lag, however long the core's gap. With the edits, what it
// judges is the time around them: a long lag there, an underrun the lag accounts for, or any
// silence an edit's hold left (the callback found the ring empty while the engine was held); a
// run whose core already lags between the edits is skipped, as it says nothing of them. A machine
// that grants no real-time priority, or a server that runs without it (the core then stays at
// normal priority, below the callback), skips both tests.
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

#include "core/loop/render_pacer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/core_under_load_rig.h"

namespace tw {
namespace {

using test::kLoadAudioTrack;
using test::kLoadSynthTrack;
using test::LocalDayMs;
using test::LoggedLine;
using test::LoggedValue;
using test::MonotonicNs;
using test::ReadLogLines;
using test::ServerCycle;
using test::ThreadPriorities;

constexpr auto kLoadRun = std::chrono::seconds(60);
constexpr double kLoadGapLimitBlocks = 4.0;
// How long after an edit's span (its request's window, and those after it while its hold or the
// silence the hold left lasted) what the core does is still the edit's.
constexpr int64_t kEditReachNs = 400'000'000;

// A stretch of the server's cycles in which the core thread kept the callback waiting: it put no
// block in the output ring while the ring was below its lead, or the callback found the ring
// empty. From the last cycle before it to the last cycle of it.
struct CoreLag {
  int64_t fromNs = 0;  // CLOCK_MONOTONIC
  int64_t toNs = 0;
  uint64_t cycles = 0;       // the server's cycles meanwhile (blocks the callback played)
  double cpuWaitMs = 0.0;    // the core thread's waits for a CPU while it could run, meanwhile
  uint64_t minDepth = 0;     // the fewest blocks a cycle of it found left in the ring
  uint64_t underruns = 0;    // up to the cycle after it, that one included
  uint64_t holdSilence = 0;  // frames, likewise
  bool held = false;         // a cycle of it found the engine held

  // How many blocks the core fell behind by its own doing: the cycles the server ran, no more
  // than the time that passed holds (a server that catches up runs them faster than its clock),
  // less the time the core was ready to run but waited for a CPU (the machine's other real-time
  // threads had it). A server that runs no cycle makes no lag at all.
  double lateBlocks(double blockMs) const {
    const double elapsed = static_cast<double>(toNs - fromNs) / 1e6 / blockMs;
    return std::min(static_cast<double>(cycles), elapsed) - cpuWaitMs / blockMs;
  }
};

// The lags of the core behind the server's cycles, oldest first. `lead`: the blocks the core
// keeps in the ring; above it (a lead raised for a while and running down) it rests.
std::vector<CoreLag> FindCoreLags(const std::vector<ServerCycle>& cycles, uint64_t blockFrames, uint64_t lead) {
  auto depth = [](const ServerCycle& c) { return c.rendered - c.taken; };
  auto waiting = [&](size_t k) {
    return cycles[k].rendered == cycles[k - 1].rendered || cycles[k].underruns != cycles[k - 1].underruns;
  };
  std::vector<CoreLag> lags;
  for (size_t k = 1; k < cycles.size();) {
    if (!waiting(k) || (depth(cycles[k]) >= lead && cycles[k].underruns == cycles[k - 1].underruns)) {
      ++k;
      continue;
    }
    const size_t from = k - 1;
    size_t last = k;
    while (last + 1 < cycles.size() && waiting(last + 1)) ++last;
    const size_t after = std::min(last + 1, cycles.size() - 1);
    CoreLag lag;
    lag.fromNs = cycles[from].atNs;
    lag.toNs = cycles[last].atNs;
    lag.cycles = (cycles[last].playedFrames - cycles[from].playedFrames) / blockFrames;
    // The kernel adds a wait for a CPU as it ends: the render that ends the lag comes after it.
    if (cycles[from].coreCpuWaitNs >= 0 && cycles[after].coreCpuWaitNs >= 0) {
      lag.cpuWaitMs = static_cast<double>(cycles[after].coreCpuWaitNs - cycles[from].coreCpuWaitNs) / 1e6;
    }
    lag.minDepth = depth(cycles[k]);
    for (size_t j = from; j <= after; ++j) {
      if (j > from && j <= last) lag.minDepth = std::min(lag.minDepth, depth(cycles[j]));
      lag.held = lag.held || cycles[j].held;
    }
    lag.underruns = cycles[after].underruns - cycles[from].underruns;
    lag.holdSilence = cycles[after].holdSilence - cycles[from].holdSilence;
    lags.push_back(lag);
    k = last + 1;
  }
  return lags;
}

class CoreUnderLoadTest : public test::CoreUnderLoadRig {
 protected:
  // Runs the load for its minute with the UI thread sending `requestAt(i)` as its i-th request,
  // one every 100 ms, then prints the run and judges the core against the server's cycles, which
  // the listener keeps: a lag of more than four blocks of the core's own fails (the core went that
  // many of the server's cycles without a block, not counting its waits for a CPU). With
  // `isEdit`, the requests it names are session edits: what is judged then is the time around
  // them (the core's lags, the underruns they left and the silence the engine's holds left), and
  // a run whose core already lags between the edits says nothing of them and is skipped.
  void RunUnderLoad(const std::function<nlohmann::json(size_t)>& requestAt,
                    const std::function<bool(size_t)>& isEdit = {}) {
    ASSERT_TRUE(IdleUntil([&] { return coreThreadId_.load() != 0; })) << "the core thread did not start";
    const double blockMs = BlockFrames() * 1000.0 / rate_;
    const double limitMs = kLoadGapLimitBlocks * blockMs;
    const uint64_t lead = ComputeTargetLead(LeadInputs{.framesPerBuffer = static_cast<uint64_t>(BlockFrames())});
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

    const size_t firstFrame = capture_.frames();
    const uint64_t underrunsBefore = server_->underrunCount.load();
    const uint64_t holdSilenceBefore = server_->holdSilenceFrames.load();
    uint64_t editHoldSilence = 0, otherHoldSilence = 0;
    // Each edit: when it was sent, when its span ended, its request, and the engine's hold and
    // the hold's silence over its span.
    struct EditSeen {
      int64_t sentNs = 0;
      int64_t spanEndNs = 0;
      std::string type;
      double heldMs = 0.0;
      uint64_t holdSilence = 0;
    };
    std::vector<EditSeen> editsSeen;
    const uint64_t holdsBefore = server_->engineHoldCount.load();
    const uint64_t heldNsBefore = server_->engineHeldNs.load();
    const int xrunsBefore = capture_.xruns();
    // The log's time of day of a monotonic time.
    const int64_t dayMsOffset = LocalDayMs(std::chrono::system_clock::now()) - MonotonicNs() / 1'000'000;
    auto dayMs = [&](int64_t ns) { return ns / 1'000'000 + dayMsOffset; };
    const int64_t startNs = MonotonicNs();
    cycleLog_.start(*server_, coreThreadId_.load());
    const auto end = Clock::now() + kLoadRun;
    // An edit's hold, and the silence it leaves until blocks come again, can outlast the request's
    // window: the windows after an edit are still its own until one passes without either.
    bool editSpan = false;
    size_t requestsSent = 0;
    for (size_t i = 0; Clock::now() < end; ++i) {
      requestsSent = i + 1;
      const uint64_t silence = server_->holdSilenceFrames.load();
      const uint64_t heldNs = server_->engineHeldNs.load();
      const bool edit = isEdit && isEdit(i);
      const nlohmann::json request = requestAt(i);
      if (edit) editsSeen.push_back({MonotonicNs(), 0, request.value("type", ""), 0.0, 0});
      editSpan = editSpan || edit;
      Send(request);
      Idle(100);
      const uint64_t windowSilence = server_->holdSilenceFrames.load() - silence;
      (editSpan ? editHoldSilence : otherHoldSilence) += windowSilence;
      if (editSpan) {
        EditSeen& e = editsSeen.back();
        e.holdSilence += windowSilence;
        e.heldMs += static_cast<double>(server_->engineHeldNs.load() - heldNs) / 1e6;
        e.spanEndNs = MonotonicNs();
      }
      editSpan = editSpan && (windowSilence > 0 || server_->engineHeld.load() != 0);
    }
    cycleLog_.stop();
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
    std::printf(", %d Hz, %d-frame blocks (%.2f ms), a lead of %llu blocks, limit %.0f blocks (%.1f ms)\n", rate_,
                BlockFrames(), blockMs, static_cast<unsigned long long>(lead), kLoadGapLimitBlocks, limitMs);
    std::printf("[ LOAD     ] the core's scheduling: %s\n[ LOAD     ] threads:\n%s", scheduling.c_str(), threads.c_str());
    std::printf("[ LOAD     ] requests sent %zu, busy-loop rounds %llu, list reads %llu, publications %llu, UI-side "
                "notes %llu, instrument events %d\n",
                requestsSent, static_cast<unsigned long long>(spins.load()), static_cast<unsigned long long>(reads.load()),
                static_cast<unsigned long long>(publications.load()),
                static_cast<unsigned long long>(notesQueued.load()),
                fakeControl_ ? fakeControl_->midiEventsReceived.load() : 0);
    ASSERT_FALSE(scheduling.empty()) << "the core never reported its scheduling";
    if (LoggedValue(scheduling, "threadPriority") <= 0) {
      GTEST_SKIP() << "the core thread got no real-time priority (is the JACK server real-time?): " << scheduling;
    }

    // The core's own account: the longest gap between two of its passes in each of its reports,
    // in blocks of wall time. A gap in which the server ran no cycle costs nothing: what is
    // judged are the lags below.
    const double bounds[] = {1, 2, 4, 8, 16, 64};
    auto printHistogram = [&](const char* title, const std::vector<int>& histogram) {
      std::printf("[ LOAD     ] %s:", title);
      for (size_t b = 0; b < histogram.size(); ++b) {
        if (b < std::size(bounds)) {
          std::printf("  <%g: %d", bounds[b], histogram[b]);
        } else {
          std::printf("  >=%g: %d", bounds[b - 1], histogram[b]);
        }
      }
      std::printf("\n");
    };
    auto bucketOf = [&](double blocks) {
      size_t bucket = 0;
      while (bucket < std::size(bounds) && blocks >= bounds[bucket]) ++bucket;
      return bucket;
    };
    std::vector<int> gapHistogram(std::size(bounds) + 1, 0);
    double worstGapMs = 0.0;
    int reports = 0;
    for (const LoggedLine& l : lines) {
      if (l.text.find("[DIAG] CoreThreadGapInterval") == std::string::npos) continue;
      const double gapMs = static_cast<double>(LoggedValue(l.text, "maxGapUs")) / 1000.0;
      ++reports;
      worstGapMs = std::max(worstGapMs, gapMs);
      ++gapHistogram[bucketOf(gapMs / blockMs)];
    }
    std::printf("[ LOAD     ] core reports %d, worst gap between passes %.1f ms (%.1f blocks)\n", reports, worstGapMs,
                worstGapMs / blockMs);
    printHistogram("longest gap between the core's passes per report, in blocks", gapHistogram);

    // The server's cycles: the core's lags behind them, each with the edits around it and what
    // the log says of it (the core's report of the gap that ends it names the wait it sat in).
    const std::vector<ServerCycle> cycles = cycleLog_.cycles();
    const std::vector<CoreLag> lags = FindCoreLags(cycles, static_cast<uint64_t>(BlockFrames()), lead);
    std::vector<int> lagHistogram(std::size(bounds) + 1, 0);
    auto editsNear = [&](const CoreLag& lag) {
      std::string near;
      for (const EditSeen& e : editsSeen) {
        if (lag.toNs >= e.sentNs && lag.fromNs <= std::max(e.spanEndNs, e.sentNs) + kEditReachNs) {
          near += (near.empty() ? "" : ", ") + e.type;
        }
      }
      return near;
    };
    // The core's report of the gap that ends a lag: the longest in the reports of the 600 ms
    // after it (a report written while the core still sat in the gap does not hold it yet).
    auto gapReport = [&](const CoreLag& lag) {
      const LoggedLine* report = nullptr;
      for (const LoggedLine& l : lines) {
        if (l.dayMs < dayMs(lag.toNs) || l.dayMs > dayMs(lag.toNs) + 600 ||
            l.text.find("[DIAG] CoreThreadGapInterval") == std::string::npos) {
          continue;
        }
        if (!report || LoggedValue(l.text, "maxGapUs") > LoggedValue(report->text, "maxGapUs")) report = &l;
      }
      return report ? report->text : std::string("(no report of the core's after it)");
    };
    auto describe = [&](const CoreLag& lag) {
      char text[512];
      std::snprintf(text, sizeof(text),
                    "at %.2f s the core put no block in the ring for %llu of the server's cycles (%.1f ms, %.1f ms of "
                    "it waiting for a CPU): %.1f blocks late, the ring down to %llu, underruns %llu, hold silence "
                    "%llu frames%s",
                    static_cast<double>(lag.fromNs - startNs) / 1e9, static_cast<unsigned long long>(lag.cycles),
                    static_cast<double>(lag.toNs - lag.fromNs) / 1e6, lag.cpuWaitMs, lag.lateBlocks(blockMs),
                    static_cast<unsigned long long>(lag.minDepth), static_cast<unsigned long long>(lag.underruns),
                    static_cast<unsigned long long>(lag.holdSilence), lag.held ? ", the engine held" : "");
      return std::string(text);
    };
    int longLags = 0, longLagsNearEdits = 0, editUnderruns = 0;
    uint64_t lagUnderruns = 0;
    std::vector<std::string> failures;
    for (const CoreLag& lag : lags) {
      const double late = lag.lateBlocks(blockMs);
      ++lagHistogram[bucketOf(std::max(late, 0.0))];
      lagUnderruns += lag.underruns;
      const std::string near = editsNear(lag);
      const bool longLag = late > kLoadGapLimitBlocks;
      // An underrun the core's own lag accounts for: the ring's lead would have covered the rest.
      const bool coreUnderrun = lag.underruns > 0 && late >= static_cast<double>(lead);
      if (!longLag && lag.underruns == 0 && late <= kLoadGapLimitBlocks / 2) continue;
      std::printf("[ LOAD     ] %s%s%s%s\n", describe(lag).c_str(), near.empty() ? "" : "; an edit in it: ",
                  near.c_str(), longLag || coreUnderrun ? "" : "  (not judged)");
      if (!longLag && !coreUnderrun) continue;
      std::printf("[ LOAD     ]     %s\n", gapReport(lag).c_str());
      for (const LoggedLine& l : lines) {
        if (l.dayMs < dayMs(lag.fromNs) - 100 || l.dayMs > dayMs(lag.toNs) + 100) continue;
        const std::string& t = l.text;
        if (t.find("Gap") != std::string::npos || t.find("UpdateBuffersInterval") != std::string::npos ||
            t.find("Wait") != std::string::npos || t.find("XRUN") != std::string::npos ||
            t.find("Underflow") != std::string::npos || t.find("LATE") != std::string::npos ||
            t.find("PAUSE") != std::string::npos) {
          std::printf("[ LOAD     ]     %s\n", t.c_str());
        }
      }
      if (longLag) ++longLags;
      if (longLag && !near.empty()) ++longLagsNearEdits;
      if (coreUnderrun && !near.empty()) ++editUnderruns;
      if ((isEdit && !near.empty()) || (!isEdit && longLag)) {
        failures.push_back(describe(lag) + (near.empty() ? "" : "; after the edit " + near) + "\n" + gapReport(lag));
      }
    }
    std::printf("[ LOAD     ] server cycles kept %zu (%zu without room), lags of the core %zu, over %.0f blocks %d\n",
                cycles.size(), cycleLog_.dropped(), lags.size(), kLoadGapLimitBlocks, longLags);
    printHistogram("the core's lags behind the server's cycles, in blocks of its own", lagHistogram);

    // Every underrun the engine counted and what the log says of it, and the silence heard.
    const test::ZeroRuns zeros = test::FindZeroRuns(capture_.channel(0), capture_.channel(1), firstFrame, lastFrame);
    std::printf("[ LOAD     ] underruns %llu (%llu in the core's lags), JACK late cycles %d, runs of silence heard %zu "
                "(longest %zu frames)\n",
                static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(lagUnderruns), xruns,
                zeros.count, zeros.longest);
    std::printf("[ LOAD     ] engine holds %llu (%.2f ms held in all), frames of silence the holds left %llu\n",
                static_cast<unsigned long long>(holds), heldMs, static_cast<unsigned long long>(holdSilence));
    if (isEdit) {
      std::printf("[ LOAD     ] %zu session edits; around them %d long lags, %d underruns of the core's and %llu "
                  "frames of hold silence, between them %d long lags and %llu frames of hold silence\n",
                  editsSeen.size(), longLagsNearEdits, editUnderruns, static_cast<unsigned long long>(editHoldSilence),
                  longLags - longLagsNearEdits, static_cast<unsigned long long>(otherHoldSilence));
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
    // The lags are judged over the cycles kept: the listener must have run in most of the
    // callback's cycles of the run, and the log must have had room for them all.
    const uint64_t callbackCycles =
        cycles.empty() ? 0 : (cycles.back().playedFrames - cycles.front().playedFrames) / BlockFrames();
    EXPECT_GT(callbackCycles, 0u) << "the listener kept none of the server's cycles";
    EXPECT_GE(cycles.size() * 2, callbackCycles) << "the listener ran in too few of the callback's cycles";
    EXPECT_EQ(cycleLog_.dropped(), 0u) << "the log of the server's cycles ran out of room";
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(publications.load(), 0u);
    if (isEdit) {
      if (editsSeen.empty()) {
        GTEST_SKIP() << "the UI thread sent no edit in the run (the machine left it too little of its CPUs): the "
                     << "run says nothing of them";
      }
      if (longLags > longLagsNearEdits || otherHoldSilence > 0) {
        GTEST_SKIP() << "at " << BlockFrames() << "-frame blocks the core lags on this machine between the edits "
                     << "too: the run says nothing of them";
      }
      EXPECT_EQ(editHoldSilence, 0u) << "an edit held the engine longer than the ring's lead";
      EXPECT_EQ(editUnderruns, 0) << "the callback found the ring empty after an edit while the server kept time:\n"
                                  << (failures.empty() ? std::string() : failures.front());
    }
    EXPECT_EQ(isEdit ? longLagsNearEdits : longLags, 0)
        << "the core thread went longer than " << kLoadGapLimitBlocks
        << " of the server's cycles without a block while it had its CPU:\n"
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
