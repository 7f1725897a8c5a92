// What one-bar takes cost the core thread, at 48 kHz and 256-frame blocks, played in real time:
// the engine block (AudioServer::updateBuffers) and the core loop's pass after it, on a thread
// that stands in for the core thread (real-time priority when the system grants it), over a
// session of armed audio tracks in one-bar mode and one loop playing, the input a stereo count of
// frames. Each armed track gets a "recordCell" for the next row as soon as its take started, so
// that at every bar every take ends and the next one starts, as a performer recording a scene on
// every armed track does.
//
// BM_TakeBar/takes:N reports, per case:
// - bar_us_max, bar_us_median: wall time of the core's pass over a bar where N takes end and N
//   start (the block that crosses the bar line, whose bar pass ends and starts them, and the
//   loop pass after it, which takes what they posted); bar_render_us_median the block's render
//   alone, its bar pass included; bar_cpu_us_max the thread's CPU time of the same; bar_faults
//   the page faults it took, bar_blocked the times it was off its CPU waiting (voluntary context
//   switches);
// - block_us_median, block_us_p99: a block and its pass while N takes record; no_take_us_median
//   the same session's blocks before the first take (every track armed and monitored); per_take_us
//   their difference over N.
// The goals at 256 frames: a bar of 64 takes at most 1 ms, 64 recording takes at most 0.5 ms of
// a block (per_take_us about a copy).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ui_events.h"
#include "bench_still_clock.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/history/session_history_action.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "runtime/core_wait.h"
#include "runtime/preferences.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kFrames = 256;
constexpr int kScenes = 16;
// Bars timed after the first takes started; each one ends and starts every take.
constexpr int kBars = 8;
constexpr int64_t kBlockNs = static_cast<int64_t>(static_cast<double>(kFrames) / kRate * 1e9);

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Raises the calling thread to the real-time priority the core thread runs at beside a real-time
// JACK server; false when the system refuses.
bool RunAsCore() {
  sched_param param{};
  param.sched_priority = 69;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void RunNormal() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

class TakeSession {
 public:
  explicit TakeSession(int armed) : armed_(armed) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-take-bar-bench-XXXXXX").string();
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    setenv("LOCALAPPDATA", folder_.c_str(), 1);
    tw::ResetPreferencesForTesting();
    tw::HistoryResourceDiscarders discarders;
    discarders.deleteScene = [](tw::Scene* cell) { delete cell; };
    tw::SetHistoryResourceDiscarders(discarders);
    tw::CreateUiBuses();
    server_ = tw::AudioServer::instance();
    server_->init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
    server_->inputReadIndex.store(server_->inputWriteIndex.load());
    server_->outputReadIndex.store(server_->outputWriteIndex.load());
    song_ = std::make_shared<tw::Song>();
    song_->set_scene_count(kScenes);
    song_->audioCfg_ = server_;
    song_->metro->sampleRate = kRate;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    // One loop of one bar plays on the first track.
    const int barFrames = static_cast<int>(kRate) * 2;
    tw::Track* loop = song_->add_track(0, 0, tw::QuantizeMode::kOneBar, true);
    tw::AudioClip* clip = song_->create_AudioClip(std::vector<float>(static_cast<size_t>(barFrames) * 2, 0.1f), 2,
                                                  barFrames, static_cast<int>(kRate), -1);
    tw::Layer* layer = loop->scenes.at(0)->add_layer_from_pool(clip->id);
    layer->set_original_bars(1.0);
    loop->set_playing(true);
    for (int id = 1; id <= armed; ++id) {
      tw::Track* track = song_->add_track(id, 0, tw::QuantizeMode::kOneBar, true);
      track->set_inChs({0, 1});
      track->set_armed(true);
    }
    song_->transportRunning.store(true);
    song_->metro->playing.store(true);
    server_->setSong(song_);
    core_ = std::make_unique<tw::CoreThread>(song_.get(), server_, nullptr, clock_);
    loop_ = std::make_unique<tw::CoreLoop>(*core_);
    tw::SetCoreWaitThread(true);
  }

  ~TakeSession() {
    tw::SetCoreWaitThread(false);
    loop_.reset();
    core_.reset();
    server_->setSong(nullptr);
    song_.reset();
    drainEvents();
    tw::DestroyUiBuses();
    tw::SetHistoryResourceDiscarders(tw::HistoryResourceDiscarders{});
    tw::ResetPreferencesForTesting();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Asks every armed track to record its cell of `row` (at the next bar).
  void recordRow(int row) {
    for (int id = 1; id <= armed_; ++id) {
      tw::cmd::CellRecord record;
      record.trackId = id;
      record.sceneId = row % kScenes;
      record.expectedLayerId = -1;
      tw::CoreCommand command(record);
      if (!tw::TryPostCoreCommand(command)) tw::ReleaseCoreCommand(command);
    }
  }

  // One block as the device and the core see it: the callback's part (the next input block of
  // the count, the output block taken), then the timed block render and loop pass. Returns
  // whether a bar line passed in the block.
  bool block() {
    feedInput();
    server_->outputReadIndex.store(server_->outputWriteIndex.load());
    const int bar = song_->metro->barCounter.load();
    const auto t0 = std::chrono::steady_clock::now();
    {
      // The core thread renders its blocks within its loop's passes.
      const tw::CoreLoop::RefreshScope pass(*loop_);
      server_->updateBuffers();
    }
    const auto t1 = std::chrono::steady_clock::now();
    loop_->runPass();
    renderUs = std::chrono::duration<double, std::micro>(t1 - t0).count();
    return song_->metro->barCounter.load() != bar;
  }

  double renderUs = 0.0;  // the last block's engine render, its bar pass included

  // The event pump's part, untimed.
  void drainEvents() { tw::bench::DrainUiEvents(); }

  int recordingTracks() const {
    int n = 0;
    for (tw::Track* t : song_->tracks) n += t->isRecording.load() ? 1 : 0;
    return n;
  }

 private:
  void feedInput() {
    const uint64_t index = server_->inputWriteIndex.load();
    const size_t slot = static_cast<size_t>(index % tw::AudioServer::kRingSize);
    float** channels = server_->inputSlots[slot];
    for (uint64_t f = 0; f < kFrames; ++f) {
      const auto value = static_cast<float>((frame_ + f) % 1000000);
      channels[0][f] = value;
      channels[1][f] = -value;
    }
    tw::InputTimingRecord& timing = server_->inputTiming[slot];
    timing.inputBlockSequence = index;
    timing.streamFramePosition = frame_ + 4096;
    timing.outputReadIndex = server_->outputReadIndex.load();
    timing.adcTime = static_cast<double>(frame_) / kRate;
    timing.dacTime = timing.adcTime + 0.01;
    timing.timingValid = 1;
    frame_ += kFrames;
    server_->streamFramePosition.store(frame_);
    server_->inputWriteIndex.store(index + 1, std::memory_order_release);
  }

  int armed_;
  std::string folder_;
  // The benchmark paces the blocks itself: a loop pass that would wait returns at once.
  tw::bench::StillClock clock_;
  tw::AudioServer* server_ = nullptr;
  std::shared_ptr<tw::Song> song_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::CoreLoop> loop_;
  uint64_t frame_ = 0;
};

struct Sample {
  double wallUs = 0.0;
  double renderUs = 0.0;
  double cpuUs = 0.0;
  long faults = 0;
  long blocked = 0;
};

// Runs blocks in real time until `done` returns true after a block, or `limit` blocks passed;
// each block's timed part goes to `sink` (with whether a bar line passed in it).
template <typename Done, typename Sink>
int RunBlocks(TakeSession& session, int64_t& deadline, int limit, Done done, Sink sink) {
  for (int i = 0; i < limit; ++i) {
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const double cpu0 = ThreadCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    const bool bar = session.block();
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = ThreadCpuUs();
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    Sample s;
    s.wallUs = std::chrono::duration<double, std::micro>(t1 - t0).count();
    s.renderUs = session.renderUs;
    s.cpuUs = cpu1 - cpu0;
    s.faults = (after.ru_minflt + after.ru_majflt) - (before.ru_minflt + before.ru_majflt);
    s.blocked = after.ru_nvcsw - before.ru_nvcsw;
    sink(s, bar);
    session.drainEvents();
    deadline += kBlockNs;
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (done(bar)) return i + 1;
  }
  return limit;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_TakeBar(benchmark::State& state) {
  const int takes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TakeSession session(takes);
    const bool realTime = RunAsCore();
    int64_t deadline = MonotonicNs();
    std::vector<double> noTake, recording, barWall, barCpu, barRender;
    long barFaults = 0, barBlocked = 0;
    const auto ignore = [](const Sample&, bool) {};
    // Settle, then the blocks with every track armed and nothing recording.
    RunBlocks(session, deadline, 64, [](bool) { return false; }, ignore);
    RunBlocks(session, deadline, 200, [](bool) { return false; }, [&](const Sample& s, bool) { noTake.push_back(s.wallUs); });
    // The first row's takes start at the next bar.
    session.recordRow(0);
    RunBlocks(session, deadline, 2 * 375 + 10, [](bool bar) { return bar; }, ignore);
    int row = 1;
    for (int bar = 0; bar < kBars; ++bar) {
      // The next row is asked for once this row's takes started.
      RunBlocks(session, deadline, 8, [](bool) { return false; }, [&](const Sample& s, bool) { recording.push_back(s.wallUs); });
      session.recordRow(row++);
      RunBlocks(session, deadline, 2 * 375 + 10, [](bool passed) { return passed; }, [&](const Sample& s, bool passed) {
        if (passed) {
          barWall.push_back(s.wallUs);
          barCpu.push_back(s.cpuUs);
          barRender.push_back(s.renderUs);
          barFaults += s.faults;
          barBlocked += s.blocked;
        } else {
          recording.push_back(s.wallUs);
        }
      });
    }
    const int recordingNow = session.recordingTracks();
    RunNormal();
    const double noTakeMedian = Percentile(noTake, 0.5);
    const double blockMedian = Percentile(recording, 0.5);
    state.counters["bar_us_max"] = barWall.empty() ? 0.0 : *std::max_element(barWall.begin(), barWall.end());
    state.counters["bar_us_median"] = Percentile(barWall, 0.5);
    state.counters["bar_render_us_median"] = Percentile(barRender, 0.5);
    state.counters["bar_cpu_us_max"] = barCpu.empty() ? 0.0 : *std::max_element(barCpu.begin(), barCpu.end());
    state.counters["bar_faults"] = barWall.empty() ? 0.0 : static_cast<double>(barFaults) / static_cast<double>(barWall.size());
    state.counters["bar_blocked"] = barWall.empty() ? 0.0 : static_cast<double>(barBlocked) / static_cast<double>(barWall.size());
    state.counters["block_us_median"] = blockMedian;
    state.counters["block_us_p99"] = Percentile(recording, 0.99);
    state.counters["no_take_us_median"] = noTakeMedian;
    state.counters["per_take_us"] = takes > 0 ? (blockMedian - noTakeMedian) / takes : 0.0;
    state.counters["recording"] = recordingNow;
    state.counters["real_time"] = realTime ? 1.0 : 0.0;
  }
}

}  // namespace

BENCHMARK(BM_TakeBar)->ArgName("takes")->Arg(1)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
