/*
 * Checks the master recorder by reading its WAV files back with libsndfile and comparing them,
 * sample for sample, with the blocks pushed into it. A test starts a recording, pushes blocks
 * through the same call the render uses, and stops; the fixture collects the expected samples
 * alongside. The file is read only once the recorder has finished it, by a stop, a new start or
 * the master's destruction. Other cases cover pauses, oversized blocks and paths that must be
 * refused.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

struct WavContent {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;  // interleaved
};

// A file that cannot be opened gives an empty result with rate 0, so the caller's comparison fails
// instead of the read crashing.
WavContent ReadWav(const std::filesystem::path& path) {
  WavContent wav;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return wav;
  wav.rate = info.samplerate;
  wav.channels = info.channels;
  wav.format = info.format;
  // libsndfile counts frames here, not samples: 20 blocks of 64 stereo frames are 1280 frames and
  // need 2560 floats.
  wav.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, wav.samples.data(), info.frames);
  sf_close(f);
  return wav;
}

class MasterRecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    rig.config.rate = 44100;
    // This is also the longest block the recorder accepts; one of 65 frames is dropped.
    rig.config.framesPerBuffer = 64;
  }
  // A block of interleaved stereo frames whose values count up from `first`.
  std::vector<float> Block(float first, uint32_t frames = 64) {
    std::vector<float> block(frames * 2);
    // Left and right differ by 0.0001, so swapped channels or shifted samples break the
    // comparison. Block(0.1f) runs from 0.1 to about 0.1127.
    for (size_t i = 0; i < block.size(); ++i) block[i] = first + static_cast<float>(i) * 0.0001f;
    return block;
  }
  // Pushes the block as the render does and remembers what should reach the file.
  void Push(const std::vector<float>& block, bool expected = true) {
    // The recorder is given a count of frames, half the number of floats. Pass expected as false
    // for a block that must not reach the file.
    master.record_block(block.data(), static_cast<uint32_t>(block.size() / 2));
    if (expected) pushed.insert(pushed.end(), block.begin(), block.end());
  }
  std::filesystem::path Path(const char* name) const { return dir.path() / name; }

  // Declared before the master so that the master is destroyed first and closes its file while the
  // directory still exists.
  test::ScopedTempDir dir;
  test::MasterRig rig;
  Master master{&rig.song};
  std::vector<float> pushed;
};

TEST_F(MasterRecordingTest, RecordedFileReadsBackAsTheBlocksPushed) {
  // The folder "sub" does not exist yet, so starting the recording has to create it.
  const auto path = Path("sub/take.wav");
  master.start_recording(path.string(), 44100);
  ASSERT_TRUE(master.recording.load());
  for (int i = 0; i < 20; ++i) Push(Block(static_cast<float>(i) * 0.01f));
  master.stop_recording();
  EXPECT_FALSE(master.recording.load());
  const WavContent wav = ReadWav(path);
  EXPECT_EQ(wav.rate, 44100);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // Exact equality is possible because the file stores 32-bit floats, the same type as the blocks,
  // with no rounding.
  EXPECT_EQ(wav.samples, pushed);
  EXPECT_EQ(master.recording_dropped_blocks(), 0u);
}

TEST_F(MasterRecordingTest, RequestedRateGivesWayToTheEngineRate) {
  test::LogCapture log;
  const auto path = Path("rate.wav");
  master.start_recording(path.string(), 48000);
  Push(Block(0.1f));
  master.stop_recording();
  // The samples are made at the engine's rate, so the header must carry it: one second at 44100
  // labelled 48000 would play in about 0.92 seconds.
  EXPECT_EQ(ReadWav(path).rate, 44100);
  EXPECT_NE(log.Finish().find("[MasterRec] start_recording: overriding SR 48000 -> engine SR 44100"),
            std::string::npos);
}

TEST_F(MasterRecordingTest, NewStartFinishesTheRunningFileFirst) {
  const auto first = Path("first.wav");
  const auto second = Path("second.wav");
  master.start_recording(first.string(), 44100);
  Push(Block(0.1f));
  Push(Block(0.2f));
  const std::vector<float> firstPushed = pushed;
  pushed.clear();
  master.start_recording(second.string(), 44100);
  // Read before the second recording is stopped, so the new start itself must have written out
  // both queued blocks and closed the first file.
  EXPECT_EQ(ReadWav(first).samples, firstPushed);
  Push(Block(0.3f));
  master.stop_recording();
  EXPECT_EQ(ReadWav(second).samples, pushed);
}

TEST_F(MasterRecordingTest, PausedBlocksAreLeftOutWithoutAGap) {
  const auto path = Path("paused.wav");
  master.start_recording(path.string(), 44100);
  Push(Block(0.1f));
  // Returns 1 when a recording is running to take the request and 0 when there is none.
  EXPECT_EQ(master.set_recording_paused(true), 1);
  Push(Block(0.5f), false);
  Push(Block(0.6f), false);
  EXPECT_EQ(master.set_recording_paused(false), 1);
  Push(Block(0.2f));
  master.stop_recording();
  EXPECT_EQ(ReadWav(path).samples, pushed);
  EXPECT_EQ(master.set_recording_paused(true), 0) << "no recording runs";
}

TEST_F(MasterRecordingTest, BlockLongerThanAChunkIsDroppedAndCounted) {
  const auto path = Path("long.wav");
  master.start_recording(path.string(), 44100);
  Push(Block(0.1f));
  // A block that is too long is dropped whole, not cut to 64 frames, while the shorter one after
  // it is kept. The file ends up with 64 + 10 = 74 frames.
  Push(Block(0.9f, 65), false);
  Push(Block(0.2f, 10));
  master.stop_recording();
  EXPECT_EQ(master.recording_dropped_blocks(), 1u);
  EXPECT_EQ(ReadWav(path).samples, pushed);
}

TEST_F(MasterRecordingTest, StoppingFlushesEveryQueuedChunk) {
  const auto path = Path("flush.wav");
  master.start_recording(path.string(), 44100);
  // More blocks than the writer can have taken yet: all are queued, none dropped.
  for (int i = 0; i < 500; ++i) Push(Block(static_cast<float>(i % 50) * 0.01f));
  // The stop has to wait until the writer has taken all 500 blocks, 32000 frames, before the file
  // is closed.
  master.stop_recording();
  EXPECT_EQ(master.recording_dropped_blocks(), 0u);
  EXPECT_EQ(ReadWav(path).samples.size(), pushed.size());
  EXPECT_EQ(ReadWav(path).samples, pushed);
}

TEST_F(MasterRecordingTest, StartFailuresLeaveTheRecordingIdleAndExistingFilesUntouched) {
  const auto taken = Path("taken.wav");
  test::ScopedTempDir other;
  const auto target = other.path() / "target.txt";
  { std::ofstream(taken) << "keep me"; }
  { std::ofstream(target) << "target"; }
  const auto link = Path("link.wav");
  std::filesystem::create_symlink(target, link);
  const auto dangling = Path("dangling.wav");
  // A check that follows links would take this name for free, as the target is missing, and
  // opening it for writing would then create a file in the other directory.
  std::filesystem::create_symlink(other.path() / "missing.wav", dangling);

  struct Case {
    const char* name;
    std::string path;
    int rate;
    const char* logLine;
  };
  rig.config.rate = 0;  // no engine rate known: the requested one counts
  const Case cases[] = {
      {"empty path", "", 44100, "[MasterRec] start_recording: ruta vacía"},
      {"no rate", Path("norate.wav").string(), 0, "[MasterRec] start_recording: sampleRate inválido: 0"},
      {"taken name", taken.string(), 44100, "[MasterRec] ERROR abriendo WAV: "},
      {"link to a file", link.string(), 44100, "[MasterRec] ERROR abriendo WAV: "},
      {"dangling link", dangling.string(), 44100, "[MasterRec] ERROR abriendo WAV: "},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    master.start_recording(c.path, c.rate);
    EXPECT_FALSE(master.recording.load()) << c.name;
    // With no recording running, a pushed block is ignored. It stays out of the expected samples,
    // which the successful recording at the end relies on.
    Push(Block(0.1f), false);
    EXPECT_NE(log.Finish().find(c.logLine), std::string::npos) << c.name;
  }
  EXPECT_EQ(test::ReadFile(taken), "keep me");
  EXPECT_EQ(test::ReadFile(target), "target");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "missing.wav"));
  // The rate has to be rejected before the file is created, or an empty file would be left behind.
  EXPECT_FALSE(std::filesystem::exists(Path("norate.wav")));

  // A failed start leaves nothing open: the next one works.
  rig.config.rate = 44100;
  const auto good = Path("good.wav");
  master.start_recording(good.string(), 44100);
  Push(Block(0.3f));
  master.stop_recording();
  EXPECT_EQ(ReadWav(good).samples, pushed);
}

TEST_F(MasterRecordingTest, DestroyingTheBusFinishesTheFile) {
  const auto path = Path("destroyed.wav");
  {
    // The inner scope ends with the recording still running, so the destructor has to write the
    // queued block and close the file before it is read. The block goes in directly because Push
    // feeds the fixture's own master.
    Master other(&rig.song);
    other.start_recording(path.string(), 44100);
    const std::vector<float> block = Block(0.4f);
    other.record_block(block.data(), 64);
    pushed = block;
  }
  EXPECT_EQ(ReadWav(path).samples, pushed);
}

}  // namespace
}  // namespace tw
