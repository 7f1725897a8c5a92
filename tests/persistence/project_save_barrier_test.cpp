// The save barrier over a scripted PortAudio whose device runs one callback per engine wait:
// what it stops, how it restarts, and what it writes into the save's timing record.
#include <gtest/gtest.h>

#include <memory>

#include "engine/audio_server.h"
#include "persistence/project_save_barrier.h"
#include "session/song/song.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

class ProjectSaveBarrierTest : public ::testing::Test {
 protected:
  ProjectSaveBarrierTest() : installed_(fake_) { test::ResetAudioStreamStateForTest(); }
  ~ProjectSaveBarrierTest() override {
    server().stop_audio();
    server().selectOutputDevice(-1);
    test::ResetAudioStreamStateForTest();
  }
  static AudioServer& server() { return *AudioServer::instance(); }
  void Start() {
    fake_.setHostApis({{"ALSA", paALSA}});
    fake_.setDevices({{"card", 0, 2, 2, 48000, 0.004, 0.004}}, 0, 0);
    server().selectOutputDevice(0);
    ASSERT_TRUE(server().reconfigure(48000, 512));
    ASSERT_EQ(server().start_audio(0), paNoError);
    server().resume_engine();
  }

  test::FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
  std::unique_ptr<Song> song_ = std::make_unique<Song>();
};

// Without a core thread the barrier never soft-mutes: it stops (transport stopped) or aborts
// after a fade (transport playing) and restarts the stream with a fade-in on release; an engine
// that was paused stays paused.
TEST_F(ProjectSaveBarrierTest, StopsAndRestoresTheStreamByTransportState) {
  struct Case {
    const char* what;
    bool engineOn;
    bool playing;
    int stops;
    int aborts;
    bool restarted;
  } cases[] = {
      {"stopped transport: stop, restart", true, false, 1, 0, true},
      {"playing transport: fade, abort, restart", true, true, 0, 1, true},
      {"paused engine: nothing restarts", false, false, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    if (!c.engineOn) server().engineEnabled.store(0);
    song_->transportRunning.store(c.playing);
    const int stops = fake_.stopCalls;
    const int aborts = fake_.abortCalls;
    const int starts = fake_.startCalls;
    ProjectSaveTiming timing;
    {
      ScopedProjectSaveBarrier barrier(song_.get(), &timing);
      EXPECT_TRUE(barrier.quiescent());
      EXPECT_FALSE(barrier.softMuted());
      EXPECT_EQ(barrier.coreThread(), nullptr);
      EXPECT_EQ(fake_.stopCalls - stops + fake_.abortCalls - aborts, 1) << "a running stream always stops";
      EXPECT_EQ(fake_.abortCalls - aborts, c.aborts);
      EXPECT_GE(timing.stopUs, 0);
      EXPECT_EQ(timing.coreParkUs, -1);
      barrier.release();
      barrier.release();
    }
    EXPECT_EQ(fake_.startCalls - starts, c.restarted ? 1 : 0);
    EXPECT_EQ(timing.softMutedStream, 0);
    EXPECT_EQ(timing.restartConfirmed, c.restarted ? 1 : -1);
    EXPECT_EQ(timing.restartUs >= 0, c.restarted);
    EXPECT_EQ(timing.streamStoppedUs >= 0, c.restarted);
    EXPECT_EQ(server().engineEnabled.load() != 0, c.restarted);
    EXPECT_NE(timing.releasedAt, std::chrono::steady_clock::time_point{});
    server().stop_audio();
    test::ResetAudioStreamStateForTest();
  }
}

// A barrier whose stream never starts again still releases once and reports the failed restart.
TEST_F(ProjectSaveBarrierTest, FailedRestartIsReportedNotThrown) {
  Start();
  ProjectSaveTiming timing;
  {
    ScopedProjectSaveBarrier barrier(song_.get(), &timing);
    fake_.startResult = paInternalError;
  }
  EXPECT_EQ(timing.restartConfirmed, 0);
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 0);
}

}  // namespace
}  // namespace tw
