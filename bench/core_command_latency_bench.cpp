// How long a track volume edit (TrackSetVolume) takes from its post on the command bus to the
// first block the core thread renders with the new gain: the real CoreThread pacing the real
// AudioServer over JACK's dummy backend, one track playing a constant level, the metronome
// muted. Reported per run: median, 99th and 99.9th percentile in microseconds, and the lead (blocks
// rendered ahead of the device) at that block, which the listener hears on top. Idle, and under
// a flood of other edits and refresh requests from a second thread (about 5,000 a second).
//
// Needs JACK_DEFAULT_SERVER (skipped without it). The stream is opened at the block length of
// the argument; run the 64-frame cases on a server started with `-p 64`, the 512-frame ones on
// one with `-p 512`, e.g. --benchmark_filter=frames:512.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_jack_core_rig.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kTracks = 8;  // track 0 is timed; the flood edits the others
constexpr float kClipLevel = 0.25f;
constexpr int kClipFrames = kRate * 60;
constexpr int kSamples = 3000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Written by the block renderer on the core thread, read by the benchmark thread.
std::atomic<float> gLastLevel{0.0f};
std::atomic<uint64_t> gBlocksRendered{0};
std::atomic<float> gAwaitedLevel{-1.0f};
std::atomic<int64_t> gSeenNs{0};
std::atomic<uint64_t> gLeadAtSeen{0};
// When the core applied the timed edit, and the ring depth then: the part of the latency spent
// before the edit was applied, apart from the wait for a block to render it into.
std::atomic<int64_t> gAppliedNs{0};
tw::CoreCommandHandler gVolumeHandler = nullptr;

bool Near(float x, float expected) { return std::fabs(x - expected) <= 1e-5f + 1e-3f * std::fabs(expected); }

// Renders the block as the core always does, then notes when the awaited level first appears.
void RenderAndWatch(tw::AudioServer& server) {
  server.updateBuffers();
  float** out = server.getCurrentOutputBlock();
  if (!out || !out[0]) return;
  const float level = out[0][0];
  gLastLevel.store(level, std::memory_order_relaxed);
  gBlocksRendered.fetch_add(1, std::memory_order_relaxed);
  const float awaited = gAwaitedLevel.load(std::memory_order_acquire);
  if (awaited >= 0.0f && gSeenNs.load(std::memory_order_relaxed) == 0 && Near(level, awaited)) {
    gLeadAtSeen.store(server.outputRingDepth(), std::memory_order_relaxed);
    gSeenNs.store(NowNs(), std::memory_order_release);
  }
}

// Stands in for the track mixer's volume handler while the table has none: sets the volume.
tw::CoreDispatchResult SetVolumeOnly(tw::CoreDispatchContext& ctx, tw::CoreCommand& command) {
  const auto* edit = command.getIf<tw::cmd::TrackSetVolume>();
  if (!edit || !ctx.song) return tw::CoreDispatchResult::kDone;
  if (tw::Track* track = ctx.song->get_track_by_id(edit->trackId)) track->set_volume(edit->volume);
  return tw::CoreDispatchResult::kDone;
}

// The volume handler in place, noting when the timed track's edit was applied.
tw::CoreDispatchResult ApplyAndNoteVolume(tw::CoreDispatchContext& ctx, tw::CoreCommand& command) {
  const tw::CoreDispatchResult result = gVolumeHandler(ctx, command);
  const auto* edit = command.getIf<tw::cmd::TrackSetVolume>();
  if (edit && edit->trackId == 0 && gAppliedNs.load(std::memory_order_relaxed) == 0) {
    gAppliedNs.store(NowNs(), std::memory_order_release);
  }
  return result;
}

double Percentile(std::vector<double> values, double p) {
  const size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void PostUntilTaken(tw::CoreCommand command) {
  while (!tw::TryPostCoreCommand(command)) std::this_thread::yield();
}

// The session of one benchmark run: eight tracks, the first playing a constant level, on the
// real server with a running core thread.
class LatencyRig {
 public:
  explicit LatencyRig(int frames) : frames_(frames) {}

  bool open(std::string& error) {
    // The watch of the last run must not stand in for this one's level: a stale level read as
    // the unity level made a whole repetition wait for a gain that never came.
    gLastLevel.store(0.0f);
    gAwaitedLevel.store(-1.0f);
    gSeenNs.store(0);
    const uint16_t volume = tw::kCoreCommandAlternative<tw::cmd::TrackSetVolume>;
    const tw::CoreCommandHandler current = tw::CoreCommandEntryFor(volume).handler;
    gVolumeHandler = current == &tw::HandleCoreCommandStandIn ? &SetVolumeOnly : current;
    replacedVolumeHandler_ = tw::SetCoreCommandHandlerForTesting(volume, &ApplyAndNoteVolume);
    const int frames = frames_;
    return rig_.open(kRate, frames, true, [frames](tw::Song& song) {
      song.masterClipId = 1000;
      for (int id = 0; id < kTracks; ++id) {
        tw::Track* track = song.add_track(id, 0, tw::QuantizeMode::kOneBar, true);
        track->resetInputBuffer();
        track->resizeBuffers(2, static_cast<uint64_t>(frames));
        track->set_monitor_style(tw::MonitorStyle::kOff);
        if (id != 0) continue;
        std::vector<float> samples(static_cast<size_t>(kClipFrames) * 2, kClipLevel);
        tw::AudioClip* clip = song.create_AudioClip(std::move(samples), 2, kClipFrames, kRate, 1);
        tw::Layer* layer = track->scenes[0]->add_layer_from_pool(clip->id);
        layer->playing = false;
        track->fire(false);
      }
    }, &RenderAndWatch, error);
  }

  ~LatencyRig() {
    stopFlood();
    rig_.close();
    if (replacedVolumeHandler_) {
      tw::SetCoreCommandHandlerForTesting(tw::kCoreCommandAlternative<tw::cmd::TrackSetVolume>, replacedVolumeHandler_);
    }
  }

  // The level the track renders at volume 1 once it plays; 0 when it never did.
  float levelAtUnity() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    float level = 0.0f;
    while (Clock::now() < giveUp) {
      level = gLastLevel.load();
      if (level > 0.0f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Near(gLastLevel.load(), level)) return level;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0.0f;
  }

  // Other edits and refresh requests in bursts of five every millisecond, on tracks 1 and up.
  void startFlood() {
    flooding_.store(true);
    flood_ = std::thread([this] {
      auto next = Clock::now();
      for (int i = 0; flooding_.load(); ++i) {
        const int32_t track = 1 + i % (kTracks - 1);
        const float value = static_cast<float>(i % 100) / 100.0f;
        tw::CoreCommand burst[] = {
            tw::CoreCommand(tw::cmd::TrackSetVolume{track, value, 1}),
            tw::CoreCommand(tw::cmd::TrackSetPan{track, value - 0.5f, 1}),
            tw::CoreCommand(tw::cmd::TrackSetFxSend{track, 0, value, 1}),
            tw::CoreCommand(tw::cmd::RequestTrackState{track}),
            tw::CoreCommand(tw::cmd::RequestCellLayers{track, 0}),
        };
        for (tw::CoreCommand& command : burst) {
          if (!tw::TryPostCoreCommand(command)) tw::ReleaseCoreCommand(command);
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }

  void stopFlood() {
    flooding_.store(false);
    if (flood_.joinable()) flood_.join();
  }

 private:
  int frames_;
  tw::CoreCommandHandler replacedVolumeHandler_ = nullptr;
  tw::bench::JackCoreRig rig_;
  std::atomic<bool> flooding_{false};
  std::thread flood_;
};

// Arguments: block length, flood (0 idle, 1 flooded).
void BM_TrackVolumePostToRenderedBlock(benchmark::State& state) {
  if (!std::getenv("JACK_DEFAULT_SERVER")) {
    state.SkipWithError("needs JACK_DEFAULT_SERVER (a JACK dummy server)");
    return;
  }
  const int frames = static_cast<int>(state.range(0));
  LatencyRig rig(frames);
  std::string error;
  if (!rig.open(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const float unity = rig.levelAtUnity();
  if (unity <= 0.0f) {
    state.SkipWithError("the timed track never played");
    return;
  }
  if (state.range(1) != 0) rig.startFlood();

  const double blockNs = 1e9 * frames / kRate;
  std::vector<double> micros;
  std::vector<double> leads;
  std::vector<double> applied;
  std::vector<double> afterApplied;
  micros.reserve(kSamples);
  applied.reserve(kSamples);
  afterApplied.reserve(kSamples);
  leads.reserve(kSamples);
  int i = 0;
  for (auto _ : state) {
    // Alternate two volumes so that every edit changes the level, and post at a spread of
    // phases within the block.
    const float volume = (i % 2 == 0) ? 0.5f : 0.75f;
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(blockNs * ((i * 37) % 100) / 100.0)));
    gSeenNs.store(0);
    gAppliedNs.store(0);
    gAwaitedLevel.store(unity * volume, std::memory_order_release);
    const int64_t postedNs = NowNs();
    PostUntilTaken(tw::CoreCommand(tw::cmd::TrackSetVolume{0, volume, 1}));
    const uint64_t renderedBefore = gBlocksRendered.load();
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    while (gSeenNs.load(std::memory_order_acquire) == 0 && Clock::now() < giveUp) std::this_thread::yield();
    const int64_t seenNs = gSeenNs.load(std::memory_order_acquire);
    gAwaitedLevel.store(-1.0f);
    if (seenNs == 0) {
      const std::string why = "the new gain never reached a rendered block (blocks rendered meanwhile: " +
                              std::to_string(gBlocksRendered.load() - renderedBefore) + ", last level " +
                              std::to_string(gLastLevel.load()) + ", awaited " +
                              std::to_string(unity * volume) + ", edit " + std::to_string(i) + ")";
      state.SkipWithError(why.c_str());
      break;
    }
    const double latency = static_cast<double>(seenNs - postedNs) * 1e-3;
    state.SetIterationTime(latency * 1e-6);
    micros.push_back(latency);
    const int64_t appliedNs = gAppliedNs.load(std::memory_order_acquire);
    applied.push_back(appliedNs != 0 ? static_cast<double>(appliedNs - postedNs) * 1e-3 : latency);
    afterApplied.push_back(appliedNs != 0 ? static_cast<double>(seenNs - appliedNs) * 1e-3 : 0.0);
    leads.push_back(static_cast<double>(gLeadAtSeen.load()));
    ++i;
  }
  rig.stopFlood();
  if (micros.empty()) return;
  state.counters["median_us"] = Percentile(micros, 0.5);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["p999_us"] = Percentile(micros, 0.999);
  state.counters["lead_blocks_median"] = Percentile(leads, 0.5);
  // Post to applied: what the core loop itself adds; the rest is the wait for the device to take
  // the blocks rendered ahead, which a device that stops taking blocks stretches.
  state.counters["applied_p999_us"] = Percentile(applied, 0.999);
  state.counters["applied_median_us"] = Percentile(applied, 0.5);
  state.counters["applied_to_rendered_p999_us"] = Percentile(afterApplied, 0.999);
  state.counters["block_us"] = blockNs * 1e-3;
}

BENCHMARK(BM_TrackVolumePostToRenderedBlock)
    ->ArgNames({"frames", "flood"})
    ->ArgsProduct({{512, 64}, {0, 1}})
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
