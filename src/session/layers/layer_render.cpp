// Audio playback of a layer: the per-block preparation (tempo follow, region, stretcher, warp
// render pin, playback snapshot) and the per-frame render with its loop, one-shot, reverse,
// pre-roll, fade, feedback and de-click handling. Runs on the core thread inside the engine
// block; nothing here allocates, locks or waits.
#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/interleaved_read.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "engine/audio_config.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_engine_figures.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr uint32_t kDeclickLength = 96;
// While the track's feedback decays a layer, its feedback counter grows every frame by the
// clip's length counted in units of 110250 frames, times 0.00001.
constexpr double kFeedbackLengthUnitFrames = 110250.0;
constexpr double kFeedbackStepPerLengthUnit = 0.00001;

double Frac(double x) {
  if (!std::isfinite(x)) return 0.0;
  const double f = x - std::floor(x);
  return f >= 1.0 ? 0.0 : f;
}

bool RenderUsable(const warp::LayerWarpRenderOutput& out, double rate) {
  return (out.channels == 1 || out.channels == 2) && out.frames > 0 && !out.samples.empty() &&
         !out.segments.segments.empty() && Positive(rate);
}

// Linear interpolation between the interleaved frames at sample offsets ia and ja; a mono clip
// gives both sides the same value.
inline void LerpFrame(const float* x, size_t ch, size_t ia, size_t ja, float t, float& l, float& r) {
  if (ch == 1) {
    l = r = x[ia] + (x[ja] - x[ia]) * t;
  } else {
    l = x[ia] + (x[ja] - x[ia]) * t;
    r = x[ia + 1] + (x[ja + 1] - x[ia + 1]) * t;
  }
}

// The first whole frame at or past the end of a read window that ends at `we`.
inline int64_t WindowEndFrame(double we) {
  int64_t windowEnd = static_cast<int64_t>(we);
  if (static_cast<double>(windowEnd) < we) ++windowEnd;
  return windowEnd;
}

// The frame at pos (pos >= 0) interpolated toward the next one, which past the window's end is
// the frame `wrapTo`. False, with l and r untouched, where either frame lies outside the clip.
inline bool LerpClipFrame(const ClipSamples& x, size_t ch, double pos, int64_t windowEnd, int64_t wrapTo,
                          float& l, float& r) {
  const int64_t i = static_cast<int64_t>(pos);
  int64_t j = i + 1;
  if (j >= windowEnd) j = wrapTo;
  const float t = static_cast<float>(pos - static_cast<double>(i));
  const size_t need = ch < 2 ? 1 : 2;
  const size_t ia = static_cast<size_t>(i) * ch, ja = static_cast<size_t>(j) * ch;
  if (i < 0 || ia + need > x.size() || ja + need > x.size()) return false;
  LerpFrame(x.data(), ch, ia, ja, t, l, r);
  return true;
}

// The fade-in and fade-out gain (fades in frames) at position h of the region [rs, re).
inline float RegionFadeGain(double h, double rs, double re, int32_t fadeIn, int32_t fadeOut) {
  float gain = 1.0f;
  if (fadeIn > 0 && h < rs + fadeIn) gain = static_cast<float>(std::clamp(1.0 - (rs + fadeIn - h) / fadeIn, 0.0, 1.0));
  if (fadeOut > 0 && h > re - fadeOut) gain *= static_cast<float>(std::clamp((re - h) / fadeOut, 0.0, 1.0));
  return gain;
}

// Whether the head chain's sums h + s + s + ... are the exact values h + k·s for every k whose
// value stays below `limit` (h >= 0, s > 0): h lies on the grid of the lowest set bit of s and
// every grid value below `limit` fits in a double's 53 bits. Then start + k·step computed
// directly gives the very numbers the frame-by-frame chain does (rate 1 from a whole frame,
// rate 0.5 or 0.75 from a quarter frame, and so on); any other step must run the chain.
bool StepsAreExact(double h, double s, double limit) {
  if (!Positive(s) || !std::isfinite(h) || h < 0.0 || !std::isfinite(limit)) return false;
  int exponent = 0;
  const double mantissa = std::frexp(s, &exponent);
  const auto bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  const int grid = exponent - 53 + std::countr_zero(bits);  // s is a multiple of 2^grid
  const double steps = std::ldexp(h, -grid);
  return steps == std::floor(steps) && std::ldexp(limit, -grid) < 9007199254740992.0;  // 2^53
}

// Adds `m` frames read at the heads h0 + k·s (k = 0..m-1) to the block, each frame weighted as
// the frame render weights it. Every head lies inside the region, away from its fades and its
// seam, with the next frame inside the clip, so the reads need no checks. Ch is the channel
// count (1 or 2), or 0 for more, with `ch` the stride; Mono mixes the left side into both outputs.
template <size_t Ch, bool Mono>
void MixExactRun(const float* x, size_t ch, double h0, double s, uint64_t m, float g, float gain, float panLeft,
                 float panRight, float* __restrict out0, float* __restrict out1, float& lastL, float& lastR) {
  const size_t stride = Ch != 0 ? Ch : ch;
  // The frame at `p` and the next one, as LerpFrame reads them.
  auto read = [stride](const float* p, float t, float& l, float& r) {
    l = p[0] + (p[stride] - p[0]) * t;
    if constexpr (Ch == 1) {
      r = l;
    } else {
      r = p[1] + (p[stride + 1] - p[1]) * t;
    }
  };
  auto add = [&](uint64_t c, float l, float r) {
    const float ls = l * g, rs = r * g;
    out0[c] += ls * gain * panLeft;
    out1[c] += panRight * ((Mono ? ls : rs) * gain);
  };
  float l = 0.0f, r = 0.0f;
  if (s == 1.0 && h0 == std::floor(h0)) {
    // A loop at its own tempo: consecutive frames, every fraction 0, one pass that vectorises.
    const float* base = x + static_cast<size_t>(h0) * stride;
    for (uint64_t c = 0; c < m; ++c) {
      float fl, fr;
      read(base + c * stride, 0.0f, fl, fr);
      add(c, fl, fr);
    }
    read(base + (m - 1) * stride, 0.0f, l, r);
  } else {
    auto frameAt = [&](uint64_t c, float& fl, float& fr) {
      const double h = h0 + static_cast<double>(c) * s;
      const auto k = static_cast<size_t>(h);
      read(x + k * stride, static_cast<float>(h - static_cast<double>(k)), fl, fr);
    };
    for (uint64_t c = 0; c < m; ++c) {
      float fl, fr;
      frameAt(c, fl, fr);
      add(c, fl, fr);
    }
    frameAt(m - 1, l, r);
  }
  lastL = l * g;
  lastR = r * g;
}

}  // namespace

// Loop length in beats of a phase-locked layer's warp render for a quantize mode.
double LoopBeatsForMode(int quantizeMode, double regionFrames, double clipRate, double originalTempo,
                        double targetTempo, double regionBars) {
  const double x = (Positive(targetTempo) && Positive(originalTempo)) ? targetTempo / originalTempo : 0.0;
  if (quantizeMode == QuantizeMode::kOneBar) return 4.0 * x;
  if (quantizeMode == QuantizeMode::kBars) {
    const double beats = regionFrames / clipRate * originalTempo / 60.0 * x;
    if (Positive(beats)) return beats;
    return std::max(regionBars, 1.0) * 4.0 * x;
  }
  return 0.0;
}

void Layer::set_playhead_in_region(float x) {
  if (!std::isfinite(x)) x = 0.0f;
  if (x >= 0.0f && regionValid) x = std::clamp(x, regionStart, regionEnd);
  playhead = x;
}

int Layer::advance_loop_index() {
  if (phaseLocked && (quantizeMode == QuantizeMode::kOneBar || quantizeMode == QuantizeMode::kBars)) {
    const int p = quantizeMode == QuantizeMode::kOneBar ? 1 : std::max(1, static_cast<int>(std::lround(regionBars)));
    loopIndex = loopIndex < p - 1 ? loopIndex + 1 : 0;
  } else {
    loopIndex = loopIndex >= PlaybackBars.load() - 1.0 ? 0 : loopIndex + 1;
  }
  return loopIndex;
}

void Layer::reset_position() {
  declickFrames = 0;
  warpFollowValid = false;
  followedRender = nullptr;
  followedGeneration = 0;
  warpSegmentCursor = 0;
  preRollRender = nullptr;
  reverseSyncActive = false;
  reverseSyncPending = true;
  prevReverse = false;
  shadowWarpValid = false;
  preRollActive = false;
  preRollBeforeRegion = false;
  exactHeadValid = false;
  rotatePos = 0.0f;
  rotateOffset = 0.0f;
  bump_phase_revision();
  const LayerSelectionRange r = selection_range();
  if (!r.valid || r.end <= r.start) {
    playhead = 0.0f;
    return;
  }
  if (Reverse) {
    playhead = static_cast<float>(r.end);
    return;
  }
  refresh_start_mode();
  const uint8_t mode = StartMode.load();
  if (mode == 1) {
    playhead = static_cast<float>(r.start);
  } else if (mode == 2) {
    const double ps = std::clamp(static_cast<double>(PlayStart), 0.0, static_cast<double>(r.frames) - 1.0);
    playhead = static_cast<float>(ps);
    preRollActive = ps < r.start || ps >= r.end;
    preRollBeforeRegion = ps < r.start;
  } else {
    playhead = static_cast<float>(
        std::clamp(static_cast<double>(PlayStart), r.start, std::max(r.end - 1.0, r.start)));
  }
}

void Layer::stop_playback() {
  if (clip || !midi) {
    if (clip) {
      reset_position();
    } else {
      playhead = 0.0f;
    }
    return;
  }
  playhead = 0.0f;
  reset_midi_playback_state();
  midiResync = false;
  loopIndex = PlaybackBars.load() < 0.0 ? -1 : 0;
}

void Layer::reset_playback() {
  stop_playback();
  loopIndex = PlaybackBars.load() < 0.0 ? -1 : 0;
  lastBarPhase = -1.0;
  lastLockedPhase = -1.0;
  skipNextWrap = false;
  exactHeadValid = false;
  if (stretcher.ready()) stretcher.requestResync();
  reset_midi_playback_state();
}

void Layer::run_stretcher(uint32_t wanted) {
  if (!clip || !regionValid) return;
  const RealTimeStretcher::Source source{clip->samples.data(), clip->samples.size(), clip->channels, clip->frames,
                                         static_cast<double>(regionStart), static_cast<double>(regionEnd),
                                         looping || StartMode.load() == 1, rateRatio};
  stretcher.run(source, wanted);
}

void Layer::prepare_block(uint64_t serial, bool renderOn) {
  blockSerial = serial;
  const uint64_t r0 = phaseRevision.load();
  pin_warp_render_();

  Song* song = track ? track->song : nullptr;
  Metro* metro = song ? song->metro : nullptr;
  uint64_t e0 = 0;
  double anchorBeat = -1.0;
  if (song && metro) {
    e0 = song->transportResetSerial.load();
    const int bar = std::max(1, metro->barNumber.load());
    anchorBeat = 4.0 * (bar - 1) + 4.0 * std::clamp(static_cast<double>(metro->barFraction.load()), 0.0, 1.0);
  }

  take_block_region_();
  engineRate = EngineRateOf(track);
  blockTrackFeedback = track ? track->feedback.load() : 1.0f;
  take_block_tempo_(song && metro ? metro : nullptr);
  take_block_rates_(song && metro);
  if (renderOn) {
    run_block_stretcher_();
    stretchWasActive = stretchActive;
  }
  match_warp_render_();

  const bool reverseReturning = ReverseSyncMode.load() == 1 && !Reverse && prevReverse && reverseSyncActive;
  if (reverseReturning || e0 == 0 || phaseRevision.load() != r0 || song->transportResetSerial.load() != e0) return;
  publish_block_snapshot_(anchorBeat, e0, r0);
}

void Layer::pin_warp_render_() {
  pinnedRender = warpPublication ? warpPublication->acquireForAudio() : nullptr;
  if (pinnedRender && (pinnedRender->failed || pinnedRender->clipIdentity != static_cast<const void*>(clip) ||
                       pinnedRender->sourceKey != warpSourceGeneration.load())) {
    pinnedRender = nullptr;
  }
}

void Layer::take_block_region_() {
  const LayerSelectionRange region = selection_range();
  regionFrames = region.frames;
  regionValid = region.valid && region.end > region.start;
  regionStart = regionValid ? static_cast<float>(region.start) : 0.0f;
  regionEnd = regionValid ? static_cast<float>(region.end) : 1.0f;
  blockRecordMonitor = track && track->is_record_monitor();
  if (pinnedRender && WarpEnabled && UseSelection && playing && !Reverse && track && !track->isRecording.load() &&
      !blockRecordMonitor && (warpFollowValid || pinnedRender == followedRender) &&
      pinnedRender->generation != warpPublication->requestedGeneration()) {
    const double rs = pinnedRender->main.segments.rangeStart;
    const double re = pinnedRender->main.segments.rangeEnd;
    if (std::isfinite(rs) && std::isfinite(re) && rs >= 0.0 && rs < re && clip && re <= clip->frames &&
        std::fabs(rs - regionStart) + std::fabs(re - regionEnd) > 1.5) {
      // A stale render keeps playing over the region it was made for until its replacement arrives.
      regionStart = static_cast<float>(rs);
      regionEnd = static_cast<float>(re);
      regionValid = true;
    }
  }
}

void Layer::take_block_tempo_(const Metro* metro) {
  if (!metro) {
    barPhaseAtBlock = 0.0;
    songBpm = 120.0;
    quantizeMode = QuantizeMode::kImmediate;
    phaseLocked = false;
    regionBars = 1.0f;
    loopBars = 1.0f;
    effectiveOriginalBpm = effectivePlaybackBpm = 120.0;
    playbackRatio = 1.0f;
    return;
  }
  barPhaseAtBlock = std::clamp(Frac(metro->barFraction.load()), 0.0, 1.0);
  const double t = metro->tempo.load();
  songBpm = Positive(t) ? t : 120.0;
  quantizeMode = track->quantizeMode;
  phaseLocked = (quantizeMode == QuantizeMode::kOneBar || quantizeMode == QuantizeMode::kBars) && recording;
  regionBars = 1.0f;
  if (phaseLocked && quantizeMode == QuantizeMode::kBars && regionValid && clip) {
    double c = Positive(OriginalBars) ? OriginalBars : Positive(PlaybackBars.load()) ? PlaybackBars.load() : 1.0;
    c = std::clamp(std::round(c), 1.0, 1024.0);
    const double perBar = static_cast<double>(clip->frames) / c;
    if (Positive(perBar)) {
      regionBars = static_cast<float>(
          std::clamp(std::round(std::max(1.0, static_cast<double>(regionEnd - regionStart)) / perBar), 1.0, c));
    }
  }
  if (phaseLocked) {
    loopBars = quantizeMode == QuantizeMode::kBars ? std::max(regionBars, 1.0f) : 1.0f;
    const int p = std::max(1, static_cast<int>(std::lround(loopBars)));
    if (loopIndex < 0) loopIndex = 0;
    if (loopIndex >= p) loopIndex %= p;
  } else {
    const double pb = PlaybackBars.load();
    loopBars = (std::isfinite(pb) && pb >= 1.0) ? static_cast<float>(pb) : 1.0f;
  }
  effectiveOriginalBpm = Positive(OriginalBpm) ? OriginalBpm : songBpm;
  effectivePlaybackBpm = Positive(PlaybackBpm) ? PlaybackBpm : effectiveOriginalBpm;
  playbackRatio = static_cast<float>(std::clamp(effectivePlaybackBpm / effectiveOriginalBpm, 0.05, 16.0));
}

void Layer::take_block_rates_(bool followsSong) {
  clipRate = (clip && Positive(clip->sampleRate)) ? clip->sampleRate : engineRate;
  rateRatio = Positive(clipRate / engineRate) ? clipRate / engineRate : 1.0;
  playRate = rateRatio;
  if (!blockRecordMonitor && followsSong) {
    if (quantizeMode >= QuantizeMode::kImmediate && quantizeMode <= QuantizeMode::kBars) {
      playRate *= (songBpm / effectiveOriginalBpm) * playbackRatio;
    } else if (quantizeMode == QuantizeMode::kRandomLength && !phaseLocked) {
      playRate *= songBpm / effectivePlaybackBpm;
    }
    if (!Positive(playRate)) playRate = rateRatio;
  }

  phaseBase = barPhaseAtBlock;
  phaseStep = (songBpm / 60.0) / (engineRate * 4.0);
  frameInBlock = 0;
  looping = PlayMode != 0;
  channels = clip ? std::max(1, clip->channels) : 1;
  readableFrames = (clip && clip->frames > 0) ? static_cast<int64_t>(clip->samples.size() / static_cast<size_t>(channels)) : 0;
  stretchActive = false;
  stretchReadRatio = 1.0f;
}

void Layer::run_block_stretcher_() {
  const bool stretchEffective = TimeStretchEnabled || globalTimeStretch;
  if (Reverse || !stretchEffective || phaseLocked || (StartMode.load() == 2 && preRollActive)) return;
  double q = playRate / rateRatio;
  if (!std::isfinite(q)) q = 1.0;
  const double band = stretchWasActive ? 0.001 : 0.002;
  if (std::fabs(q - 1.0) <= band) return;
  double m = std::isfinite(playRate) ? std::clamp(playRate, 1.0 / 512.0, 64.0) : 1.0;
  stretchReadRatio = static_cast<float>(1.0 / m);
  stretchActive = true;
  stretcher.setFactor(m);
  if (!stretcher.ready()) {
    stretchActive = false;
    stretchReadRatio = 1.0f;
  } else {
    if (!stretchWasActive || stretcher.resyncRequested()) stretcher.resync(playhead);
    run_stretcher(static_cast<uint32_t>(std::max(1, FramesPerBufferOf(track))));
  }
}

void Layer::match_warp_render_() {
  // Does the pinned warp render fit this block (region, layout, and in mode 3 the song tempo)?
  warpMatches = false;
  warpUsable = pinnedRender && RenderUsable(pinnedRender->main, pinnedRender->outputSampleRate);
  if (warpUsable) {
    const auto& seg = pinnedRender->main.segments;
    warpMatches = std::fabs(seg.rangeStart - regionStart) <= 1.5 && std::fabs(seg.rangeEnd - regionEnd) <= 1.5;
    if (warpMatches && quantizeMode == QuantizeMode::kRandomLength && WarpEnabled) {
      warpMatches = std::fabs(pinnedRender->songTempo - songBpm) <= 0.02;
    }
  }
}

void Layer::publish_block_snapshot_(double anchorBeat, uint64_t e0, uint64_t r0) {
  if (!clip || !regionValid || clip->frames <= 0) {
    publish_audio_playback_snapshot(-1.0, -1.0, -1.0, 0.0, 1.0, -1.0, -1.0, false, 0, anchorBeat, e0, r0);
    return;
  }
  const double clipFrames = std::max(1, clip->frames);
  const double rangeStart01 = std::clamp(regionStart / clipFrames, 0.0, 1.0);
  const double rangeEnd01 = std::clamp(regionEnd / clipFrames, rangeStart01, 1.0);
  double phase01 = 0.0, headNormalized = -1.0, loopBeats = 1e-6;
  double warpPhase = -1.0, warpLoopBeats = -1.0;
  bool warpValid = false;
  // A free-running layer follows a stale render too; a phase-locked one only a matching render.
  const bool following = pinnedRender && warpFollowValid && (phaseLocked ? warpMatches : warp_render_follows_());
  if (phaseLocked) {
    const double phase = Frac(barPhaseAtBlock);
    const int p = quantizeMode == QuantizeMode::kOneBar ? 1 : std::max(1, static_cast<int>(std::lround(regionBars)));
    int pass = std::max(loopIndex, 0);
    if (lastLockedPhase > 0.95 && phase < 0.05 && !skipNextWrap) pass = (pass + 1) % p;
    if (!Reverse) {
      phase01 = std::clamp(((pass % p) + phase) / loopBars, 0.0, 1.0);
    } else {
      const double k = (pass % p) < 1 ? loopBars : (pass % p);
      phase01 = std::clamp((k - (phase + 0.0001)) / loopBars, 0.0, 1.0);
    }
    loopBeats = std::max(loopBars * 4.0, 1e-6);
    if (!Reverse && following) {
      const double b = LoopBeatsForMode(quantizeMode, regionEnd - regionStart, clipRate, pinnedRender->sourceTempo,
                                        pinnedRender->targetTempo, regionBars);
      if (b > 0.0 && b * phase01 < pinnedRender->main.segments.contentBeats) {
        warpValid = true;
        warpPhase = phase01;
        warpLoopBeats = loopBeats;
      }
    }
  } else {
    double head = playhead;
    if (!following) {
      if (stretchActive && stretcher.ready() && std::isfinite(stretcher.outputPosition())) {
        head = stretcher.outputPosition();
      } else if (exactHeadValid && std::isfinite(exactHead)) {
        head = exactHead;
      }
    }
    const double span = std::max(static_cast<double>(regionEnd - regionStart), 1.0);
    phase01 = std::clamp((head - regionStart) / span, 0.0, 1.0);
    loopBeats = std::max(span / (playRate * engineRate) * songBpm / 60.0, 1e-6);
    if (StartMode.load() == 2 && preRollActive) headNormalized = std::clamp(head / clipFrames, 0.0, 1.0);
    if (following) {
      const double l = pinnedRender->main.segments.contentBeats;
      if (Positive(l) && Positive(pinnedRender->targetTempo)) {
        double wb = std::fmod(warpBeats, l);
        if (wb < 0.0) wb += l;
        const bool stretchEff = TimeStretchEnabled || globalTimeStretch;
        const double t = (stretchEff || quantizeMode == QuantizeMode::kRandomLength) ? songBpm : pinnedRender->sourceTempo;
        warpPhase = std::clamp(wb / l, 0.0, 1.0);
        warpLoopBeats = std::max(t * l / pinnedRender->targetTempo, 1e-6);
        warpValid = true;
      }
    }
  }
  publish_audio_playback_snapshot(phase01, headNormalized, loopBeats, rangeStart01, rangeEnd01, warpPhase,
                                  warpLoopBeats, warpValid, warpValid ? pinnedRender->generation : 0, anchorBeat,
                                  e0, r0);
}

void Layer::check_bar_wrap_() {
  if (lastBarPhase < 0.0) lastBarPhase = barPhaseAtBlock;
  if (barPhaseAtBlock < 0.05 && lastBarPhase > 0.95) {
    if (skipNextWrap) {
      skipNextWrap = false;
    } else {
      advance_loop_index();
    }
  }
  lastBarPhase = barPhaseAtBlock;
}

void Layer::end_playback_() {
  playing = false;
  reset_position();
  loopIndex = PlaybackBars.load() < 0.0 ? -1 : 0;
  lastBarPhase = -1.0;
  lastLockedPhase = -1.0;
  skipNextWrap = false;
  exactHeadValid = false;
}

// The common case on its own: a forward, free-running clip read without stretcher, warp render,
// pre-roll, reverse state, de-click ramp or feedback decay. It does what the general path does
// for such a frame, with less per-frame bookkeeping.
float Layer::render_plain_frame_(float& left, float& right, int64_t n) {
  const double rs = regionStart, re = regionEnd;
  const double s = Positive(playRate) ? playRate : (Positive(rateRatio) ? rateRatio : 1.0);
  double h = playhead;
  if (exactHeadValid && std::fabs(exactHead - h) <= 2.0 && exactHead >= rs - 1.0 && exactHead <= re + 1.0) {
    h = exactHead;
  }
  check_bar_wrap_();
  reverseSyncPending = false;

  float l = 0.0f, r = 0.0f;
  if (n > 0 && std::isfinite(h) && h >= rs - 1e-6 && h <= re + 1e-6) {
    const double pos = std::clamp(h, rs, re - 1e-6);
    const int64_t windowEnd = WindowEndFrame(re);
    LerpClipFrame(clip->samples, static_cast<size_t>(channels), pos, windowEnd,
                  looping ? static_cast<int64_t>(rs) : windowEnd - 1, l, r);
  }
  const float gain = RegionFadeGain(h, rs, re, FadeIn, FadeOut);
  const float g = (Mute ? 0.0f : gain) * feedbackGain;
  l *= g;
  r *= g;
  lastOut = {l, r};
  left = l;
  right = r;

  double next = h + s;
  if (next >= re) {
    if (!looping) {
      end_playback_();
      return (l + r) * 0.5f;
    }
    next = rs + std::fmod(std::max(next - re, 0.0), std::max(re - rs, 1.0));
  }
  set_playhead_in_region(static_cast<float>(next));
  exactHead = next;
  exactHeadValid = true;
  return (l + r) * 0.5f;
}

bool Layer::warp_render_follows_() const {
  const uint8_t startMode = StartMode.load(std::memory_order_relaxed);
  return warpUsable && !blockRecordMonitor &&
         (WarpEnabled || stretchActive || TimeStretchEnabled || globalTimeStretch ||
          std::fabs(TuneSemitones) > 1e-12) &&
         (startMode == 0 || (startMode == 2 && !preRollActive));
}

bool Layer::plain_path_applies_() const {
  return !Reverse && !prevReverse && declickFrames == 0 && !phaseLocked && !stretchActive && !preRollActive &&
         !warpUsable && blockTrackFeedback >= 1.0f &&
         StartMode.load(std::memory_order_relaxed) == 0;
}

uint64_t Layer::mix_plain_run_(float* out0, float* out1, uint64_t frames, float gain, float panLeft, float panRight,
                               bool mono) {
  // The frame-by-frame plain read with the block's constants and the head kept in locals; the
  // arithmetic is the same as render_plain_frame_'s, so the output is identical. The first
  // frame of the block already ran the bar-wrap check, which cannot fire again in this block.
  const double rs = regionStart, re = regionEnd;
  const float regionLo = regionStart, regionHi = regionEnd;
  const bool clampToRegion = regionValid;
  const double s = Positive(playRate) ? playRate : (Positive(rateRatio) ? rateRatio : 1.0);
  const int64_t n = readableFrames;
  const size_t ch = static_cast<size_t>(channels);
  const size_t need = ch < 2 ? 1 : 2;
  const float* x = clip->samples.data();
  const size_t xSize = clip->samples.size();
  const int64_t windowEnd = WindowEndFrame(re);
  // Frames whose next frame (k + 1) still lies in the samples: k < jEnd.
  const int64_t jEnd = xSize >= need ? static_cast<int64_t>((xSize - need) / ch) : 0;
  const bool loops = looping;
  const int32_t fadeIn = FadeIn, fadeOut = FadeOut;
  const float layerGain = feedbackGain;
  const bool muted = Mute;
  const float runGain = (muted ? 0.0f : 1.0f) * layerGain;
  float head = playhead;
  double exact = exactHead;
  bool exactValid = exactHeadValid;
  float l = lastOut[0], r = lastOut[1];
  // The float playhead the frame path stores for a double head inside the region.
  auto playheadOf = [&](double next) {
    float p = static_cast<float>(next);
    if (!std::isfinite(p)) p = 0.0f;
    if (p >= 0.0f && clampToRegion) p = std::clamp(p, regionLo, regionHi);
    return p;
  };
  // How many frames from head h0 on form an exact run (see MixExactRun): each head steps exactly,
  // reads inside the region and the clip away from the fades, and its next frame does not reach
  // the loop seam. Below 2^24 frames the float playhead stays within half a frame of the double
  // one, so the frame path keeps taking the double head all along the run.
  auto exactRunLength = [&](double h0, uint64_t cap) -> uint64_t {
    if (cap == 0 || n <= 0 || !(re <= 16777216.0) || !StepsAreExact(h0, s, re + 4.0 * s)) return 0;
    const double bound = std::min({re - s, re - 1e-6, static_cast<double>(windowEnd - 1),
                                   static_cast<double>(jEnd), fadeOut > 0 ? re - fadeOut : re});
    auto fits = [&](double h) {
      return h + s < re && h <= re - 1e-6 && h < static_cast<double>(windowEnd - 1) && h < static_cast<double>(jEnd) &&
             (fadeOut <= 0 || h <= re - fadeOut);
    };
    if (!(h0 >= rs) || (fadeIn > 0 && h0 < rs + fadeIn) || !fits(h0)) return 0;
    const double estimate = std::ceil((bound - h0) / s);
    uint64_t m = estimate >= static_cast<double>(cap) ? cap : std::max<uint64_t>(1, static_cast<uint64_t>(estimate));
    while (m > 1 && !fits(h0 + static_cast<double>(m - 1) * s)) --m;
    while (m < cap && fits(h0 + static_cast<double>(m) * s)) ++m;
    return m;
  };
  // Chunks that cannot run exactly go through the head chain first (each frame's read position
  // depends on the previous one), then the reads, which are independent of each other, then the
  // mix, which vectorises. Each frame keeps the arithmetic and the order of operations of the
  // frame path.
  constexpr uint64_t kChunk = 128;
  double hs[kChunk];
  float ls[kChunk], rs_[kChunk];
  uint64_t i = 0;
  while (i < frames) {
    double start = head;
    if (exactValid && std::fabs(exact - start) <= 2.0 && exact >= rs - 1.0 && exact <= re + 1.0) start = exact;
    if (const uint64_t run = exactRunLength(start, frames - i); run > 0) {
      float* o0 = out0 + i;
      float* o1 = out1 + i;
      if (ch == 1) {
        MixExactRun<1, true>(x, ch, start, s, run, runGain, gain, panLeft, panRight, o0, o1, l, r);
      } else if (ch == 2) {
        if (mono) {
          MixExactRun<2, true>(x, ch, start, s, run, runGain, gain, panLeft, panRight, o0, o1, l, r);
        } else {
          MixExactRun<2, false>(x, ch, start, s, run, runGain, gain, panLeft, panRight, o0, o1, l, r);
        }
      } else if (mono) {
        MixExactRun<0, true>(x, ch, start, s, run, runGain, gain, panLeft, panRight, o0, o1, l, r);
      } else {
        MixExactRun<0, false>(x, ch, start, s, run, runGain, gain, panLeft, panRight, o0, o1, l, r);
      }
      exact = start + static_cast<double>(run) * s;
      head = playheadOf(exact);
      exactValid = true;
      i += run;
      continue;
    }
    const uint64_t want = std::min<uint64_t>(kChunk, frames - i);
    uint64_t count = 0;
    bool ended = false;
    // The chunk ends after a loop seam, where an exact run may start again.
    bool wrapped = false;
    float endHead = head;
    double endExact = exact;
    bool endExactValid = exactValid;
    bool inside = true;  // every head of the chunk lies in [rs, re - 1e-6] (so none is NaN)
    double top = rs, bottom = re;
    while (count < want && !ended && !wrapped) {
      double h = head;
      if (exactValid && std::fabs(exact - h) <= 2.0 && exact >= rs - 1.0 && exact <= re + 1.0) h = exact;
      for (;;) {
        inside = inside && h >= rs && h <= re - 1e-6;
        top = std::max(top, h);
        bottom = std::min(bottom, h);
        hs[count++] = h;
        double next = h + s;
        if (next >= re) {
          if (!loops) {
            endHead = head;
            endExact = exact;
            endExactValid = exactValid;
            ended = true;
            break;
          }
          next = rs + std::fmod(std::max(next - re, 0.0), std::max(re - rs, 1.0));
          wrapped = true;
        }
        head = playheadOf(next);
        exact = next;
        exactValid = true;
        if (count == want || wrapped) break;
        // The double head nearly always carries on. Leaving the loop when it does not, rather
        // than choosing between the two heads, keeps the float playhead off the frame-to-frame
        // chain.
        if (!(std::fabs(exact - head) <= 2.0 && exact >= rs - 1.0 && exact <= re + 1.0)) break;
        h = exact;
      }
    }
    // A stereo chunk wholly inside the region, away from the fades and the loop seam, reads
    // without the per-frame checks: the clamp keeps each head, the next frame is k + 1 and lies
    // in the clip, and the fade gain is 1. The arithmetic is that of the checked read below.
    const int64_t topFrame = static_cast<int64_t>(top);
    const bool plainChunk = inside && ch == 2 && n > 0 && topFrame + 1 < windowEnd &&
                            static_cast<size_t>(topFrame + 1) * 2 + 2 <= xSize &&
                            (fadeIn <= 0 || !(bottom < rs + fadeIn)) && (fadeOut <= 0 || !(top > re - fadeOut));
    if (plainChunk) {
      for (uint64_t c = 0; c < count; ++c) {
        const double pos = hs[c];
        const int64_t k = static_cast<int64_t>(pos);
        const float t = static_cast<float>(pos - static_cast<double>(k));
        const size_t ia = static_cast<size_t>(k) * 2;
        const float fl = x[ia] + (x[ia + 2] - x[ia]) * t;
        const float fr = x[ia + 1] + (x[ia + 3] - x[ia + 1]) * t;
        ls[c] = fl * runGain;
        rs_[c] = fr * runGain;
      }
    }
    for (uint64_t c = 0; c < count && !plainChunk; ++c) {
      const double h = hs[c];
      float fl = 0.0f, fr = 0.0f;
      if (n > 0 && std::isfinite(h) && h >= rs - 1e-6 && h <= re + 1e-6) {
        const double pos = std::clamp(h, rs, re - 1e-6);
        const int64_t k = static_cast<int64_t>(pos);
        int64_t j = k + 1;
        if (j >= windowEnd) j = loops ? static_cast<int64_t>(rs) : windowEnd - 1;
        const float t = static_cast<float>(pos - static_cast<double>(k));
        const size_t ia = static_cast<size_t>(k) * ch, ja = static_cast<size_t>(j) * ch;
        if (ia + need <= xSize && ja + need <= xSize) LerpFrame(x, ch, ia, ja, t, fl, fr);
      }
      const float fade = RegionFadeGain(h, rs, re, fadeIn, fadeOut);
      const float g = (muted ? 0.0f : fade) * layerGain;
      ls[c] = fl * g;
      rs_[c] = fr * g;
    }
    float* __restrict o0 = out0 + i;
    float* __restrict o1 = out1 + i;
    if (mono) {
      for (uint64_t c = 0; c < count; ++c) {
        o0[c] += ls[c] * gain * panLeft;
        o1[c] += panRight * (ls[c] * gain);
      }
    } else {
      for (uint64_t c = 0; c < count; ++c) {
        o0[c] += ls[c] * gain * panLeft;
        o1[c] += panRight * (rs_[c] * gain);
      }
    }
    l = ls[count - 1];
    r = rs_[count - 1];
    i += count;
    if (ended) {
      // A one-shot ends: hand the state back and finish as the frame path does.
      playhead = endHead;
      exactHead = endExact;
      exactHeadValid = endExactValid;
      lastOut = {l, r};
      end_playback_();
      return i;
    }
  }
  playhead = head;
  exactHead = exact;
  exactHeadValid = exactValid;
  lastOut = {l, r};
  return i;
}

// What render_frame_in_mode_ does for the frames of a block. `preRollActive`, `prevReverse` and
// `declickIdle` are the values it was chosen with that a frame may change; everything else it
// reads holds for the whole block.
struct Layer::FrameMode_ {
  enum class Kind : uint8_t { Idle, Plain, PhaseLocked, Warp, FreeStretch, Reverse, Rotate, LeadIn, PreRoll, Forward };
  Kind kind = Kind::Idle;
  uint8_t startMode = 0;
  bool wraps = false;
  bool stretchEff = false;
  bool preRoll = false;
  bool warpApplies = false;
  bool freeStretch = false;
  bool syncMode = false;
  double step = 1.0;
  float feedbackStep = 0.0f;  // what the feedback counter grows by every frame
  bool preRollActive = false;
  bool prevReverse = false;
  bool declickIdle = true;
};

Layer::FrameMode_ Layer::choose_frame_mode_() const {
  using Kind = FrameMode_::Kind;
  FrameMode_ m;
  if (slotFree || !clip || !playing) return m;
  m.preRollActive = preRollActive;
  m.prevReverse = prevReverse;
  m.declickIdle = declickFrames == 0;
  if (plain_path_applies_()) {
    m.kind = Kind::Plain;
    return m;
  }
  const int64_t n = readableFrames;
  const double rs = regionStart;
  m.startMode = StartMode.load();
  m.wraps = looping || m.startMode == 1;
  m.stretchEff = TimeStretchEnabled || globalTimeStretch;
  m.preRoll = m.startMode == 2 && preRollActive;
  m.step = Positive(playRate) ? playRate : (Positive(rateRatio) ? rateRatio : 1.0);
  m.feedbackStep =
      static_cast<float>(static_cast<double>(clip->frames) / kFeedbackLengthUnitFrames * kFeedbackStepPerLengthUnit);
  m.warpApplies = warp_render_follows_() && (!phaseLocked || warpMatches);
  m.freeStretch = !phaseLocked && stretchActive && !m.warpApplies;
  m.syncMode = ReverseSyncMode.load() == 1 && !phaseLocked;
  const auto LeadInMatches = [&]() {
    if (!pinnedRender || phaseLocked || !RenderUsable(pinnedRender->leadIn, pinnedRender->outputSampleRate))
      return false;
    const auto& seg = pinnedRender->leadIn.segments;
    const double end = preRollBeforeRegion ? rs : static_cast<double>(n);
    return std::fabs(seg.rangeStart - PlayStart) <= 1.5 && std::fabs(seg.rangeEnd - end) <= 1.5;
  };
  if (phaseLocked) {
    m.kind = Kind::PhaseLocked;
  } else if (m.warpApplies) {
    m.kind = Kind::Warp;
  } else if (m.freeStretch) {
    m.kind = Kind::FreeStretch;
  } else if (Reverse) {
    m.kind = Kind::Reverse;
  } else if (m.startMode == 1 && m.wraps) {
    m.kind = Kind::Rotate;
  } else if (m.preRoll && WarpEnabled && LeadInMatches()) {
    m.kind = Kind::LeadIn;
  } else if (m.preRoll) {
    m.kind = Kind::PreRoll;
  } else {
    m.kind = Kind::Forward;
  }
  return m;
}

void Layer::mix_block(float* out0, float* out1, uint64_t frames, float gain, float panLeft, float panRight,
                      bool mono) {
  auto add = [&](uint64_t k, float left, float right) {
    out0[k] += left * gain * panLeft;
    out1[k] += panRight * (mono ? left * gain : right * gain);
  };
  FrameMode_ mode = choose_frame_mode_();
  uint64_t i = 0;
  if (frames != 0 && mode.kind == FrameMode_::Kind::Plain && out0 != out1) {
    float left = 0.0f, right = 0.0f;
    render_frame_in_mode_(mode, left, right);
    add(0, left, right);
    i = 1;
    if (playing) i += mix_plain_run_(out0 + 1, out1 + 1, frames - 1, gain, panLeft, panRight, mono);
    if (i < frames) mode = choose_frame_mode_();
  }
  for (; i < frames; ++i) {
    float left = 0.0f, right = 0.0f;
    if (!render_frame_in_mode_(mode, left, right)) mode = choose_frame_mode_();
    add(i, left, right);
  }
}

int Layer::next_block_spans(uint64_t frames, SampleSpan (&spans)[2]) const {
  if (!clip || !playing || slotFree || clip->samples.empty() || !(playhead >= 0.0f)) return 0;
  const size_t ch = static_cast<size_t>(std::max(channels, 1));
  const float* x = clip->samples.data();
  const size_t size = clip->samples.size();
  const size_t first = static_cast<size_t>(playhead) * ch;
  if (first >= size) return 0;
  const double rate = Positive(playRate) ? std::min(playRate, 4.0) : 1.0;
  // The frames the block steps over, and the next one each read interpolates toward.
  const double ahead = static_cast<double>(frames) * rate + 2.0;
  spans[0] = {x + first, std::min(static_cast<size_t>(ahead) * ch, size - first)};
  const double end = static_cast<double>(playhead) + ahead;
  if (!looping || Reverse || !regionValid || !(regionEnd > regionStart) || !(end > regionEnd)) return 1;
  // Past the loop point the block reads on from the region's start.
  const size_t seam = std::min(static_cast<size_t>(std::ceil(static_cast<double>(regionEnd))) * ch, size);
  if (seam > first) spans[0].count = std::min(spans[0].count, seam - first);
  const size_t start = static_cast<size_t>(regionStart) * ch;
  if (start >= size || start == first) return 1;
  const double rest = std::min(end - static_cast<double>(regionEnd), ahead) + 2.0;
  spans[1] = {x + start, std::min(static_cast<size_t>(rest) * ch, size - start)};
  return 2;
}

float Layer::render_frame(float& left, float& right) {
  render_frame_in_mode_(choose_frame_mode_(), left, right);
  return (left + right) * 0.5f;
}

// One frame of the general path as its steps work it out: the head the frame starts from, the
// frame read so far, where the clip is read and the fades are taken, the head stored after it,
// and whether the layer ended, the frame is silent or the clip is still to be read.
struct Layer::FrameStep_ {
  double head = 0.0, readPosition = 0.0, fadePosition = 0.0, newHead = 0.0;
  float l = 0.0f, r = 0.0f;
  bool ended = false, silent = false, readClip = true;
};

// Runs once per frame: its steps are inlined into it so that the frame's values stay in registers.
[[gnu::flatten]] bool Layer::render_frame_in_mode_(const FrameMode_& mode, float& left, float& right) {
  using Kind = FrameMode_::Kind;
  left = right = 0.0f;
  if (mode.kind == Kind::Idle) return true;
  if (mode.kind == Kind::Plain) {
    render_plain_frame_(left, right, readableFrames);
    return playing;
  }
  FrameStep_ step = begin_frame_(mode);
  if (mode.kind == Kind::PhaseLocked) {
    step_phase_locked_(mode, step);
  } else {
    check_bar_wrap_();
    switch (mode.kind) {
      case Kind::Warp: step_warp_(mode, step); break;
      case Kind::FreeStretch: step_free_stretch_(mode, step); break;
      case Kind::Reverse: step_reverse_(mode, step); break;
      case Kind::Rotate: step_rotate_(mode, step); break;
      case Kind::LeadIn: step_lead_in_(mode, step); break;
      case Kind::PreRoll: step_pre_roll_(mode, step); break;
      default: step_forward_(mode, step); break;  // Forward
    }
    if (mode.syncMode && Reverse && reverseSyncActive) advance_forward_shadow_(mode.step);
  }
  // A reversed layer that ran off its region start has no frame to give.
  if (step.ended && Reverse && !phaseLocked) step.silent = true;
  if (step.ended && phaseLocked) step.silent = true;
  if (!step.silent && step.readClip) read_clip_frame_(mode, step);
  if (step.silent) step.l = step.r = 0.0f;
  shape_frame_(mode, step, left, right);
  store_frame_head_(mode, step);
  return playing && preRollActive == mode.preRollActive && prevReverse == mode.prevReverse &&
         (declickFrames == 0) == mode.declickIdle;
}

Layer::FrameStep_ Layer::begin_frame_(const FrameMode_& mode) {
  const double rs = regionStart, re = regionEnd;
  // The double head shadows the float playhead unless something moved it.
  double h = playhead;
  if (!mode.freeStretch && !mode.warpApplies) {
    const bool inside = mode.preRoll ? (exactHead >= 0.0 && exactHead <= static_cast<double>(readableFrames))
                                     : (exactHead >= rs - 1.0 && exactHead <= re + 1.0);
    if (exactHeadValid && std::fabs(exactHead - playhead) <= 2.0 && inside) {
      h = exactHead;
    } else {
      exactHead = h;
      exactHeadValid = true;
    }
  }
  // Reverse sync: a reversed free-running layer keeps counting where it would be going forward.
  if (mode.syncMode) {
    if (Reverse && !prevReverse) {
      reverseSyncActive = true;
      shadowForwardHead = reverseSyncPending ? rs : h;
      shadowWarpBeats = warpBeats;
      shadowWarpValid = warpFollowValid;
    } else if (!Reverse && prevReverse && reverseSyncActive) {
      h = shadowForwardHead;
      exactHead = h;
      if (shadowWarpValid) warpBeats = shadowWarpBeats;
      declickFrames = kDeclickLength;
      reverseSyncActive = false;
    }
    prevReverse = Reverse;
  }
  reverseSyncPending = false;
  FrameStep_ step;
  step.head = step.readPosition = step.fadePosition = step.newHead = h;
  return step;
}

double Layer::warp_target_tempo_(const warp::LayerWarpPublishedRender& render) const {
  return Positive(render.targetTempo) ? render.targetTempo : effectivePlaybackBpm;
}

bool Layer::read_warp_render_(const warp::LayerWarpPublishedRender& render, double beats, FrameStep_& step) {
  const auto& out = render.main;
  double pos = beats * 60.0 / warp_target_tempo_(render) * render.outputSampleRate;
  if (!std::isfinite(pos) || pos < 0.0) return false;
  pos = std::min(pos, static_cast<double>(out.frames) - 1e-9);
  if (!ReadInterleaved(out.samples.data(), out.samples.size(), out.channels, pos, out.frames, false, 0, step.l, step.r))
    return false;
  double src = 0.0;
  if (out.segments.sourcePositionAt(pos, warpSegmentCursor, src)) {
    step.readPosition = step.fadePosition = step.newHead = src;
  }
  return true;
}

void Layer::step_phase_locked_(const FrameMode_& mode, FrameStep_& step) {
  const double rs = regionStart, re = regionEnd;
  const double phase = Frac(phaseBase + frameInBlock * phaseStep);
  ++frameInBlock;
  if (lastLockedPhase < 0.0) lastLockedPhase = phase;
  if (phase < 0.05 && lastLockedPhase > 0.95) {
    if (skipNextWrap) {
      skipNextWrap = false;
    } else {
      int p = std::max(1, static_cast<int>(std::lround(std::max(loopBars, 1.0f))));
      if (quantizeMode == QuantizeMode::kOneBar) p = 1;
      if (quantizeMode == QuantizeMode::kBars) p = std::max(1, static_cast<int>(std::lround(regionBars)));
      if (PlayMode == 0 && loopIndex >= p - 1) {
        step.ended = true;
      } else {
        advance_loop_index();
      }
    }
  }
  lastLockedPhase = phase;
  double p01;
  if (!Reverse) {
    p01 = loopBars >= 1.0f ? std::clamp((loopIndex + phase) / loopBars, 0.0, 1.0)
                           : std::fmod(std::max(phase / loopBars, 0.0), 1.0);
  } else {
    double k = loopIndex < 1 ? loopBars : loopIndex;
    if (PlaybackBars.load() < k) {
      k = -1;
      loopIndex = -1;
    }
    p01 = std::clamp((k - (phase + 0.0001)) / loopBars, 0.0, 1.0);
  }
  step.fadePosition = rs + p01 * (re - rs);
  step.readPosition = Reverse ? step.fadePosition : rs + std::max(0.0, p01 * playbackRatio) * (re - rs);
  step.newHead = step.readPosition;
  const warp::LayerWarpPublishedRender* render = mode.warpApplies ? pinnedRender : nullptr;
  if (render && !Reverse) {
    warpFollowValid = true;
    followedRender = render;
    followedGeneration = render->generation;
    const double beats = p01 * LoopBeatsForMode(quantizeMode, re - rs, clipRate, render->sourceTempo,
                                                render->targetTempo, regionBars);
    const double keepFade = step.fadePosition;
    if (read_warp_render_(*render, beats, step)) {
      step.readClip = false;
      step.fadePosition = keepFade;
    }
  }
}

void Layer::step_warp_(const FrameMode_& mode, FrameStep_& step) {
  // Warp-render playback: position in the render's target timeline, in beats.
  const warp::LayerWarpPublishedRender& render = *pinnedRender;
  const double rs = regionStart, re = regionEnd;
  const double h = step.head;
  const double targetTempo = warp_target_tempo_(render);
  double g = targetTempo / (60.0 * engineRate);
  if (!mode.stretchEff) {
    if (quantizeMode == QuantizeMode::kRandomLength) {
      if (!(WarpEnabled || std::fabs(TuneSemitones) <= 1e-12)) g *= songBpm / effectivePlaybackBpm;
    } else if (!WarpEnabled) {
      g *= playRate / rateRatio;
    } else if (Positive(render.sourceTempo)) {
      g *= songBpm / render.sourceTempo;
    }
  }
  if (Reverse) g = -g;
  if (std::fabs(g) <= 1e-18 || !std::isfinite(g)) g = 0.0;
  if (!warpFollowValid || followedRender != &render) {
    // A render made for another region or tempo has no frame for the head: the position is
    // taken as the same distance into the region at the render's source tempo.
    double frame = 0.0;
    if (warpMatches && render.main.segments.outputFrameAt(h, frame)) {
      warpBeats = frame / render.outputSampleRate * targetTempo / 60.0;
    } else {
      warpBeats = std::max(h - rs, 0.0) / clipRate * render.sourceTempo / 60.0;
    }
    warpFollowValid = true;
    followedRender = &render;
    followedGeneration = render.generation;
    warpSegmentCursor = 0;
  }
  const double lengthBeats = (re - rs) / clipRate * render.sourceTempo / 60.0;
  // Accumulated steps land a hair short of the loop length; a position within a thousandth of
  // a step of it counts as the loop point so that no frame is read twice at the seam.
  const double tolerance = std::fabs(g) * 1e-3;
  auto wrapBeats = [&]() {
    if (mode.wraps && Positive(lengthBeats)) {
      warpBeats = std::fmod(warpBeats, lengthBeats);
      if (warpBeats < 0.0) warpBeats += lengthBeats;
      if (warpBeats >= lengthBeats - tolerance) warpBeats = 0.0;
      return true;
    }
    return false;
  };
  if (Reverse) {
    warpBeats += g;
    if (warpBeats < 0.0 && !wrapBeats()) step.ended = true;
    if (!step.ended && read_warp_render_(render, warpBeats, step)) step.readClip = false;
  } else {
    if (warpBeats >= lengthBeats - tolerance) wrapBeats();
    if (read_warp_render_(render, warpBeats, step)) step.readClip = false;
    warpBeats += g;
    if (warpBeats >= lengthBeats - tolerance && !wrapBeats()) {
      step.ended = true;  // the last frame of a one-shot has sounded
    }
  }
}

void Layer::step_free_stretch_(const FrameMode_& mode, FrameStep_& step) {
  step.readClip = false;
  if (stretcher.readFrame(step.l, step.r, step.fadePosition, regionStart, regionEnd, mode.wraps)) {
    step.newHead = stretcher.outputPosition();
  } else {
    step.silent = true;
    if (stretcher.exhausted() && !mode.wraps) step.ended = true;
  }
}

void Layer::step_reverse_(const FrameMode_& mode, FrameStep_& step) {
  const double rs = regionStart, re = regionEnd;
  double next = step.head - mode.step;
  if (next < rs) {
    if (!mode.wraps) {
      step.ended = true;
    } else {
      const double rem = std::fmod(rs - next, std::max(re - rs, 1.0));
      next = rem <= 1e-6 ? rs : re - rem;
    }
  }
  step.readPosition = step.fadePosition = step.newHead = next;
}

void Layer::step_rotate_(const FrameMode_& mode, FrameStep_& step) {
  const double rs = regionStart, re = regionEnd;
  const double regionLen = std::max(re - rs, 1.0);
  const float k = std::clamp(rotateOffset, 0.0f, static_cast<float>(regionLen - 1e-6));
  double pos = std::fmod(static_cast<double>(rotatePos) + k, regionLen);
  step.readPosition = step.fadePosition = rs + pos;
  rotatePos = static_cast<float>(std::fmod(static_cast<double>(rotatePos) + mode.step, regionLen));
  pos = std::fmod(static_cast<double>(rotatePos) + k, regionLen);
  step.newHead = rs + pos;
}

void Layer::step_lead_in_(const FrameMode_& mode, FrameStep_& step) {
  // The warp render's lead-in plays the way from the play start into (or out of) the region.
  const warp::LayerWarpPublishedRender* source = pinnedRender;
  const auto& out = source->leadIn;
  const double h = step.head;
  const double rate = source->outputSampleRate;
  const double tempo = Positive(source->targetTempo) ? source->targetTempo : effectivePlaybackBpm;
  if (!preRollRender) {
    double frame = 0.0;
    preRollRenderPos = out.segments.outputFrameAt(h, frame) ? frame : 0.0;
    preRollSegmentCursor = 0;
  } else if (preRollRender != source) {
    preRollRenderPos = preRollRenderBeats * 60.0 / tempo * rate;
    preRollSegmentCursor = 0;
  }
  preRollRender = source;
  const double pos = std::clamp(preRollRenderPos, 0.0, static_cast<double>(out.frames) - 1e-9);
  step.newHead = h + mode.step;
  if (ReadInterleaved(out.samples.data(), out.samples.size(), out.channels, pos, out.frames, false, 0, step.l, step.r)) {
    step.readClip = false;
    double src = 0.0;
    if (out.segments.sourcePositionAt(pos, preRollSegmentCursor, src)) step.newHead = src;
  }
  const double g = (mode.stretchEff || quantizeMode == QuantizeMode::kRandomLength)
                       ? tempo / (60.0 * engineRate)
                       : tempo * songBpm / (source->sourceTempo * 60.0 * engineRate);
  preRollRenderPos = pos + (std::isfinite(g) ? g : 0.0) * 60.0 / tempo * rate;
  preRollRenderBeats = preRollRenderPos / rate * tempo / 60.0;
  if (preRollRenderPos >= static_cast<double>(out.frames)) {
    preRollActive = false;
    preRollRender = nullptr;
    warpFollowValid = false;
    step.newHead = regionStart;
    if (!mode.wraps) step.ended = true;
  }
}

void Layer::step_pre_roll_(const FrameMode_& mode, FrameStep_& step) {
  double next = step.head + mode.step;
  if (preRollBeforeRegion) {
    if (next >= regionStart) preRollActive = false;
  } else if (next >= static_cast<double>(readableFrames)) {
    preRollActive = false;
    if (mode.wraps) {
      next = regionStart;
    } else {
      next = regionEnd;
      step.ended = true;
    }
  }
  step.newHead = next;
}

void Layer::step_forward_(const FrameMode_& mode, FrameStep_& step) {
  const double rs = regionStart, re = regionEnd;
  double next = step.head + mode.step;
  if (next >= re) {
    if (mode.wraps) {
      next = rs + std::fmod(std::max(next - re, 0.0), std::max(re - rs, 1.0));
    } else {
      next = re;
      step.ended = true;
    }
  }
  step.newHead = next;
}

void Layer::advance_forward_shadow_(double step) {
  const double rs = regionStart, re = regionEnd;
  double f = shadowForwardHead + step;
  if (f >= re) f = looping ? rs + std::fmod(f - re, std::max(re - rs, 1.0)) : re;
  shadowForwardHead = f;
  shadowWarpBeats = warpBeats;
}

void Layer::read_clip_frame_(const FrameMode_& mode, FrameStep_& step) const {
  const int64_t n = readableFrames;
  double ws = regionStart, we = regionEnd;
  if (mode.preRoll) {
    ws = 0.0;
    we = static_cast<double>(n);
  } else if (phaseLocked && !Reverse && (quantizeMode == QuantizeMode::kOneBar || quantizeMode == QuantizeMode::kBars)) {
    we = static_cast<double>(n);
  }
  double pos = step.readPosition;
  if (n <= 0 || !std::isfinite(pos) || pos < ws - 1e-6 || pos > we + 1e-6) {
    step.silent = true;
    return;
  }
  pos = std::clamp(pos, ws, we - 1e-6);
  const bool wrapRead = mode.wraps && !mode.preRoll && !phaseLocked;
  // pos >= ws >= 0 here, so truncation is the floor.
  const int64_t windowEnd = WindowEndFrame(we);
  if (!LerpClipFrame(clip->samples, static_cast<size_t>(channels), pos, windowEnd,
                     wrapRead ? static_cast<int64_t>(ws) : windowEnd - 1, step.l, step.r)) {
    step.silent = true;
  }
}

void Layer::shape_frame_(const FrameMode_& mode, const FrameStep_& step, float& left, float& right) {
  float gain = 1.0f;
  if (!mode.preRoll) {
    gain = RegionFadeGain(step.fadePosition, regionStart, regionEnd, FadeIn, FadeOut);
  }
  if (blockTrackFeedback < 1.0f && FeedbackCounter != -1.0f) {
    FeedbackCounter += mode.feedbackStep;
    feedbackGain = std::pow(blockTrackFeedback, FeedbackCounter);
  }
  const float g = (Mute ? 0.0f : gain) * feedbackGain;
  float l = step.l * g;
  float r = step.r * g;
  if (declickFrames > 0) {
    const float k = static_cast<float>(kDeclickLength - declickFrames + 1) / static_cast<float>(kDeclickLength);
    l = lastOut[0] + (l - lastOut[0]) * k;
    r = lastOut[1] + (r - lastOut[1]) * k;
    --declickFrames;
  }
  lastOut = {l, r};
  left = l;
  right = r;
}

void Layer::store_frame_head_(const FrameMode_& mode, const FrameStep_& step) {
  if (step.ended) {
    end_playback_();
  } else if (mode.preRoll && !Reverse) {
    playhead = static_cast<float>(std::clamp(step.newHead, 0.0, static_cast<double>(readableFrames)));
    exactHead = step.newHead;
  } else {
    set_playhead_in_region(static_cast<float>(step.newHead));
    if (step.readClip && !mode.freeStretch) exactHead = std::isfinite(step.newHead) ? step.newHead : 0.0;
  }
}

}  // namespace tw
