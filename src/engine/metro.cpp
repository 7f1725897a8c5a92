#include "engine/metro.h"

#include <algorithm>
#include <cmath>

#include "engine/sampler.h"

namespace tw {

Metro::Metro(MetroHost* host, float tempoIn, bool playingIn) : host_(host) {
  playing.store(playingIn);
  init_sound(tempoIn);
}

Metro::~Metro() = default;

void Metro::init_sound(float tempoIn) {
  set_bpm(tempoIn, 999.0f);
  // No click samples are prepared here: the click sampler starts empty (mono).
  clickVoices = host_ ? std::max(host_->clickSamplerVoices(), 1) : 1;
  clickSampler_ = std::make_unique<Sampler>(1);
}

void Metro::set_bpm(float tempoIn, float ratio) {
  float t = std::isfinite(tempoIn) ? tempoIn : 120.0f;
  t = std::max(t, 1.0f);
  tempo.store(t);
  samplesPerBar.store(static_cast<float>(60.0 / t * 4.0 * sampleRate));
  if (ratio != 999.0f) speedRatio.store(ratio);
  if (host_) host_->tempoChanged(t);
}

float Metro::get_samples_per_bar() const {
  const float t = tempo.load();
  const float bpm = (std::isfinite(t) && t > 0.0f) ? t : 120.0f;
  return static_cast<float>(60.0 / bpm * 4.0 * sampleRate);
}

float Metro::get_bar_position() const { return barFraction.load() * samplesPerBar.load(); }

void Metro::start() {
  barNumber.store(1);
  barFraction.store(0.0f);
  playing.store(true);
  if (host_) host_->transportStarted();
}

void Metro::stop() {
  playing.store(false);
  clickRequested.store(false);
  if (host_) host_->transportStopped();
  reset();
}

void Metro::reset() {
  barNumber.store(1);
  barFraction.store(0.0f);
  barPhase.store(0.0);
}

void Metro::clear_playing() {
  playing.store(false);
  clickRequested.store(false);
  if (host_) host_->playingCleared();
}

void Metro::set_is_muted(bool on) { muted.store(on); }

void Metro::process(uint64_t frames) {
  if (!playing.load() || frames == 0) return;
  const double perBar = std::max(1.0, static_cast<double>(get_samples_per_bar()));
  double position = static_cast<double>(barFraction.load()) * perBar + static_cast<double>(frames);
  int crossed = 0;
  while (position >= perBar) {
    position -= perBar;
    ++crossed;
  }
  const double phase = std::clamp(position / perBar, 0.0, 1.0);
  barFraction.store(static_cast<float>(phase));
  barPhase.store(phase);
  for (int i = 0; i < crossed; ++i) on_bar();
}

void Metro::on_bar() {
  barNumber.fetch_add(1);
  barCounter.fetch_add(1);
  if (host_) host_->barPassed();
}

// The click samplers here hold no sound yet, so there is nothing to swap in or to play.
void Metro::apply_pending_sampler() {}

float Metro::next_click_sample() { return 0.0f; }

}  // namespace tw
