// The page's device screen has PortAudio's lists read again on the UI thread while the core
// thread runs the page's device commands, which read the same lists: every list one of them
// reads stays whole while it reads it, and the host it chose is found again in the new lists.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/loop/core_dispatch.h"
#include "engine/audio_server.h"
#include "engine/port_audio_rescan.h"
#include "support/device_apply_rig.h"
#include "support/fake_port_audio.h"
#include "support/fake_port_midi.h"

namespace tw {
namespace {

TEST(DeviceRescanRaceTest, CoreDeviceCommandsNeverReadListsBeingReplaced) {
  test::FakePortAudio pa;
  test::ScopedFakePortAudio paScope(pa);
  test::FakePortMidiDevices pm({});
  test::ScopedFakePortMidi pmScope(pm);
  pa.setHostApis({{"ALSA", paALSA}, {"OSS", paOSS}});
  pa.setDevices({{"hw", 0, 2, 2}, {"dsp", 1, 2, 2}}, 0, 0);
  // Each initialisation lists anew, ALSA alternately first and behind a freshly started JACK.
  int lists = 0;
  pa.beforeInitialize = [&pa, &lists] {
    if (++lists % 2 == 0) {
      pa.setHostApis({{"ALSA", paALSA}, {"OSS", paOSS}});
      pa.setDevices({{"hw", 0, 2, 2}, {"dsp", 1, 2, 2}}, 0, 0);
    } else {
      pa.setHostApis({{"JACK Audio Connection Kit", paJACK}, {"ALSA", paALSA}, {"OSS", paOSS}});
      pa.setDevices({{"system", 0, 2, 2}, {"hw", 1, 2, 2}, {"dsp", 2, 2, 2}}, 1, 1);
    }
  };
  test::DeviceApplyRig rig;
  ASSERT_TRUE(rig.audio().ensurePortAudioInitialized());

  constexpr int kRounds = 300;
  std::atomic<bool> go{false};
  std::thread core([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      CoreCommand command(cmd::SelectHostApi{HeapBox<std::string>::make(std::string("ALSA"))});
      CoreDispatchContext ctx{rig.core(), rig.loop(), &rig.song(), true};
      DispatchCoreCommand(ctx, command);
      ReleaseCoreCommand(command);
    }
  });
  std::thread ui([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(RescanPortAudioDevices(rig.audio()), DeviceRescanResult::kRescanned);
  });
  go.store(true);
  core.join();
  ui.join();

  AudioServer& audio = rig.audio();
  EXPECT_EQ(audio.getHostApiName(), "ALSA");
  ASSERT_GE(audio.selectedHostApiIndex, 0);
  EXPECT_EQ(audio.selectedHostApiInfo(), pa.hostApiInfo(audio.selectedHostApiIndex));
}

}  // namespace
}  // namespace tw
