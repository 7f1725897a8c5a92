/*
 * Holds the built-in clicks and turns an entry into samples ready to play. Three of them are
 * rendered from formulas into in-memory WAV images on first use, then read back through the
 * decoder and resampler here; the others come from the synthesiser. Both routes end in the same
 * shaping step, which cuts, fades and scales. The table and its images live in one static object,
 * so pointers to its entries stay valid while the program runs.
 */
#include "engine/metronome_click_builtin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/metronome_click_shaping.h"
#include "engine/metronome_click_synthesis.h"

namespace tw {

namespace {

void SetError(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

// ---- The three WAV images -----------------------------------------------------------------
// Our own short sounds, rendered once into mono 44100 Hz 16-bit PCM images with a 16-byte "fmt "
// chunk followed directly by "data", so that they go through the same decoder as any WAV data.

using ClickVoice = float (*)(float t, float noise, float previousNoise);

// Two decaying sines and a noise burst: the noise fades with a 1.5 ms time constant and marks the
// attack, while the 1000 Hz tone lasts longest at 18 ms. The parts can add up to more than 1,
// which the renderer's normalisation corrects.
float OriginalVoice(float t, float noise, float) {
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  return 0.8f * std::sin(kTwoPi * 1000.0f * t) * std::exp(-t / 0.018f) +
         0.35f * std::sin(kTwoPi * 2000.0f * t) * std::exp(-t / 0.008f) + 0.25f * noise * std::exp(-t / 0.0015f);
}

float BrightVoice(float t, float noise, float) {
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  return 0.7f * std::sin(kTwoPi * 2600.0f * t) * std::exp(-t / 0.012f) +
         0.3f * std::sin(kTwoPi * 5200.0f * t) * std::exp(-t / 0.006f) + 0.2f * noise * std::exp(-t / 0.001f);
}

// Subtracting the previous noise value favours high frequencies, which gives the hiss; a faint
// 8000 Hz sine adds some pitch.
float HihatVoice(float t, float noise, float previousNoise) {
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  return 0.9f * (noise - previousNoise) * std::exp(-t / 0.025f) +
         0.1f * std::sin(kTwoPi * 8000.0f * t) * std::exp(-t / 0.01f);
}

void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Evaluates the voice once per frame, normalises the result and wraps it in a 44-byte header. The
// fixed seed makes each run produce the same bytes.
std::vector<uint8_t> RenderClickWav(size_t frames, uint32_t seed, ClickVoice voice) {
  std::vector<float> sound(frames);
  uint32_t state = seed;
  float previous = 0.0f;
  for (size_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits, 0 to 16777215, divided by 8388607.5 span 0 to 2, so noise lies between -1
    // and 1. The low bits of such a generator are its least random and are dropped.
    const float noise = static_cast<float>(state >> 8) / 8388607.5f - 1.0f;
    sound[i] = voice(static_cast<float>(i) / kClickRate, noise, previous);
    previous = noise;
  }
  // A peak of 0.9 keeps the 16-bit conversion below within about 29490 on either side of zero, so
  // it cannot overflow.
  NormalizeClickPeak(sound, 0.9);
  const uint32_t dataBytes = static_cast<uint32_t>(frames * 2);
  std::vector<uint8_t> wav;
  wav.reserve(44 + dataBytes);
  PutTag(wav, "RIFF");
  // The RIFF size leaves out its own 8 leading bytes, hence 36 instead of 44. For 11249 frames
  // dataBytes is 22498 and this field 22534.
  PutLe32(wav, 36 + dataBytes);
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");
  PutLe32(wav, 16);
  PutLe16(wav, 1);                // PCM
  PutLe16(wav, 1);                // mono
  PutLe32(wav, kClickRate);
  PutLe32(wav, kClickRate * 2);   // bytes per second
  PutLe16(wav, 2);                // bytes per frame
  PutLe16(wav, 16);
  PutTag(wav, "data");
  PutLe32(wav, dataBytes);
  for (float s : sound) PutLe16(wav, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0f))));
  return wav;
}

// Member order matters: entries takes pointers into the three vectors, which must be initialised
// before it. A copy of this struct would still point into the vectors of its source, so it is only
// handed out by reference.
struct BuiltinClickTable {
  std::vector<uint8_t> original = RenderClickWav(11249, 0x5EED0001u, &OriginalVoice);
  std::vector<uint8_t> bright = RenderClickWav(7317, 0x5EED0002u, &BrightVoice);
  std::vector<uint8_t> hihat = RenderClickWav(5394, 0x5EED0003u, &HihatVoice);
  std::array<BuiltinMetronomeClick, 9> entries{{
      {"ORIGINAL", "Original", original.data(), original.size()},
      {"BRIGHT", "Brillante", bright.data(), bright.size()},
      {"WOOD_SOFT", "Cabasa", nullptr, 0},
      {"GRAVE_TICK", "Sticks", nullptr, 0},
      {"RIM_SECO", "Rim seco", nullptr, 0},
      {"BEEP_DIGITAL", "Beep digital", nullptr, 0},
      {"HIHAT", "Hi-hat", hihat.data(), hihat.size()},
      {"LOFI", "Shaker", nullptr, 0},
      {"PULSE_ANALOG", "Pulso analógico", nullptr, 0},
  }};
};

const BuiltinClickTable& Builtins() {
  static const BuiltinClickTable table;
  return table;
}

// Columns are id, length in seconds, fade-out in seconds and gain. An id absent here would be
// neither cut nor scaled and would get a 6 ms fade.
constexpr MetronomeClickShape kShapes[] = {
    {"ORIGINAL", 0.072, 0.006, 0.90},     {"BRIGHT", 0.118, 0.008, 0.85},
    {"WOOD_SOFT", 0.112, 0.011, 0.75},    {"GRAVE_TICK", 0.096, 0.007, 0.95},
    {"RIM_SECO", 0.096, 0.007, 1.00},     {"BEEP_DIGITAL", 0.096, 0.006, 0.90},
    {"HIHAT", 0.122, 0.008, 0.85},        {"LOFI", 0.092, 0.008, 0.85},
    {"PULSE_ANALOG", 0.078, 0.007, 0.90},
};

// Starts at the last byte, the most significant one: 44 AC 00 00 in hex gives 0xAC44, which is
// 44100. At most 4 bytes fit the result.
uint32_t ReadLe(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Cut to the shape's length, fade out, scale by its gain (the shaping every built-in gets).
void ShapeClick(const std::string& id, std::vector<float>& samples) {
  const MetronomeClickShape* shape = FindMetronomeClickShape(id);
  double fadeOut = 0.006;
  if (shape != nullptr) {
    if (shape->lengthSeconds > 0.0) {
      // "HIHAT" wants 0.122 x 44100 = 5380.2, so 5380 of its 5394 samples remain. A click already
      // shorter than its shape is not padded.
      const double wanted = std::max(1.0, std::round(shape->lengthSeconds * kClickRate));
      if (static_cast<double>(samples.size()) > wanted) samples.resize(static_cast<size_t>(wanted));
    }
    fadeOut = shape->fadeOutSeconds;
  }
  // The fade must follow the cut, so that it ends on the last sample kept; the other way round the
  // cut would remove it and leave an abrupt end.
  ApplyClickFadeOut(samples, kClickRate, fadeOut);
  if (shape != nullptr) {
    const float gain = static_cast<float>(std::clamp(shape->gain, 0.0, 1.0));
    for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
  }
}

}  // namespace

const BuiltinMetronomeClick* FindBuiltinMetronomeClick(const std::string& id) {
  for (const BuiltinMetronomeClick& entry : Builtins().entries) {
    if (id == entry.id) return &entry;
  }
  return nullptr;
}

const MetronomeClickShape* FindMetronomeClickShape(const std::string& id) {
  for (const MetronomeClickShape& shape : kShapes) {
    if (id == shape.id) return &shape;
  }
  return nullptr;
}

// Works in a local buffer and moves it to *out only at the end, so a failure leaves *out
// untouched.
bool BuildBuiltinMetronomeClick(const BuiltinMetronomeClick& entry, std::vector<float>* out, int32_t* sampleRate,
                                std::string* error) {
  if (out == nullptr) {
    SetError(error, "No se pudo preparar la claqueta interna seleccionada.");
    return false;
  }
  const std::string id = entry.id;
  std::vector<float> samples;
  // A false result means the id has no recipe, and the WAV image is used instead. An entry with
  // neither fails in the decoder, which rejects a null image.
  if (!SynthesizeMetronomeClick(id, kClickRate, &samples)) {
    std::vector<float> decoded;
    int32_t wavRate = 0;
    if (!DecodeBuiltinClickWav(entry.wavData, entry.wavLength, &decoded, &wavRate, error)) return false;
    samples = ResampleClickLinear(decoded, wavRate, kClickRate);
    if (samples.empty()) {
      SetError(error, "No se pudo convertir la claqueta interna seleccionada.");
      return false;
    }
    if (id == "ORIGINAL") {
      // Half the samples played at the full rate: an octave higher and half as long.
      std::vector<float> halved = ResampleClickLinear(samples, kClickRate, kClickRate / 2);
      if (!halved.empty()) samples = std::move(halved);
      // Brings the peak to 0.98 before shaping, so the gain of 0.90 then sets the final level at
      // about 0.88.
      NormalizeClickPeak(samples, 0.98);
    }
    if (id == "HIHAT") {
      // Sharpens about the first 44 samples (1 ms). This can change the peak, so normalisation has
      // to come after it.
      EmphasizeClickTransient(samples, kClickRate, 0.4, 0.001);
      NormalizeClickPeak(samples, 0.94);
    }
  }
  ShapeClick(id, samples);
  if (samples.empty()) {
    SetError(error, "La claqueta interna seleccionada no contiene audio válido.");
    return false;
  }
  *out = std::move(samples);
  if (sampleRate != nullptr) *sampleRate = kClickRate;
  if (error != nullptr) error->clear();
  return true;
}

// Walks the chunk list, remembering the format fields and where the data lies, and validates them
// only after the walk, so "fmt " and "data" may come in either order.
bool DecodeBuiltinClickWav(const uint8_t* bytes, size_t length, std::vector<float>* out, int32_t* sampleRate,
                           std::string* error) {
  if (bytes == nullptr || length < 44 || out == nullptr) {
    SetError(error, "La claqueta interna no contiene un WAV válido.");
    return false;
  }
  if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    SetError(error, "La claqueta interna no tiene cabecera WAV RIFF.");
    return false;
  }
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  const uint8_t* data = nullptr;
  size_t dataBytes = 0;
  // The first chunk follows "RIFF", the 4-byte size and "WAVE". That size is not consulted; length
  // alone bounds the walk.
  size_t offset = 12;
  while (offset + 8 <= length) {
    const uint8_t* header = bytes + offset;
    const size_t size = ReadLe(header + 4, 4);
    // The loop condition guarantees offset + 8 <= length, so this subtraction cannot wrap. A chunk
    // claiming more bytes than remain ends the walk.
    if (size > length - offset - 8) break;
    const uint8_t* body = header + 8;
    if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
      format = ReadLe(body, 2);
      channels = ReadLe(body + 2, 2);
      rate = ReadLe(body + 4, 4);
      bits = ReadLe(body + 14, 2);
    } else if (std::memcmp(header, "data", 4) == 0) {
      data = body;
      dataBytes = size;
    }
    // Chunks are padded to an even size: a body of 5 bytes moves the offset by 8 + 5 + 1 = 14.
    offset += 8 + size + (size & 1u);
  }
  // Rejecting zero channels protects the division below, and the upper limit on rate keeps its
  // conversion to int32_t in range.
  if (format != 1 || channels < 1 || bits != 16 || rate == 0 || rate > INT32_MAX || data == nullptr ||
      dataBytes == 0) {
    SetError(error, "La claqueta interna no usa PCM 16-bit compatible.");
    return false;
  }
  // Integer division drops an incomplete frame at the end, so the loop never reads past the data
  // chunk.
  const size_t frames = dataBytes / (static_cast<size_t>(channels) * 2);
  if (frames == 0) {
    SetError(error, "La claqueta interna no contiene audio útil.");
    return false;
  }
  out->assign(frames, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      // The cast to int16_t restores the sign: 0x8000 becomes -32768 and so -1.0, while 0x7FFF
      // gives just under 1.0.
      const auto value = static_cast<int16_t>(ReadLe(data + (f * channels + c) * 2, 2));
      sum += static_cast<float>(value) / 32768.0f;
    }
    (*out)[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  }
  if (sampleRate != nullptr) *sampleRate = static_cast<int32_t>(rate);
  return true;
}

// Going from 22050 to 44100 Hz, {0, 1} becomes 4 samples read at positions 0, 0.5, 1 and 1.5,
// which gives 0, 0.5, 1, 1.
std::vector<float> ResampleClickLinear(const std::vector<float>& in, int fromRate, int toRate) {
  if (in.empty() || fromRate < 1 || toRate < 1) return {};
  if (fromRate == toRate) return in;
  const size_t length = in.size();
  const double count = std::max(1.0, std::round(static_cast<double>(toRate) / fromRate * static_cast<double>(length)));
  std::vector<float> out(static_cast<size_t>(count));
  for (size_t i = 0; i < out.size(); ++i) {
    const double p = static_cast<double>(i) * fromRate / toRate;
    // Rounding the count up can put the last positions beyond the input. Both indices then stop at
    // the last sample, their difference is zero, and that sample is repeated.
    const size_t k = std::min(static_cast<size_t>(std::floor(p)), length - 1);
    const size_t k1 = std::min(k + 1, length - 1);
    out[i] = in[k] + (in[k1] - in[k]) * static_cast<float>(p - static_cast<double>(k));
  }
  return out;
}

}  // namespace tw
