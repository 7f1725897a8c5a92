// A long audio file imported into a cell while the session plays: the real CoreThread paces 16
// playing tracks on the real AudioServer over JACK's dummy backend while a ten-minute file is
// imported. Reading the file must not hold the render: blocks go on being rendered for as long
// as the read takes, and the file still lands in its cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/commands/audio_import_decoder.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

constexpr int kBlock = 512;
constexpr int kPlayingTracks = 16;
constexpr int32_t kImportTrack = kPlayingTracks;  // an idle track after the playing ones
constexpr uint32_t kFileSeconds = 10u * 60u;

// A stereo 16-bit WAV of `frames` frames at `rate` of a quiet ramp, written in pieces.
void WriteLongWav(const std::filesystem::path& path, uint32_t rate, uint32_t frames) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t dataBytes = frames * 4u;
  out.write("RIFF", 4);
  u32(36u + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(rate);
  u32(rate * 4u);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  std::vector<int16_t> piece(65536 * 2);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min<uint32_t>(frames - done, 65536);
    for (uint32_t i = 0; i < n; ++i) {
      const auto v = static_cast<int16_t>(((done + i) % 4096) - 2048);
      piece[2 * i] = v;
      piece[2 * i + 1] = v;
    }
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n) * 4);
    done += n;
  }
  ASSERT_TRUE(out.good());
}

class AudioImportWhilePlayingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    CreateUiBuses();
    test::ResetAudioStreamStateForTest();
    server_ = AudioServer::instance();
    test::SelectJackSystemDevice(*server_, kBlock);
    if (HasFatalFailure()) return;
    // The file and the clips at the device's rate: nothing is converted.
    const auto rate = static_cast<int>(server_->getSampleRate());
    fileFrames_ = kFileSeconds * static_cast<uint32_t>(rate);
    WriteLongWav(file_, static_cast<uint32_t>(rate), fileFrames_);
    if (HasFatalFailure()) return;
    const int clipFrames = rate / 2;

    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    song_->masterClipId = 1000;
    for (int id = 0; id <= kImportTrack; ++id) {
      Track* track = song_->add_track(id, 0, QuantizeMode::kOneBar, true);
      ASSERT_NE(track, nullptr);
      track->resetInputBuffer();
      track->resizeBuffers(2, kBlock);
      track->set_monitor_style(MonitorStyle::kOff);
      if (id == kImportTrack) continue;
      std::vector<float> samples(static_cast<size_t>(clipFrames) * 2, 0.001f);
      AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, clipFrames, rate, 1);
      ASSERT_NE(clip, nullptr);
      Layer* layer = track->scenes[0]->add_layer_from_pool(clip->id);
      ASSERT_NE(layer, nullptr);
      layer->playing = false;
      track->fire(false);
    }
    server_->setSong(song_);
    ASSERT_EQ(server_->start_audio(0), paNoError);
    started_ = true;
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);
  }

  void TearDown() override {
    if (core_) core_->stop();
    core_.reset();
    if (started_) test::CloseJackSystemDevice(*server_);
    if (server_) server_->setSong(nullptr);
    test::ResetAudioStreamStateForTest();
    song_.reset();
    DestroyUiBuses();
    ResetPreferencesForTesting();
    ClearRuntimeContext();
  }

  // The frames of the clip in the import track's second cell; 0 while it has none.
  int64_t importedFrames() {
    std::lock_guard lock(song_->structureMutex);
    const Scene* cell = song_->get_scene(kImportTrack, 1);
    if (!cell) return 0;
    for (const Layer* layer : cell->layers) {
      if (layer && !layer->slotFree && layer->clip) return layer->clip->frames;
    }
    return 0;
  }

  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  std::filesystem::path file_ = dir_.path() / "ten minutes.wav";
  uint32_t fileFrames_ = 0;
  AudioServer* server_ = nullptr;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  bool started_ = false;
};

TEST_F(AudioImportWhilePlayingTest, TheRenderGoesOnWhileATenMinuteFileIsReadAndTheFileLands) {
  // The read is held part-way until the core has rendered well past a full ring: a read on the
  // core thread would hold the render for as long as the read takes, here for good.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> reading{false};
  core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr);
  core_->audioImportDecoder().setReaderForTesting(
      [&](const char* path, int* frames, int* channels, int* rate, AudioFileInfo* info) {
        reading.store(true);
        { std::lock_guard<std::mutex> wait(gate); }
        return LoadAudioFile(path, frames, channels, rate, info);
      });
  ASSERT_TRUE(core_->resumePreservingDeferredState());
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping.load()) {
      UiEventBusRef bus = AcquireUiEventBus();
      UiEvent event;
      while (bus && bus->tryPop(event)) ReleaseUiEvent(event);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  const auto waitFor = [](const auto& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };

  cmd::CellImportAudioFile import;
  import.trackId = kImportTrack;
  import.sceneIndex = 1;
  import.path = HeapBox<std::string>::make(file_.string());
  CoreCommand command(import);
  ASSERT_TRUE(TryPostCoreCommand(command));
  const bool readStarted = waitFor([&] { return reading.load(); });
  const uint64_t renderedAtRead = server_->outputWriteIndex.load();
  const uint64_t wanted = renderedAtRead + 2u * static_cast<uint64_t>(AudioServer::kRingSize);
  const bool renderedMeanwhile = waitFor([&] { return server_->outputWriteIndex.load() >= wanted; });
  const uint64_t renderedDuringRead = server_->outputWriteIndex.load() - renderedAtRead;
  held.unlock();
  const bool landed = waitFor([&] { return importedFrames() != 0; });
  core_->stop();
  pumping.store(false);
  pump.join();

  ASSERT_TRUE(readStarted) << "the file was never read";
  EXPECT_TRUE(renderedMeanwhile) << "the render stopped while the file was read (" << renderedDuringRead
                                 << " blocks rendered)";
  EXPECT_TRUE(landed);
  EXPECT_EQ(importedFrames(), static_cast<int64_t>(fileFrames_));
}

}  // namespace
}  // namespace tw
