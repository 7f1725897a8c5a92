/*
 * Checks the capture path of a record-monitor track: input blocks go to a writer thread, the
 * writer fills a file, and the stopped take is imported into the song as a named clip. The fixture
 * starts a capture, feeds a counting ramp and stops; the tests then compare counters, files and
 * clip samples. Writer and importer run on threads of their own, so results are read only after
 * both have been waited for. A separate last test restores saved take ids without a song or
 * threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "platform/user_folders.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// A record-monitor track fed block by block from a known input: frame n carries n * 1e-6 on
// the left and its negative on the right, so every frame of a take can be found again.
class RecordMonitorCaptureTest : public testing::Test {
 protected:
  // Track id 7 is what the expected file prefix "rm_track_7_" and the clip names "RM_Take_T7_n"
  // are built on.
  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    track = song->add_track(7, 0, 0, false);
    track->set_is_record_monitor(true);
    track->set_type(2);
  }
  // Runs even when an ASSERT has left a test with its capture still going. The threads must end
  // while song and track still exist, since the members are destroyed only after this.
  void TearDown() override {
    waitForWriterAndImport();
    ResetPreferencesForTesting();
  }
  void sizeBuffers(uint64_t frames) {
    track->inputBuffer.assign(2, std::vector<float>(frames, 0.0f));
    track->processBuffer.assign(2, std::vector<float>(frames, 0.0f));
    track->outputBuffer.assign(2, std::vector<float>(frames, 0.0f));
  }
  // Flags go up last, once the capture is prepared and the writer has its file; after a failed
  // step they stay untouched and the caller gets false.
  bool startCapture() {
    if (!track->prepare_rm_capture(44100)) return false;
    track->rmTakePath = MakeRmTakePath(track);
    if (track->rmTakePath.empty() || !start_rm_capture_writer_nonrt(track, track->rmTakePath, 44100)) return false;
    track->rmCaptureActive.store(true);
    track->isRecording.store(true);
    return true;
  }
  // Feeds `total` frames in blocks of `block` frames.
  void feed(uint64_t total, uint64_t block) {
    sizeBuffers(block);
    // The last block may be short: 132633 frames in blocks of 333 make 398 full blocks and one of
    // 99, for which the buffers are resized.
    for (uint64_t done = 0; done < total; done += block) {
      const uint64_t n = std::min(block, total - done);
      if (n != block) sizeBuffers(n);
      for (uint64_t i = 0; i < n; ++i) {
        // `next` is not reset between takes, so a second take goes on where the first ended.
        track->inputBuffer[0][i] = static_cast<float>(next) * 1e-6f;
        track->inputBuffer[1][i] = -static_cast<float>(next) * 1e-6f;
        ++next;
      }
      track->process_record_monitor(n, true);
    }
  }
  // The writer is stopped before the importer is looked at. Tests that call stopAndWait come
  // through here again in TearDown, hence the joinable check: joining a thread twice throws.
  void waitForWriterAndImport() {
    track->stop_rm_capture_writer(false);
    if (track->rmTakeImporter.joinable()) track->rmTakeImporter.join();
  }
  // Stops the capture and waits for the writer to finish and the take to be imported.
  void stopAndWait() {
    track->process_stop(false);
    waitForWriterAndImport();
  }
  // `index` counts imported takes in order, not clip ids; a take that was not imported gives
  // nullptr.
  AudioClip* takeClip(size_t index) {
    std::lock_guard lock(song->structureMutex);
    if (index >= track->rmTakeClipIds.size()) return nullptr;
    return song->get_AudioClip(track->rmTakeClipIds[index]);
  }
  test::SessionTestFolder folder;
  test::ScopedTempDir runtime;
  // Declared after `runtime`, whose path it needs, and before `song`, so the variable is set
  // before the Song is built and outlives it.
  test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path().string()};
  std::unique_ptr<Song> song;
  Track* track = nullptr;
  uint64_t next = 0;
};

TEST_F(RecordMonitorCaptureTest, TakeOfSeveralSecondsKeepsEveryFrameAndIsImportedAndNamed) {
  ASSERT_TRUE(startCapture());
  // Copied now because the stop clears rmTakePath.
  const std::string path = track->rmTakePath;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), platform::GetPrivateTempFolder() / "RmTakes");
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("rm_track_7_", 0), 0u);
  const uint64_t total = 44100 * 3 + 333;  // several full chunks and a partial one
  feed(total, 333);
  stopAndWait();

  EXPECT_EQ(track->rmCaptureDroppedFrames.load(), 0u);
  EXPECT_EQ(track->rmCaptureIssueMask.load(), 0u);
  EXPECT_EQ(track->rmCaptureWrittenFrames.load(), total);
  EXPECT_EQ(track->rmTakeFrames.load(), total);
  EXPECT_TRUE(track->rmTakePath.empty());
  EXPECT_FALSE(track->rmCaptureActive.load());
  EXPECT_EQ(track->rmTakeCounter, 1);
  AudioClip* clip = takeClip(0);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->name, "RM_Take_T7_1");
  EXPECT_TRUE(std::filesystem::exists(path));  // an imported take stays on disk
  ASSERT_EQ(clip->channels, 2);
  ASSERT_EQ(static_cast<uint64_t>(clip->frames), total);
  uint64_t mismatches = 0;
  // Exact comparison works because feed computed the same float expression. Counting mismatches
  // gives one failure instead of thousands.
  for (uint64_t n = 0; n < total; ++n) {
    const float l = static_cast<float>(n) * 1e-6f;
    if (clip->samples[2 * n] != l || clip->samples[2 * n + 1] != -l) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(RecordMonitorCaptureTest, TwoTakesAreNumberedInOrder) {
  for (int take = 0; take < 2; ++take) {
    ASSERT_TRUE(startCapture());
    feed(1000, 256);  // less than a chunk: reaches the file only through the flush at stop
    stopAndWait();
  }
  ASSERT_NE(takeClip(1), nullptr);
  EXPECT_EQ(takeClip(0)->name, "RM_Take_T7_1");
  EXPECT_EQ(takeClip(1)->name, "RM_Take_T7_2");
  EXPECT_EQ(takeClip(1)->frames, 1000);
}

TEST_F(RecordMonitorCaptureTest, EmptyTakeIsDeletedAndNotImported) {
  ASSERT_TRUE(startCapture());
  const std::string path = track->rmTakePath;
  stopAndWait();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(track->rmTakeClipIds.empty());
  EXPECT_EQ(track->rmTakeCounter, 0);
}

TEST_F(RecordMonitorCaptureTest, MutedOutputStillCapturesAtUnityGainAndMetersShowTheInput) {
  track->muted.store(true);
  track->gain.store(0.5f);
  ASSERT_TRUE(startCapture());
  feed(1024, 512);  // the first block ramps the volume down; the second is silent
  for (float v : track->processBuffer[0]) EXPECT_EQ(v, 0.0f);
  // The peak is frame 1023, the last one fed, at full input level despite the mute and the gain of
  // 0.5.
  EXPECT_FLOAT_EQ(track->get_peak_l(), 1023e-6f);
  stopAndWait();
  AudioClip* clip = takeClip(0);
  ASSERT_NE(clip, nullptr);
  // Left sample of frame 511, the end of the ramped block; a capture taken after gain or mute
  // would be lower here.
  EXPECT_FLOAT_EQ(clip->samples[2 * 511], 511e-6f);
}

TEST_F(RecordMonitorCaptureTest, StopHandsTheTakeToTheWriterWithoutJoiningIt) {
  ASSERT_TRUE(startCapture());
  feed(2048, 512);
  track->process_stop(false);
  // The core thread returns with the writer still owning the take; nothing was lost meanwhile.
  EXPECT_TRUE(track->rmWriterThread.joinable());
  EXPECT_TRUE(track->rmTakePath.empty());
  waitForWriterAndImport();
  EXPECT_EQ(track->rmTakeFrames.load(), 2048u);
  EXPECT_EQ(track->rmTakeClipIds.size(), 1u);
}

TEST_F(RecordMonitorCaptureTest, WriterThatCannotOpenItsFileFailsTheStart) {
  ASSERT_TRUE(track->prepare_rm_capture(48000));
  const std::string path = (runtime.path() / "missing-folder" / "take.wav").string();
  EXPECT_FALSE(start_rm_capture_writer_nonrt(track, path, 48000));
  // The failed start must also leave its bit in the issue mask, not just return false.
  EXPECT_NE(track->rmCaptureIssueMask.load() & 2u, 0u);
  EXPECT_FALSE(track->rmWriterThread.joinable());
}

TEST(RecordMonitorTakes, RestoreDropsNegativeAndRepeatedIdsAndKeepsTheCounterAtLeastTheirNumber) {
  Track t(3, 1, 0);
  struct Case {
    std::vector<int32_t> ids;
    int32_t counter;
    std::vector<int32_t> kept;
    int32_t expectedCounter;
  } cases[] = {{{3, -1, 3, 5}, 0, {3, 5}, 2}, {{3, -1, 3, 5}, 9, {3, 5}, 9}, {{}, -4, {}, -4}, {{1}, -1, {1}, -1}};
  // One Track serves all cases, so a restore has to replace the earlier list. For {3, -1, 3, 5}
  // two ids remain: counter 0 rises to 2, while 9 stays. A negative counter is expected back
  // unchanged.
  for (const Case& c : cases) {
    t.restore_rm_takes(c.ids, c.counter);
    EXPECT_EQ(t.rmTakeClipIds, c.kept);
    EXPECT_EQ(t.rmTakeCounter, c.expectedCounter);
  }
}

}  // namespace
}  // namespace tw
