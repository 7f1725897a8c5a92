// A manual save while the transport plays with nothing audible, on the real AudioServer over
// JACK's dummy backend with a running core thread: the stream is only soft-muted (never
// stopped), the write is handed to the background writer, and the device never underruns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "bus/ui_buses.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "persistence/project_files.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

constexpr int kBlock = 512;

bool TestIsUiThread() { return true; }

class ProjectSaveJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    CreateUiBuses();
    InstallProjectFiles();
    RuntimeUiHooks hooks;
    hooks.isUiThread = &TestIsUiThread;
    PublishRuntimeUiHooks(hooks);
    test::ResetAudioStreamStateForTest();
    server_ = AudioServer::instance();
    test::SelectJackSystemDevice(*server_, kBlock);
    if (HasFatalFailure()) return;
    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_is_muted(true);
    song_->set_scene_count(2);
    Track* t = song_->add_track(0, 0, 0, true);
    ASSERT_NE(t, nullptr);
    t->resizeBuffers(2, kBlock);
    server_->setSong(song_);
    ASSERT_EQ(server_->start_audio(0), paNoError);
    server_->resume_engine();
    started_ = true;
    song_->transportRunning.store(true);
    core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr);
    ASSERT_TRUE(core_->resumePreservingDeferredState());
    RuntimeContext context;
    context.song = song_.get();
    context.coreThread = core_.get();
    context.published = true;
    PublishRuntimeContext(context);
  }

  void TearDown() override {
    ClearRuntimeContext();
    if (core_) core_->stop();
    core_.reset();
    if (started_) test::CloseJackSystemDevice(*server_);
    if (server_) server_->setSong(nullptr);
    song_.reset();
    test::ResetAudioStreamStateForTest();
    ClearRuntimeUiHooks();
    DestroyUiBuses();
    ResetPreferencesForTesting();
  }

  void WaitBlocks(uint64_t blocks) {
    const uint64_t first = server_->outputWriteIndex.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->outputWriteIndex.load() < first + blocks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  AudioServer* server_ = nullptr;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  bool started_ = false;
};

TEST_F(ProjectSaveJackTest, SoftMutedSaveKeepsTheStreamRunningWithoutUnderruns) {
  const std::string path = (dir_.path() / "live.twp").string();
  // The barrier's waits are bounded; on a machine busy enough to miss one, that save stops the
  // stream instead (and is written at once). Such attempts are retried: the soft-muted one is
  // what is checked.
  bool softMuted = false;
  for (int attempt = 0; attempt < 5 && !softMuted; ++attempt) {
    WaitBlocks(16);
    ASSERT_TRUE(core_->isRunning());
    const uint64_t underrunsBefore = server_->underrunCount.load();
    ASSERT_TRUE(song_->begin_async_manual_save(path));
    // Only a soft-muted save with an early release is handed to the background writer.
    if (!song_->pendingManualSave) continue;
    softMuted = true;
    EXPECT_TRUE(AudioServer::isStreamActive());
    Song::ManualSaveResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result.done && std::chrono::steady_clock::now() < deadline) {
      result = song_->poll_manual_project_save_async();
      if (!result.done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(result.done);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(song_->projectPath, path);
    WaitBlocks(16);
    EXPECT_TRUE(core_->isRunning());
    EXPECT_TRUE(AudioServer::isStreamActive());
    EXPECT_EQ(server_->underrunCount.load() - underrunsBefore, 0u);
  }
  EXPECT_TRUE(softMuted);
}

}  // namespace
}  // namespace tw
