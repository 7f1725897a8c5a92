// The grid's heavier page requests on large material: the waveform of a 10-minute stereo clip
// (whole with an empty and a filled peak cache, and a one-minute range) beside a plain min/max
// pass over the same samples in the same run; the take list of 32 one-minute takes; a MIDI clip
// of 10 000 notes written and read back; and how long the handlers hold the Song's lock for
// their lookups and copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_plain_peaks.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "platform/user_folders.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/requests/layer_target.h"
#include "ui/requests/midi_clip_requests.h"
#include "ui/requests/rm_take_requests.h"
#include "ui/requests/waveform_requests.h"

namespace {

using nlohmann::json;

constexpr int kRate = 44100;
constexpr int kTenMinutes = kRate * 600;
constexpr int kOneMinute = kRate * 60;

using tw::bench::CountingWebView;

// A session of one audio track (id 0) and one MIDI track (id 1), published as the runtime's and
// the engine's Song, with its own per-user and private folders.
class BenchSession {
 public:
  BenchSession() {
    // A private folder of its own, removed at the end, so runs neither share nor leave files.
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-bench-grid-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const std::filesystem::path folder = folder_;
    std::filesystem::create_directories(folder / "appdata");
    std::filesystem::create_directories(folder / "runtime");
    ::setenv("LOCALAPPDATA", (folder / "appdata").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    tw::CreateUiBuses();
    song = std::make_unique<tw::Song>();
    song->set_scene_count(4);
    song->add_track(0, 0, 0, false);
    song->add_track(1, 0, 0, false)->type.store(1);
    tw::PublishRuntimeContext({song.get(), nullptr, nullptr, true, false});
    tw::AudioServer::instance()->setSong(std::shared_ptr<tw::Song>(song.get(), [](tw::Song*) {}));
  }
  ~BenchSession() {
    tw::AudioServer::instance()->setSong(nullptr);
    tw::ClearRuntimeContext();
    song.reset();
    tw::DestroyUiBuses();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // A layer of a new pool clip of `frames` stereo frames in the audio track's first cell.
  tw::AudioClip* addStereoLayer(int frames) {
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    uint32_t noise = 1;
    for (float& v : samples) {
      noise = noise * 1664525u + 1013904223u;
      v = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
    }
    std::lock_guard lock(song->structureMutex);
    tw::AudioClip* clip = song->create_AudioClip(std::move(samples), 2, frames, kRate, -1);
    tw::Layer* layer = song->get_scene(0, 0)->add_layer();
    layer->clip = clip;
    layer->slotFree = false;
    return clip;
  }
  // Drops what the handlers posted, as the core thread would take it.
  static void drainCommands() {
    tw::CoreCommandBusRef bus = tw::AcquireCoreCommandBus();
    tw::CoreCommand command;
    while (bus && bus->tryPop(command)) tw::ReleaseCoreCommand(command);
  }

  std::unique_ptr<tw::Song> song;
  CountingWebView view;

 private:
  std::string folder_;
};

json WaveformRequest(int64_t startFrame, int64_t endFrame) {
  return {{"type", "requestLayerWaveform"}, {"trackId", "0"}, {"sceneId", "sc1"}, {"layerId", "0"},
          {"maxPoints", 4096},           {"startFrame", startFrame}, {"endFrame", endFrame}};
}

void BM_LayerWaveform10MinWholeCold(benchmark::State& state) {
  BenchSession s;
  tw::AudioClip* clip = s.addStereoLayer(kTenMinutes);
  const json request = WaveformRequest(0, 0);
  for (auto _ : state) {
    clip->invalidate_peaks_cache();
    tw::ExecuteRequestLayerWaveformRequest(&s.view, request);
  }
  state.counters["bytes"] = static_cast<double>(s.view.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LayerWaveform10MinWholeCold)->Unit(benchmark::kMillisecond);

void BM_LayerWaveform10MinWholeCached(benchmark::State& state) {
  BenchSession s;
  s.addStereoLayer(kTenMinutes);
  const json request = WaveformRequest(0, 0);
  tw::ExecuteRequestLayerWaveformRequest(&s.view, request);
  for (auto _ : state) tw::ExecuteRequestLayerWaveformRequest(&s.view, request);
}
BENCHMARK(BM_LayerWaveform10MinWholeCached)->Unit(benchmark::kMillisecond);

void BM_LayerWaveform10MinOneMinuteRange(benchmark::State& state) {
  BenchSession s;
  s.addStereoLayer(kTenMinutes);
  const json request = WaveformRequest(4 * kOneMinute, 5 * kOneMinute);
  for (auto _ : state) tw::ExecuteRequestLayerWaveformRequest(&s.view, request);
}
BENCHMARK(BM_LayerWaveform10MinOneMinuteRange)->Unit(benchmark::kMillisecond);

// The yardstick: one pass over the same interleaved samples keeping each channel's minimum and
// maximum per run of frames, into 4096 points.
void BM_PlainMinMaxPass10MinStereo(benchmark::State& state) {
  BenchSession s;
  const tw::AudioClip* clip = s.addStereoLayer(kTenMinutes);
  const float* data = clip->samples.data();
  std::vector<float> peaks(4 * 4096);
  for (auto _ : state) {
    tw::bench::PlainMinMaxPass(data, kTenMinutes, 4096, peaks);
    benchmark::DoNotOptimize(peaks.data());
  }
}
BENCHMARK(BM_PlainMinMaxPass10MinStereo)->Unit(benchmark::kMillisecond);

// 32 one-minute stereo takes of the MIDI-free first track, each with a file in the takes folder.
void AddTakes(BenchSession& s, int count) {
  const std::filesystem::path folder = tw::platform::GetPrivateTempFolder() / "RmTakes";
  std::filesystem::create_directories(folder);
  std::vector<float> samples(static_cast<size_t>(kOneMinute) * 2, 0.25f);
  std::lock_guard lock(s.song->structureMutex);
  tw::Track* track = s.song->get_track_by_id(0);
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path file = folder / ("bench_take_" + std::to_string(i) + ".wav");
    std::ofstream(file) << "x";
    std::vector<float> copy = samples;
    tw::AudioClip* clip = s.song->create_AudioClip(std::move(copy), 2, kOneMinute, kRate, -1);
    clip->set_file_path(file.string().c_str());
    track->rmTakeClipIds.push_back(clip->id);
  }
}

void BM_RequestRmTakes32OneMinute(benchmark::State& state) {
  BenchSession s;
  AddTakes(s, 32);
  const json request = {{"type", "requestRmTakes"}, {"trackId", "t1"}};
  for (auto _ : state) tw::ExecuteRequestRmTakesRequest(&s.view, request);
  state.counters["bytes"] = static_cast<double>(s.view.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RequestRmTakes32OneMinute)->Unit(benchmark::kMillisecond);

json TenThousandNotes() {
  json notes = json::array();
  for (int i = 0; i < 10000; ++i) {
    notes.push_back({{"pitch", 36 + i % 48}, {"channel", i % 16}, {"velocity", 1 + i % 127},
                     {"startBeat", 0.25 * i}, {"lengthBeat", 0.2}});
  }
  return notes;
}

// A MIDI layer holding the 10 000 notes in the MIDI track's first cell.
void AddMidiLayer(BenchSession& s) {
  std::vector<tw::MidiEvent> events;
  for (int i = 0; i < 10000; ++i) {
    const auto channel = static_cast<uint8_t>(i % 16);
    const auto pitch = static_cast<uint8_t>(36 + i % 48);
    const auto start = static_cast<uint32_t>(5512.5 * i);
    events.push_back({static_cast<uint8_t>(0x90 | channel), pitch, static_cast<uint8_t>(1 + i % 127), start});
    events.push_back({static_cast<uint8_t>(0x80 | channel), pitch, 0, start + 4410});
  }
  std::lock_guard lock(s.song->structureMutex);
  tw::Layer* layer = s.song->get_scene(1, 0)->add_layer();
  layer->set_midi_clip(new tw::MidiClip());
  tw::MidiClip::set_events(layer->midi, events, 5512u * 10000u + 44100u);
  layer->slotFree = false;
}

void BM_MidiClipSetNotes10000(benchmark::State& state) {
  BenchSession s;
  AddMidiLayer(s);
  const json request = {{"type", "midiClip:setNotes"}, {"trackId", "1"}, {"sceneId", "sc1"}, {"layerId", "0"},
                        {"notes", TenThousandNotes()}};
  for (auto _ : state) {
    tw::ExecuteMidiClipSetNotesRequest(&s.view, request);
    state.PauseTiming();
    BenchSession::drainCommands();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MidiClipSetNotes10000)->Unit(benchmark::kMillisecond);

void BM_MidiClipGet10000(benchmark::State& state) {
  BenchSession s;
  AddMidiLayer(s);
  const json request = {{"type", "midiClip:get"}, {"trackId", "1"}, {"sceneId", "sc1"}, {"layerId", "0"}};
  for (auto _ : state) tw::ExecuteMidiClipGetRequest(&s.view, request);
  state.counters["bytes"] = static_cast<double>(s.view.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MidiClipGet10000)->Unit(benchmark::kMillisecond);

// The Song's lock hold of the lookups: each of these runs under the lock from start to end.
void BM_LockHoldMidiLayerCopy10000Notes(benchmark::State& state) {
  BenchSession s;
  AddMidiLayer(s);
  tw::MidiLayerTarget target;
  const char* reason = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(tw::ResolveMidiLayerTarget(s.song.get(), 1, 0, 0, target, reason));
}
BENCHMARK(BM_LockHoldMidiLayerCopy10000Notes)->Unit(benchmark::kMicrosecond);

void BM_LockHoldLayerLookupFullPool(benchmark::State& state) {
  BenchSession s;
  // The last slot of the cell's pool, named by a position no layer id matches.
  s.addStereoLayer(16);
  const auto last = static_cast<int32_t>(s.song->get_scene(0, 0)->layers.size() - 1);
  tw::LayerTargetInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(tw::ResolveLayerTargetInfo(s.song.get(), 0, 0, last, info));
}
BENCHMARK(BM_LockHoldLayerLookupFullPool)->Unit(benchmark::kMicrosecond);

void BM_LockHoldTakeIds32(benchmark::State& state) {
  BenchSession s;
  AddTakes(s, 32);
  std::vector<int32_t> ids;
  for (auto _ : state) benchmark::DoNotOptimize(tw::CollectTrackRmTakeClipIds(s.song.get(), 0, ids));
}
BENCHMARK(BM_LockHoldTakeIds32)->Unit(benchmark::kMicrosecond);

}  // namespace
