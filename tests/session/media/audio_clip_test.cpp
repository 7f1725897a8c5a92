#include "session/media/audio_clip.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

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
  clip.compute_peaks(2, 0, 0, l, r);  // end 0: to the clip end
  EXPECT_EQ(l, (std::vector<float>{0, 3, 4, 7}));
  EXPECT_EQ(r, (std::vector<float>{-3, 0, -7, -4}));
  clip.compute_peaks(100, 2, 5, l, r);  // more buckets than frames: one per frame
  EXPECT_EQ(l, (std::vector<float>{2, 2, 3, 3, 4, 4}));
  clip.compute_peaks(4, 6, 3, l, r);
  EXPECT_TRUE(l.empty());
  clip.compute_peaks(0, 0, 0, l, r);
  EXPECT_TRUE(l.empty());

  AudioClip mono(std::vector<float>{0.5f, -0.25f, NAN, 0.75f}, 1, 4, 44100);
  mono.compute_peaks(2, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{-0.25f, 0.5f, 0.75f, 0.75f}));  // NaN never wins
  EXPECT_TRUE(r.empty());

  AudioClip quad(std::vector<float>{1, 2, 30, 40, 5, 6, 70, 80}, 4, 2, 44100);
  quad.compute_peaks(1, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{1, 5}));
  EXPECT_EQ(r, (std::vector<float>{2, 6}));

  AudioClip inf(std::vector<float>{0.1f, INFINITY, 0.2f, 0.3f}, 1, 4, 44100);
  inf.compute_peaks(2, 0, 0, l, r);
  EXPECT_EQ(l, (std::vector<float>{0, 0, 0.2f, 0.3f}));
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
  EXPECT_EQ(l[0], -1.0f);
  EXPECT_EQ(clip.peaksKey.buckets, 2);
  EXPECT_FALSE(clip.get_waveform_peaks(0, l, r));
  AudioClip empty(1);
  EXPECT_FALSE(empty.get_waveform_peaks(10, l, r));
  EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace tw
