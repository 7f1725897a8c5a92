#pragma once
// The pieces of a start-up project that the tests and benchmarks running the real program write:
// a clip that opens with a mark, a layer that plays a whole clip as one bar at 120 BPM, a cell of
// layers and a track of cells, as a project file holds them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/media/audio_file.h"

namespace tw::test {

// A stereo WAV of `frames` frames at `rate`: `markFrames` frames at 0.5, then a square wave of
// +-`body` that turns every 22 frames, quiet but never exactly zero.
inline bool WriteMarkedClip(const std::filesystem::path& path, int rate, size_t frames, size_t markFrames,
                            float body) {
  std::vector<float> samples(frames * 2);
  for (size_t frame = 0; frame < frames; ++frame) {
    const float v = frame < markFrames ? 0.5f : ((frame / 22) % 2 == 0 ? body : -body);
    samples[2 * frame] = v;
    samples[2 * frame + 1] = v;
  }
  bool ok = false;
  tw::WriteWavFile(path.string().c_str(), rate, samples.data(), static_cast<int>(samples.size()), 2, 1, &ok);
  return ok;
}

// A layer that plays a whole clip of `frames` frames as one bar at 120 BPM, and a cell of
// layers.
inline nlohmann::json OneBarLayerJson(int id, int clipId, size_t frames) {
  return {{"Id", id},          {"ClipId", clipId},    {"Volume", 1.0},        {"Gain", 1.0},
          {"Pan", 0.5},        {"OriginalBpm", 120.0}, {"PlaybackBpm", 120.0}, {"OriginalBars", 1.0},
          {"PlaybackBars", 1.0}, {"StartPoint", 0.0},  {"EndPoint", static_cast<double>(frames) - 1.0},
          {"PlayStart", 0.0},  {"UseSelection", false}, {"PlayMode", 1},       {"FadeIn", 0},
          {"FadeOut", 0}};
}
inline nlohmann::json CellJson(int id, nlohmann::json layers) {
  return {{"Id", id}, {"Layers", std::move(layers)}, {"StopButtonEnabled", true}};
}

// An audio track of quantize mode 1 (a fire starts on the next bar line) that plays to the master
// at unit gain, holding `cells` (CellJson's), on its first scene.
inline nlohmann::json BarTrackJson(int id, const std::string& name, nlohmann::json cells) {
  return {{"Id", id},         {"Name", name},     {"ContentType", 0},       {"QuantizeMode", 1},
          {"Volume", 1.0},    {"Gain", 1.0},      {"Pan", 0.5},             {"FadeIn", 0},
          {"FadeOut", 0},     {"CurrentSceneIndex", 0}, {"AudioOutputChannels", "master"},
          {"Scenes", std::move(cells)}};
}

}  // namespace tw::test
