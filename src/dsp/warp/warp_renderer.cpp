/*
 * Renders one layer request into interleaved samples by one of three paths. The geometry step
 * first lays out the segment table; then the request is either interpolated linearly,
 * pitch-shifted at constant length and then interpolated, or rendered segment by segment through
 * the phase vocoder. The pitch-shifting pre-pass is a nested call of the same entry point. In the
 * vocoder path, cached segments are reused, missing ones are rendered with extra frames at their
 * inner ends, and those extras are blended across the joins. Cancellation is polled throughout and
 * ends the render as a failure.
 */
#include "dsp/warp/warp_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "dsp/warp/phase_vocoder.h"
#include "dsp/warp/warp_geometry.h"
#include "dsp/warp/warp_checks.h"

namespace tw::warp {

namespace {

constexpr const char* kCancelled = "Warp render cancelled.";
// Extra source frames asked for on each side of a range in the tune pre-pass, so the vocoder works
// on real audio around the range where the clip has it.
constexpr int64_t kTuneMargin = 16384;

// A null flag means the render cannot be cancelled. Relaxed loading is enough because the flag is
// only polled here, not used to hand over other data.
bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// A source sample as the renders read it: a NaN or an infinity (a take can hold one) reads as 0,
// since the phase vocoder would carry it through its phases into every later frame.
inline float SourceSample(float x) { return std::isfinite(x) ? x : 0.0f; }

void SetPeaks(LayerWarpRenderOutput& output) {
  float peak = 0.0f;
  for (float v : output.samples) peak = std::max(peak, std::fabs(v));
  output.peak = peak;
  output.outputPeak = peak;
}

// The clamped source range [lo, hi) of a table's range.
void SourceBounds(double rangeStart, double rangeEnd, int64_t frames, int64_t& lo, int64_t& hi) {
  // Rounds outwards and keeps at least one frame: 10.4 to 10.6 gives [10, 11). The end is compared
  // as a double first, so a huge value is not converted to an integer.
  lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(rangeStart)), 0,
                           std::max<int64_t>(frames - 1, 0));
  const double end = std::ceil(rangeEnd);
  hi = end > static_cast<double>(frames) ? frames : std::max(static_cast<int64_t>(end), lo + 1);
}

// Linear interpolation of the table's source positions from `buffer`, whose frame 0 is source
// frame `bufferStart`.
bool RenderLinear(const LayerWarpRenderRequest& request, std::span<const float> buffer,
                  int64_t bufferStart, LayerWarpRenderOutput& output, std::string& error) {
  const int32_t channels = output.channels;
  output.samples.assign(static_cast<size_t>(channels) * static_cast<size_t>(output.frames), 0.0f);
  int64_t lo = 0;
  int64_t hi = 0;
  SourceBounds(output.segments.rangeStart, output.segments.rangeEnd, request.frames, lo, hi);
  const int64_t lastFrame = static_cast<int64_t>(buffer.size()) / channels - 1;
  const int32_t stride = request.channels;
  for (const WarpOutputSegment& s : output.segments.segments) {
    if (Cancelled(request.cancel)) return Fail(error, kCancelled);
    const int64_t length = s.outputEnd - s.outputStart;
    for (int64_t j = 0; j < length; ++j) {
      if ((j & 4095) == 4095 && Cancelled(request.cancel)) return Fail(error, kCancelled);
      // The position is computed afresh from the segment start, so rounding does not pile up over
      // a long segment. With start 100 and rate 1.5, output frame 3 reads 104.5, halfway between
      // frames 104 and 105. Positions past the range hold its last frame.
      const double p = std::clamp(s.sourceStart + static_cast<double>(j) * s.rate,
                                  static_cast<double>(lo), static_cast<double>(hi - 1));
      const int64_t i0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(p)), lo, hi - 1);
      const int64_t i1 = std::min(i0 + 1, hi - 1);
      // Source frames become buffer frames here: the offset is 0 when the buffer is the whole
      // source, and the padded range's start when it is a tune pre-pass result.
      const int64_t b0 = std::clamp<int64_t>(i0 - bufferStart, 0, std::max<int64_t>(lastFrame, 0));
      const int64_t b1 = std::clamp<int64_t>(i1 - bufferStart, 0, std::max<int64_t>(lastFrame, 0));
      const float t = static_cast<float>(p - static_cast<double>(i0));
      const int64_t out = (s.outputStart + j) * channels;
      if (out + channels > static_cast<int64_t>(output.samples.size())) continue;
      for (int32_t c = 0; c < channels; ++c) {
        const size_t ia = static_cast<size_t>(b0 * stride + c);
        const size_t ib = static_cast<size_t>(b1 * stride + c);
        if (ia >= buffer.size() || ib >= buffer.size()) continue;
        const float a = SourceSample(buffer[ia]);
        const float b = SourceSample(buffer[ib]);
        output.samples[static_cast<size_t>(out + c)] = a + (b - a) * t;
      }
    }
  }
  SetPeaks(output);
  return true;
}

// Compares the inputs of a segment render, not its results. The doubles must match exactly, so the
// smallest change in a rate or position is a miss. The source audio itself is not compared: a
// cache must be passed only with the samples it was filled from. A new setting that affects the
// sound has to be added here and where the entries are filled in.
bool SameKey(const LayerWarpSegmentCacheEntry& a, const LayerWarpSegmentCacheEntry& b) {
  return a.channels == b.channels && a.sourceFrames == b.sourceFrames &&
         a.sourceSampleRate == b.sourceSampleRate && a.outputSampleRate == b.outputSampleRate &&
         a.pitchRatio == b.pitchRatio && a.loopContext == b.loopContext &&
         a.rangeStart == b.rangeStart && a.rangeEnd == b.rangeEnd &&
         a.clearOnTransient == b.clearOnTransient && a.fadeIn == b.fadeIn &&
         a.length == b.length && a.fadeOut == b.fadeOut && a.sourceStart == b.sourceStart &&
         a.sourceEnd == b.sourceEnd && a.rate == b.rate;
}

}  // namespace

int64_t WarpCrossfadeFrames(double outputSampleRate) {
  const double v = outputSampleRate * 0.006;
  if (!std::isfinite(v)) return 32;
  // The inner clamp keeps the value in range for rounding. At 48 kHz this gives 288 frames; at 96
  // kHz, 576 is cut to 512.
  return std::clamp<int64_t>(std::llrint(std::clamp(v, 0.0, 1.0e6)), 32, 512);
}

// Works in four stages: look up each segment in the cache, build one padded source buffer if any
// are missing, render the missing ones, then copy all of them into place and blend the joins.
// Segments must follow each other without gaps in output frames, since each blend is placed by the
// end of the earlier segment.
bool RenderPitchWarpSegments(const WarpRenderSource& source,
                             const std::vector<WarpOutputSegment>& segments, int64_t outputFrames,
                             double outputSampleRate, double pitchRatio, bool loopContext,
                             double rangeStart, double rangeEnd, const std::atomic<bool>* cancel,
                             std::vector<LayerWarpSegmentCacheEntry>* cache,
                             LayerWarpRenderOutput& output, std::string& error) {
  if (Cancelled(cancel)) return Fail(error, kCancelled);
  // The negated comparisons also reject NaN rates.
  if (segments.empty() || outputFrames <= 0 || !(outputSampleRate > 0.0) ||
      source.channels <= 0 || source.frames <= 0 || !(source.sampleRate > 0.0) ||
      source.samples.data() == nullptr ||
      static_cast<int64_t>(source.samples.size()) / source.channels < source.frames) {
    return Fail(error, "Invalid state for PitchWarp rendering.");
  }
  // Anything other than stereo is rendered as mono from the first channel of each source frame.
  const int32_t channels = source.channels == 2 ? 2 : 1;
  output.channels = channels;
  output.frames = outputFrames;
  output.samples.assign(static_cast<size_t>(channels) * static_cast<size_t>(outputFrames), 0.0f);
  output.peak = 0.0;
  output.outputPeak = 0.0;
  output.minimumLimiterGain = 1.0f;
  output.limitedFrames = 0;
  output.maximumWindowBlend = 0.0f;
  output.blendedSegments = 0;

  // Source frames that pass per output frame at normal speed: 44100 to 48000 gives 0.91875.
  // Segment rates are in the same unit.
  const double u = source.sampleRate / outputSampleRate;
  // A lone segment playing at twice the rate ratio is rendered without clearing on transients.
  const bool clearOnTransient =
      !(segments.size() == 1 &&
        std::fabs(segments[0].rate - 2.0 * u) <= std::max(std::fabs(2.0 * u) * 1e-9, 1e-12));
  output.clearOnTransient = clearOnTransient;

  const size_t count = segments.size();
  const int64_t base = WarpCrossfadeFrames(outputSampleRate);
  std::vector<int64_t> xf(count > 0 ? count - 1 : 0, 0);
  for (size_t k = 0; k + 1 < count; ++k) {
    const int64_t a = segments[k].outputEnd - segments[k].outputStart;
    const int64_t b = segments[k + 1].outputEnd - segments[k + 1].outputStart;
    // Half the length of the blend at join k. A quarter of each neighbour is the cap, so the two
    // blends in one segment cannot overlap: with a base of 288, segments of 400 and 10000 frames
    // get 100. A segment shorter than 4 frames gives 0, a plain cut.
    xf[k] = std::max<int64_t>(0, std::min({base, a / 4, b / 4}));
  }

  int64_t lo = 0;
  int64_t hi = 0;
  SourceBounds(rangeStart, rangeEnd, source.frames, lo, hi);
  const int64_t rangeLength = hi - lo;

  struct Work {
    LayerWarpSegmentCacheEntry entry;
    bool cached = false;
  };
  std::vector<Work> work(count);
  bool anyMiss = false;
  for (size_t k = 0; k < count; ++k) {
    LayerWarpSegmentCacheEntry& e = work[k].entry;
    e.channels = channels;
    e.sourceFrames = source.frames;
    e.sourceSampleRate = source.sampleRate;
    e.outputSampleRate = outputSampleRate;
    e.pitchRatio = pitchRatio;
    e.loopContext = loopContext;
    // The key holds the whole-frame bounds that the context is built from, so requests whose
    // ranges round to the same frames can share entries.
    e.rangeStart = lo;
    e.rangeEnd = hi;
    e.clearOnTransient = clearOnTransient;
    // The outer ends have no neighbour to blend with, so the first segment gets no fade-in and the
    // last no fade-out.
    e.fadeIn = k == 0 ? 0 : xf[k - 1];
    e.length = segments[k].outputEnd - segments[k].outputStart;
    e.fadeOut = k + 1 == count ? 0 : xf[k];
    e.sourceStart = segments[k].sourceStart;
    e.sourceEnd = segments[k].sourceEnd;
    e.rate = segments[k].rate;
    if (cache != nullptr) {
      for (const LayerWarpSegmentCacheEntry& c : *cache) {
        if (c.samples && SameKey(c, e)) {
          e.samples = c.samples;
          // The measurements come along with the audio, so a reused segment reports the same
          // limiter and blend figures as when it was rendered.
          e.minimumLimiterGain = c.minimumLimiterGain;
          e.limitedFrames = c.limitedFrames;
          e.windowBlend = c.windowBlend;
          e.blended = c.blended;
          work[k].cached = true;
          break;
        }
      }
    }
    if (work[k].cached) {
      ++output.cacheHits;
      output.cacheFrames += e.length;
    } else {
      ++output.cacheMisses;
      anyMiss = true;
    }
  }

  // Context buffer: the source range with margin around it, shared by every segment render.
  std::vector<float> context;
  int64_t margin = 0;
  int64_t contextFrames = 0;
  // When every segment was found in the cache, the source is not read at all.
  if (anyMiss) {
    double maxRate = 1.0;
    for (const WarpOutputSegment& s : segments) maxRate = std::max(maxRate, std::fabs(s.rate));
    int64_t maxFade = 0;
    for (int64_t x : xf) maxFade = std::max(maxFade, x);
    // Room for the longest fade at the fastest rate, plus the vocoder's early start. A fade of
    // 288, a top rate of 2 and a rate ratio of 1 give 296 * 2 + 4096 = 4688 frames on each side.
    const double e = std::ceil((static_cast<double>(maxFade) + 8.0) * maxRate + u * 4096.0);
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max();
    if (!std::isfinite(e) || e > static_cast<double>(int64_t{1} << 62) - 1.0 || e < 0.0) {
      return Fail(error, "PitchWarp context length overflow.");
    }
    margin = static_cast<int64_t>(e);
    // The limit is tested by division before the sum is formed, because the sum itself could
    // overflow.
    if (margin > (kLimit - rangeLength) / 2 || rangeLength + 2 * margin < 1) {
      return Fail(error, "PitchWarp context length overflow.");
    }
    contextFrames = rangeLength + 2 * margin;
    context.assign(static_cast<size_t>(contextFrames) * static_cast<size_t>(channels), 0.0f);
    const std::span<const float> src = source.samples;
    const int64_t stride = source.channels;
    for (int64_t i = 0; i < contextFrames; ++i) {
      if ((i & 4095) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
      int64_t k = lo - margin + i;
      if (loopContext) {
        // In a loop the margins hold the audio from the other end of the range, so the joint
        // sounds continuous. The remainder can be negative and is lifted: with lo 100 and length
        // 50, frame 97 gives -3, then 47, and reads frame 147. Without a loop the margins stay
        // silent.
        int64_t r = (k - lo) % rangeLength;
        if (r < 0) r += rangeLength;
        k = lo + r;
      } else if (k < lo || k >= hi) {
        continue;
      }
      for (int32_t c = 0; c < channels; ++c) {
        context[static_cast<size_t>(i * channels + c)] = SourceSample(src[static_cast<size_t>(k * stride + c)]);
      }
    }
  }

  std::unique_ptr<PhaseVocoder> vocoder;
  for (size_t k = 0; k < count; ++k) {
    if (Cancelled(cancel)) return Fail(error, kCancelled);
    LayerWarpSegmentCacheEntry& e = work[k].entry;
    if (work[k].cached) continue;
    // Frame fadeIn of this buffer is the segment's first own frame; the fades on either side run
    // on into the neighbours' time.
    const int64_t total = e.fadeIn + e.length + e.fadeOut;
    auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(total) * channels, 0.0f);
    // Created at the first miss and reused for later ones through reset, so a fully cached render
    // needs none.
    if (!vocoder) vocoder = std::make_unique<PhaseVocoder>();
    PhaseVocoder& pv = *vocoder;
    // A fresh vocoder per segment: segments never share phase state.
    pv.windowBlendEnabled = false;
    pv.transientDetection = true;
    pv.phaseResetOnTransient = true;
    pv.shortWindowHoldOnTransient = true;
    pv.clearOnTransient = clearOnTransient;
    pv.phaseLocking = true;
    pv.stereoPhaseCoherence = true;
    // Source frame f sits at context index f - lo + margin. The start moves back by the fade-in,
    // measured in source frames, and by another u * 2048 frames, which the margin's larger u *
    // 4096 term leaves room for.
    pv.reset(e.sourceStart - static_cast<double>(e.fadeIn) * e.rate +
             static_cast<double>(margin - lo) - u * 2048.0);
    pv.setRates(e.rate, u, pitchRatio);

    const float* input = context.data();
    auto readOne = [&](float& l, float& r) {
      // Tops up the vocoder's output when fewer than 8 frames are waiting, then takes one. A false
      // return means that no frame came out, which the callers treat as a failed render.
      if (pv.ringCount() < 8) {
        pv.process(input, contextFrames, channels, 0.0, static_cast<double>(contextFrames), 8);
      }
      return pv.readFrame(l, r);
    };
    const int64_t priming = pv.primingFrames();
    float l = 0.0f;
    float r = 0.0f;
    // Frames read while priming are thrown away, so that they do not shift the segment later in
    // its buffer.
    for (int64_t i = 0; i < priming; ++i) {
      if ((i & 255) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
      if (!readOne(l, r)) return Fail(error, "Phase Vocoder could not prime a Warp segment.");
    }
    float* out = samples->data();
    for (int64_t i = 0; i < total; ++i) {
      if ((i & 1023) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
      if (!readOne(l, r)) {
        return Fail(error, "Phase Vocoder ended early while rendering a Warp segment.");
      }
      out[i * channels] = l;
      if (channels == 2) out[i * channels + 1] = r;
    }
    e.samples = std::move(samples);
    e.minimumLimiterGain = pv.minimumLimiterGain();
    e.limitedFrames = pv.limitedFrames();
    e.windowBlend = pv.windowBlend();
    e.blended = pv.windowBlend() > 1e-6f;
  }

  for (size_t k = 0; k < count; ++k) {
    const LayerWarpSegmentCacheEntry& e = work[k].entry;
    if (!e.samples || e.samples->empty()) {
      return Fail(error, "Warp segment cache produced an empty segment.");
    }
    output.minimumLimiterGain = std::min(output.minimumLimiterGain, e.minimumLimiterGain);
    output.limitedFrames += e.limitedFrames;
    output.maximumWindowBlend = std::max(output.maximumWindowBlend, e.windowBlend);
    if (e.blended) ++output.blendedSegments;
    const std::vector<float>& seg = *e.samples;
    // Copies just the segment's own frames. The extra frames on both sides are left for the
    // blends, which overwrite the copies near each join.
    for (int64_t m = 0; m < e.length; ++m) {
      const int64_t frame = segments[k].outputStart + m;
      if (frame >= outputFrames || frame < 0) {
        return Fail(error, "PitchWarp segment exceeded the Warp-owned duration.");
      }
      const size_t from = static_cast<size_t>((e.fadeIn + m) * channels);
      if (from + channels > seg.size()) {
        return Fail(error, "Warp segment cache produced an empty segment.");
      }
      for (int32_t c = 0; c < channels; ++c) {
        output.samples[static_cast<size_t>(frame * channels + c)] = seg[from + c];
      }
    }
  }

  // Raised-cosine crossfades centred on each boundary, 2 * xf frames long, using the frames each
  // segment rendered beyond its own ends.
  for (size_t k = 0; k + 1 < count; ++k) {
    const int64_t x = xf[k];
    if (x <= 0) continue;
    const LayerWarpSegmentCacheEntry& a = work[k].entry;
    const LayerWarpSegmentCacheEntry& b = work[k + 1].entry;
    const int64_t framesA = static_cast<int64_t>(a.samples->size()) / channels;
    const int64_t framesB = static_cast<int64_t>(b.samples->size()) / channels;
    for (int64_t p = 0; p < 2 * x; ++p) {
      const int64_t frame = segments[k].outputEnd - x + p;
      if (frame < 0 || frame >= outputFrames) continue;
      // Both indices point at the same output instant. At p = 0 they are x frames before the join;
      // at p = 2 * x - 1, the earlier segment is on the last frame of its fade-out. The later
      // one's fade-in equals x, so its index is simply p.
      const int64_t fa = a.fadeIn + a.length - x + p;
      const int64_t fb = b.fadeIn - x + p;
      if (fa < 0 || fa >= framesA || fb < 0 || fb >= framesB) continue;
      const double t = 2 * x < 2 ? 1.0 : static_cast<double>(p) / static_cast<double>(2 * x - 1);
      // The weight rises from exactly 0 to exactly 1, and the two weights sum to 1, so equal audio
      // on both sides passes at its own level.
      const float w = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * t));
      for (int32_t c = 0; c < channels; ++c) {
        const float va = (*a.samples)[static_cast<size_t>(fa * channels + c)];
        const float vb = (*b.samples)[static_cast<size_t>(fb * channels + c)];
        output.samples[static_cast<size_t>(frame * channels + c)] = vb * w + va * (1.0f - w);
      }
    }
  }

  SetPeaks(output);
  // The cache now holds this render's segments alone, and entries it did not use are dropped.
  // Failed and cancelled renders return earlier and leave the cache as it was.
  if (cache != nullptr) {
    std::vector<LayerWarpSegmentCacheEntry> entries;
    entries.reserve(count);
    for (Work& w : work) entries.push_back(std::move(w.entry));
    *cache = std::move(entries);
  }
  return true;
}

// Geometry comes first, since the table decides which path can be taken and whether the rates are
// allowed. The tune pre-pass calls this function once more with warping off, which leads to the
// other paths, so the nesting stops at one level.
bool RenderLayerWarp(const LayerWarpRenderRequest& request, LayerWarpRenderOutput& output,
                     std::string& error, std::vector<LayerWarpSegmentCacheEntry>* cache) {
  output = LayerWarpRenderOutput{};
  if (Cancelled(request.cancel)) return Fail(error, kCancelled);
  WarpSegmentTable table;
  if (!PrepareLayerWarpGeometry(request, table, error)) return false;
  if (!std::isfinite(request.tune) || request.tune < -24.0 || request.tune > 24.0) {
    return Fail(error, "Tune must be between -24.00 and +24.00 semitones.");
  }
  // Semitones to frequency ratio: +12 gives 2, -12 gives 0.5.
  const double k = std::pow(2.0, request.tune / 12.0);
  // With warping on and stretching off, speed changes move the pitch too, as on a tape, so
  // interpolation does the timing.
  const bool resampleMode = request.warpEnabled && !request.stretchEnabled;
  if (!resampleMode) {
    for (const WarpOutputSegment& s : table.segments) {
      // Raising the pitch lowers this figure: a segment at rate 1 tuned up 12 semitones gives 0.5.
      // Resampling skips the test here, but its pre-pass goes through it.
      const double r = s.rate / k;
      if (!std::isfinite(r) || r < 1.0 / 512.0 || r > 64.0) {
        return Fail(error, "Warp + Tune is outside the validated Phase Vocoder analysis-rate range.");
      }
    }
  }
  output.segments = table;
  output.channels = request.channels == 2 ? 2 : 1;
  output.frames = table.outputFrames;
  output.pitchRatio = k;
  const bool noTune = std::fabs(k - 1.0) <= 1e-12;

  if (resampleMode) {
    if (noTune) return RenderLinear(request, request.source, 0, output, error);
    // Tune pre-pass: shift the pitch of the range (plus margin) without changing its length,
    // so that the resampler below changes speed only.
    LayerWarpRenderRequest pre = request;
    // Same tempo, no markers and output at the source rate: the result lines up with the source
    // frame for frame, so the table's source positions can be used on it directly.
    pre.warpEnabled = false;
    pre.stretchEnabled = true;
    pre.markers.clear();
    pre.targetTempo = request.sourceTempo;
    pre.outputSampleRate = request.sourceSampleRate;
    int64_t bufferStart = 0;
    if (request.rangeEnabled) {
      const int64_t start = static_cast<int64_t>(table.rangeStart);
      const int64_t end = static_cast<int64_t>(table.rangeEnd);
      pre.rangeEnabled = true;
      // The padding stops at the clip's ends. A range of 20000 to 50000 in a 60000-frame clip
      // becomes 3616 to 60000.
      pre.rangeStart = std::max<int64_t>(0, start - kTuneMargin);
      pre.rangeEnd = end + std::min(request.frames - end, kTuneMargin);
      bufferStart = pre.rangeStart;
    }
    LayerWarpRenderOutput shifted;
    std::string preError;
    // No cache is passed, because the pre-pass would replace the caller's entries with its own.
    if (!RenderLayerWarp(pre, shifted, preError, nullptr)) {
      error = preError;
      return false;
    }
    // The interpolation indexes this buffer with the source's layout, so a different channel count
    // or an incomplete buffer is refused.
    if (shifted.frames <= 0 || shifted.channels != output.channels ||
        static_cast<int64_t>(shifted.samples.size()) != shifted.channels * shifted.frames) {
      return Fail(error, "Tune source-duration render does not match the Warp source.");
    }
    return RenderLinear(request, shifted.samples, bufferStart, output, error);
  }

  // At normal speed and pitch the vocoder has nothing to change, so the source is read directly.
  if (table.unityRate && noTune) return RenderLinear(request, request.source, 0, output, error);
  WarpRenderSource source{request.channels, request.sourceSampleRate, request.frames,
                          request.source};
  const bool ok = RenderPitchWarpSegments(source, table.segments, table.outputFrames,
                                          request.outputSampleRate, k, request.loopContext,
                                          table.rangeStart, table.rangeEnd, request.cancel, cache,
                                          output, error);
  if (ok) {
    output.segments = std::move(table);
    output.pitchRatio = k;
  }
  return ok;
}

}  // namespace tw::warp
