// The device library's early initialisation on a thread of its own: every later user waits for
// it, it runs once, and a caller that holds the configuration lock while it waits (a device
// selection) does not deadlock with it. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "engine/audio_server.h"
#include "engine/port_audio_startup.h"
#include "support/fake_port_audio.h"

namespace tw {
namespace {

using test::FakePortAudio;
using test::ScopedFakePortAudio;

class AudioServerEarlyInitTest : public ::testing::Test {
 protected:
  AudioServerEarlyInitTest() : installed_(fake_) {
    fake_.setHostApis({{"ALSA", paALSA}});
    fake_.setDevices({{"out", 0, 0, 2, 48000.0, 0.005, 0.008}}, paNoDevice, 0);
  }

  FakePortAudio fake_;
  ScopedFakePortAudio installed_;
};

TEST_F(AudioServerEarlyInitTest, UsersWhileTheEarlyInitialisationRunsWaitForItAndItRunsOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::thread::id initThread;
  fake_.beforeInitialize = [&] {
    const int now = inside.fetch_add(1) + 1;
    if (now > mostInside.load()) mostInside.store(now);
    initThread = std::this_thread::get_id();
    released.wait();
    inside.fetch_sub(1);
  };

  AudioServer server;
  BeginPortAudioInitialization(server);
  BeginPortAudioInitialization(server);  // under way already: no second thread

  std::atomic<bool> ensured{false};
  std::thread user([&] { ensured = server.ensurePortAudioInitialized(); });
  // A device selection takes the configuration lock before it asks for the library.
  std::thread selector([&] { server.selectOutputDevice(0); });
  release.set_value();
  user.join();
  selector.join();

  EXPECT_TRUE(ensured);
  EXPECT_EQ(fake_.initializeCalls, 1);
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_NE(initThread, std::this_thread::get_id());
  EXPECT_EQ(server.explicitOutputDeviceIndex, 0);
  EXPECT_EQ(server.getSelectedOutputName(), "out");
}

TEST_F(AudioServerEarlyInitTest, FailedEarlyInitialisationIsTriedAgainAtFirstUse) {
  fake_.initializeResult = paInternalError;
  AudioServer server;
  BeginPortAudioInitialization(server);
  WaitForPortAudioInitialization();
  EXPECT_EQ(fake_.initializeCalls, 1);
  EXPECT_EQ(server.portAudioInitialized.load(), 0);

  fake_.initializeResult = paNoError;
  EXPECT_TRUE(server.ensurePortAudioInitialized());
  EXPECT_EQ(fake_.initializeCalls, 2);
  // Ready: neither a later early start nor a wait touches the library again.
  BeginPortAudioInitialization(server);
  WaitForPortAudioInitialization();
  EXPECT_TRUE(server.ensurePortAudioInitialized());
  EXPECT_EQ(fake_.initializeCalls, 2);
}

TEST_F(AudioServerEarlyInitTest, ServerGoneBeforeTheEarlyInitialisationEndedWaitsForIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  fake_.beforeInitialize = [&] {
    entered = true;
    released.wait();
  };
  {
    auto server = std::make_unique<AudioServer>();
    BeginPortAudioInitialization(*server);
    while (!entered) std::this_thread::yield();
    std::thread releaser([&] { release.set_value(); });
    server.reset();  // must not return while the thread still uses the server
    releaser.join();
  }
  EXPECT_EQ(fake_.initializeCalls, 1);
}

}  // namespace
}  // namespace tw
