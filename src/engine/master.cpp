/*
 * Mixes the routed tracks and the metronome into a stereo master bus and a separate PFL bus, block
 * by block. The two rebuild methods choose the tracks of each bus; after that, process or
 * process_block renders a whole master block, and processPfl or add_pfl_block sums the PFL side. A
 * master block runs from mixBuffers_ through the plug-in chain, cut filters, volume and limiter
 * into outBuffers_. Settings and meter figures cross threads as atomics, the channel lists sit
 * under channelMutex_, and the ready flag silences both buses while the master's channels are
 * being exchanged.
 */
#include "engine/master.h"

#include <algorithm>
#include <cmath>

#include "engine/audio_config.h"
#include "engine/metro.h"
#include "plugins/plugin_factory.h"

namespace tw {

namespace {

constexpr size_t kMinBufferFrames = 8192;
constexpr size_t kRoutedReserve = 1024;
// Meter readings in dB never go below this, so silence has a finite value.
constexpr float kDbFloor = -90.0f;

// A value of 1.0 gives 0 dB and 0.5 about -6.02; 0.00001 would be -100 and is held at -90. Zero
// and below return early because the logarithm has no finite value there.
float ToDb(double value) {
  if (value <= 0.0) return kDbFloor;
  return std::max(kDbFloor, static_cast<float>(20.0 * std::log10(value)));
}

// Coefficient of the cut filters' one-pole low-pass at `hz`.
float TargetCoefficient(double hz, double rate) {
  // For example, 80 Hz at 44100 gives 1 - exp(-0.0114), about 0.0113. The lower clamp keeps the
  // result above 0, which apply_cuts_volume_limiter_ uses to mean "not set yet".
  return static_cast<float>(std::clamp(1.0 - std::exp(-2.0 * M_PI * hz / rate), 0.00001, 0.999));
}

// A list with fewer than two entries yields -1 for both sides, so {4} does not become a
// half-assigned pair.
int32_t PairEntry(const std::vector<int32_t>& list, int i) {
  return list.size() >= 2 ? list[static_cast<size_t>(i)] : -1;
}

// One frame of the tracks routed to the PFL bus: the post-fader signal of PFL-routed tracks, the
// PFL tap of the others; a mono track feeds both sides.
void SumPflTracks(const EngineTrackList& tracks, size_t f, double& sumL, double& sumR) {
  for (EngineTrack* t : tracks) {
    const bool toPfl = t->engine_output_route() == EngineOutputRoute::kPfl;
    const EngineBufferSet& bufs = toPfl ? t->engine_post_fader_buffers() : t->engine_pfl_tap_buffers();
    // A track whose last block is shorter than this frame adds nothing; this is also the only
    // upper bound on the frame index that processPfl passes in.
    if (bufs.empty() || bufs[0].size() <= f) continue;
    const std::vector<float>& right = bufs.size() >= 2 && bufs[1].size() > f ? bufs[1] : bufs[0];
    sumL += bufs[0][f];
    sumR += right[f];
  }
}

}  // namespace

Master::Master(EngineSong* song) : song_(song) {
  for (auto& level : returnLevels) level.store(1.0f);
  // Order of the cut parameters: low and high switch, low and high gain in dB, low and high corner
  // in Hz. Both filters start switched off.
  const float cuts[6] = {0.0f, 0.0f, 0.0f, 0.0f, 80.0f, 12000.0f};
  for (int i = 0; i < 6; ++i) set_cut_param(i, cuts[i]);
  for (int i = 0; i < 2; ++i) {
    masterPair_[static_cast<size_t>(i)].store(i);
    pflPair_[static_cast<size_t>(i)].store(i);
  }
  reset_meters();
  // reset_meters has just raised this request, but nothing has been metered yet, so there is
  // nothing for the render to clear.
  meterResetRequested_.store(false);

  const IAudioConfig* config = song_ ? song_->engine_audio_config() : nullptr;
  const int fpb = config ? config->getFramesPerBuffer() : 512;
  // The engine's block length may grow after the bus is built (a new device); room for the
  // longest block the engine opens keeps the block path free of allocation.
  bufferFrames_ = std::max(static_cast<size_t>(std::max(fpb, 1)), kMinBufferFrames);
  for (size_t c = 0; c < 2; ++c) {
    mixBuffers_[c].assign(bufferFrames_, 0.0f);
    outBuffers_[c].assign(bufferFrames_, 0.0f);
  }
  // The rebuild methods push only up to this capacity, so they never allocate; tracks beyond it
  // are left out of the bus.
  routedTracks_.reserve(kRoutedReserve);
  pflRoutedTracks_.reserve(kRoutedReserve);
  for (auto& bank : pdcBanks_) bank = std::make_unique<PdcDelayBank>();
  // Set last: the process methods give no output until the buffers and delay banks exist.
  ready.store(true);
}

// Asked anew for each block, since the device's block length can change. A length of zero or less
// becomes 0, which render_block_ refuses.
size_t Master::block_frames_() const {
  const IAudioConfig* config = song_ ? song_->engine_audio_config() : nullptr;
  const int fpb = config ? config->getFramesPerBuffer() : 512;
  return fpb > 0 ? static_cast<size_t>(fpb) : 0;
}

// ---- Routed lists ----

void Master::rebuild_routed_tracks(const EngineTrackList& tracks) {
  // A track's position in this list is also its delay line number in mix_routed_tracks_, so a
  // changed order moves tracks to other lines.
  routedTracks_.clear();
  for (EngineTrack* t : tracks) {
    // A track that takes its input from the master output would feed the mix back into itself, so
    // neither bus accepts it.
    if (!t || !t->engine_is_active() || t->engine_internal_input() == InternalInput::kFromMaster) continue;
    // A track routed to the master drops out of this mix while its PFL is on.
    if (t->engine_output_route() == EngineOutputRoute::kMaster && !t->engine_is_pfl()) {
      if (routedTracks_.size() < routedTracks_.capacity()) routedTracks_.push_back(t);
    }
  }
}

void Master::rebuild_pfl_routed_tracks(const EngineTrackList& tracks) {
  pflRoutedTracks_.clear();
  for (EngineTrack* t : tracks) {
    if (!t || !t->engine_is_active() || t->engine_internal_input() == InternalInput::kFromMaster) continue;
    const bool toPfl = t->engine_output_route() == EngineOutputRoute::kPfl;
    // A PFL route admits a track of any kind; the PFL switch counts only for tracks that are not
    // returns.
    if (toPfl || (t->engine_kind() != TrackKind::kReturn && t->engine_is_pfl())) {
      if (pflRoutedTracks_.size() < pflRoutedTracks_.capacity()) pflRoutedTracks_.push_back(t);
    }
  }
}

// ---- Master bus ----

void Master::process(float out[2], int frameIndex) {
  out[0] = out[1] = 0.0f;
  if (!ready.load(std::memory_order_acquire)) return;
  // Frame 0 renders the whole block and later indices only read it back, so a caller must start
  // each block at 0 and go through the frames once.
  if (frameIndex == 0) {
    // The accumulators are plain fields owned by the render, so reset_meters only leaves a request
    // and the clearing happens here.
    if (meterResetRequested_.exchange(false, std::memory_order_acq_rel)) {
      masterAcc_ = {};
      pflAcc_ = {};
    }
    // With a length of 0, every frame of a refused block takes the silent path below instead of
    // replaying the previous block.
    if (!render_block_()) blockFrames_ = 0;
  }
  // Silent frames are metered too, so the meter windows keep running and the readings fall to
  // zero.
  if (frameIndex < 0 || static_cast<size_t>(frameIndex) >= blockFrames_) {
    meter_(masterAcc_, masterMeters, 0.0f, 0.0f, true);
    return;
  }
  out[0] = outBuffers_[0][static_cast<size_t>(frameIndex)];
  out[1] = outBuffers_[1][static_cast<size_t>(frameIndex)];
  meter_(masterAcc_, masterMeters, out[0], out[1], true);
}

// Does in one call what process does frame by frame; use one or the other for a block, as each
// renders it anew.
void Master::process_block(float* left, float* right, size_t frames) {
  if (frames == 0) return;
  if (!ready.load(std::memory_order_acquire)) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return;
  }
  if (meterResetRequested_.exchange(false, std::memory_order_acq_rel)) {
    masterAcc_ = {};
    pflAcc_ = {};
  }
  if (!render_block_()) blockFrames_ = 0;
  const size_t rendered = std::min(frames, blockFrames_);
  const float* outL = outBuffers_[0].data();
  const float* outR = outBuffers_[1].data();
  for (size_t f = 0; f < rendered; ++f) {
    left[f] = outL[f];
    right[f] = outR[f];
    meter_(masterAcc_, masterMeters, outL[f], outR[f], true);
  }
  // If the caller asks for more than was rendered, the rest is silence: 512 wanted and 256
  // rendered leaves 256 zero frames.
  for (size_t f = rendered; f < frames; ++f) {
    left[f] = right[f] = 0.0f;
    meter_(masterAcc_, masterMeters, 0.0f, 0.0f, true);
  }
}

// Adds to what the caller's buffers already hold and does not clear them. Either side may be null;
// its signal is still metered.
void Master::add_pfl_block(float* left, float* right, size_t frames) {
  if (frames == 0 || !ready.load(std::memory_order_acquire)) return;
  Metro* metro = song_ ? song_->engine_metro() : nullptr;
  if (metro) metro->apply_pending_sampler();
  // A non-null metro implies a non-null song_, which is why song_ is used without its own test.
  const bool click = metro && song_->engine_metronome_to_pfl();
  const double volume = pflVolume.load(std::memory_order_relaxed);
  for (size_t f = 0; f < frames; ++f) {
    double sumL = 0.0;
    double sumR = 0.0;
    SumPflTracks(pflRoutedTracks_, f, sumL, sumR);
    if (click) {
      const double m = static_cast<double>(metro->next_click_sample()) * metro->clickVolume;
      sumL += m;
      sumR += m;
    }
    const float l = static_cast<float>(sumL * volume);
    const float r = static_cast<float>(sumR * volume);
    meter_(pflAcc_, pflMeters, l, r, false);
    if (left) left[f] += l;
    if (right) right[f] += r;
  }
}

// Returns false, with nothing rendered, for a block that is empty or longer than the buffers; they
// are never grown here.
bool Master::render_block_() {
  const size_t frames = block_frames_();
  if (frames == 0 || frames > bufferFrames_) return false;
  blockFrames_ = frames;
  for (size_t c = 0; c < 2; ++c) {
    std::fill_n(mixBuffers_[c].begin(), frames, 0.0f);
    std::fill_n(outBuffers_[c].begin(), frames, 0.0f);
  }
  mix_routed_tracks_(frames);
  mix_metronome_(frames);
  // Tracks and click address their delay lines by frame offset within the block, so the bank moves
  // on once, after both have been mixed.
  if (pdcSwitch.load(std::memory_order_relaxed)) pdcBanks_[0]->advance(frames);
  run_plugin_chain_(frames);
  apply_cuts_volume_limiter_(frames);
  return true;
}

void Master::mix_routed_tracks_(size_t frames) {
  float* mixL = mixBuffers_[0].data();
  float* mixR = mixBuffers_[1].data();
  for (size_t i = 0; i < routedTracks_.size(); ++i) {
    EngineTrack* t = routedTracks_[i];
    const EngineBufferSet& bufs = t->engine_post_fader_buffers();
    if (bufs.empty()) continue;
    const std::vector<float>& left = bufs[0];
    const std::vector<float>& right = bufs.size() >= 2 ? bufs[1] : bufs[0];
    const size_t n = std::min({left.size(), right.size(), frames});
    float gain = 1.0f;
    const int id = t->engine_track_id();
    // Return tracks 1000 to 1003 use return levels 0 to 3, so id 1002 reads returnLevels[2]. Other
    // tracks are mixed at unity from their post-fader signal.
    if (t->engine_kind() == TrackKind::kReturn && id >= 1000 && id <= 1003) {
      gain = returnLevels[static_cast<size_t>(id - 1000)].load(std::memory_order_relaxed);
    }
    if (pdc_line_on_(i)) {
      for (size_t f = 0; f < n; ++f) {
        float l = left[f];
        float r = right[f];
        // Replaces l and r in place, so the return gain applies to the delayed signal.
        pdcBanks_[0]->process_line(i, f, l, r);
        mixL[f] += l * gain;
        mixR[f] += r * gain;
      }
      continue;
    }
    // For a mono track l and r point to the same buffer; that does not break the restrict promise,
    // because both are only read.
    const float* __restrict l = left.data();
    const float* __restrict r = right.data();
    float* __restrict ml = mixL;
    float* __restrict mr = mixR;
    for (size_t f = 0; f < n; ++f) {
      ml[f] += l[f] * gain;
      mr[f] += r[f] * gain;
    }
  }
}

void Master::mix_metronome_(size_t frames) {
  Metro* metro = song_ ? song_->engine_metro() : nullptr;
  if (!metro) return;
  metro->apply_pending_sampler();
  // The PFL bus draws the click samples in this case, so none are drawn here. A pending sampler
  // has already been applied either way.
  if (song_->engine_metronome_to_pfl()) return;
  const float volume = metro->clickVolume;
  const bool delayed = metronomeLine_ != kNoMetronomeLine && pdc_line_on_(metronomeLine_);
  for (size_t f = 0; f < frames; ++f) {
    float m = metro->next_click_sample() * volume;
    float r = m;
    if (delayed) pdcBanks_[0]->process_line(metronomeLine_, f, m, r);
    mixBuffers_[0][f] += m;
    mixBuffers_[1][f] += r;
  }
}

void Master::apply_cuts_volume_limiter_(size_t frames) {
  const IAudioConfig* config = song_ ? song_->engine_audio_config() : nullptr;
  // The floor of 8000 keeps the high corner's upper limit at 3600 or more, above its lower limit
  // of 1000, as std::clamp requires. At 44100 the upper limit is 19845.
  const double rate = std::max(config ? config->getSampleRate() : 44100.0, 8000.0);
  const double loF = std::clamp(static_cast<double>(cutParams[4].load()), 20.0, 1000.0);
  const double hiF = std::clamp(static_cast<double>(cutParams[5].load()), 1000.0, std::min(0.45 * rate, 20000.0));
  const float targetLo = TargetCoefficient(loF, rate);
  const float targetHi = TargetCoefficient(hiF, rate);
  // The first block takes the target directly; later ones cover a fifth of the remaining distance,
  // so 0.01 heading for 0.02 goes to 0.012, then 0.0136.
  coefLo_ = coefLo_ == 0.0f ? targetLo : coefLo_ + (targetLo - coefLo_) * 0.2f;
  coefHi_ = coefHi_ == 0.0f ? targetHi : coefHi_ + (targetHi - coefHi_) * 0.2f;
  // A switched-off filter has gain 1, which leaves the signal unchanged; -6 dB gives about 0.5.
  const float gLo = cutParams[0].load() >= 0.5f ? std::pow(10.0f, cutParams[2].load() / 20.0f) : 1.0f;
  const float gHi = cutParams[1].load() >= 0.5f ? std::pow(10.0f, cutParams[3].load() / 20.0f) : 1.0f;
  const float volume = static_cast<float>(masterVolume.load(std::memory_order_relaxed));

  const bool limit = softLimiterEnabled.load(std::memory_order_relaxed) != 0;
  float T = std::clamp(softLimiterThreshold.load(), 0.0f, 0.9999f);
  float C = std::clamp(softLimiterCeiling.load(), 0.0f, 0.9999f);
  // Forces a gap of about 0.0005 so that the division by C - T below cannot be by zero. A
  // threshold of 0.9 with a ceiling of 0.5 becomes 0.4995.
  T = std::min(T, C - 0.0005f);
  C = std::max(C, T + 0.0005f);

  for (size_t f = 0; f < frames; ++f) {
    // The gains glide by 0.3% of the remaining distance per frame, so switching a filter or
    // changing its gain causes no jump.
    gainLoSmoothed_ += (gLo - gainLoSmoothed_) * 0.003f;
    gainHiSmoothed_ += (gHi - gainHiSmoothed_) * 0.003f;
    for (size_t c = 0; c < 2; ++c) {
      double x = mixBuffers_[c][f];
      // lowState_ follows the content below the corner. Adding it times (gain - 1) scales just
      // that part: a gain of 0.5 takes half of it away.
      lowState_[c] += (x - lowState_[c]) * coefLo_;
      x = x + lowState_[c] * (gainLoSmoothed_ - 1.0f);
      // Here the part to scale is what the low-pass leaves over, the content above the corner.
      highState_[c] += (x - highState_[c]) * coefHi_;
      x = x + (x - highState_[c]) * (gainHiSmoothed_ - 1.0f);
      float v = static_cast<float>(x) * volume;
      if (limit) {
        const float a = std::fabs(v);
        // Levels up to T pass unchanged, those from C up are held at C, and a smooth curve joins
        // the two. With T 0.5 and C 0.9, a level of 0.6 gives w 0.25 and comes out at 0.5625.
        if (a > T) {
          float m = C;
          if (a < C) {
            const float w = (a - T) / (C - T);
            m = T + (C - T) * w * w * (3.0f - 2.0f * w);
          }
          v = std::copysign(m, v);
        }
      }
      outBuffers_[c][f] = v;
    }
  }
}

// ---- PFL bus ----

void Master::processPfl(float out[2], int frameIndex) {
  // Single-frame form of add_pfl_block that overwrites out instead of adding to it. Both draw
  // click samples and feed the same accumulator, so a block should go through only one of them.
  out[0] = out[1] = 0.0f;
  if (!ready.load(std::memory_order_acquire) || frameIndex < 0) return;
  const size_t f = static_cast<size_t>(frameIndex);
  double sumL = 0.0;
  double sumR = 0.0;
  SumPflTracks(pflRoutedTracks_, f, sumL, sumR);
  Metro* metro = song_ ? song_->engine_metro() : nullptr;
  if (metro) {
    if (frameIndex == 0) metro->apply_pending_sampler();
    if (song_->engine_metronome_to_pfl()) {
      const double m = static_cast<double>(metro->next_click_sample()) * metro->clickVolume;
      sumL += m;
      sumR += m;
    }
  }
  const double volume = pflVolume.load(std::memory_order_relaxed);
  out[0] = static_cast<float>(sumL * volume);
  out[1] = static_cast<float>(sumR * volume);
  meter_(pflAcc_, pflMeters, out[0], out[1], false);
}

// ---- Meters ----

void Master::meter_(MeterAccumulator_& acc, Meters& meters, float l, float r, bool master) {
  // Gathers kMeterWindow frames, publishes their RMS and peak, then starts afresh; the window is
  // independent of the block length. A steady 0.5 reads 0.5 for both.
  const float v[2] = {l, r};
  for (size_t c = 0; c < 2; ++c) {
    acc.peak[c] = std::max(acc.peak[c], static_cast<double>(std::fabs(v[c])));
    acc.sumSquares[c] += static_cast<double>(v[c]) * v[c];
  }
  if (++acc.frames < kMeterWindow) return;
  for (size_t c = 0; c < 2; ++c) {
    const double rms = std::sqrt(acc.sumSquares[c] / kMeterWindow);
    meters.rms[c].store(static_cast<float>(rms), std::memory_order_relaxed);
    meters.peak[c].store(static_cast<float>(acc.peak[c]), std::memory_order_relaxed);
    // Only the master bus has dB figures and a highest RMS, which stays until reset_meters.
    if (master) {
      rmsDb[c].store(ToDb(rms), std::memory_order_relaxed);
      peakDb[c].store(ToDb(acc.peak[c]), std::memory_order_relaxed);
      if (rms > maxRms[c].load(std::memory_order_relaxed)) maxRms[c].store(rms, std::memory_order_relaxed);
    }
  }
  acc = {};
}

void Master::reset_meters() {
  for (Meters* m : {&masterMeters, &pflMeters}) {
    for (size_t c = 0; c < 2; ++c) {
      m->rms[c].store(0.0f);
      m->peak[c].store(0.0f);
    }
  }
  for (size_t c = 0; c < 2; ++c) {
    rmsDb[c].store(kDbFloor);
    peakDb[c].store(kDbFloor);
    maxRms[c].store(0.0);
  }
  // The published figures are cleared above; this makes the render also drop its partly filled
  // window.
  meterResetRequested_.store(true, std::memory_order_release);
}

// ---- Settings ----

void Master::set_cut_param(int index, float value) {
  // A bad index or a non-finite value leaves the old setting in place, which keeps NaN out of the
  // filter states.
  if (index < 0 || index > 5 || !std::isfinite(value)) return;
  switch (index) {
    case 0:
    case 1: value = value >= 0.5f ? 1.0f : 0.0f; break;
    case 2:
    case 3: value = std::clamp(value, -24.0f, 24.0f); break;
    case 4: value = std::clamp(value, 20.0f, 1000.0f); break;
    default: value = std::clamp(value, 1000.0f, 20000.0f); break;
  }
  cutParams[static_cast<size_t>(index)].store(value);
}

float Master::get_cut_param(int index) const {
  if (index < 0 || index > 5) return 0.0f;
  return cutParams[static_cast<size_t>(index)].load();
}

// Levels end up in 0..1, so a return can be turned down but not boosted.
void Master::setReturnLevel(int index, float level) {
  if (index < 0 || index > 3 || !std::isfinite(level)) return;
  returnLevels[static_cast<size_t>(index)].store(std::clamp(level, 0.0f, 1.0f));
}

float Master::getReturnLevel(int index) const {
  if (index < 0 || index > 3) return 0.0f;
  return returnLevels[static_cast<size_t>(index)].load();
}

void Master::set_outChs(std::vector<int32_t> channels) { exchange_outChs(channels); }

// Swaps the lists, so the caller gets the old one back and its memory is not freed under the lock.
// While ready is false the process methods return silence.
void Master::exchange_outChs(std::vector<int32_t>& channels) {
  ready.store(false, std::memory_order_release);
  {
    std::lock_guard lock(channelMutex_);
    outChannels_.swap(channels);
    // The first two channels are also published as atomics, so that master_out_channel needs no
    // lock.
    for (int i = 0; i < 2; ++i) masterPair_[static_cast<size_t>(i)].store(PairEntry(outChannels_, i));
  }
  if (song_) {
    // Read without the lock: this thread is the list's only writer.
    const std::shared_ptr<const EngineTrackList> tracks = song_->engine_track_snapshot();
    for (EngineTrack* t : *tracks) {
      if (t && t->engine_output_route() == EngineOutputRoute::kMaster) t->follow_master_outChs(outChannels_);
    }
  }
  ready.store(true, std::memory_order_release);
}

// Unlike exchange_outChs, this does not lower ready, and no track's channel list is touched.
void Master::set_pfl_outChs(std::vector<int32_t> channels) {
  std::lock_guard lock(channelMutex_);
  pflOutChannels_ = std::move(channels);
  for (int i = 0; i < 2; ++i) pflPair_[static_cast<size_t>(i)].store(PairEntry(pflOutChannels_, i));
}

std::vector<int32_t> Master::get_outChs() const {
  std::lock_guard lock(channelMutex_);
  return outChannels_;
}

bool Master::outChs_equal(const std::vector<int32_t>& channels) const {
  std::lock_guard lock(channelMutex_);
  return outChannels_ == channels;
}

// Reuses the memory of out, so there is no allocation when it already has enough room.
void Master::copy_outChs_into(std::vector<int32_t>& out) const {
  std::lock_guard lock(channelMutex_);
  out.assign(outChannels_.begin(), outChannels_.end());
}

void Master::copy_pfl_outChs_into(std::vector<int32_t>& out) const {
  std::lock_guard lock(channelMutex_);
  out.assign(pflOutChannels_.begin(), pflOutChannels_.end());
}

std::vector<int32_t> Master::get_pfl_outChs() const {
  std::lock_guard lock(channelMutex_);
  return pflOutChannels_;
}

int32_t Master::master_out_channel(int i) const {
  return i == 0 || i == 1 ? masterPair_[static_cast<size_t>(i)].load(std::memory_order_acquire) : -1;
}

int32_t Master::pfl_out_channel(int i) const {
  return i == 0 || i == 1 ? pflPair_[static_cast<size_t>(i)].load(std::memory_order_acquire) : -1;
}

void Master::set_soft_limiter_enabled(bool enabled) { softLimiterEnabled.store(enabled ? 1 : 0); }

void Master::set_soft_limiter_threshold(float t) {
  if (!std::isfinite(t)) return;
  const float threshold = std::clamp(t, 0.0f, 0.9999f);
  softLimiterThreshold.store(threshold);
  // Pushes the ceiling up to stay above the threshold: 0.9 against a ceiling of 0.8 moves it to
  // 0.901. At the top both can be 0.9999, and the render then makes the gap itself.
  if (threshold >= softLimiterCeiling.load()) softLimiterCeiling.store(std::min(threshold + 0.001f, 0.9999f));
}

void Master::set_soft_limiter_ceiling(float c) {
  if (!std::isfinite(c)) return;
  const float ceiling = std::clamp(c, 0.0f, 0.9999f);
  softLimiterCeiling.store(ceiling);
  // The mirror case: a ceiling of 0.5 under a threshold of 0.8 pulls the threshold down to 0.499.
  if (ceiling <= softLimiterThreshold.load()) softLimiterThreshold.store(std::max(ceiling - 0.001f, 0.0f));
}

// ---- Recording ----

void Master::record_block(const float* interleaved, uint32_t frames) {
  // Frames that arrive while recording is off or paused are dropped, not kept for later.
  if (!recording.load(std::memory_order_acquire) || recordingPaused.load(std::memory_order_acquire)) return;
  recorder_.push(interleaved, frames);
}

}  // namespace tw
