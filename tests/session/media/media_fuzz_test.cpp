// Truncated and corrupted media files fed to the loaders: every one must fail cleanly or load a
// buffer whose size matches its counts (the sanitizers catch any stray access).
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "session/media/audio_file.h"
#include "session/media/standard_midi_file.h"
#include "session/session_test_util.h"
#include "session/smf_builder.h"

namespace tw {
namespace {

// Each test seeds its own mt19937 with this, so a variant number in a failure message names the
// same bytes on every run with the same standard library; uniform_int_distribution may draw
// differently in another one.
constexpr uint32_t kSeed = 20261212;

// Returns the damaged copies in a fixed order: up to 96 short prefixes, 23 longer cuts, 120
// corruptions. The seed must not be empty, because limit - 1 below would wrap around.
std::vector<std::vector<uint8_t>> Variants(const std::vector<uint8_t>& seed, std::mt19937& rng) {
  std::vector<std::vector<uint8_t>> out;
  // Truncations: every length in the header region, then spread over the rest.
  for (size_t n = 0; n < std::min<size_t>(seed.size(), 96); ++n) out.emplace_back(seed.begin(), seed.begin() + n);
  for (int i = 1; i < 24; ++i) {
    // Since i stays below 24 the full seed is never among the cuts: 2400 bytes give 100, 200 and
    // so on up to 2300.
    size_t n = seed.size() * i / 24;
    out.emplace_back(seed.begin(), seed.begin() + n);
  }
  // Corruptions: a few random bytes, biased towards the headers, and 0xFF runs (absurd sizes).
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 120; ++i) {
    std::vector<uint8_t> v = seed;
    int edits = 1 + i % 4;
    for (int e = 0; e < edits; ++e) {
      // Odd i edits only the first 128 bytes, even i any byte. With i = 3 that means four edits,
      // each a run of 0xFF near the start.
      size_t limit = (i % 2) ? std::min<size_t>(v.size(), 128) : v.size();
      size_t at = std::uniform_int_distribution<size_t>(0, limit - 1)(rng);
      if (i % 3 == 0) {
        for (size_t k = at; k < std::min(v.size(), at + 4); ++k) v[k] = 0xFF;
      } else {
        v[at] = static_cast<uint8_t>(byte(rng));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

void LoadOne(const std::string& path, size_t variant) {
  // The -1 values make the assertions below fail if a loader returns samples without setting its
  // counts.
  int frames = -1, channels = -1, rate = -1;
  AudioFileInfo info;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<std::vector<float>> samples = LoadAudioFile(path.c_str(), &frames, &channels, &rate, &info);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  if (!samples) return;
  ASSERT_GT(channels, 0) << "variant " << variant << " seed " << kSeed;
  ASSERT_GE(frames, 0) << "variant " << variant;
  ASSERT_GT(rate, 0) << "variant " << variant;
  double sum = 0.0;
  // The product is taken in 64 bits so that large counts can't overflow int. Reading each sample
  // is the real check: a buffer shorter than frames * channels becomes a stray access.
  for (int64_t i = 0; i < int64_t(frames) * channels; ++i) sum += (*samples)[static_cast<size_t>(i)];
  (void)sum;
}

TEST(MediaFuzzTest, DamagedAudioFilesFailCleanly) {
  test::SessionTestFolder dir;
  std::mt19937 rng(kSeed);
  std::vector<int16_t> pcm(2000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  struct Seed {
    const char* ext;
    std::vector<uint8_t> bytes;
  };
  const Seed seeds[] = {
      {"wav", test::MakePcm16Wav(2, 44100, pcm)},
      {"flac", test::ReadBytes(test::Fixture("session_tone_stereo16.flac"))},
      {"mp3", test::ReadBytes(test::Fixture("session_tone_mono_cbr128.mp3"))},
  };
  for (const auto& s : seeds) {
    ASSERT_FALSE(s.bytes.empty()) << s.ext;
    // The generator carries on from one format to the next, so adding or reordering seeds changes
    // the corruptions of the formats after it.
    auto variants = Variants(s.bytes, rng);
    for (size_t i = 0; i < variants.size(); ++i) {
      const std::string path = dir.file("v." + std::string(s.ext));
      test::WriteBytes(path, variants[i]);
      SCOPED_TRACE(std::string(s.ext) + " variant " + std::to_string(i));
      LoadOne(path, i);
    }
  }
}

TEST(MediaFuzzTest, DamagedMidiFilesFailCleanly) {
  std::mt19937 rng(kSeed);
  // The seed mixes running status ({62, 90}), a sysex event, a one-data-byte program change and a
  // tempo change in mid-track, so damage can hit each of these parsing paths.
  auto seed = test::SmfBuilder(1, 480)
                  .track().tempo(0, 500000).event(0, {0xFF, 0x03, 0x02, 'h', 'i'}).endOfTrack()
                  .track().event(0, {0x90, 60, 100}).event(240, {62, 90}).event(0, {0xF0, 0x02, 1, 0xF7})
                  .event(240, {0x80, 60, 0}).event(0, {0xC1, 4}).tempo(100, 400000).event(380, {0x80, 62, 0})
                  .endOfTrack()
                  .build();
  auto variants = Variants(seed, rng);
  for (size_t i = 0; i < variants.size(); ++i) {
    DecodedMidiFile d;
    std::string err;
    bool ok = ParseStandardMidiFile(variants[i].data(), variants[i].size(), 48000, &d, &err);
    if (!ok) {
      EXPECT_FALSE(err.empty()) << "variant " << i << " seed " << kSeed;
      EXPECT_TRUE(d.events.empty());
      continue;
    }
    EXPECT_TRUE(err.empty());
    // A channel event takes at least two bytes, a delta time and a data byte, so more events than
    // bytes would mean the parser had made some up.
    EXPECT_LE(d.events.size(), variants[i].size());
    for (const MidiEvent& e : d.events) {
      if (d.lengthSamples > 0) {
        ASSERT_LT(e.sampleOffset, d.lengthSamples) << "variant " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tw
