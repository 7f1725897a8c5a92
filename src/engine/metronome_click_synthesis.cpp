/*
 * Builds click sounds in memory, starting from a table that maps an id to a recipe function. Each
 * recipe allocates a buffer, fills it sample by sample from noise, envelopes and tones, then
 * filters it, soft clips it and normalises the peak last. RIM_SECO and GRAVE_TICK differ only in
 * their parameters and share one routine. The filters and the clipper overwrite the buffer, so
 * their order is part of the sound. No state outlives a call, because the noise generator and the
 * filter memories are locals.
 */
#include "engine/metronome_click_synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "engine/metronome_click_shaping.h"

namespace tw {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Rounds to the nearest sample, so 0.098 s at 44100 Hz is 4321.8 and gives 4322 zeros. The floor
// of one sample keeps the buffer from being empty at very low rates, which the mean in
// SynthesizePulseAnalogClick relies on when it divides by the size.
std::vector<float> ClickBuffer(double seconds, int32_t sr) {
  const double n = std::round(seconds * static_cast<double>(sr));
  return std::vector<float>(static_cast<size_t>(std::max(1.0, n)), 0.0f);
}

// The Numerical Recipes linear congruential generator: one draw per sample, in [-1, 1].
class ClickNoise {
 public:
  explicit ClickNoise(uint32_t seed) : state_(seed) {}
  float next() {
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus, so no explicit
    // reduction is needed.
    state_ = state_ * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 0 to 16777215, a range a float holds exactly. Dividing by
    // 8388607.5 maps it to 0 to 2, and the subtraction centres it on zero.
    return static_cast<float>(state_ >> 8) / 8388607.5f - 1.0f;
  }

 private:
  uint32_t state_;
};

// tau is in seconds: the value is 1 at t = 0 and about 0.37 at t = tau.
float Decay(float t, float tau) { return std::exp(-t / tau); }

float Sine(float hz, float t) { return std::sin(kTwoPi * hz * t); }

struct Pulse {
  float onset;
  float amplitude;
};

// A sum of decaying pulses, each silent before its onset.
template <size_t N>
float Pulses(const Pulse (&pulses)[N], float tau, float t) {
  // Earlier pulses still ring when a later one starts, so the sum can pass 1. With the envelope of
  // SynthesizeLofiClick at t = 0.005, the first pulse has fallen to about 0.47 and the second adds
  // 0.84, giving about 1.31. The final peak normalisation settles the level.
  float sum = 0.0f;
  for (const Pulse& p : pulses) {
    if (t >= p.onset) sum += p.amplitude * std::exp(-(t - p.onset) / tau);
  }
  return sum;
}

// The time constant in seconds of a one-pole filter with cutoff fc in Hz; fc must be above 0.
float Rc(float fc) { return 1.0f / (kTwoPi * fc); }

// One-pole low-pass. Because it works in place, x[i - 1] is already the filtered output, so the
// loop must run forwards. The first sample passes unchanged and serves as the starting state. At
// 44100 Hz and 1750 Hz alpha is about 0.2, so each output moves a fifth of the way to its input.
void LowPass(std::vector<float>& x, int32_t sr, float fc) {
  const float dt = 1.0f / static_cast<float>(sr);
  const float alpha = dt / (dt + Rc(fc));
  for (size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + alpha * (x[i] - x[i - 1]);
}

// One-pole high-pass that keeps the changes of the input and lets a constant level die away. The
// first sample passes unchanged.
void HighPass(std::vector<float>& x, int32_t sr, float fc) {
  const float dt = 1.0f / static_cast<float>(sr);
  const float rc = Rc(fc);
  const float a = rc / (rc + dt);
  if (x.empty()) return;
  float previousIn = x[0];
  for (size_t i = 1; i < x.size(); ++i) {
    // The raw input is saved before it is overwritten, since the next step needs the unfiltered
    // difference as well as the filtered x[i - 1].
    const float in = x[i];
    x[i] = a * (x[i - 1] + in - previousIn);
    previousIn = in;
  }
}

// Dividing by tanh(drive) keeps an input of 1 at 1 while smaller values are raised: with drive
// 1.9, 0.5 becomes about 0.77. Inputs beyond 1 can still come out slightly above 1, so this does
// not replace the peak normalisation. drive must not be 0, which would divide by zero.
void SoftClip(std::vector<float>& x, float drive) {
  const float norm = std::tanh(drive);
  for (float& v : x) v = std::tanh(drive * v) / norm;
}

float TimeOf(size_t i, int32_t sr) { return static_cast<float>(i) / static_cast<float>(sr); }

// A starting level and the time constant, in seconds, with which it dies away.
struct DecayingPart {
  float level;
  float tau;
};

struct Partial {
  float hz;
  float level;
  float tau;
};

// A dry tick: the noise's first difference (the edge) and a smoothed copy of the noise (the
// body), each decaying on its own, over two decaying partials; then band-limited, softly
// clipped and its onset sharpened.
struct DryTick {
  double seconds;
  uint32_t seed;
  float keep;  // the body's smoothing: body = keep x body + take x noise
  float take;
  DecayingPart edge;
  DecayingPart body;
  Partial partials[2];
  float highPass;
  float lowPass;
  float secondHighPass;
  // Amount and length handed to EmphasizeClickTransient.
  double lift;
  double liftSeconds;
  double peak;
};

std::vector<float> SynthesizeDryTick(const DryTick& k, int32_t sr) {
  std::vector<float> x = ClickBuffer(k.seconds, sr);
  ClickNoise noise(k.seed);
  float p = 0.0f, u = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = TimeOf(i, sr);
    // Drawn once per sample and used for both edge and body. An extra draw would shift the whole
    // noise sequence and change the sound.
    const float draw = noise.next();
    const float d = draw - p;
    // In both parameter sets keep and take add up to 1, so the smoothed noise stays within the
    // range of the draws.
    u = k.keep * u + k.take * draw;
    x[i] = k.edge.level * d * Decay(t, k.edge.tau) + k.body.level * u * Decay(t, k.body.tau) +
           k.partials[0].level * Sine(k.partials[0].hz, t) * Decay(t, k.partials[0].tau) +
           k.partials[1].level * Sine(k.partials[1].hz, t) * Decay(t, k.partials[1].tau);
    p = draw;
  }
  // The low-pass between two high-passes leaves a band. For kRim that is roughly 1320 to 3900 Hz
  // with gentle slopes.
  HighPass(x, sr, k.highPass);
  LowPass(x, sr, k.lowPass);
  HighPass(x, sr, k.secondHighPass);
  SoftClip(x, 1.02f);
  // Sharpening follows the filters, which would otherwise soften the onset again, and precedes the
  // normalisation because it can change the peak.
  EmphasizeClickTransient(x, sr, k.lift, k.liftSeconds);
  NormalizeClickPeak(x, k.peak);
  return x;
}

}  // namespace

std::vector<float> SynthesizePulseAnalogClick(int32_t sr) {
  std::vector<float> x = ClickBuffer(0.075, sr);
  const float impulse[4] = {1.0f, 0.68f, 0.36f, 0.14f};
  // The burst is counted in samples, not in time, so it lasts longer at a lower rate. The second
  // bound guards buffers shorter than four samples.
  for (size_t i = 0; i < 4 && i < x.size(); ++i) x[i] = impulse[i];
  ClickNoise noise(435321532u);
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = TimeOf(i, sr);
    // Adds to the burst already in the buffer. The 0.19 term is a one-sided decay rather than a
    // tone, so it leaves an offset that the high-pass and the mean removal below take out.
    x[i] += 0.028f * noise.next() * Decay(t, 0.0014f) + 0.19f * Decay(t, 0.0085f);
  }
  LowPass(x, sr, 1750.0f);
  LowPass(x, sr, 2100.0f);
  HighPass(x, sr, 145.0f);
  // The remaining offset goes before the clipper, so that both halves of the wave are clipped
  // around zero. The sum is in double to limit rounding over thousands of samples.
  double sum = 0.0;
  for (float v : x) sum += v;
  const float mean = static_cast<float>(sum / static_cast<double>(x.size()));
  for (float& v : x) v -= mean;
  SoftClip(x, 1.9f);
  NormalizeClickPeak(x, 0.92);
  return x;
}

std::vector<float> SynthesizeWoodSoftClick(int32_t sr) {
  static constexpr Pulse kEnvelope[] = {{0.0f, 0.94f},    {0.0036f, 0.92f}, {0.0078f, 0.88f},
                                        {0.0125f, 0.82f}, {0.018f, 0.72f},  {0.0244f, 0.58f},
                                        {0.0316f, 0.44f}, {0.0398f, 0.30f}, {0.049f, 0.19f}};
  std::vector<float> x = ClickBuffer(0.120, sr);
  ClickNoise noise(1942046097u);
  float m = 0.0f, o = 0.0f, p = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = TimeOf(i, sr);
    const float f = noise.next();
    // Two smoothing stages in a row: m mixes the noise with a little of its first difference, and
    // o smooths m. p must still hold the previous draw here, so it is updated afterwards.
    m = 0.28f * m + 0.34f * f + 0.12f * (f - p);
    o = 0.42f * o + 0.58f * m;
    p = f;
    // The 140 Hz sine only modulates the level, between 0.84 and 1.
    x[i] = Pulses(kEnvelope, 0.0098f, t) * o * (0.92f + 0.08f * Sine(140.0f, t));
  }
  HighPass(x, sr, 2450.0f);
  LowPass(x, sr, 7600.0f);
  HighPass(x, sr, 1650.0f);
  SoftClip(x, 1.03f);
  // At 44100 Hz this fades in over 88 samples and out over 300. Normalising afterwards restores
  // the peak that the fade-in may have lowered, and the last sample stays 0.
  ApplyClickFades(x, sr, 0.002, 0.0068);
  NormalizeClickPeak(x, 0.70);
  return x;
}

std::vector<float> SynthesizeBeepDigitalClick(int32_t sr) {
  std::vector<float> x = ClickBuffer(0.098, sr);
  ClickNoise noise(2082362025u);
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = TimeOf(i, sr);
    const float tone = 0.18f * Sine(5040.0f, t) * Decay(t, 0.0065f) + 0.46f * Sine(2520.0f, t) * Decay(t, 0.01f) +
                       0.06f * noise.next() * Decay(t, 0.00065f);
    // The factor is 0 at t = 0 and rises with a time constant of about 8 samples at 44100 Hz, so
    // the beep starts from silence instead of a step.
    x[i] = tone * (1.0f - Decay(t, 0.00018f));
  }
  HighPass(x, sr, 1050.0f);
  LowPass(x, sr, 7600.0f);
  SoftClip(x, 1.05f);
  NormalizeClickPeak(x, 0.93);
  return x;
}

std::vector<float> SynthesizeRimSecoClick(int32_t sr) {
  static constexpr DryTick kRim = {.seconds = 0.088,
                                   .seed = 1287166487u,
                                   .keep = 0.7f,
                                   .take = 0.3f,
                                   .edge = {0.2f, 0.00085f},
                                   .body = {0.11f, 0.0046f},
                                   .partials = {{1080.0f, 0.05f, 0.0034f}, {1540.0f, 0.025f, 0.0022f}},
                                   .highPass = 980.0f,
                                   .lowPass = 3900.0f,
                                   .secondHighPass = 1320.0f,
                                   .lift = 0.18,
                                   .liftSeconds = 0.00055,
                                   .peak = 0.91};
  return SynthesizeDryTick(kRim, sr);
}

std::vector<float> SynthesizeLofiClick(int32_t sr) {
  static constexpr Pulse kEnvelope[] = {
      {0.0f, 1.0f}, {0.005f, 0.84f}, {0.0115f, 0.62f}, {0.0195f, 0.42f}, {0.029f, 0.26f}};
  std::vector<float> x = ClickBuffer(0.096, sr);
  ClickNoise noise(1369949137u);
  float p = 0.0f, q = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    const float t = TimeOf(i, sr);
    const float draw = noise.next();
    // This equals draw - 0.72 x p. Together with the next line it favours fast changes: a constant
    // input is scaled by about 0.18, one that alternates in sign every sample by about 2.34.
    const float e = 0.28f * draw + 0.72f * (draw - p);
    const float k = e - 0.36f * q;
    x[i] = Pulses(kEnvelope, 0.0066f, t) * k * (0.92f + 0.08f * Sine(2700.0f, t));
    // q and p carry this sample's values to the next one, so they are set only after both have
    // been used.
    q = e;
    p = draw;
  }
  HighPass(x, sr, 4400.0f);
  LowPass(x, sr, 10400.0f);
  HighPass(x, sr, 3000.0f);
  SoftClip(x, 1.02f);
  ApplyClickFades(x, sr, 0.0022, 0.0038);
  NormalizeClickPeak(x, 0.88);
  return x;
}

std::vector<float> SynthesizeGraveTickClick(int32_t sr) {
  static constexpr DryTick kGrave = {.seconds = 0.090,
                                     .seed = 711917979u,
                                     .keep = 0.74f,
                                     .take = 0.26f,
                                     .edge = {0.18f, 0.001f},
                                     .body = {0.12f, 0.0056f},
                                     .partials = {{880.0f, 0.06f, 0.0042f}, {1180.0f, 0.035f, 0.0032f}},
                                     .highPass = 760.0f,
                                     .lowPass = 3600.0f,
                                     .secondHighPass = 980.0f,
                                     .lift = 0.16,
                                     .liftSeconds = 0.00065,
                                     .peak = 0.90};
  return SynthesizeDryTick(kGrave, sr);
}

bool SynthesizeMetronomeClick(const std::string& id, int32_t sr, std::vector<float>* out) {
  if (out == nullptr) return false;
  // Emptied before the rate and the id are checked, so a false result leaves no samples of an
  // earlier click behind.
  out->clear();
  if (sr <= 0) return false;
  using Recipe = std::vector<float> (*)(int32_t);
  // A new recipe needs a row here to be reachable by id. The order of rows has no effect, as the
  // ids are distinct.
  static constexpr struct {
    const char* id;
    Recipe recipe;
  } kRecipes[] = {{"LOFI", &SynthesizeLofiClick},
                  {"WOOD_SOFT", &SynthesizeWoodSoftClick},
                  {"GRAVE_TICK", &SynthesizeGraveTickClick},
                  {"RIM_SECO", &SynthesizeRimSecoClick},
                  {"BEEP_DIGITAL", &SynthesizeBeepDigitalClick},
                  {"PULSE_ANALOG", &SynthesizePulseAnalogClick}};
  for (const auto& r : kRecipes) {
    if (id == r.id) {
      *out = r.recipe(sr);
      return !out->empty();
    }
  }
  return false;
}

}  // namespace tw
