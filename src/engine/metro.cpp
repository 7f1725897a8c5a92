#include "engine/metro.h"

#include <algorithm>
#include <cmath>

#include "engine/sampler.h"
#include "session/song.h"

namespace tw {

Metro::Metro(Song* song, float tempoIn, bool playingIn) : song_(song) {
  playing.store(playingIn);
  init_sound(tempoIn);
}

Metro::~Metro() = default;

void Metro::init_sound(float tempoIn) {
  set_bpm(tempoIn, 999.0f);
  // No click samples are prepared here: the click sampler starts empty (mono).
  clickVoices = song_ ? std::max(song_->clickSamplerVoices, 1) : 1;
  clickSampler_ = std::make_unique<Sampler>(1);
}

void Metro::set_bpm(float tempoIn, float ratio) {
  float t = std::isfinite(tempoIn) ? tempoIn : 120.0f;
  t = std::max(t, 1.0f);
  tempo.store(t);
  samplesPerBar.store(static_cast<float>(60.0 / t * 4.0 * sampleRate));
  if (ratio != 999.0f) speedRatio.store(ratio);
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
  if (song_) song_->playState.store(1);
}

void Metro::stop() {
  playing.store(false);
  clickRequested.store(false);
  if (song_) {
    song_->transportRunning.store(false);
    song_->playState.store(0);
  }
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
  if (song_) song_->transportRunning.store(false);
}

void Metro::set_is_muted(bool on) { muted.store(on); }

}  // namespace tw
