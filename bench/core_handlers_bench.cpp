// Cost of the core's command handlers on the core thread, as a share of one engine block at
// 48000 Hz (64 frames: 1.33 ms; 512 frames: 10.67 ms):
// - BM_MixerBatch: one pass of the real core loop taking a batch of 256 mixer value edits
//   (volume, pan, gain, feedback, monitor level, EQ band, FX send; 32 tracks, no two edits of
//   one value, so nothing coalesces), each recorded in the undo history, and the track states
//   published after the batch.
// - BM_MidiConversionPerBar: rendering a MIDI track's one-layer cell of 1, 4 or 16 bars at
//   120 BPM into an audio clip, reported per bar of material.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio_config.h"
#include "bench_ui_events.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/midi_track_conversion.h"
#include "engine/audio_config.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kTracks = 32;
constexpr int kBatch = 256;

void ReportBlockShares(benchmark::State& state, double secondsPerItem) {
  state.counters["pct_of_64_block"] = secondsPerItem / (64.0 / kRate) * 100.0;
  state.counters["pct_of_512_block"] = secondsPerItem / (512.0 / kRate) * 100.0;
  state.counters["us"] = secondsPerItem * 1e6;
}

// The i-th of 256 distinct edits: 8 values on each of 32 tracks.
tw::CoreCommand MixerEdit(int i, float value) {
  const int32_t track = i % kTracks;
  switch (i / kTracks) {
    case 0: return tw::CoreCommand(tw::cmd::TrackSetVolume{.trackId = track, .volume = value, .continuous = 1});
    case 1: return tw::CoreCommand(tw::cmd::TrackSetPan{.trackId = track, .pan = value, .continuous = 1});
    case 2: return tw::CoreCommand(tw::cmd::TrackSetGain{.trackId = track, .gain = value, .continuous = 1});
    case 3: return tw::CoreCommand(tw::cmd::TrackSetFeedback{.trackId = track, .feedback = value});
    case 4: return tw::CoreCommand(tw::cmd::TrackSetMonitorLevel{.trackId = track, .level = value});
    case 5: return tw::CoreCommand(tw::cmd::TrackSetEqBand{.trackId = track, .band = 1, .value = value});
    case 6:
      return tw::CoreCommand(tw::cmd::TrackSetFxSend{.trackId = track, .send = 0, .level = value, .continuous = 1});
    default:
      return tw::CoreCommand(tw::cmd::TrackSetFxSend{.trackId = track, .send = 2, .level = value, .continuous = 1});
  }
}

void BM_MixerBatch(benchmark::State& state) {
  tw::ClearRuntimeContext();
  tw::ResetPreferencesForTesting();
  tw::CreateUiBuses();
  {
    auto song = std::make_unique<tw::Song>();
    song->set_scene_count(4);
    song->refresh_scene_names();
    for (int t = 0; t < kTracks; ++t) song->add_track(t, 0, 0, false);
    auto audio = std::make_unique<tw::AudioServer>();
    auto core = std::make_unique<tw::CoreThread>(song.get(), audio.get(), nullptr);
    auto loop = std::make_unique<tw::CoreLoop>(*core);
    loop->runPass();
    tw::bench::DrainUiEvents();
    double seconds = 0.0;
    int round = 0;
    for (auto _ : state) {
      const float value = 0.2f + 0.1f * static_cast<float>(round++ % 6);
      for (int i = 0; i < kBatch; ++i) {
        tw::CoreCommand command = MixerEdit(i, value);
        if (!tw::TryPostCoreCommand(command)) tw::ReleaseCoreCommand(command);
      }
      const auto t0 = std::chrono::steady_clock::now();
      loop->runPass();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (loop->lastBatchSize() != static_cast<size_t>(kBatch)) state.SkipWithError("the batch was not taken whole");
      tw::bench::DrainUiEvents();
    }
    ReportBlockShares(state, seconds / static_cast<double>(state.iterations()));
    loop.reset();
    core.reset();
  }
  tw::DestroyUiBuses();
}

BENCHMARK(BM_MixerBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// range(0): bars of the MIDI layer (at 120 BPM a bar is two seconds).
void BM_MidiConversionPerBar(benchmark::State& state) {
  const int bars = static_cast<int>(state.range(0));
  const auto length = static_cast<uint32_t>(kRate * 2.0 * bars);
  tw::ResetPreferencesForTesting();
  tw::bench::BenchAudioConfig audio{kRate};
  tw::Song song;
  song.set_scene_count(1);
  song.audioCfg_ = &audio;
  song.metro->sampleRate = kRate;
  tw::Track* track = song.add_track(0, 0, 0, true);
  track->audioCfg_ = &audio;
  track->resizeBuffers(2, 512);
  track->resetInputBuffer();
  track->set_type(1);
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    tw::Scene* cell = track->scenes[0];
    cell->clear_layers();
    tw::Layer* layer = cell->add_layer();
    auto* midi = new tw::MidiClip();
    layer->set_midi_clip(midi);
    std::vector<tw::MidiEvent> events;
    for (uint32_t beat = 0; beat < 4u * static_cast<uint32_t>(bars); ++beat) {
      const uint32_t at = static_cast<uint32_t>(kRate / 2.0) * beat;
      events.push_back({0x90, static_cast<uint8_t>(48 + beat % 24), 100, at});
      events.push_back({0x80, static_cast<uint8_t>(48 + beat % 24), 0, at + 1000});
    }
    tw::MidiClip::set_events(midi, events, length);
    track->set_type(1);
    std::vector<int32_t> cells;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const bool converted = tw::ConvertMidiTrackLayersToAudio(song, *track, kRate, 512, cells);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!converted) state.SkipWithError("the conversion failed");
    state.PauseTiming();
    song.clear_clip_pool();
    state.ResumeTiming();
  }
  ReportBlockShares(state, seconds / static_cast<double>(state.iterations()) / bars);
}

BENCHMARK(BM_MidiConversionPerBar)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
