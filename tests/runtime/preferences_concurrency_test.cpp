// The press-and-hold word read on other threads while preferences are published.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/preferences.h"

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

}  // namespace
}  // namespace tw
