/*
 * Checks AudioClip through its public fields and methods: how name, id and path interact, how pins
 * are counted, and how sample frames turn into min/max pairs for drawing. Peak output is first
 * compared with hand-worked values, then with FrameOrderPeaks, a plain scalar scan that serves as
 * the reference, over generated noise with special values planted in it. The last test covers the
 * cache in front of the peak pass, which is kept until the frame count changes or another bucket
 * count is asked for.
 */
#include "session/media/audio_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tw {
namespace {

// The name is worked out in set_id, not when the path is stored. Setting the path fills fileName,
// fileStem and fileDir at once, but "Clip_7" stays until the next set_id, which then prefers the
// stem "kick" over "Clip_8".
TEST(AudioClipTest, NamesFollowIdUntilAPathIsSet) {
  AudioClip clip(std::vector<float>{0.1f, 0.2f}, 1, 2, 44100);
  EXPECT_EQ(clip.name, "Clip_-1");
  EXPECT_EQ(clip.id, -1);
  clip.set_id(7);
  EXPECT_EQ(clip.name, "Clip_7");
  clip.set_file_path("/samples/drums/kick.wav");
  EXPECT_EQ(clip.name, "Clip_7");  // set_file_path leaves the name
  EXPECT_EQ(clip.fileName, "kick.wav");
  EXPECT_EQ(clip.fileStem, "kick");
  EXPECT_EQ(clip.fileDir, "/samples/drums");
  clip.set_id(8);
  EXPECT_EQ(clip.name, "kick");
  AudioClip empty(2);
  EXPECT_EQ(empty.frames, 0);
  EXPECT_EQ(empty.sampleRate, 0.0);
  EXPECT_TRUE(empty.samples.empty());
  const float raw[4] = {1, 2, 3, 4};
  AudioClip copied(raw, 2, 2, 48000);
  EXPECT_EQ(copied.samples.size(), 4u);
  // A null source with a shape of 2 by 2 must give an empty clip instead of reading four samples.
  AudioClip none(nullptr, 2, 2, 48000);
  EXPECT_TRUE(none.samples.empty());
}

TEST(AudioClipTest, PinCountNeverGoesBelowZero) {
  AudioClip clip(1);
  EXPECT_FALSE(clip.is_pinned());
  clip.unpin();
  EXPECT_EQ(clip.pinCount.load(), 0);
  clip.pin();
  clip.pin();
  EXPECT_TRUE(clip.is_pinned());
  clip.unpin();
  clip.unpin();
  // One unpin more than there were pins. A count that went to -1 would make the next pin bring it
  // only to 0, and the clip would look unpinned while in use.
  clip.unpin();
  EXPECT_EQ(clip.pinCount.load(), 0);
}

TEST(AudioClipTest, ComputePeaksCoversRangesAndChannelRules) {
  // 8 stereo frames: left rises 0..7, right falls.
  std::vector<float> s;
  for (int i = 0; i < 8; ++i) {
    s.push_back(static_cast<float>(i));
    s.push_back(static_cast<float>(-i));
  }
  AudioClip clip(std::move(s), 2, 8, 44100);
  std::vector<float> l, r;
  // Output holds a min, max pair per bucket. Eight frames in two buckets give four frames each, so
  // left 0..3 becomes 0, 3 and right 0..-3 becomes -3, 0.
  clip.compute_peaks(2, 0, 0, l, r);  // end 0: to the clip end
  EXPECT_EQ(l, (std::vector<float>{0, 3, 4, 7}));
  EXPECT_EQ(r, (std::vector<float>{-3, 0, -7, -4}));
  clip.compute_peaks(100, 2, 5, l, r);  // more buckets than frames: one per frame
  EXPECT_EQ(l, (std::vector<float>{2, 2, 3, 3, 4, 4}));
  // A start past the end is an empty range. It must also clear the vectors, which still hold the
  // previous result.
  clip.compute_peaks(4, 6, 3, l, r);
  EXPECT_TRUE(l.empty());
  clip.compute_peaks(0, 0, 0, l, r);
  EXPECT_TRUE(l.empty());

  AudioClip mono(std::vector<float>{0.5f, -0.25f, NAN, 0.75f}, 1, 4, 44100);
  mono.compute_peaks(2, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{-0.25f, 0.5f, 0.75f, 0.75f}));  // NaN never wins
  EXPECT_TRUE(r.empty());

  // Two interleaved frames of four channels: 1, 2, 30, 40 and 5, 6, 70, 80. Channels three and
  // four hold large values so that mixing them in would show.
  AudioClip quad(std::vector<float>{1, 2, 30, 40, 5, 6, 70, 80}, 4, 2, 44100);
  quad.compute_peaks(1, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{1, 5}));
  EXPECT_EQ(r, (std::vector<float>{2, 6}));

  // An infinite extreme zeroes the whole pair, so the finite 0.1 in the first bucket is dropped
  // too, while the second bucket is unaffected.
  AudioClip inf(std::vector<float>{0.1f, INFINITY, 0.2f, 0.3f}, 1, 4, 44100);
  inf.compute_peaks(2, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{0, 0, 0.2f, 0.3f}));
}

// Peaks as a frame-order scan takes them, one sample after the other (bucket bounds as the clip
// computes them), for comparing bit for bit with the clip's own pass.
void FrameOrderPeaks(const std::vector<float>& s, int channels, int buckets, uint64_t start, uint64_t end,
                     std::vector<float>& left, std::vector<float>& right) {
  left.clear();
  right.clear();
  const uint64_t c = static_cast<uint64_t>(std::max(channels, 1));
  const uint64_t f = s.size() / c;
  const uint64_t first = std::min(start, f);
  const uint64_t last = (end == 0 || end > f) ? f : end;
  if (s.empty() || buckets < 1 || first >= last) return;
  // With no more buckets than frames, step is at least 1 and no bucket comes out empty.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(buckets), last - first);
  const double step = static_cast<double>(last - first) / static_cast<double>(n);
  for (uint64_t ch = 0; ch < std::min<uint64_t>(c, 2); ++ch) {
    std::vector<float>& out = ch == 0 ? left : right;
    out.assign(2 * n, 0.0f);
    for (uint64_t b = 0; b < n; ++b) {
      // Bounds are floored from the exact product, not summed, so rounding does not build up. For
      // 1003 frames in 7 buckets step is about 143.29: bucket 2 covers 286 to 429 (143 frames) and
      // bucket 3 covers 429 to 573 (144).
      const uint64_t from = first + static_cast<uint64_t>(std::floor(static_cast<double>(b) * step));
      const uint64_t to = std::min(last, first + static_cast<uint64_t>(std::floor(static_cast<double>(b + 1) * step)));
      float lo = std::numeric_limits<float>::infinity();
      float hi = -lo;
      for (uint64_t fr = from; fr < to; ++fr) {
        // Both comparisons are false for NaN, which is thus skipped. They are also strict, so of
        // -0 and +0 the one met first stays; the zero-minimum cases depend on this.
        const float v = s[fr * c + ch];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      // A bucket of nothing but NaN leaves lo and hi at their infinite start values and keeps the
      // 0, 0 pair.
      if (from < to && std::isfinite(lo) && std::isfinite(hi)) {
        out[2 * b] = lo;
        out[2 * b + 1] = hi;
      }
    }
  }
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes tells -0 from +0, which operator== treats as equal.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(AudioClipTest, ComputePeaksMatchAFrameOrderScanBitForBit) {
  struct Case {
    const char* name;
    int channels;
    int frames;
    int buckets;
    uint64_t start, end;
    std::vector<std::pair<int, float>> specials;  // sample index, value
    char fill;                                    // 'n' noise in [-1, 1), 'p' noise in (0, 1], 's' silence
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"stereo, length not a multiple of the buckets", 2, 1003, 7, 0, 0, {}, 'n'},
      {"mono, length not a multiple of the buckets", 1, 1001, 3, 0, 0, {}, 'n'},
      {"stereo range starting on an odd frame", 2, 900, 5, 13, 871, {}, 'n'},
      {"four channels, only the first two measured", 4, 300, 4, 0, 0, {}, 'n'},
      {"stereo NaNs in every lane", 2, 400, 2, 0, 0, {{0, nan}, {1, nan}, {34, nan}, {67, nan}, {399, nan}}, 'n'},
      {"mono infinities", 1, 400, 4, 0, 0, {{5, inf}, {150, -inf}}, 'n'},
      {"stereo silence with -0 samples", 2, 256, 2, 0, 0, {{40, -0.0f}, {41, -0.0f}}, 's'},
      {"mono silence starting with -0", 1, 256, 2, 0, 0, {{0, -0.0f}, {200, -0.0f}}, 's'},
      {"stereo zero minimum, +0 before -0", 2, 256, 1, 0, 0, {{2, 0.0f}, {3, 0.0f}, {4, -0.0f}, {5, -0.0f}}, 'p'},
      {"stereo zero minimum, -0 before +0", 2, 256, 1, 0, 0, {{2, -0.0f}, {3, -0.0f}, {4, 0.0f}, {5, 0.0f}}, 'p'},
      {"mono zero minimum, -0 before +0", 1, 256, 1, 0, 0, {{3, -0.0f}, {4, 0.0f}}, 'p'},
      {"mono zero minimum, +0 before -0", 1, 256, 1, 0, 0, {{3, 0.0f}, {4, -0.0f}}, 'p'},
      {"empty stereo clip", 2, 0, 4, 0, 0, {}, 'n'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> s(static_cast<size_t>(c.frames) * static_cast<size_t>(c.channels));
    // A fixed seed and wrapping unsigned arithmetic give the same noise on each run.
    uint32_t noise = 7;
    for (float& v : s) {
      noise = noise * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly.
      const float unit = static_cast<float>(noise >> 8) / 8388608.0f;  // [0, 2)
      v = c.fill == 's' ? 0.0f : (c.fill == 'p' ? 1.0f - unit / 2.0f : unit - 1.0f);
    }
    for (const auto& [index, value] : c.specials) s[static_cast<size_t>(index)] = value;
    std::vector<float> wantL, wantR, l, r;
    FrameOrderPeaks(s, c.channels, c.buckets, c.start, c.end, wantL, wantR);
    AudioClip clip(std::vector<float>(s), c.channels, c.frames, 44100);
    clip.compute_peaks(c.buckets, c.start, c.end, l, r);
    EXPECT_TRUE(SameBits(l, wantL));
    EXPECT_TRUE(SameBits(r, wantR));
    // Two empty results would also match, so this makes sure peaks were really produced.
    EXPECT_EQ(l.empty(), c.frames == 0);
  }
}

TEST(AudioClipTest, WaveformPeaksAreCachedUntilFramesChange) {
  AudioClip clip(std::vector<float>{0.1f, 0.9f, -0.5f, 0.3f}, 1, 4, 44100);
  std::vector<float> l, r;
  ASSERT_TRUE(clip.get_waveform_peaks(2, l, r));
  EXPECT_EQ(l, (std::vector<float>{0.1f, 0.9f, -0.5f, 0.3f}));
  // Change the samples behind the cache's back: a second request with the same count is cached.
  clip.samples[0] = -1.0f;
  ASSERT_TRUE(clip.get_waveform_peaks(2, l, r));
  EXPECT_EQ(l[0], 0.1f);
  clip.set_frames(4);  // same value keeps the cache
  ASSERT_TRUE(clip.get_waveform_peaks(2, l, r));
  EXPECT_EQ(l[0], 0.1f);
  clip.set_frames(3);
  ASSERT_TRUE(clip.get_waveform_peaks(2, l, r));
  // Three frames in two buckets put frame 0 alone in the first, so the recomputed minimum is the
  // -1 written earlier.
  EXPECT_EQ(l[0], -1.0f);
  EXPECT_EQ(clip.peaksKey.buckets, 2);
  EXPECT_FALSE(clip.get_waveform_peaks(0, l, r));
  AudioClip empty(1);
  EXPECT_FALSE(empty.get_waveform_peaks(10, l, r));
  EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace tw
