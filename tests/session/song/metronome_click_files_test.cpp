/*
 * Takes a source WAV through the import into the stored MetronomeUser.wav and on to the samples of
 * the active click. The import reads and writes through two installed functions, which lets one
 * test put in a writer that fails. Those functions, the click folder and the pending warning are
 * shared by the whole process, so the fixture sets them before each test and puts them back after.
 * A click has to be prepared by name before its samples can be fetched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/song_settings.h"
#include "engine/metronome_click.h"
#include "session/media/audio_file.h"
#include "session/song/song_metro_host.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Adapts LoadAudioFile to the reader signature. The samples are copied into a new[] array because
// the vector dies on return, and ownership passes to the caller. Null reports a file that could
// not be read.
float* ReadWithoutInfo(const char* path, int* frames, int* channels, int* rate) {
  std::optional<std::vector<float>> samples = LoadAudioFile(path, frames, channels, rate, nullptr);
  if (!samples) return nullptr;
  float* copy = new float[samples->size()];
  std::copy(samples->begin(), samples->end(), copy);
  return copy;
}

// A writer that leaves a damaged file where it was asked to write and reports the failure, as a
// full disk would.
void FailingWriter(const char* path, int, const float*, int, int, int, bool* ok) {
  // The file is written before the failure is reported, so the import has something to clean up.
  std::ofstream(path, std::ios::binary) << "RIFF-damaged";
  *ok = false;
}

SongSettings UserClick(const std::string& name) {
  SongSettings s;
  s.metronomeSoundId = "USER";
  s.metronomeUserSampleName = name;
  return s;
}

std::string Bytes(const fs::path& p) {
  // Binary mode keeps line-end translation out of the comparison.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The user click folder in a temporary folder, with the session's file reader and writer.
class MetronomeClickFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUserMetronomeClickFolderForTesting(samples_);
    InstallMetronomeClickFileAccess();
    TakePendingMetronomeClickError();
  }
  void TearDown() override {
    // Puts the working reader and writer back even when a test left the failing one installed.
    InstallMetronomeClickFileAccess();
    SetUserMetronomeClickFolderForTesting({});
    TakePendingMetronomeClickError();
  }
  // A float WAV source holding `frames` frames with a constant level per channel.
  std::string Source(const std::string& name, int rate, const std::vector<float>& levels, int frames) {
    std::vector<float> data;
    // Frames are interleaved: levels {0.5, 0.1} over two frames give 0.5, 0.1, 0.5, 0.1.
    for (int f = 0; f < frames; ++f) data.insert(data.end(), levels.begin(), levels.end());
    const fs::path path = dir_.path() / name;
    bool ok = false;
    // The length passed is the count of samples over all channels, so 4800 stereo frames go in as
    // 9600.
    WriteWavFile(path.string().c_str(), rate, data.data(), static_cast<int>(data.size()),
                 static_cast<int>(levels.size()), 1, &ok);
    EXPECT_TRUE(ok);
    return path.string();
  }
  std::vector<float> ActiveClick(const std::string& name) {
    // Starts with text of its own, so the empty message below proves that the call cleared it.
    std::string message = "unset";
    EXPECT_TRUE(PrepareActiveMetronomeClick(UserClick(name), &message));
    EXPECT_EQ(message, "");
    std::vector<float> click;
    int32_t rate = 0;
    EXPECT_TRUE(GetActiveMetronomeClick(&click, &rate));
    EXPECT_EQ(rate, 44100);
    return click;
  }

  test::ScopedTempDir dir_;
  // Neither level of this path is created here, so a successful import has to make both.
  fs::path samples_ = dir_.path() / "nested" / "samples";
};

TEST_F(MetronomeClickFilesTest, StereoSourceBecomesAMono44100UserClick) {
  std::string name;
  std::string error = "unset";
  ASSERT_TRUE(ImportMetronomeUserSound(Source("Cow bell.v2.wav", 48000, {0.5f, 0.1f}, 4800), &name, &error));
  EXPECT_EQ(error, "");
  // Only the last extension is dropped; the earlier dot and the space stay.
  EXPECT_EQ(name, "Cow bell.v2");

  int frames = 0, channels = 0, rate = 0;
  AudioFileInfo info;
  std::optional<std::vector<float>> file =
      LoadAudioFile((samples_ / "MetronomeUser.wav").string().c_str(), &frames, &channels, &rate, &info);
  ASSERT_TRUE(file);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(info.bitsPerSample, 16);
  EXPECT_EQ(frames, 4410);  // 44100 / 48000 of the source's length

  const std::vector<float> click = ActiveClick("Cow bell.v2");
  ASSERT_EQ(click.size(), 4410u);
  // (0.5 + 0.1) / 2 is 0.3. The tolerance covers 16-bit storage, whose step is about 0.00003.
  EXPECT_NEAR(click.front(), 0.3f, 1e-4f);  // the channels' mean
  EXPECT_EQ(click.back(), 0.0f);            // faded out
  // The cache key carries the file's size and time, the two values the next test holds equal while
  // the content changes.
  const std::string key = MakeMetronomeClickCacheKey(UserClick("Cow bell.v2"));
  EXPECT_NE(key.find("|size="), std::string::npos) << key;
  EXPECT_NE(key.find("|mtime="), std::string::npos) << key;
}

TEST_F(MetronomeClickFilesTest, ImportReplacesTheClickEvenWithTheSameSizeAndTime) {
  ASSERT_TRUE(ImportMetronomeUserSound(Source("a.wav", 44100, {0.25f}, 2000), nullptr, nullptr));
  EXPECT_NEAR(ActiveClick("same").front(), 0.25f, 1e-4f);
  const fs::path target = samples_ / "MetronomeUser.wav";
  const auto time = fs::last_write_time(target);
  const auto size = fs::file_size(target);

  ASSERT_TRUE(ImportMetronomeUserSound(Source("b.wav", 44100, {-0.5f}, 2000), nullptr, nullptr));
  // Both sources have 2000 mono frames, so the files are equally long, and putting the old time
  // back makes them look alike from outside. A click kept by name, size and time alone would still
  // start at 0.25 here.
  fs::last_write_time(target, time);
  ASSERT_EQ(fs::file_size(target), size);
  EXPECT_NEAR(ActiveClick("same").front(), -0.5f, 1e-4f);
}

TEST_F(MetronomeClickFilesTest, FailedWriteKeepsThePreviousClickAndFile) {
  ASSERT_TRUE(ImportMetronomeUserSound(Source("a.wav", 44100, {0.25f}, 2000), nullptr, nullptr));
  const std::vector<float> before = ActiveClick("kept");
  const fs::path target = samples_ / "MetronomeUser.wav";
  const std::string bytes = Bytes(target);

  // Only the import uses these functions. Source() writes through WriteWavFile directly, so b.wav
  // is still a good file.
  SetMetronomeClickFileAccess(&ReadWithoutInfo, &FailingWriter);
  std::string name = "unchanged";
  std::string error;
  EXPECT_FALSE(ImportMetronomeUserSound(Source("b.wav", 44100, {-0.5f}, 2000), &name, &error));
  EXPECT_EQ(error, "No se pudo guardar la claqueta externa importada.");
  // The output name is left as it was when the import fails.
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(Bytes(target), bytes);
  // Nothing is left beside the click.
  EXPECT_EQ(std::distance(fs::directory_iterator(samples_), fs::directory_iterator()), 1);
  InstallMetronomeClickFileAccess();
  // The click is prepared again from disk with the working reader, so this shows that the kept
  // file is still usable.
  EXPECT_EQ(ActiveClick("kept"), before);
}

TEST_F(MetronomeClickFilesTest, ImportFailuresChangeNothing) {
  // One file serves two cases: as a source it holds no audio, and as part of a folder path it
  // keeps directories from being created below it.
  std::ofstream(dir_.path() / "blocker") << "a file where a folder should be";
  struct Case {
    std::string source;
    fs::path folder;
    const char* error;
  };
  // A readable source, so the last case gets past reading and fails at the folder.
  const std::string good = Source("good.wav", 44100, {0.5f}, 100);
  const Case cases[] = {
      {(dir_.path() / "absent.wav").string(), samples_, "No se pudo leer el archivo de claqueta."},
      {(dir_.path() / "blocker").string(), samples_, "No se pudo leer el archivo de claqueta."},
      {good, dir_.path() / "blocker" / "samples", "No se pudo crear la carpeta samples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetUserMetronomeClickFolderForTesting(c.folder);
    std::string error;
    EXPECT_FALSE(ImportMetronomeUserSound(c.source, nullptr, &error));
    EXPECT_EQ(error, c.error);
    // Holds for the unreadable sources too, so a refused source leaves no empty folder behind.
    EXPECT_FALSE(fs::exists(samples_));
  }
}

TEST_F(MetronomeClickFilesTest, DisplayNameIsTheSourceStem) {
  // A leading dot starts no extension, so .wav stays whole. A colon ends the name, so take:2.wav
  // gives take.
  const std::pair<const char*, const char*> cases[] = {
      {"tick.v2.wav", "tick.v2"}, {".wav", ".wav"}, {"take:2.wav", "take"}, {"plain.flac.wav", "plain.flac"}};
  for (const auto& [file, expected] : cases) {
    std::string name;
    ASSERT_TRUE(ImportMetronomeUserSound(Source(file, 44100, {0.5f}, 64), &name, nullptr)) << file;
    EXPECT_EQ(name, expected) << file;
  }
}

}  // namespace
}  // namespace tw
