// The device inventory's once-flag when callers race: whichever thread wins writes the
// inventory once; the others return at once. (The only inventory call of this program.)
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/pa_device_lookup.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DeviceInventoryRaceTest, RacingCallersWriteTheInventoryOnce) {
  test::FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  test::FakePortMidiDevices pm({{"Keys", true, false}});
  test::ScopedFakePortMidi pmScope(pm);
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      LogAudioMidiInventoryVerboseOnce();
    });
  }
  go.store(true);
  for (std::thread& t : callers) t.join();
  const std::string text = log.Finish();
  EXPECT_EQ(Count(text, "[CFG][INVENTORY] begin"), 1u);
  EXPECT_EQ(Count(text, "name='system' inCh=2 outCh=2"), 1u);
  EXPECT_EQ(Count(text, "[CFG][INVENTORY][MIDI][IN] name='Keys'"), 1u);
  EXPECT_EQ(Count(text, "[CFG][INVENTORY] end"), 1u);
}

}  // namespace
}  // namespace tw
