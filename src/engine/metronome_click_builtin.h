#pragma once
// The nine built-in metronome clicks: their ids, display names and WAV images, the length,
// fade-out and gain each is shaped to, and the operations that turn one into a 44100 Hz mono
// buffer (synthesis, or decoding and resampling its WAV image). Any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

// One built-in click. Only "ORIGINAL", "BRIGHT" and "HIHAT" carry a WAV image (mono 44100 Hz
// 16-bit PCM, 44-byte header): the other six are synthesised and have none (null, 0).
struct BuiltinMetronomeClick {
  const char* id;
  const char* displayName;
  const uint8_t* wavData;
  size_t wavLength;
};

// The length a built-in click is cut to, the length of its final fade-out, and its gain.
struct MetronomeClickShape {
  const char* id;
  double lengthSeconds;
  double fadeOutSeconds;
  double gain;
};

// The entry with exactly this id, or null.
const BuiltinMetronomeClick* FindBuiltinMetronomeClick(const std::string& id);
const MetronomeClickShape* FindMetronomeClickShape(const std::string& id);

// Builds the entry's click at 44100 Hz: synthesised when it has a recipe, else decoded from its
// WAV image and resampled ("ORIGINAL" is then halved in length and normalised to 0.98, "HIHAT"
// sharpened and normalised to 0.94); then cut to its shape's length, faded out and scaled by its
// gain. False with the failure text in *error (may be null) when no samples result.
bool BuildBuiltinMetronomeClick(const BuiltinMetronomeClick& entry, std::vector<float>* out, int32_t* sampleRate,
                                std::string* error);

// Decodes a 16-bit PCM RIFF WAV image into mono samples (the mean of each frame's channels over
// 32768) at the image's rate. False with a failure text for anything else.
bool DecodeBuiltinClickWav(const uint8_t* bytes, size_t length, std::vector<float>* out, int32_t* sampleRate,
                           std::string* error);

// Linear resampling: max(1, round(toRate / fromRate x length)) samples read at positions
// i x fromRate / toRate. Empty for an empty input or a rate below 1; a copy for equal rates.
std::vector<float> ResampleClickLinear(const std::vector<float>& in, int fromRate, int toRate);

}  // namespace tw
