/*
 * Runs the audio loader and the WAV writer against real files in a temporary folder and against
 * stored FLAC and MP3 fixtures. Most inputs are written by libsndfile or put together byte by
 * byte, then loaded through Load, which gathers the samples, shape and format info in one struct.
 * Expected values are mostly exact, since the sample values chosen are representable in the file
 * format. Failure tests also pin the console text, and the log tests read back the diagnostic
 * lines.
 */
#include "session/media/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "session/media/standard_midi_file.h"
#include "session/session_test_util.h"
#include "support/log_capture.h"

namespace tw {
namespace {

using test::Fixture;
using test::SessionTestFolder;

// The -1 defaults are values no successful load reports, so an output the loader failed to set
// stands out.
struct Loaded {
  std::optional<std::vector<float>> samples;
  int frames = -1;
  int channels = -1;
  int rate = -1;
  AudioFileInfo info;
};

Loaded Load(const std::string& path) {
  Loaded l;
  l.samples = LoadAudioFile(path.c_str(), &l.frames, &l.channels, &l.rate, &l.info);
  return l;
}

// The ASSERT in this void helper ends the helper, not the calling test. A failed open therefore
// shows up again as a failed load in the caller.
void WriteWithSndfile(const std::string& path, int format, int channels, int rate,
                      const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // With clipping off, libsndfile does not limit out-of-range floats when converting them to
  // integers, so the format test looks at its 1.5 sample just in the float file.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  // sf_writef_float counts frames, so the sample count is divided by the channels.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

// The decision rests on the name alone. "noext" and "dir.wav/take" hold valid WAV data, and the
// latter shows that a dot in a folder name is not an extension. "loop.aiff" and "loop.wav.bak" do
// not exist, yet they give the format message and not the load failure, so the name is judged
// first.
TEST(LoadAudioFileTest, UnknownExtensionsAreRefusedWithTheFormatMessage) {
  SessionTestFolder dir;
  test::WriteBytes(dir.file("noext"), test::MakePcm16Wav(1, 8000, {1, 2}));
  std::filesystem::create_directories(dir.file("dir.wav"));
  test::WriteBytes(dir.file("dir.wav/take"), test::MakePcm16Wav(1, 8000, {1, 2}));
  const std::string paths[] = {dir.file("loop.aiff"), dir.file("noext"), dir.file("dir.wav/take"),
                               dir.file("loop.wav.bak")};
  for (const auto& p : paths) {
    testing::internal::CaptureStdout();
    Loaded l = Load(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.samples, std::nullopt) << p;
    EXPECT_EQ(out, "File error: formato no soportado.\n") << p;
  }
}

// Dividing by 32768 is exact in a float, which allows EXPECT_EQ. The range is lopsided: -32768
// becomes -1.0, but 32767 stays just below 1.0.
TEST(LoadAudioFileTest, ExtensionIsCaseInsensitiveAndSamplesAreScaledBy32768) {
  SessionTestFolder dir;
  const std::vector<int16_t> pcm = {0, 1, -1, 16384, -32768, 32767, 1234, -4321};
  test::WriteBytes(dir.file("Loop.WAV"), test::MakePcm16Wav(2, 22050, pcm));
  Loaded l = Load(dir.file("Loop.WAV"));
  ASSERT_NE(l.samples, std::nullopt);
  EXPECT_EQ(l.frames, 4);
  EXPECT_EQ(l.channels, 2);
  EXPECT_EQ(l.rate, 22050);
  EXPECT_EQ(l.info.formatName, "WAV");
  EXPECT_EQ(l.info.bitsPerSample, 16);
  EXPECT_EQ(l.info.bitrateKbps, 0);
  for (size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ((*l.samples)[i], pcm[i] / 32768.0f) << i;
}

TEST(LoadAudioFileTest, WavSampleFormatsReportTheirBitsAndKeepFloatValues) {
  SessionTestFolder dir;
  struct Case {
    const char* name;
    int format;
    int bits;
  };
  const Case cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
      {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
      {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32},
      {"ext.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 16},
      {"rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 16},
  };
  // Six samples in two channels make three frames. Index 4 is beyond full scale on purpose and is
  // left out of the shared checks below.
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.25f, 1.5f, -0.75f};
  for (const auto& c : cases) {
    WriteWithSndfile(dir.file(c.name), c.format, 2, 48000, samples);
    Loaded l = Load(dir.file(c.name));
    ASSERT_NE(l.samples, std::nullopt) << c.name;
    EXPECT_EQ(l.frames, 3) << c.name;
    EXPECT_EQ(l.channels, 2) << c.name;
    EXPECT_EQ(l.rate, 48000) << c.name;
    EXPECT_EQ(l.info.bitsPerSample, c.bits) << c.name;
    // The tolerance is set by the coarsest format: 8-bit samples have steps of 1/128, and 1/64
    // allows two of them.
    EXPECT_NEAR((*l.samples)[1], 0.5f, 1.0f / 64) << c.name;
    EXPECT_NEAR((*l.samples)[5], -0.75f, 1.0f / 64) << c.name;
  }
  Loaded f = Load(dir.file("f32.wav"));
  // Float files are not limited to -1..1 on load.
  EXPECT_EQ((*f.samples)[4], 1.5f);
}

// NaN and infinity in a float file would poison whatever plays or stretches the clip later:
// they load as 0, the rest of the file as it is, with one log line per file.
TEST(LoadAudioFileTest, NonFiniteFloatSamplesLoadAsZeroWithOneLogLine) {
  SessionTestFolder dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Eight stereo samples make four frames, and four of the samples are non-finite. The log line is
  // expected to count those samples, hence samples=4.
  const std::vector<float> samples = {0.5f, nan, -inf, 0.25f, inf, -0.75f, nan, 0.125f};
  const std::vector<float> expected = {0.5f, 0.0f, 0.0f, 0.25f, 0.0f, -0.75f, 0.0f, 0.125f};
  const struct {
    const char* name;
    int format;
  } cases[] = {{"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}, {"f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWithSndfile(dir.file(c.name), c.format, 2, 44100, samples);
    test::LogCapture log;
    Loaded l = Load(dir.file(c.name));
    const std::string text = log.Finish();
    ASSERT_NE(l.samples, std::nullopt);
    ASSERT_EQ(l.frames, 4);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*l.samples)[i], expected[i]) << i;
    const std::string line = "[DIAG] AudioFileNonFiniteSamples format=WAV path=" + dir.file(c.name) + " samples=4";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    // The search starts just past the first hit, so a second line for the same file would be
    // found. If there was no first hit, npos + 1 wraps to 0 and the whole text is searched.
    EXPECT_EQ(text.find("[DIAG] AudioFileNonFiniteSamples", at + 1), std::string::npos) << text;
  }
}

// The frame count, 2415919104, is above the largest 32-bit int, 2147483647, so it cannot be
// returned through the int frames output. A short valid RF64 file serves as a template whose sizes
// are then patched.
TEST(LoadAudioFileTest, Rf64LongerThanA32BitFrameCountIsRefused) {
  SessionTestFolder dir;
  const std::string path = dir.file("huge.wav");
  WriteWithSndfile(path, SF_FORMAT_RF64 | SF_FORMAT_PCM_U8, 1, 8000, std::vector<float>(16, 0.0f));
  std::vector<uint8_t> bytes = test::ReadBytes(path);
  size_t dataStart = test::FindWavData(bytes);
  ASSERT_GT(dataStart, 0u);
  // The offsets patched below hold only when the ds64 chunk comes right after the 12-byte file
  // header.
  ASSERT_EQ(std::memcmp(bytes.data() + 12, "ds64", 4), 0);
  // A sparse file whose data chunk holds 2^31 + 2^28 one-byte frames.
  const uint64_t dataBytes = 0x90000000ULL;
  // The RIFF size leaves out the first eight bytes of the file, its tag and its 32-bit size field.
  const uint64_t riffBytes = dataStart - 8 + dataBytes;
  std::memcpy(bytes.data() + 20, &riffBytes, 8);
  std::memcpy(bytes.data() + 28, &dataBytes, 8);
  // The sample count equals the data size because a mono 8-bit frame takes one byte.
  std::memcpy(bytes.data() + 36, &dataBytes, 8);
  // Drops the 16 template samples. The truncate call then extends the file from the data start
  // with a hole, so more than 2 GB of length takes almost no disk space.
  bytes.resize(dataStart);
  test::WriteBytes(path, bytes);
  if (::truncate(path.c_str(), static_cast<off_t>(dataStart + dataBytes)) != 0) {
    GTEST_SKIP() << "no sparse files here";
  }
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Loaded l = Load(path);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(l.samples, std::nullopt);
  // The refusal is reported as a failed allocation on stderr, followed by the general load message
  // on stdout.
  EXPECT_EQ(err, "Error: No se pudo asignar memoria.\n");
  EXPECT_EQ(out, "File error: no se pudo cargar el archivo.\n");
}

TEST(LoadAudioFileTest, FlacFixturesDecodeWithTheirShapeAndBits) {
  struct Case {
    const char* name;
    int frames;
    int channels;
    int rate;
    int bits;
    // Size of one integer step at the file's bit depth: 2^-15 for 16 bits and 2^-23 for 24.
    float step;
  };
  const Case cases[] = {
      {"session_tone_stereo16.flac", 800, 2, 8000, 16, 1.0f / 32768},
      {"session_tone_mono24.flac", 800, 1, 16000, 24, 1.0f / 8388608},
  };
  for (const auto& c : cases) {
    Loaded l = Load(Fixture(c.name));
    ASSERT_NE(l.samples, std::nullopt) << c.name;
    EXPECT_EQ(l.frames, c.frames) << c.name;
    EXPECT_EQ(l.channels, c.channels) << c.name;
    EXPECT_EQ(l.rate, c.rate) << c.name;
    EXPECT_EQ(l.info.formatName, "FLAC");
    EXPECT_EQ(l.info.bitsPerSample, c.bits);
    EXPECT_EQ(l.info.bitrateKbps, 0);
    float peak = 0.0f;
    for (int i = 0; i < c.frames * c.channels; ++i) {
      float steps = (*l.samples)[i] / c.step;
      // Dividing by a power of two is exact, so a whole number here means the sample is an integer
      // of the file's depth over full scale. Dither or a wrong scale factor would leave fractions.
      ASSERT_EQ(steps, std::round(steps)) << c.name << " sample " << i;
      peak = std::max(peak, std::fabs((*l.samples)[i]));
    }
    // Silence would pass the whole-step check, so the peak must show a real signal below full
    // scale.
    EXPECT_GT(peak, 0.3f) << c.name;
    EXPECT_LT(peak, 1.0f) << c.name;
  }
}

// MP3 frames hold 1152 samples at 44100 Hz and 576 at 22050 Hz, and 11025 is a multiple of
// neither. An exact length is therefore reached only if the encoder's delay and padding are cut
// off.
TEST(LoadAudioFileTest, Mp3FixturesDecodeWithoutEncoderDelayOrPadding) {
  struct Case {
    const char* name;
    int frames;
    int channels;
    int rate;
    // Equal bounds demand the exact rate of the constant-bitrate file, while the variable one has
    // a range for its average.
    int minKbps;
    int maxKbps;
  };
  const Case cases[] = {
      {"session_tone_mono_cbr128.mp3", 11025, 1, 44100, 128, 128},
      {"session_tone_stereo_vbr.mp3", 11025, 2, 22050, 24, 160},
  };
  for (const auto& c : cases) {
    Loaded l = Load(Fixture(c.name));
    ASSERT_NE(l.samples, std::nullopt) << c.name;
    EXPECT_EQ(l.frames, c.frames) << c.name;
    EXPECT_EQ(l.channels, c.channels) << c.name;
    EXPECT_EQ(l.rate, c.rate) << c.name;
    EXPECT_EQ(l.info.formatName, "MP3");
    EXPECT_EQ(l.info.bitsPerSample, 0);
    EXPECT_GE(l.info.bitrateKbps, c.minKbps) << c.name;
    EXPECT_LE(l.info.bitrateKbps, c.maxKbps) << c.name;
    float peak = 0.0f;
    for (int i = 0; i < c.frames * c.channels; ++i) {
      // MP3 has no bit depth of its own, hence bitsPerSample 0, but the decoded samples still lie
      // on 16-bit steps.
      float steps = (*l.samples)[i] * 32768.0f;
      ASSERT_EQ(steps, std::round(steps)) << c.name << " sample " << i;
      ASSERT_GE(steps, -32768.0f);
      ASSERT_LE(steps, 32767.0f);
      peak = std::max(peak, std::fabs((*l.samples)[i]));
    }
    EXPECT_GT(peak, 0.2f) << c.name;
  }
}

TEST(LoadAudioFileTest, Mp3BitrateScanSkipsTagsAndTheInfoFrame) {
  // MPEG1 layer III, 44100 Hz, mono: 128 kbit/s frames are 417 bytes (+1 padded), 64 kbit/s 208.
  auto frame = [](int bitrateIndex, int bytes) {
    std::vector<uint8_t> f(static_cast<size_t>(bytes), 0);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = static_cast<uint8_t>(bitrateIndex << 4);
    f[3] = 0xC0;
    return f;
  };
  // An ID3v2 tag with a 4-byte body that looks like a 128 kbit/s frame header. A scan that
  // searched the tag for a sync pattern would lock on to it.
  std::vector<uint8_t> file = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 4, 0xFF, 0xFB, 0x90, 0xC0};
  auto info = frame(9, 417);
  // The marker sits after the 4-byte header and the 17 bytes of side information of a mono MPEG1
  // frame.
  std::memcpy(info.data() + 4 + 17, "Info", 4);
  file.insert(file.end(), info.begin(), info.end());
  for (int i = 0; i < 3; ++i) {
    auto f = frame(9, 417);
    file.insert(file.end(), f.begin(), f.end());
  }
  auto low = frame(5, 208);
  file.insert(file.end(), low.begin(), low.end());
  // Three frames at 128 and one at 64 average 448 / 4 = 112. Counting the Info frame as audio
  // would give 576 / 5 = 115.
  EXPECT_EQ(ScanMp3AverageBitrateKbps(file.data(), file.size()), (3 * 128 + 64) / 4);
  // Three bytes are too few for a frame header, so the result is 0, as it is for a null buffer
  // with a length.
  EXPECT_EQ(ScanMp3AverageBitrateKbps(file.data(), 3), 0);
  EXPECT_EQ(ScanMp3AverageBitrateKbps(nullptr, 100), 0);
}

// The loader reads in chunks of 16384 frames into a buffer sized from the header: lengths on
// and around the chunk edges must come back whole, each frame in its place, in a buffer of
// exactly their size.
TEST(LoadAudioFileTest, LengthsAroundTheReadChunkLoadEveryFrameInPlace) {
  SessionTestFolder dir;
  const struct {
    const char* name;
    int format;
    int channels;
    int frames;
  } cases[] = {
      {"one frame", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 1},
      {"one chunk less one", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 16383},
      {"exactly one chunk", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16384},
      {"one chunk and one frame", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 16385},
      {"three chunks", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 3 * 16384},
      {"FLAC past two chunks", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 2 * 16384 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(static_cast<size_t>(c.frames) * static_cast<size_t>(c.channels));
    // Exact in 16 bits, and different for every frame and channel of a few chunks.
    for (size_t i = 0; i < samples.size(); ++i) {
      // Values run from -15000 to 15010 before scaling. The period of 30011 is no divisor of the
      // chunk size, so data shifted by a whole chunk also differs: a stereo chunk is 32768
      // samples, which moves the pattern on by 2757.
      samples[i] = static_cast<float>(static_cast<int>(i % 30011) - 15000) / 32768.0f;
    }
    // The loader picks its decoder by extension, so the FLAC case needs its own file name. The WAV
    // cases overwrite one another.
    const std::string path = dir.file((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "edge.flac" : "edge.wav");
    WriteWithSndfile(path, c.format, c.channels, 44100, samples);
    Loaded l = Load(path);
    ASSERT_NE(l.samples, std::nullopt);
    ASSERT_EQ(l.frames, c.frames);
    ASSERT_EQ(l.channels, c.channels);
    // Mismatches are counted, because a check per sample could print up to 98304 failures.
    size_t wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i) wrong += (*l.samples)[i] != samples[i] ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    // A clip keeps the decoded buffer for the session: no room beyond its samples.
    EXPECT_EQ(l.samples->capacity(), l.samples->size());
  }
}

// Float files are read straight into the clip's buffer; whatever chunks come before the samples
// and wherever the samples start, the result is what the decoder reads.
TEST(LoadAudioFileTest, FloatWavReadInPlaceMatchesTheDecoderWhateverTheChunksBeforeTheSamples) {
  SessionTestFolder dir;
  const int channels = 2;
  // 70001 stereo frames are more than four chunks of 16384 and end in a partial one.
  std::vector<float> samples(2 * 70001);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 3001) / 3001.0f - 0.5f;
  WriteWithSndfile(dir.file("plain.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, 44100, samples);
  WriteWithSndfile(dir.file("ext.wav"), SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, channels, 44100, samples);
  const std::vector<uint8_t> plain = test::ReadBytes(dir.file("plain.wav"));
  // An odd-sized chunk (padded to even) and a 2-byte one, which leaves the samples off a float's
  // alignment in the file.
  const struct {
    const char* name;
    std::vector<uint8_t> chunk;
  } inserted[] = {{"list.wav", {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}},
                  {"junk.wav", {'J', 'U', 'N', 'K', 2, 0, 0, 0, 0, 0}}};
  for (const auto& c : inserted) {
    std::vector<uint8_t> bytes = plain;
    // Offset 12 is just behind the RIFF header, so the new chunk comes before the format chunk and
    // shifts everything after it.
    bytes.insert(bytes.begin() + 12, c.chunk.begin(), c.chunk.end());
    // The RIFF size has to grow with the inserted chunk. It counts the bytes after the first
    // eight.
    const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
    std::memcpy(bytes.data() + 4, &riff, 4);
    test::WriteBytes(dir.file(c.name), bytes);
  }
  for (const char* name : {"plain.wav", "ext.wav", "list.wav", "junk.wav"}) {
    SCOPED_TRACE(name);
    // libsndfile wants the format field to be zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file(name).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> decoded(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, decoded.data(), info.frames), info.frames);
    sf_close(f);
    Loaded l = Load(dir.file(name));
    ASSERT_NE(l.samples, std::nullopt);
    EXPECT_EQ(l.frames, 70001);
    EXPECT_EQ(l.channels, channels);
    EXPECT_EQ(l.rate, 44100);
    EXPECT_EQ(l.info.bitsPerSample, 32);
    EXPECT_TRUE(*l.samples == decoded);
    // Matching the decoder alone would not notice a file that was written or patched wrongly, so
    // the source values are compared as well.
    EXPECT_TRUE(*l.samples == samples);
  }
}

// A file with the wrong content for its extension fails like a missing one: the loader does not
// try another decoder for the WAV data named .mp3. WAV and MP3 add a line of their own on stderr,
// FLAC adds none, and the stdout line is common to all of them.
TEST(LoadAudioFileTest, MissingOrForeignFilesFailWithTheLoaderMessage) {
  SessionTestFolder dir;
  test::WriteBytes(dir.file("wave_as.mp3"), test::MakePcm16Wav(1, 8000, std::vector<int16_t>(64, 5)));
  test::WriteBytes(dir.file("text.flac"), {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::string path;
    const char* err;
  };
  const Case cases[] = {
      {dir.file("absent.wav"), "Error: No se pudo abrir el archivo WAV.\n"},
      {dir.file("absent.mp3"), "Error: No se pudo cargar el archivo MP3.\n"},
      {dir.file("absent.flac"), ""},
      {dir.file("wave_as.mp3"), "Error: No se pudo cargar el archivo MP3.\n"},
      {dir.file("text.flac"), ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Loaded l = Load(c.path);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.samples, std::nullopt) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    EXPECT_EQ(out, "File error: no se pudo cargar el archivo.\n") << c.path;
  }
}

TEST(WriteWavFileTest, Pcm16RoundsHalvesAwayFromZeroAndLimits) {
  struct Case {
    float in;
    int16_t out;
  };
  // The limits are not symmetric: 1.0 stops at 32767 while -1.0 reaches -32768. Infinities go to
  // the limit on their side, and NaN becomes 0.
  const Case cases[] = {{0.5f, 16384},  {-0.5f, -16384}, {1.2f, 32767},  {-1.0f, -32768},
                        {1.0f, 32767},  {-3.0f, -32768}, {0.0f, 0},      {NAN, 0},
                        {INFINITY, 32767}, {-INFINITY, -32768}, {1.0f / 32767, 1}, {0.25f, 8192}};
  SessionTestFolder dir;
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  bool ok = false;
  const std::string path = dir.file("pcm.wav");
  // Format argument 0 selects 16-bit PCM and 1 selects 32-bit float, as the format tags 1 and 3
  // read back in the two tests show.
  WriteWavFile(path.c_str(), 44100, samples.data(), static_cast<int>(samples.size()), 1, 0, &ok);
  ASSERT_TRUE(ok);
  std::vector<uint8_t> bytes = test::ReadBytes(path);
  ASSERT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);   // PCM
  EXPECT_EQ(bytes[34] | bytes[35] << 8, 16);  // bits
  uint32_t dataSize = 0;
  size_t data = test::FindWavData(bytes, &dataSize);
  ASSERT_GT(data, 0u);
  // Two bytes per sample and no extra padding: twelve samples give 24 bytes.
  ASSERT_EQ(dataSize, samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // WAV stores the low byte first, so the value is put together by hand, whatever the byte order
    // of the machine.
    int16_t v = static_cast<int16_t>(bytes[data + 2 * i] | bytes[data + 2 * i + 1] << 8);
    EXPECT_EQ(v, cases[i].out) << "input " << cases[i].in;
    // The same table goes through the conversion function directly, which ties the file contents
    // to FloatToPcm16.
    EXPECT_EQ(FloatToPcm16(cases[i].in), cases[i].out);
  }
}

TEST(WriteWavFileTest, FloatKeepsValuesAndRoundTripsThroughTheLoader) {
  SessionTestFolder dir;
  const std::vector<float> samples = {1.5f, -2.0f, 0.125f, -0.0625f, 0.3f, 0.7f};
  bool ok = false;
  const std::string path = dir.file("float.wav");
  // The count is in samples over all channels, so 6 samples in 3 channels come back as 2 frames.
  // The values 1.5 and -2.0 show that float output is not limited.
  WriteWavFile(path.c_str(), 96000, samples.data(), 6, 3, 1, &ok);
  ASSERT_TRUE(ok);
  std::vector<uint8_t> bytes = test::ReadBytes(path);
  EXPECT_EQ(bytes[20] | bytes[21] << 8, 3);   // IEEE float
  EXPECT_EQ(bytes[34] | bytes[35] << 8, 32);
  Loaded l = Load(path);
  ASSERT_NE(l.samples, std::nullopt);
  EXPECT_EQ(l.frames, 2);
  EXPECT_EQ(l.channels, 3);
  EXPECT_EQ(l.rate, 96000);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ((*l.samples)[i], samples[i]);
}

// The count must be a positive whole number of frames: 5 samples do not divide into 2 channels,
// and 1 sample is less than a stereo frame. Arguments are refused before a file is created, so a
// bad call leaves nothing on disk.
TEST(WriteWavFileTest, InvalidArgumentsWriteNothing) {
  SessionTestFolder dir;
  const float samples[8] = {};
  struct Case {
    const char* name;
    int rate;
    const float* data;
    int count;
    int channels;
  };
  const Case cases[] = {
      {"odd.wav", 44100, samples, 5, 2},  {"zero.wav", 44100, samples, 0, 1},
      {"rate.wav", 0, samples, 4, 1},     {"null.wav", 44100, nullptr, 4, 1},
      {"chans.wav", 44100, samples, 4, 0}, {"short.wav", 44100, samples, 1, 2},
  };
  for (const auto& c : cases) {
    // Starts as true so that a false result can only come from the writer.
    bool ok = true;
    const std::string path = dir.file(c.name);
    WriteWavFile(path.c_str(), c.rate, c.data, c.count, c.channels, 0, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  bool ok = true;
  WriteWavFile(nullptr, 44100, samples, 2, 1, 0, &ok);
  EXPECT_FALSE(ok);
  WriteWavFile(dir.file("missing/folder.wav").c_str(), 44100, samples, 2, 1, 1, &ok);
  EXPECT_FALSE(ok);
}

TEST(MediaLoadLogTest, RefusedFilesLeaveALogLine) {
  SessionTestFolder dir;
  std::vector<uint8_t> cut = test::MakePcm16Wav(1, 8000, std::vector<int16_t>(100, 3));
  // Twenty bytes keep the RIFF tag, so the file looks like a WAV, but a full header takes 44.
  cut.resize(20);
  test::WriteBytes(dir.file("cut.wav"), cut);
  // The track claims 0x7FFFFFFF bytes while two follow. The reader has to check the length against
  // the file before it relies on it.
  test::WriteBytes(dir.file("lying.mid"), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                           'M', 'T', 'r', 'k', 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x90});
  // Logging is switched on and the level set before the writer starts and the loads run, so that
  // their lines reach the file.
  ExchangeDiagnosticLoggingEnabled(true);
  SetDiagnosticLogLevel(1);
  ASSERT_TRUE(StartLogWriter());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Loaded l = Load(dir.file("cut.wav"));
  // Ends the capture and drops the text; the console messages have their own tests.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  DecodedMidiFile midi;
  std::string error;
  EXPECT_FALSE(ReadStandardMidiFile(dir.file("lying.mid"), 44100, &midi, &error));
  // The writer is stopped before the log file is read below, so that lines still waiting in it are
  // written out first.
  StopLogWriter();
  ExchangeDiagnosticLoggingEnabled(false);
  EXPECT_EQ(l.samples, std::nullopt);
  EXPECT_EQ(error, "track chunk exceeds file size");
  std::vector<uint8_t> log = test::ReadBytes(GetLogFilePath());
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("[DIAG] AudioFileLoadError format=WAV"), std::string::npos) << text;
  EXPECT_NE(text.find("[DIAG] MidiFileReadError"), std::string::npos) << text;
  EXPECT_NE(text.find("error=track chunk exceeds file size"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw
