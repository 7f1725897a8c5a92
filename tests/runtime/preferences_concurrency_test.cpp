// The published preferences read on other threads while they are published: the press-and-hold
// word, and the record the core thread reads and publishes while a lower-priority thread stops in
// the middle of reading or publishing it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "support/sleeping_holder.h"
#include "support/snapshot_cell_test_access.h"

namespace tw {
namespace {

TEST(PreferencesConcurrencyTest, PressHoldReaderAlwaysSeesOneCompleteSet) {
  SongSettings a;
  SongSettings b;
  b.midiPressHoldAccelerationEnabled = true;
  b.midiPressHoldInitialDelayMs = 900;
  b.midiPressHoldRepeatIntervalMs = 300;
  b.midiPressHoldAccelerationStartMs = 2000;
  b.midiPressHoldFastestRepeatMs = 50;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      MidiPressHoldSettings s = GetMidiPressHoldSettings();
      bool isA = !s.accelerationEnabled && s.initialDelayMs == 600 && s.repeatIntervalMs == 150 &&
                 s.accelerationStartMs == 1500 && s.fastestRepeatMs == 75;
      bool isB = s.accelerationEnabled && s.initialDelayMs == 900 && s.repeatIntervalMs == 300 &&
                 s.accelerationStartMs == 2000 && s.fastestRepeatMs == 50;
      if (!isA && !isB) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) PublishPreferences(i % 2 ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ResetPreferencesForTesting();
}

SongSettings WithTotalTracks(int tracks) {
  SongSettings s;
  s.totalTracks = tracks;
  return s;
}

TEST(PreferencesConcurrencyTest, CoreReadsAndPublishesWhileALowerPriorityThreadSleepsMidReadOrMidPublish) {
  struct Case {
    const char* what;
    std::function<void(const test::Sleep&)> hold;
    bool corePublishes;  // a publish of the core's would wait for the holder's lock
    int coreReads;       // totalTracks of the record the core reads first
  };
  const Case cases[] = {
      {"a reader stopped after pinning the published record",
       [](const test::Sleep& sleep) {
         SnapshotCell<SongSettings>& cell = PreferencesPublicationForTesting().cell;
         void* pinned = SnapshotCellTestAccess::pin(cell);
         sleep();
         SnapshotCellTestAccess::unpin(cell, pinned);
       },
       true, 1},
      {"a publisher stopped, holding the publishers' lock, between filling a slot and publishing it",
       [](const test::Sleep& sleep) {
         PreferencesPublication& published = PreferencesPublicationForTesting();
         std::lock_guard lock(published.publishers);
         void* staged = SnapshotCellTestAccess::stage(
             published.cell, std::make_shared<const SongSettings>(WithTotalTracks(3)));
         sleep();
         SnapshotCellTestAccess::commit(published.cell, staged);
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPreferencesForTesting();
    PublishPreferences(WithTotalTracks(1));
    int shared = -1;
    int copied = -1;
    int afterPublish = -1;
    const bool finished = test::CoreStepRunsWhileAHolderSleeps(
        [&](const test::Sleep& sleep) { c.hold(sleep); },
        [&] {
          shared = SharedPreferencesSnapshot()->totalTracks;
          copied = GetPreferencesSnapshot().totalTracks;
          if (c.corePublishes) {
            PublishPreferences(WithTotalTracks(2));
            afterPublish = SharedPreferencesSnapshot()->totalTracks;
          }
        });
    EXPECT_TRUE(finished) << "the core thread waited for the sleeping holder";
    EXPECT_EQ(shared, c.coreReads);
    EXPECT_EQ(copied, c.coreReads);
    if (c.corePublishes) {
      EXPECT_EQ(afterPublish, 2);
    }
  }
  ResetPreferencesForTesting();
}

// The record a reader let go after a publication is freed by the next publication, on the
// publishing thread, never by the reader's release.
TEST(PreferencesConcurrencyTest, TheRecordAReaderLetGoIsFreedByThePublisher) {
  ResetPreferencesForTesting();
  PublishPreferences(WithTotalTracks(1));
  std::shared_ptr<const SongSettings> held = SharedPreferencesSnapshot();
  std::weak_ptr<const SongSettings> seen = held;
  PublishPreferences(WithTotalTracks(2));
  std::thread([&] { held.reset(); }).join();
  EXPECT_FALSE(seen.expired()) << "the reader's release freed the record";
  PublishPreferences(WithTotalTracks(3));
  EXPECT_TRUE(seen.expired()) << "the publisher kept a record nobody reads";
  ResetPreferencesForTesting();
}

}  // namespace
}  // namespace tw
