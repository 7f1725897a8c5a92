// One engine block of one track: monitoring, recording, the layers of the current cell, the
// MIDI stage, the insert chain with its delay measurement, de-click, mixer and meters.
#include "records/session_modes.h"
#include "session/tracks/track_process.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "runtime/preferences.h"
#include "engine/audio_config.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/track_process_internal.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Advanced once per track per block by every track's render.
std::atomic<uint64_t> gRenderPassNumber{0};

int32_t MicrosBetween(Clock::time_point a, Clock::time_point b) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return static_cast<int32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
}

void RaiseMax(std::atomic<int32_t>& target, int32_t value) {
  int32_t cur = target.load(std::memory_order_relaxed);
  while (value > cur && !target.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

bool FitsBlock(const std::vector<float>& v, uint64_t frames) { return v.size() == frames; }

// The engine's block-wide timing counters (the AudioServer is the only real engine).
AudioServer* EngineOf(IAudioConfig* cfg) { return dynamic_cast<AudioServer*>(cfg); }

double EngineRate(const IAudioConfig* cfg) {
  const double r = cfg ? cfg->getSampleRate() : 0.0;
  return std::isfinite(r) && r > 0.0 ? r : 44100.0;
}

}  // namespace

std::pair<float, float> ComputePanGains(float p, int law) {
  p = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.5f;
  if (law == 0) return {1.0f - p, p};
  if (law == 2) return p < 0.5f ? std::pair<float, float>{1.0f, 2.0f * p} : std::pair<float, float>{2.0f * (1.0f - p), 1.0f};
  const float halfPi = 1.5707964f;
  return {std::cos(p * halfPi), std::sin(p * halfPi)};
}

std::pair<float, float> ComputeMonitorGains(int style, bool autoMonitorActive, float mon, int curve, bool audioTrack) {
  if (style == MonitorStyle::kInputOnly) return {1.0f, 0.0f};
  if (style == MonitorStyle::kAuto) {
    if (autoMonitorActive) return ComputePanGains(mon, curve);
    if (audioTrack) return {0.0f, ComputePanGains(mon, curve).second};
    return {0.0f, 1.0f};
  }
  return {0.0f, 1.0f};
}

namespace {

// Copies the block's left and right (left again when right is empty) into the input buffers;
// false, with the buffers cleared, when they do not fit the block.
bool LoadInputBuffers(std::vector<std::vector<float>>& inputBuffer, const std::vector<float>& left,
                      const std::vector<float>& right, uint64_t frames) {
  if (inputBuffer.size() >= 2 && FitsBlock(inputBuffer[0], frames) && FitsBlock(inputBuffer[1], frames)) {
    const std::vector<float>& r = right.empty() ? left : right;
    for (int side = 0; side < 2; ++side) {
      std::vector<float>& dst = inputBuffer[static_cast<size_t>(side)];
      std::fill(dst.begin(), dst.end(), 0.0f);
      const std::vector<float>& src = side == 0 ? left : r;
      std::copy_n(src.begin(), std::min<size_t>(src.size(), frames), dst.begin());
    }
    return true;
  }
  for (auto& b : inputBuffer) std::fill(b.begin(), b.end(), 0.0f);
  return false;
}

}  // namespace

// The feeds run inside the block render, which never waits: while another thread holds the
// track's mutex (its buffers are being replaced) the block goes without the feed.
void Track::feed_return_input(const std::vector<float>& left, const std::vector<float>& right, uint64_t frames) {
  if (!is_return_track() || frames == 0) return;
  std::unique_lock lock(trackMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  inputBuffersClear = false;
  LoadInputBuffers(inputBuffer, left, right, frames);
}

void Track::feed_internal_input(const std::vector<float>& left, const std::vector<float>& right, uint64_t frames) {
  if (frames == 0) return;
  std::unique_lock lock(trackMutex, std::try_to_lock);
  if (lock.owns_lock()) inputBuffersClear = false;
  inputFeedPresent.store(lock.owns_lock() && LoadInputBuffers(inputBuffer, left, right, frames));
}

namespace {

// Runs slots 0..31 that `wants` accepts over the process buffers; a plug-in that returns its own
// buffers feeds the next one, and the final buffers are copied back. Returns the measured
// delay total (8193 when it passes 8192); `measuring` turns false when a plug-in cannot be
// measured.
template <typename Snapshot, typename Wants>
int64_t RunInsertChain(Track& t, Snapshot& plugins, uint64_t frames, size_t outCount, double engineRate,
                       bool& measuring, Wants wants) {
  // A device block longer than any plug-in accepts in one call (the built-in effects take up to
  // 8192 frames) runs through the whole chain in pieces, so that no slot turns transparent.
  constexpr uint64_t kMaxPiece = 8192;
  int64_t total = 0;
  const size_t nch = std::min<size_t>(t.processBuffer.size(), Track::kMaxProcessChannels);
  const int64_t rateInt = static_cast<int64_t>(engineRate);
  auto& pb = t.processBuffer;
  for (uint64_t start = 0; start < frames; start += kMaxPiece) {
    const uint64_t n = std::min(kMaxPiece, frames - start);
    std::array<float*, Track::kMaxProcessChannels> own{};
    for (size_t c = 0; c < nch; ++c) own[c] = pb[c].data() + start;
    float** chans = own.data();
    int count = static_cast<int>(nch);
    for (int i = 0; i < Track::kPluginSlotCount; ++i) {
      IPlugin* p = plugins.plugin[static_cast<size_t>(i)];
      if (!p || plugins.bypassed[static_cast<size_t>(i)] || !p->isLoaded() || !wants(p)) continue;
      const Clock::time_point t0 = Clock::now();
      const int outs = static_cast<int>(std::clamp<int64_t>(p->getNumOutputs(), 0, Track::kMaxProcessChannels));
      float** out = p->processChunk(chans, count, outs, static_cast<int>(n));
      const Clock::time_point t1 = Clock::now();
      if (measuring && start == 0) {
        const int64_t lat = p->getReportedLatency();
        if (out && lat >= 0 && p->getSampleRate() == rateInt) {
          total = lat > 8192 - total ? 8193 : total + lat;
        } else {
          measuring = false;
        }
      }
      if (out) {
        chans = out;
        count = outs;
        const int32_t us = MicrosBetween(t0, t1);
        if (us > t.maxPluginMicrosThisBlock) {
          t.maxPluginMicrosThisBlock = us;
          t.slowestPluginSlotThisBlock = i;
        }
      }
    }
    if (chans == own.data()) continue;
    if (count == 1 && pb.size() >= 2) {
      for (size_t c = 0; c < 2; ++c) {
        if (chans[0] && FitsBlock(pb[c], frames)) std::memcpy(pb[c].data() + start, chans[0], n * sizeof(float));
      }
    } else {
      const size_t m = std::min<size_t>(static_cast<size_t>(std::max(count, 0)), outCount);
      for (size_t c = 0; c < m && c < pb.size(); ++c) {
        if (chans[c] && chans[c] != pb[c].data() + start && FitsBlock(pb[c], frames)) {
          std::memcpy(pb[c].data() + start, chans[c], n * sizeof(float));
        }
      }
    }
  }
  return total;
}

void RecordPluginStage(Track& t, int32_t pluginMicros) {
  t.totalPluginMicros.fetch_add(static_cast<uint64_t>(pluginMicros), std::memory_order_relaxed);
  t.lastPluginMicros.store(pluginMicros, std::memory_order_relaxed);
  RaiseMax(t.maxPluginStageMicros, pluginMicros);
  if (t.maxPluginMicrosThisBlock > t.maxSinglePluginMicros.load(std::memory_order_relaxed)) {
    RaiseMax(t.maxSinglePluginMicros, t.maxPluginMicrosThisBlock);
    if (t.slowestPluginSlotThisBlock >= 0) {
      t.maxSinglePluginSlot.store(t.slowestPluginSlotThisBlock, std::memory_order_relaxed);
    }
  }
}

// Ends the meter window once it holds 1024 frames: publishes its RMS and peaks and starts the
// next one.
void CloseFullMeterWindow(Track& t) {
  if (t.meterFrames < 1024) return;
  t.windowRmsL = std::sqrt(t.sumSquaresL / 1024.0f);
  t.windowRmsR = std::sqrt(t.sumSquaresR / 1024.0f);
  t.windowPeakL = t.peakAccL;
  t.windowPeakR = t.peakAccR;
  t.sumSquaresL = t.sumSquaresR = t.peakAccL = t.peakAccR = 0.0f;
  t.meterFrames = 0;
  t.rmsL.store(t.windowRmsL, std::memory_order_relaxed);
  t.rmsR.store(t.windowRmsR, std::memory_order_relaxed);
  t.peakL.store(t.windowPeakL, std::memory_order_relaxed);
  t.peakR.store(t.windowPeakR, std::memory_order_relaxed);
  if (t.windowRmsL > t.maxRmsL.load(std::memory_order_relaxed)) t.maxRmsL.store(t.windowRmsL, std::memory_order_relaxed);
  if (t.windowRmsR > t.maxRmsR.load(std::memory_order_relaxed)) t.maxRmsR.store(t.windowRmsR, std::memory_order_relaxed);
}

// Whether MixAndMeter leaves process buffers that hold only +0 as they are: the EQ is flat (a
// non-flat one may still ring) and every gain is finite and not negative, so each product is +0.
bool MixKeepsSilence(const Track& t) {
  auto plain = [](float g) { return std::isfinite(g) && g >= 0.0f; };
  if (t.eq[0] != 0.0f || t.eq[1] != 0.0f || t.eq[2] != 0.0f) return false;
  const float trackGain = t.gain.load(std::memory_order_relaxed);
  const float fader = t.muted.load(std::memory_order_relaxed) ? 0.0f : t.volume.load(std::memory_order_relaxed);
  return plain(fader) && plain(trackGain) && plain(trackGain * t.panGainLeft) && plain(trackGain * t.panGainRight);
}

// MixAndMeter over silent process buffers (MixKeepsSilence holds): the buffers stay +0 and the
// meter sums and peaks gain nothing, so only the meter windows move on, closing as they would.
void MeterSilence(Track& t, uint64_t frames) {
  if (t.processBuffer.empty() || !FitsBlock(t.processBuffer[0], frames)) return;
  uint64_t i = 0;
  while (i < frames) {
    const uint64_t n = std::min<uint64_t>(frames - i, static_cast<uint64_t>(1024 - t.meterFrames));
    t.meterFrames += static_cast<int32_t>(n);
    i += n;
    CloseFullMeterWindow(t);
  }
}

// Clears the pre-fader buffers that fit the block, except those in `keep` (bit per channel).
void ClearPreFaderBuffers(Track& t, uint64_t frames, uint64_t keep) {
  for (size_t c = 0; c < t.outputBuffer.size(); ++c) {
    if (c < 64 && (keep >> c & 1u) != 0) continue;
    if (FitsBlock(t.outputBuffer[c], frames)) std::memset(t.outputBuffer[c].data(), 0, frames * sizeof(float));
  }
}

// Four meter lanes in one vector (GCC's vector extension: lane-wise IEEE operations).
typedef float MeterLanes __attribute__((vector_size(16)));
typedef uint32_t MeterBits __attribute__((vector_size(16)));

MeterLanes LoadLanes(const float* p) {
  MeterLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreLanes(float* out, MeterLanes lo, MeterLanes hi) {
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
}

// std::fabs of each lane: the sign bit cleared.
MeterLanes AbsLanes(MeterLanes v) {
  return std::bit_cast<MeterLanes>(std::bit_cast<MeterBits>(v) & 0x7fffffffu);
}

// std::max(acc, x) of each lane, NaNs included: x where acc < x, else acc.
MeterLanes MaxLanes(MeterLanes acc, MeterLanes x) { return acc < x ? x : acc; }

// EQ, gain and pan into the pre-fader copy, the fader into the process buffers, then the
// meter windows of 1024 frames, which run across blocks. With `preFaderCleared` false the
// pre-fader buffers still hold the last block: those the mix does not write are cleared.
void MixAndMeter(Track& t, uint64_t frames, size_t outCount, bool preFaderCleared) {
  auto& pbs = t.processBuffer;
  const bool eqFlat = t.eq[0] == 0.0f && t.eq[1] == 0.0f && t.eq[2] == 0.0f;
  const float fader = t.muted.load(std::memory_order_relaxed) ? 0.0f : t.volume.load(std::memory_order_relaxed);
  const float trackGain = t.gain.load(std::memory_order_relaxed);
  const size_t mixChannels = std::min(pbs.size(), outCount);
  uint64_t written = 0;
  for (size_t l = 0; l < mixChannels; ++l) {
    if (!FitsBlock(pbs[l], frames)) continue;
    // Channels past the second have no pan gain and no EQ of their own: gain alone.
    const float chGain = trackGain * (l == 0 ? t.panGainLeft : (l == 1 ? t.panGainRight : 1.0f));
    TrackEq* filter = (eqFlat || l > 1) ? nullptr : (l == 0 ? t.eqLeft.get() : t.eqRight.get());
    float* pb = pbs[l].data();
    float* ob = l < t.outputBuffer.size() && FitsBlock(t.outputBuffer[l], frames) ? t.outputBuffer[l].data() : nullptr;
    if (filter) {
      for (uint64_t i = 0; i < frames; ++i) pb[i] = filter->process_sample(pb[i]);
    }
    if (ob) {
      if (l < 64) written |= uint64_t{1} << l;
      for (uint64_t i = 0; i < frames; ++i) {
        const float y = chGain * pb[i];
        ob[i] = y;
        pb[i] = y * fader;
      }
    } else {
      for (uint64_t i = 0; i < frames; ++i) pb[i] = chGain * pb[i] * fader;
    }
  }
  if (!preFaderCleared) ClearPreFaderBuffers(t, frames, written);
  if (pbs.empty() || !FitsBlock(pbs[0], frames)) return;
  const float* l = pbs[0].data();
  const float* r = pbs.size() >= 2 && FitsBlock(pbs[1], frames) ? pbs[1].data() : l;
  // Sums and peaks run over the stretch up to the next window end in eight lanes, frame
  // i + k in lane k % 8, held as two vectors of four: each lane does the scalar operations in
  // the same order, so the sums are those of a plain loop over the lanes.
  constexpr int kLanes = 8;
  uint64_t i = 0;
  while (i < frames) {
    const uint64_t n = std::min<uint64_t>(frames - i, static_cast<uint64_t>(1024 - t.meterFrames));
    float sl[kLanes] = {}, sr[kLanes] = {}, pl[kLanes] = {}, pr[kLanes] = {};
    uint64_t k = 0;
    {
      MeterLanes sl0{}, sl1{}, sr0{}, sr1{}, pl0{}, pl1{}, pr0{}, pr1{};
      for (; k + kLanes <= n; k += kLanes) {
        const MeterLanes a0 = LoadLanes(l + i + k), a1 = LoadLanes(l + i + k + 4);
        const MeterLanes b0 = LoadLanes(r + i + k), b1 = LoadLanes(r + i + k + 4);
        sl0 += a0 * a0;
        sl1 += a1 * a1;
        sr0 += b0 * b0;
        sr1 += b1 * b1;
        pl0 = MaxLanes(pl0, AbsLanes(a0));
        pl1 = MaxLanes(pl1, AbsLanes(a1));
        pr0 = MaxLanes(pr0, AbsLanes(b0));
        pr1 = MaxLanes(pr1, AbsLanes(b1));
      }
      StoreLanes(sl, sl0, sl1);
      StoreLanes(sr, sr0, sr1);
      StoreLanes(pl, pl0, pl1);
      StoreLanes(pr, pr0, pr1);
    }
    for (; k < n; ++k) {
      const float a = l[i + k];
      const float b = r[i + k];
      sl[0] += a * a;
      sr[0] += b * b;
      pl[0] = std::max(pl[0], std::fabs(a));
      pr[0] = std::max(pr[0], std::fabs(b));
    }
    for (int j = 0; j < kLanes; ++j) {
      t.sumSquaresL += sl[j];
      t.sumSquaresR += sr[j];
      t.peakAccL = std::max(t.peakAccL, pl[j]);
      t.peakAccR = std::max(t.peakAccR, pr[j]);
    }
    t.meterFrames += static_cast<int32_t>(n);
    i += n;
    CloseFullMeterWindow(t);
  }
}

}  // namespace

void Track::process(uint64_t frames, const MidiInputEvent* events, uint64_t eventCount) {
  BlockContext_ block;
  block.start = Clock::now();
  block.frames = frames;
  block.events = events;
  block.eventCount = events ? eventCount : 0;
  begin_block_();
  render_block_(block);
  finish_block_(block);
}

void Track::begin_block_() {
  chainLatency.store(-1, std::memory_order_relaxed);
  inputMonitored.store(true, std::memory_order_relaxed);
  recordingActive.store(isRecording.load() || isTriggeredForRecording, std::memory_order_relaxed);
  // Sequentially consistent, as the slot array publication that reads it (publish_plugin_slot_).
  renderPassCounter.fetch_add(1);
}

void Track::render_block_(BlockContext_& b) {
  if (!audioCfg_ || !is_audio_engine_ready() || !engineActive.load(std::memory_order_acquire) || b.frames == 0) return;
  b.trackType = type.load(std::memory_order_relaxed);
  b.engineRate = EngineRate(audioCfg_);
  map_channels_(b);
  clear_block_buffers_(b);
  b.owner = song;
  if (!b.owner) {
    settle_pre_fader_buffers_(b);
    return;
  }
  if (b.trackType == TrackType::kRecordMonitor) {
    process_record_monitor(b.frames, b.fed);
    return;
  }
  if (b.trackType == TrackType::kReturn) {
    b.plugins.take(pluginSlotArrays_.published());
    process_return_(b.frames, b.plugins);
    return;
  }
  b.cell = get_current_scene();
  if (!b.cell) {
    settle_pre_fader_buffers_(b);
    return;
  }
  b.plugins.take(pluginSlotArrays_.published());
  decide_monitoring_(b);
  copy_device_input_(b);
  decide_effect_activity_(b);
  reset_pending_midi_clips_(b);
  collect_layers_(b);
  meter_record_input_(b);
  record_audio_(b);
  record_midi_(b);
  ask_take_restart_at_limit_(b);
  // The stage clocks are read only around stages that had work: a stopped track reads the
  // clock at its start and its end alone.
  const bool layerWork = b.audioRecording || !recordLayers.empty() || !playLayers.empty();
  b.layersDone = layerWork ? Clock::now() : b.start;
  layerStageMicros.store(MicrosBetween(b.start, b.layersDone), std::memory_order_relaxed);
  mix_layers_(b);
  // MIDI stage: generation, the auto-stop check, routing. An audio track without events has
  // none.
  const bool midiWork = b.trackType == TrackType::kMidi || b.eventCount != 0;
  run_midi_generation_(b.midi, b.frames, b.events, b.eventCount);
  b.midiDone = midiWork ? Clock::now() : b.mixDone;
  midiStageMicros.store(MicrosBetween(b.mixDone, b.midiDone), std::memory_order_relaxed);
  stop_when_nothing_plays_(b);
  run_midi_routing_(b.midi, b.plugins, b.frames, b.events, b.eventCount);
  b.routeDone = midiWork ? Clock::now() : b.midiDone;
  midiRouteStageMicros.store(MicrosBetween(b.midiDone, b.routeDone), std::memory_order_relaxed);
  monitor_input_(b);
  declick_(b);
  decide_delay_measurement_(b);
  run_inserts_(b);
  restart_instrument_transport_(b);
  if (effectTailBlocks != 0) effectTailBlocks = b.effectsRun ? effectTailBlocks - 1 : 0;
  b.chainDone = b.chainRan ? Clock::now() : b.routeDone;
  const int32_t pluginMicros = MicrosBetween(b.routeDone, b.chainDone);
  if (b.engine) b.engine->blockPluginMicros.fetch_add(pluginMicros, std::memory_order_relaxed);
  RecordPluginStage(*this, pluginMicros);
  finish_midi_hold_(b.midi, b.plugins, b.frames, b.eventCount != 0 || b.midi.count != 0 || !midiPlayLayers.empty());
  mix_and_meter_(b);
}

void Track::map_channels_(BlockContext_& b) {
  // The published copies: another thread may change the lists themselves under channelsMutex,
  // which the render never takes.
  b.inCount = static_cast<size_t>(std::max(0, inChannelsLiveCount.load(std::memory_order_acquire)));
  for (size_t j = 0; j < b.inCount; ++j) b.inMap[j] = inChannelsLive[j].load(std::memory_order_relaxed);
  b.outCount = static_cast<size_t>(std::max(0, engine_output_channel_count()));
  if (b.inCount == 0) {
    noInputChannelsCount.fetch_add(1, std::memory_order_relaxed);
    noInputChannelsTrackId.store(id, std::memory_order_relaxed);
  }
}

// Buffers the last block left at +0 are not cleared again. The pre-fader buffers of an audio or
// MIDI track are left to the mixer, which overwrites those it uses and clears the rest.
void Track::clear_block_buffers_(BlockContext_& b) {
  const uint64_t frames = b.frames;
  auto clear = [frames](std::vector<std::vector<float>>& list) {
    for (auto& buf : list) {
      if (FitsBlock(buf, frames)) std::memset(buf.data(), 0, frames * sizeof(float));
    }
  };
  const bool mainPath = b.trackType != TrackType::kRecordMonitor && b.trackType != TrackType::kReturn;
  if (!mixBuffersClear) {
    clear(processBuffer);
    if (!mainPath) clear(outputBuffer);
  }
  b.preFaderPending = mainPath && !mixBuffersClear;
  mixBuffersClear = false;
  b.fed = inputFeedPresent.exchange(false);
  if (b.trackType != TrackType::kReturn && !b.fed && !inputBuffersClear) {
    clear(inputBuffer);
    inputBuffersClear = true;
  }
}

void Track::settle_pre_fader_buffers_(BlockContext_& b) {
  if (!b.preFaderPending) return;
  ClearPreFaderBuffers(*this, b.frames, 0);
  b.preFaderPending = false;
}

void Track::decide_monitoring_(BlockContext_& b) {
  b.style = monitorStyle.load(std::memory_order_relaxed);
  const bool isArmed = armed != 0;
  b.audioTrack = b.trackType == TrackType::kAudio;
  const bool independent = b.audioTrack && is_monitor_auto_independent_of_arm();
  const bool autoMonitorActive = isArmed || independent;
  b.monitorActive = b.style == MonitorStyle::kInputOnly || (b.style == MonitorStyle::kAuto && (isArmed || independent));
  b.midi.midiThru = b.trackType == TrackType::kMidi && isArmed && (b.style == MonitorStyle::kAuto || b.style == MonitorStyle::kInputOnly);
  b.inputGain = ComputeMonitorGains(b.style, autoMonitorActive, mon.load(), GetMonMixCurve(), b.audioTrack).first;
  if (b.trackType == TrackType::kMidi) b.inputGain = 0.0f;
}

void Track::copy_device_input_(BlockContext_& b) {
  b.inputBlock = audioCfg_->getCurrentInputBlock();
  b.deviceInputs = audioCfg_->getInputChannelCount();
  if (!b.audioTrack || b.fed || !b.inputBlock || b.deviceInputs < 1 || inputBuffer.empty() || !b.monitorActive) return;
  auto copyChannel = [&](int32_t deviceChannel, size_t buffer) {
    if (buffer >= inputBuffer.size() || !FitsBlock(inputBuffer[buffer], b.frames)) return;
    if (deviceChannel < 0 || deviceChannel >= b.deviceInputs || !b.inputBlock[deviceChannel]) return;
    inputBuffersClear = false;
    std::memcpy(inputBuffer[buffer].data(), b.inputBlock[deviceChannel], b.frames * sizeof(float));
  };
  if (b.inCount >= 2) {
    for (size_t k = 0; k < std::min(inputBuffer.size(), b.inCount); ++k) copyChannel(b.inMap[k], k);
  } else if (b.inCount == 1) {
    copyChannel(b.inMap[0], 0);
    if (inputBuffer.size() >= 2) copyChannel(b.inMap[0], 1);
  }
}

void Track::decide_effect_activity_(BlockContext_& b) {
  if (effectTailRequest.exchange(false)) {
    effectTailBlocks = std::max(1, static_cast<int>(2.0 * b.engineRate / static_cast<double>(b.frames)));
  }
  b.playingNow = isPlaying.load(std::memory_order_relaxed);
  b.recordingNow = isRecording.load(std::memory_order_relaxed);
  b.effectsRun = false;
  // The transport does not gate the effects: with it stopped they still process a monitored
  // input and their tails; a stopped slot passes its audio through by itself.
  if (b.playingNow || b.recordingNow || (b.monitorActive && b.inputGain > 0.0f) || effectTailBlocks != 0) {
    for (int i = 0; i < kPluginSlotCount && !b.effectsRun; ++i) {
      IPlugin* p = b.plugins.plugin[static_cast<size_t>(i)];
      b.effectsRun = p && !b.plugins.bypassed[static_cast<size_t>(i)] && !p->isInstrument();
    }
  }
}

void Track::reset_pending_midi_clips_(BlockContext_& b) {
  recordLayers.clear();
  playLayers.clear();
  midiPlayLayers.clear();
  playGains.clear();
  playPanLeft.clear();
  playPanRight.clear();
  playMono.clear();
  if (b.trackType != TrackType::kMidi) return;
  for (Layer* l : b.cell->layers) {
    if (!l || !l->midi || !MidiClip::apply_pending(l->midi)) continue;
    l->reset_midi_playback_state();
    l->midiResync = l->playing;
    if (l->playing || instrumentNoteCount != 0 || instrumentHoldBlocks != 0 || soundingInputNotes.load() != 0 ||
        inputHoldBlocks.load() != 0) {
      midiResetPending = true;
      b.midi.allNotesOffRequested = true;
    }
  }
}

void Track::collect_layers_(BlockContext_& b) {
  // One walk over the pool collects the layers to record and to play and keeps the published
  // snapshot of every other layer with a clip current. Layers are large and scattered, so
  // the walk touches each one once and fetches the next ones ahead.
  const bool collected = b.playingNow || b.recordingNow;
  const bool transportRunning = b.owner->transportRunning.load(std::memory_order_relaxed);
  const uint64_t serial = gRenderPassNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t epoch = b.owner->transportResetSerial.load(std::memory_order_relaxed);
  const int trackType = b.trackType;
  // Only the slots the cell's index marks as live or recording are visited: a free slot adds
  // nothing to the lists and needs no snapshot.
  const std::vector<Layer*>& pool = b.cell->layers;
  std::array<uint16_t, Scene::kIndexedSlotLimit> visit;
  const int indexed = b.cell->collect_slots_in_use(visit.data());
  const size_t visitCount = indexed >= 0 ? static_cast<size_t>(indexed) : pool.size();
  auto slotAt = [&](size_t k) { return indexed >= 0 ? pool[visit[k]] : pool[k]; };
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < visitCount; ++k) {
    if (k + kAhead < visitCount) __builtin_prefetch(slotAt(k + kAhead));
    Layer* l = slotAt(k);
    if (!l) continue;
    bool listed = false;
    if (collected) {
      if (l->recording && (trackType == TrackType::kMidi ? l->midi != nullptr : l->clip != nullptr)) {
        recordLayers.push_back(l);
        listed = true;
      }
      if ((transportRunning || !b.recordingNow) && l->playing && !l->slotFree) {
        if (trackType == TrackType::kMidi) {
          if (l->midi) {
            midiPlayLayers.push_back(l);
            listed = true;
          }
        } else if (l->clip) {
          playLayers.push_back(l);
          playGains.push_back(b.style == MonitorStyle::kInputOnly ? 0.0f : l->Volume * l->Gain);
          playPanLeft.push_back(l->panGainLeft);
          playPanRight.push_back(l->panGainRight);
          playMono.push_back(l->clip->channels < 2 ? 1 : 0);
          listed = true;
        }
      }
    }
    if (!listed && !l->slotFree && (l->playing || l->recording)) b.otherLayerInUse = true;
    if (!l->clip || l->slotFree || (collected && l->playing)) continue;
    LayerPlaybackSnapshot snap;
    if (!l->read_audio_playback_snapshot(snap) || snap.phaseRevision != l->get_phase_revision() ||
        snap.transportEpoch != epoch) {
      l->prepare_block(serial, false);
    }
  }
  for (Layer* l : playLayers) l->prepare_block(serial, true);
}

void Track::meter_record_input_(BlockContext_& b) {
  if (!b.audioTrack || !b.inputBlock || recordLayers.empty()) {
    recordRmsL.store(0.0f);
    recordRmsR.store(0.0f);
    recordPeakL.store(0.0f);
    recordPeakR.store(0.0f);
    return;
  }
  b.audioRecording = true;
  const int32_t left = b.inCount >= 1 ? b.inMap[0] : 0;
  const int32_t right = b.inCount >= 2 ? b.inMap[1] : left;
  auto meter = [&](int32_t ch, std::atomic<float>& rms, std::atomic<float>& peak) {
    if (ch < 0 || ch >= b.deviceInputs || !b.inputBlock[ch]) {
      rms.store(0.0f);
      peak.store(0.0f);
      return;
    }
    double sum = 0.0;
    float pk = 0.0f;
    for (uint64_t i = 0; i < b.frames; ++i) {
      const float x = b.inputBlock[ch][i];
      sum += static_cast<double>(x) * x;
      pk = std::max(pk, std::fabs(x));
    }
    rms.store(static_cast<float>(std::sqrt(sum / static_cast<double>(b.frames))));
    peak.store(pk);
  };
  meter(left, recordRmsL, recordPeakL);
  meter(right, recordRmsR, recordPeakR);
}

uint64_t Track::frames_before_take_limit_(BlockContext_& b, const Layer* l, uint64_t wanted) {
  if (quantizeMode != QuantizeMode::kRandomLength) return wanted;
  const int64_t pos = l->playhead > 0.0f ? static_cast<int64_t>(l->playhead) : 0;
  const int64_t left = static_cast<int64_t>(l->qRandomTargetFrames) - pos;
  if (l->qRandomTargetFrames <= 0 || left <= 0) {
    b.limitReached = true;
    return 0;
  }
  return std::min<uint64_t>(wanted, static_cast<uint64_t>(left));
}

void Track::note_take_limit_(BlockContext_& b, const Layer* l) {
  if (quantizeMode == QuantizeMode::kRandomLength && l->qRandomTargetFrames > 0 && l->playhead >= static_cast<float>(l->qRandomTargetFrames)) {
    b.limitReached = true;
  }
}

void Track::record_audio_(BlockContext_& b) {
  if (!recordLayers.empty()) recordingActive.store(true, std::memory_order_relaxed);
  if (!b.audioRecording) return;
  const int recordChannels = static_cast<int>(std::max<size_t>(1, b.inCount));
  std::array<int, kMaxProcessChannels> recordMap{};
  for (int c = 0; c < recordChannels; ++c) {
    recordMap[static_cast<size_t>(c)] = static_cast<size_t>(c) < b.inCount ? b.inMap[static_cast<size_t>(c)] : b.inMap[0];
  }
  for (Layer* l : recordLayers) {
    if (!l->clip) continue;
    const uint64_t wanted = frames_before_take_limit_(b, l, b.frames);
    if (wanted == 0) continue;
    uint64_t taken = 0;
    if (l->is_recording_audio()) {
      taken = l->capture_input(b.inputBlock, recordMap.data(), recordChannels, b.deviceInputs, wanted);
      l->playhead += static_cast<float>(taken);
    } else {
      // Takes grow only inside the capacity reserved for them: a full take drops frames.
      ClipSamples& dst = l->clip->samples;
      const size_t rc = static_cast<size_t>(recordChannels);
      taken = std::min<uint64_t>((dst.capacity() - dst.size()) / rc, wanted);
      const size_t base = dst.size();
      dst.resize(base + static_cast<size_t>(taken) * rc);
      for (size_t i = 0; i < taken; ++i) {
        for (size_t c = 0; c < rc; ++c) {
          const int32_t ch = recordMap[c];
          dst[base + i * rc + c] = (ch >= 0 && ch < b.deviceInputs && b.inputBlock[ch]) ? b.inputBlock[ch][i] : 0.0f;
        }
      }
      const float pos = std::trunc(l->playhead);
      l->playhead = (pos < 1.0f ? 0.0f : pos) + static_cast<float>(taken);
    }
    if (taken < wanted) {
      recordOverflowCount.fetch_add(1, std::memory_order_relaxed);
      lastOverflowLayerId.store(l->Id, std::memory_order_relaxed);
    }
    note_take_limit_(b, l);
  }
}

void Track::record_midi_(BlockContext_& b) {
  if (b.trackType != TrackType::kMidi) return;
  for (Layer* l : recordLayers) {
    MidiClip* clip = l->midi;
    if (!clip) continue;
    const uint64_t span = frames_before_take_limit_(b, l, b.frames);
    const uint32_t pos = l->playhead > 0.0f ? static_cast<uint32_t>(l->playhead) : 0u;
    for (uint64_t e = 0; e < b.eventCount && span != 0; ++e) {
      if (b.events[e].offset >= span) continue;
      const MidiEvent m{b.events[e].status, b.events[e].data1, b.events[e].data2, b.events[e].offset + pos};
      bool ok = false;
      if (l->is_recording_midi()) {
        ok = l->capture_midi_event(m);
      } else if (clip->events.size() < clip->events.capacity()) {
        clip->events.push_back(m);
        ok = true;
      }
      if (!ok) {
        midiRecordOverflowCount.fetch_add(1, std::memory_order_relaxed);
        lastOverflowLayerId.store(l->Id, std::memory_order_relaxed);
      }
    }
    const uint32_t end = pos + static_cast<uint32_t>(span);
    l->playhead = static_cast<float>(end);
    if (end > clip->lengthSamples) clip->lengthSamples = end;
    note_take_limit_(b, l);
  }
}

void Track::ask_take_restart_at_limit_(BlockContext_& b) {
  if (!b.limitReached || !isRecording.load()) return;
  // The take takes no frame past its limit meanwhile (frames_before_take_limit_), and the next
  // one starts before the next block, so the core thread's restart loses nothing.
  takeRestartAsked.store(true, std::memory_order_release);
  if (song) song->takeRestartAsked.store(true, std::memory_order_release);
}

void Track::mix_layers_(BlockContext_& b) {
  b.sound = b.sound || !playLayers.empty();
  if (!processBuffer.empty() && FitsBlock(processBuffer[0], b.frames)) {
    float* out0 = processBuffer[0].data();
    float* out1 = processBuffer.size() >= 2 && FitsBlock(processBuffer[1], b.frames) ? processBuffer[1].data() : out0;
    for (size_t k = 0; k < playLayers.size(); ++k) {
      playLayers[k]->mix_block(out0, out1, b.frames, playGains[k], playPanLeft[k], playPanRight[k], playMono[k] != 0);
    }
  }
  prefetchSpanCount = 0;
  for (const Layer* l : playLayers) {
    if (prefetchSpanCount + 2 > kPrefetchSpans) break;
    Layer::SampleSpan spans[2];
    const int count = l->next_block_spans(b.frames, spans);
    for (int k = 0; k < count; ++k) prefetchSpans[prefetchSpanCount++] = {spans[k].begin, spans[k].count};
  }
  if (!playLayers.empty() && b.cell->release_faded_layers(playLayers)) set_last_fired_scene_id(b.cell->id);
  b.mixDone = playLayers.empty() ? b.layersDone : Clock::now();
  const int32_t mixMicros = MicrosBetween(b.layersDone, b.mixDone);
  mixStageMicros.store(mixMicros, std::memory_order_relaxed);
  b.engine = EngineOf(audioCfg_);
  if (b.engine) {
    b.engine->blockLayerMixMicros.fetch_add(mixMicros, std::memory_order_relaxed);
    b.engine->blockRecordMicros.fetch_add(MicrosBetween(b.start, b.layersDone), std::memory_order_relaxed);
  }
}

void Track::stop_when_nothing_plays_(BlockContext_& b) {
  if (!isPlaying.load() || isRecording.load() || isTriggeredForPlaying || isTriggeredForRecording) return;
  // Only the listed layers can have stopped during this block; the rest were seen by the walk.
  auto inUse = [](const std::vector<Layer*>& list) {
    return std::any_of(list.begin(), list.end(), [](const Layer* l) { return !l->slotFree && (l->playing || l->recording); });
  };
  if (b.otherLayerInUse || inUse(playLayers) || inUse(midiPlayLayers) || inUse(recordLayers)) return;
  // Nothing left to play: the track stops itself and asks for its state to be republished.
  set_playing(false);
  PostTrackStateRefresh(id);
  set_last_fired_scene_id(b.cell->id >= 0 ? b.cell->id : currentSceneIndex.load());
}

void Track::monitor_input_(BlockContext_& b) {
  if (!(b.monitorActive && b.inputGain > 0.0f)) {
    inputMonitored.store(false, std::memory_order_relaxed);
    return;
  }
  inputMonitored.store(true, std::memory_order_relaxed);
  b.sound = true;
  if (inputBuffer.empty() || processBuffer.empty()) return;
  const uint64_t frames = b.frames;
  const float inputGain = b.inputGain;
  const size_t n = std::min({inputBuffer.size(), processBuffer.size(), b.outCount});
  for (size_t j = 0; j < n; ++j) {
    if (!FitsBlock(inputBuffer[j], frames) || !FitsBlock(processBuffer[j], frames)) continue;
    for (uint64_t i = 0; i < frames; ++i) processBuffer[j][i] += inputGain * inputBuffer[j][i];
  }
  if (inputBuffer.size() == 1 && processBuffer.size() >= 2 && b.outCount >= 2 && FitsBlock(inputBuffer[0], frames) &&
      FitsBlock(processBuffer[1], frames)) {
    for (uint64_t i = 0; i < frames; ++i) processBuffer[1][i] += inputGain * inputBuffer[0][i];
  }
}

// A jump in the track's signal (a stop or a cell switch) is bridged by an offset that fades from
// the last sample of the previous block to 0.
void Track::declick_(BlockContext_& b) {
  if (processBuffer.empty()) return;
  const uint64_t frames = b.frames;
  const size_t nch = std::min<size_t>(processBuffer.size(), kMaxProcessChannels);
  const int32_t counter = discontinuityCounter.load(std::memory_order_acquire);
  if (counter != discontinuitySeen) {
    discontinuitySeen = counter;
    if (declickPrimed) {
      declickLength = declickRemaining = std::clamp(static_cast<int32_t>(std::lround(b.engineRate * 0.003)), 1, 512);
      for (size_t ch = 0; ch < nch; ++ch) {
        const float first = FitsBlock(processBuffer[ch], frames) ? processBuffer[ch][0] : 0.0f;
        declickOffset[ch] = lastSample[ch] - first;
      }
    } else {
      declickLength = declickRemaining = 0;
    }
  }
  if (declickRemaining > 0) {
    b.sound = true;
    uint64_t k = 0;
    for (; k < frames && declickRemaining > 0; ++k) {
      const float w = declickLength < 2 ? 0.0f
                                        : static_cast<float>(declickRemaining - 1) / static_cast<float>(declickLength - 1);
      for (size_t ch = 0; ch < nch; ++ch) {
        if (FitsBlock(processBuffer[ch], frames)) processBuffer[ch][k] += declickOffset[ch] * w;
      }
      --declickRemaining;
    }
  }
  for (size_t ch = 0; ch < nch; ++ch) {
    if (FitsBlock(processBuffer[ch], frames)) lastSample[ch] = processBuffer[ch][frames - 1];
  }
  declickPrimed = true;
}

void Track::decide_delay_measurement_(BlockContext_& b) {
  Song* owner = b.owner;
  if (!b.audioTrack || !owner->master || !owner->master->is_pdc_active() ||
      processBuffer.empty() || recordingActive.load(std::memory_order_relaxed) || b.recordingNow ||
      isTriggeredForRecording) {
    return;
  }
  b.measuring = true;
  for (int i = 0; i < kPluginSlotCount; ++i) {
    IPlugin* p = b.plugins.plugin[static_cast<size_t>(i)];
    if (p && !b.plugins.bypassed[static_cast<size_t>(i)] && p->isInstrument()) b.measuring = false;
  }
}

void Track::run_inserts_(BlockContext_& b) {
  maxPluginMicrosThisBlock = 0;
  slowestPluginSlotThisBlock = -1;
  if (processBuffer.empty() || !(b.effectsRun || b.midi.instrumentsRun)) return;
  const bool instrumentsRun = b.midi.instrumentsRun;
  b.sound = true;
  b.chainRan = true;
  b.latencyTotal = RunInsertChain(*this, b.plugins, b.frames, b.outCount, b.engineRate, b.measuring,
                                  [instrumentsRun](IPlugin* p) { return !p->isInstrument() || instrumentsRun; });
}

void Track::restart_instrument_transport_(BlockContext_& b) {
  if (!b.midi.pendingReleasesEmitted || b.trackType != TrackType::kMidi || midiPlayLayers.empty()) return;
  const double bpm = b.owner->get_bpm();
  for (IPlugin* p : b.plugins.plugin) {
    if (p && p->isInstrument() && p->isLoaded()) p->transportPlayAtTempo(bpm);
  }
}

void Track::mix_and_meter_(BlockContext_& b) {
  // A stopped track's buffers are still as cleared: mixing and metering them would change
  // nothing but the meter windows' count.
  if (!b.sound && MixKeepsSilence(*this)) {
    MeterSilence(*this, b.frames);
    settle_pre_fader_buffers_(b);
    mixBuffersClear = true;
  } else {
    MixAndMeter(*this, b.frames, b.outCount, !b.preFaderPending);
    b.preFaderPending = false;
  }
  if (b.measuring) chainLatency.store(b.latencyTotal, std::memory_order_relaxed);
  b.end = Clock::now();
  b.ended = true;
  mixerStageMicros.store(MicrosBetween(b.chainDone, b.end), std::memory_order_relaxed);
}

void Track::finish_block_(const BlockContext_& b) {
  renderPassCounter.fetch_add(1);
  const int32_t us = MicrosBetween(b.start, b.ended ? b.end : Clock::now());
  totalProcessMicros.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
  processCount.fetch_add(1, std::memory_order_relaxed);
  lastProcessMicros.store(us, std::memory_order_relaxed);
  RaiseMax(maxProcessMicros, us);
}

void Track::process_return_(uint64_t frames, PluginSnapshot_& plugins) {
  Song* owner = song;
  const double engineRate = EngineRate(audioCfg_);
  bool measuring = owner && owner->master && owner->master->pdcSwitch;
  bool anyLoaded = false;
  bool anyActive = false;
  for (int i = 0; i < kPluginSlotCount; ++i) {
    IPlugin* p = plugins.plugin[static_cast<size_t>(i)];
    if (!p) continue;
    const bool bypass = plugins.bypassed[static_cast<size_t>(i)];
    if (!bypass && p->isInstrument()) measuring = false;
    if (p->isLoaded()) {
      anyLoaded = true;
      if (!bypass) anyActive = true;
    }
  }
  maxPluginMicrosThisBlock = 0;
  slowestPluginSlotThisBlock = -1;
  if (GetReturnTracksRequireFxToPassAudio() && !anyLoaded) {
    if (measuring) chainLatency.store(0, std::memory_order_relaxed);
    rmsL.store(0.0f);
    rmsR.store(0.0f);
    peakL.store(0.0f);
    peakR.store(0.0f);
    lastPluginMicros.store(0, std::memory_order_relaxed);
    return;
  }
  const size_t outCount = static_cast<size_t>(std::max(0, engine_output_channel_count()));
  if (inputBuffer.size() == 1 && processBuffer.size() >= 2) {
    for (size_t c = 0; c < 2; ++c) {
      if (FitsBlock(inputBuffer[0], frames) && FitsBlock(processBuffer[c], frames)) {
        std::memcpy(processBuffer[c].data(), inputBuffer[0].data(), frames * sizeof(float));
      }
    }
  } else {
    for (size_t k = 0; k < std::min(inputBuffer.size(), processBuffer.size()); ++k) {
      if (FitsBlock(inputBuffer[k], frames) && FitsBlock(processBuffer[k], frames)) {
        std::memcpy(processBuffer[k].data(), inputBuffer[k].data(), frames * sizeof(float));
      }
    }
  }
  const Clock::time_point chainStart = Clock::now();
  int64_t latencyTotal = 0;
  if (anyActive && !processBuffer.empty()) {
    latencyTotal = RunInsertChain(*this, plugins, frames, outCount, engineRate, measuring,
                                  [](IPlugin*) { return true; });
  }
  RecordPluginStage(*this, MicrosBetween(chainStart, Clock::now()));
  MixAndMeter(*this, frames, outCount, true);
  if (measuring) chainLatency.store(latencyTotal, std::memory_order_relaxed);
}

}  // namespace tw
