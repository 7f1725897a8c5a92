// Race tests: the mapping list edited by request handlers while the engine's per-block passes
// walk it; the scene chain set by command handlers while another thread reads it; a
// record-monitor take written while the core keeps feeding blocks; the core thread's lookups while
// a request holds the structure lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core_wait.h"
#include "runtime/preferences.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

using test::NowMicros;

TEST(SongScenesConcurrency, MappingEditsNeverRaceThePerBlockPasses) {
  ResetPreferencesForTesting();
  Song song;
  song.set_scene_count(1);
  song.add_track(0, 0, 0, false);
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    MidiRemoteMessage n;
    n.status = 0xB0;
    n.data1 = 5;
    n.data2 = 64;
    n.port = 0;
    while (!stop.load()) {
      n.timeMicros = NowMicros();
      song.process_remote_midi_block(&n, 1, static_cast<int64_t>(n.timeMicros) * 1000);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "CTRL" + std::to_string(i % 17);
    song.add_midi_mapping(i % 2 ? -1 : 0, name, i % 3 ? "toggle" : "expression", "cc", 5, 0);
    if (i % 5 == 0) song.delete_midi_mapping(-1, name);
    if (i % 97 == 0) song.clear_midi_mappings(true);
    if (i % 211 == 0) {
      std::vector<MidiMapping*> incoming = {new MidiMapping()};
      incoming[0]->Name = "IMPORTED";
      incoming[0]->Note = 5;
      song.replace_midi_mappings(incoming, true);
    }
  }
  stop.store(true);
  engine.join();
  std::lock_guard lock(song.midiMappingMutex);
  for (MidiMapping* m : song.midiMappings) EXPECT_NE(m, nullptr);
}

// The core thread is the one writer of the track list: its lookups must not wait for a page
// request that holds the structure lock (a bar where every take ends looks up every track).
TEST(SongScenesConcurrency, TheCoreThreadsLookupsNeverWaitForARequestHoldingTheStructureLock) {
  ResetPreferencesForTesting();
  Song song;
  song.set_scene_count(2);
  for (int t = 0; t < 3; ++t) song.add_track(t, 0, 0, false);
  std::promise<void> held;
  std::promise<void> release;
  std::thread request([&] {
    std::lock_guard lock(song.structureMutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto lookups = std::async(std::launch::async, [&] {
    SetCoreWaitThread(true);
    const bool found = song.get_track_by_id(2) != nullptr && song.get_scene(2, 1) != nullptr &&
                       song.get_layer(2, 1, 0) == nullptr;
    SetCoreWaitThread(false);
    return found;
  });
  // Only a lookup that waits for the lock fails to finish: the bound keeps that from hanging.
  const bool finished = lookups.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  request.join();
  EXPECT_TRUE(finished) << "the core thread's lookup waited for the request's structure lock";
  EXPECT_TRUE(lookups.get());
}

TEST(SongScenesConcurrency, ChainStateIsReadConsistentlyWhileItIsSet) {
  ResetPreferencesForTesting();
  Song song;
  song.set_scene_count(8);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::vector<std::string> ids = song.get_scene_chain_ids();
      EXPECT_LE(ids.size(), 3u);
      // Read apart from the list, the cursor can only be held within the longest list set.
      const int cursor = song.get_scene_chain_cursor();
      EXPECT_TRUE(cursor >= 0 && cursor <= 2) << cursor;
      (void)song.get_scene_chain_next_scene();
      (void)song.get_scene_chain_record_loop_enabled();
      (void)song.get_scene_chain_auto_mode();
      (void)song.get_scene_chain_entry_scene(1);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    song.set_scene_chain_ids(i % 2 ? std::vector<std::string>{"sc1", "sc3", "sc2"} : std::vector<std::string>{"sc4"});
    song.set_scene_chain_cursor(i % 3);
    song.set_scene_chain_record_loop_enabled(i % 2 == 0);
    song.set_scene_chain_auto_mode(i % 2 ? "NextBar" : "FixedBars4");
    song.set_scene_chain_enabled(i % 4 != 0);
  }
  stop.store(true);
  reader.join();
}

TEST(SongScenesConcurrency, TakeWrittenWhileTheCoreKeepsFeedingLosesNoFrame) {
  ResetPreferencesForTesting();
  test::SessionTestFolder folder;
  test::ScopedTempDir runtime;
  test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
  Song song;
  song.set_scene_count(1);
  Track* t = song.add_track(2, 0, 0, false);
  t->set_type(2);
  const uint64_t block = 256;
  t->inputBuffer.assign(2, std::vector<float>(block, 0.25f));
  t->processBuffer.assign(2, std::vector<float>(block, 0.0f));
  t->outputBuffer.assign(2, std::vector<float>(block, 0.0f));
  ASSERT_TRUE(t->prepare_rm_capture(48000));
  t->rmTakePath = MakeRmTakePath(t);
  ASSERT_TRUE(start_rm_capture_writer_nonrt(t, t->rmTakePath, 48000));
  t->rmCaptureActive.store(true);
  t->isRecording.store(true);
  const uint64_t blocks = 2000;  // 512000 frames: close to all chunks together
  for (uint64_t b = 0; b < blocks; ++b) t->process_record_monitor(block, true);
  t->process_stop(false);
  t->stop_rm_capture_writer(false);
  if (t->rmTakeImporter.joinable()) t->rmTakeImporter.join();
  EXPECT_EQ(t->rmCaptureWrittenFrames.load() + t->rmCaptureDroppedFrames.load(), blocks * block);
  EXPECT_EQ(t->rmTakeFrames.load(), t->rmCaptureWrittenFrames.load());
}

}  // namespace
}  // namespace tw
