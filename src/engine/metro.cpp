/*
 * Keeps musical time by adding each block's frames to a position inside the current bar, and turns
 * the bar and beat boundaries it passes into counters, host calls and click triggers. set_bpm
 * derives the bar length from tempo and sample rate, and the constructor, resets and rate changes
 * go through it. process does the advancing and hands each bar line to on_bar. A replacement click
 * player travels from reload_sound through the pending slot to apply_pending_sampler, and the one
 * it replaces waits in the retired slot to be freed outside the block render.
 */
#include "engine/metro.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "runtime/log.h"
#include "engine/sampler.h"

namespace tw {

namespace {

constexpr float kKeepSpeed = 999.0f;
constexpr float kBarClickGain = 1.0f;
constexpr float kBeatClickGain = 0.5f;

// The fractional part of x, within [0, 1).
double Frac(double x) {
  // For a tiny negative x the subtraction can round up to exactly 1.0, and a NaN fails both
  // comparisons; each gives 0.
  const double f = x - std::floor(x);
  return (f >= 0.0 && f < 1.0) ? f : 0.0;
}

}  // namespace

Metro::Metro(MetroHost* host, float tempoIn, bool playingIn, MetroClickSource clickSource)
    : host_(host), clickSource_(clickSource) {
  // Tempo and sample rate are stored before init_sound, because its set_bpm computes the bar
  // length from the rate and falls back on this tempo when tempoIn is not finite.
  tempo.store(std::isfinite(tempoIn) ? tempoIn : 120.0f);
  if (host_ != nullptr) {
    const double rate = host_->engineSampleRate();
    if (std::isfinite(rate) && rate > 0.0) sampleRate.store(rate);
  }
  init_sound(tempoIn);
  set_playing(playingIn);
  set_is_muted(false);
}

Metro::~Metro() {
  delete pendingSampler_.exchange(nullptr);
  delete retiredSampler_.exchange(nullptr);
  delete clickSampler_;
}

Sampler* Metro::makeClickSampler_() const {
  std::vector<float> click;
  int32_t rate = 0;
  if (clickSource_ == nullptr || !clickSource_(&click, &rate) || click.empty() || rate <= 0) return nullptr;
  const int channels = host_ != nullptr ? host_->outputChannelCount() : 0;
  return new Sampler(click, rate, std::max(1, channels));
}

void Metro::init_sound(float tempoIn) {
  set_bpm(tempoIn, kKeepSpeed);
  Sampler* sampler = makeClickSampler_();
  if (sampler == nullptr) {
    // An empty player stands in for a missing click, so process and next_click_sample can use
    // clickSampler_ without a null check.
    sampler = new Sampler(1);
    sampler->setBufferFrames(std::max(1, host_ != nullptr ? host_->outputChannelCount() : 0));
  }
  delete clickSampler_;
  clickSampler_ = sampler;
  delete pendingSampler_.exchange(nullptr);
  delete retiredSampler_.exchange(nullptr);
  reset();
}

bool Metro::reload_sound(std::string& error) {
  error.clear();
  if (host_ == nullptr) {
    error = "songNull";
    return false;
  }
  std::lock_guard lock(handOverMutex_);
  // Emptying the retired slot under the lock leaves room for the next swap, whose plain store
  // would otherwise lose a player still waiting there.
  delete retiredSampler_.exchange(nullptr);
  std::vector<float> click;
  int32_t rate = 0;
  if (clickSource_ == nullptr || !clickSource_(&click, &rate) || click.empty() || rate <= 0) {
    error = "metronomeSoundBufferUnavailable";
    return false;
  }
  Sampler* sampler = new Sampler(click, rate, std::max(1, host_->outputChannelCount()));
  if (sampler->sampleCount() < 1 || sampler->sampleRate() <= 0) {
    delete sampler;
    error = "metronomeSamplerReloadFailed";
    return false;
  }
  // A pending player the core has not taken yet is freed here, so of two quick reloads the later
  // one wins.
  delete pendingSampler_.exchange(sampler);
  return true;
}

void Metro::apply_pending_sampler() {
  // The swap waits for a block in which no reload runs: a reload frees the retired player under
  // the same lock, so the retired slot is always empty here and nothing is freed on this thread.
  if (pendingSampler_.load() != nullptr && handOverMutex_.try_lock()) {
    std::lock_guard lock(handOverMutex_, std::adopt_lock);
    if (Sampler* next = pendingSampler_.exchange(nullptr)) {
      retiredSampler_.store(clickSampler_);
      clickSampler_ = next;
    }
  }
  // The exchange uses up the request even while muted, so unmuting later doesn't sound a late
  // first click. Coming after the swap, the click plays on the new player.
  if (clickRequested.exchange(false) && !muted.load() && clickSampler_ != nullptr) {
    clickSampler_->trigger(kBarClickGain);
  }
}

void Metro::set_bpm(float tempoIn, float speed) {
  const double oldPerBar = samplesPerBar.load();
  // Taken before samplesPerBar changes. At 44100 Hz, going from 120 to 60 takes the bar from 88200
  // to 176400 samples, and position 44100 (half a bar) becomes 88200.
  const double f = oldPerBar > 0.0 ? Frac(static_cast<double>(barPosition.load()) / oldPerBar) : 0.0;
  const float t = std::isfinite(tempoIn) ? std::max(tempoIn, 1.0f) : tempo.load();
  tempo.store(t);
  const double perBar = 60.0 / static_cast<double>(t) * 4.0 * sampleRate.load();
  samplesPerBar.store(static_cast<float>(perBar));
  if (perBar > 0.0) {
    barPosition.store(static_cast<float>(perBar * f));
    if (oldPerBar > 0.0) {
      const double scale = perBar / oldPerBar;
      // The phases stretch by the same ratio as the bar; the cap keeps one from exceeding its new
      // period, which process would count as a beat at once.
      quarterPhase.store(static_cast<float>(std::min(quarterPhase.load() * scale, perBar * 0.25 - 0.001)));
      eighthPhase.store(static_cast<float>(std::min(eighthPhase.load() * scale, perBar * 0.125 - 0.001)));
    }
  } else {
    barPosition.store(0.0f);
  }
  if (speed != kKeepSpeed) speedRatio.store(speed);
  barPhase.store(f);
  // Runs on every call, so a reset or a rate change also sends the tempo to the host, even when it
  // is the same.
  if (host_ != nullptr) host_->tempoChanged(static_cast<double>(t));
}

void Metro::set_sample_rate(double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) return;
  sampleRate.store(rate);
  set_bpm(tempo.load(), kKeepSpeed);
}

void Metro::rewind_() {
  barNumber.store(1);
  barPosition.store(0.0f);
  quarterPhase.store(0.0f);
  eighthPhase.store(0.0f);
  barCounter.store(0);
  beatIndex.store(0);
  eighthIndex.store(0);
  barPhase.store(0.0);
  barFraction.store(0.0f);
}

void Metro::reset() {
  clickRequested.store(false);
  set_bpm(tempo.load(), kKeepSpeed);
  rewind_();
}

void Metro::start() {
  const int clips = host_ != nullptr ? host_->clipPoolCount() : 0;
  const bool wasPlaying = playing.load();
  const bool recording = host_ != nullptr && host_->anyTrackRecording();
  // An existing session keeps its speed ratio; a fresh one, with fewer than two clips and nothing
  // playing or recording, goes back to 1.
  if (clips >= 2 || wasPlaying || recording) {
    TW_LOG(2, 1) << "[METRO] start with existing session state clips=" << clips
                 << " metroPlaying=" << (wasPlaying ? 1 : 0) << " songRecording=" << (recording ? 1 : 0) << '\n';
    set_bpm(tempo.load(), kKeepSpeed);
  } else {
    set_bpm(tempo.load(), kKeepSpeed);
    speedRatio.store(1.0f);
  }
  rewind_();
  playing.store(true);
  if (host_ != nullptr) host_->setTransportPlaying(true);
  // process clicks when it crosses a line, and the rewound position already sits on one, so the
  // first bar's click has to be requested.
  clickRequested.store(!muted.load() && clickSampler_ != nullptr);
  if (host_ != nullptr) host_->transportPlayPlugins();
}

// Leaves the position where it is; stop also rewinds. The request goes first, so a start followed
// at once by a stop leaves no click waiting.
void Metro::stop_transport() {
  clickRequested.store(false);
  playing.store(false);
  if (host_ != nullptr) {
    host_->setTransportPlaying(false);
    host_->transportStopPlugins();
  }
}

void Metro::stop() {
  stop_transport();
  reset();
}

void Metro::set_position(double bars) {
  const double perBar = samplesPerBar.load();
  if (!(perBar > 0.0)) return;
  // The cap leaves room for the + 1 in barNumber within int32_t.
  const double x = (std::isfinite(bars) && bars > 0.0) ? std::min(bars, static_cast<double>(INT32_MAX - 1)) : 0.0;
  const double k = std::floor(x);
  const double f = Frac(x - k);
  // Held at least one sample short of the bar's end, so the position stays inside the chosen bar.
  // With 88200 samples per bar, 2.7 bars gives k = 2, f = 0.7, position 61740, bar number 3 and
  // beat index 2.
  const double position = perBar - 1.0 > 0.0 ? std::clamp(perBar * f, 0.0, perBar - 1.0) : 0.0;
  barPosition.store(static_cast<float>(position));
  quarterPhase.store(static_cast<float>(std::fmod(position, std::max(perBar * 0.25, 1.0))));
  eighthPhase.store(static_cast<float>(std::fmod(position, std::max(perBar * 0.125, 1.0))));
  barFraction.store(static_cast<float>(position / perBar));
  barNumber.store(static_cast<int32_t>(k) + 1);
  barCounter.store(static_cast<int32_t>(k));
  beatIndex.store(std::clamp(static_cast<int32_t>(std::floor(4.0 * f)), 0, 3));
  // Eight eighths are folded to the half of the beat they fall in: 0 for the first, 1 for the
  // second.
  eighthIndex.store(std::clamp(static_cast<int32_t>(std::floor(8.0 * f)), 0, 7) % 2);
  barPhase.store(f);
}

void Metro::set_is_muted(bool on) {
  TW_LOG(3, 1) << "Metro::set_is_muted" << '\n';
  muted.store(on);
}

void Metro::set_volume(float volume) {
  if (std::isfinite(volume)) clickVolume.store(static_cast<double>(volume));
}

void Metro::set_playing(bool on) {
  playing.store(on);
  if (host_ != nullptr) host_->setIsPlaying(on);
}

void Metro::clear_playing() {
  clickRequested.store(false);
  playing.store(false);
  if (host_ != nullptr) host_->setIsPlaying(false);
}

void Metro::process(uint64_t frames) {
  // The host's flag decides here, not this class's own playing.
  if (host_ == nullptr || !host_->isPlaying()) return;
  const float a = std::max(speedRatio.load(), 0.0f) * static_cast<float>(frames);
  const float perBar = samplesPerBar.load();
  const float p = barPosition.load() + a;
  const bool unmuted = !muted.load();
  if (perBar > 0.0f && p >= perBar) {
    // One block can cross several lines at a high speed ratio. Each gets its own on_bar; the
    // intermediate ones sit at position 0 and the last takes the remainder. From 88000 in an 88200
    // bar, 512 frames give one crossing and a rest of 312.
    const auto crossings = static_cast<int64_t>(std::floor(p / perBar));
    const float rest = std::fmod(p, perBar);
    for (int64_t i = 0; i < crossings; ++i) {
      const float position = i == crossings - 1 ? rest : 0.0f;
      barPosition.store(position);
      barFraction.store(position / perBar);
      on_bar();
      if (unmuted) clickSampler_->trigger(kBarClickGain);
    }
  } else {
    barPosition.store(p);
    barFraction.store(perBar > 0.0f ? p / perBar : 0.0f);
  }
  // Each phase is compared before the block's advance is added; one that passed its period
  // restarts at 0, and on_bar restarts them all, so beats stay aligned to the bar.
  if (quarterPhase.load() > perBar * 0.25f) {
    quarterPhase.store(0.0f);
    beatIndex.store((beatIndex.load() + 1) % 4);
    if (unmuted) clickSampler_->trigger(kBeatClickGain);
  } else {
    quarterPhase.store(quarterPhase.load() + a);
  }
  if (eighthPhase.load() > perBar * 0.125f) {
    eighthPhase.store(0.0f);
    eighthIndex.store((eighthIndex.load() + 1) % 2);
  } else {
    eighthPhase.store(eighthPhase.load() + a);
  }
  barPhase.store(perBar > 0.0f ? Frac(static_cast<double>(barPosition.load()) / perBar) : 0.0);
}

void Metro::on_bar() {
  quarterPhase.store(0.0f);
  eighthPhase.store(0.0f);
  barCounter.fetch_add(1);
  beatIndex.store(0);
  eighthIndex.store(0);
  // The host is called between the two counters, so its bar hook sees barCounter already raised
  // and barNumber still at the bar that ended.
  if (host_ != nullptr) host_->barPassed();
  barNumber.fetch_add(1);
}

float Metro::next_click_sample() { return clickSampler_->nextSample(); }

}  // namespace tw
