// The engine block render heard end to end: a song on the real AudioServer and PortAudio over
// JACK's dummy backend, a JACK client of the test listening to the engine's output ports, and
// the master recorded to WAV. One thread renders the blocks and makes the core's calls between
// them (transport, fire), as the core thread does.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/jack_capture_client.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

constexpr int kServerBlock = 512;
constexpr float kOnsetLevel = 0.01f;

struct Sound {
  std::vector<float> left;
  std::vector<float> right;
};

// Frames where the left channel rises above the onset level after at least `quiet` frames
// below it.
std::vector<size_t> Onsets(const std::vector<float>& x, size_t frames, size_t quiet = 2048) {
  std::vector<size_t> out;
  size_t below = quiet;
  for (size_t i = 0; i < frames; ++i) {
    if (std::fabs(x[i]) > kOnsetLevel) {
      if (below >= quiet) out.push_back(i);
      below = 0;
    } else {
      ++below;
    }
  }
  return out;
}

Sound ReadWav(const std::string& path, SF_INFO& info) {
  Sound s;
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return s;
  std::vector<float> inter(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  for (sf_count_t i = 0; i < info.frames; ++i) {
    s.left.push_back(inter[static_cast<size_t>(i * info.channels)]);
    s.right.push_back(inter[static_cast<size_t>(i * info.channels + (info.channels > 1 ? 1 : 0))]);
  }
  return s;
}

class EngineBlockJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    test::ResetAudioStreamStateForTest();
    server_ = AudioServer::instance();
    test::SelectJackSystemDevice(*server_, kServerBlock);
    if (HasFatalFailure()) return;
    rate_ = static_cast<int>(server_->getSampleRate());
    bar_ = 2 * rate_;  // 120 BPM, four beats

    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->masterClipId = 1000;
    track_ = song_->add_track(1, 0, QuantizeMode::kOneBar, true);
    track_->resetInputBuffer();
    track_->resizeBuffers(2, kServerBlock);
    track_->set_monitor_style(MonitorStyle::kOff);
    // As start-up does: the tracks and the metronome's bar count follow the device's rate.
    song_->propagate_audio_config_to_tracks();
    server_->setSong(song_);

    ASSERT_EQ(server_->start_audio(0), paNoError);
    ASSERT_TRUE(AudioServer::isStreamActive());
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      capture_.close();
      test::CloseJackSystemDevice(*server_);
    }
    if (server_) server_->setSong(nullptr);
    test::ResetAudioStreamStateForTest();
  }

  // Puts into the track's first cell a one-bar clip whose first 64 frames are a marker at 0.5 and the rest silence.
  void AddMarkedClip() {
    std::vector<float> samples(static_cast<size_t>(bar_) * 2, 0.0f);
    for (size_t i = 0; i < 64 * 2; ++i) samples[i] = 0.5f;
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, bar_, rate_, 1);
    ASSERT_NE(clip, nullptr);
    Layer* layer = track_->scenes[0]->add_layer_from_pool(clip->id);
    ASSERT_NE(layer, nullptr);
    layer->playing = false;
  }

  void ListenToTheEngine() {
    std::string error;
    ASSERT_TRUE(capture_.open("tarnwick-test-listener", error)) << error;
    ASSERT_TRUE(capture_.connect("PortAudio:out_0", 0));
    ASSERT_TRUE(capture_.connect("PortAudio:out_1", 1));
    capture_.followPlayer(&server_->streamFramePosition);
    capture_.setRecording(true);
  }

  // Renders `blocks` engine blocks, keeping a deep lead; `between(block)` runs after each
  // rendered block on this thread, as the core's commands do between blocks.
  template <typename F>
  void Render(uint64_t blocks, F between) {
    constexpr int32_t kLead = 24;
    // Nothing has rendered since the stream started, so the ring runs dry before the first block
    // (often already, on a busy machine), and the underrun arms a recovery that would drop the
    // next blocks unheard. Every run waits for that underrun, so all take the same path; then,
    // as the core's transport start does, the first blocks play anyway and that underrun loses
    // nothing of the recording.
    const uint64_t dry = server_->underrunCount.load();
    for (int i = 0; i < 2500 && server_->underrunCount.load() == dry; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server_->recoverySilentBlocks.store(0);
    server_->fadeInBlocksLeft.store(0);
    server_->forcePlayBlocks.store(kLead);
    const uint64_t first = server_->outputWriteIndex.load();
    while (server_->outputWriteIndex.load() - first < blocks) {
      while (server_->outputRingDepth() < kLead && server_->outputWriteIndex.load() - first < blocks) {
        const uint64_t before = server_->outputWriteIndex.load();
        server_->updateBuffers();
        ASSERT_EQ(server_->outputWriteIndex.load(), before + 1) << "a block was not rendered";
        // From the first block on, an underrun disturbs what is heard.
        if (before == first) underrunsBefore_ = server_->underrunCount.load();
        between(before + 1 - first);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Let the device play what is queued.
    while (server_->outputRingDepth() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    underrunsWhileRendering_ = server_->underrunCount.load() - underrunsBefore_;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // What the listener heard is the recording, shifted by the output latency, sample for
  // sample; the first onset of the recording lines the two up.
  // A run the machine disturbed (an engine underrun, or the listener run out of step with the
  // engine's device by a late JACK cycle) loses or repeats frames between the two, so only an
  // undisturbed run is compared; the engine-time checks on the recording hold either way. A
  // late cycle that kept the two in step (most do) disturbs nothing.
  void ExpectHeardIsTheRecording(const Sound& rec, size_t firstOnset) {
    if (underrunsWhileRendering_ != 0 || capture_.outOfStepCycles() != 0) {
      std::printf("heard and recorded not compared: %llu underruns, %d cycles out of step (%d late)\n",
                  static_cast<unsigned long long>(underrunsWhileRendering_), capture_.outOfStepCycles(),
                  capture_.xruns());
      return;
    }
    std::printf("heard and recorded compared (%d late JACK cycles)\n", capture_.xruns());
    const size_t heard = capture_.frames();
    const std::vector<size_t> heardOnsets = Onsets(capture_.channel(0), heard);
    ASSERT_FALSE(heardOnsets.empty());
    ASSERT_GE(heardOnsets.front(), firstOnset);
    const size_t shift = heardOnsets.front() - firstOnset;
    ASSERT_GT(heard, shift);
    const size_t overlap = std::min(rec.left.size(), heard - shift);
    ASSERT_GT(overlap, rec.left.size() / 2);
    size_t mismatches = 0;
    for (size_t i = 0; i < overlap; ++i) {
      mismatches += (capture_.channel(0)[i + shift] != rec.left[i]) ? 1 : 0;
      mismatches += (capture_.channel(1)[i + shift] != rec.right[i]) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u) << "heard shifted by " << shift << " frames, " << heardOnsets.size()
                              << " onsets heard";
  }

  void StartTransport() {
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);
  }

  AudioServer* server_ = nullptr;
  int rate_ = 0;  // the device's, which is the server's
  int bar_ = 0;   // frames
  uint64_t underrunsBefore_ = 0;
  uint64_t underrunsWhileRendering_ = 0;
  std::shared_ptr<Song> song_;
  Track* track_ = nullptr;
  test::JackCaptureClient capture_{static_cast<size_t>(96000) * 20};  // 20 s at rates up to 96 kHz
  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  bool started_ = false;
};

TEST_F(EngineBlockJackTest, AClipFiredMidBarStartsOnTheNextBarLineAndLoopsAndTheRecordingIsWhatWasHeard) {
  song_->metro->set_is_muted(true);
  ListenToTheEngine();
  const std::string wav = (dir_.path() / "master.wav").string();
  song_->master->start_recording(wav, rate_);
  ASSERT_TRUE(song_->master->recording.load());

  StartTransport();
  // The middle of the first bar (at 44100 Hz the block ending at 44032).
  const uint64_t fireBlock = static_cast<uint64_t>(bar_ / 2 / kServerBlock);
  Render(static_cast<uint64_t>(4 * bar_ / kServerBlock + 8), [&](uint64_t rendered) {
    if (rendered == fireBlock) {
      AddMarkedClip();
      track_->fire(false);
    }
  });
  song_->master->stop_recording();
  capture_.setRecording(false);

  SF_INFO info{};
  const Sound rec = ReadWav(wav, info);
  ASSERT_GT(info.frames, 3 * bar_);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, rate_);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);

  // In engine time: nothing before the first bar line after the fire (the muted metronome adds
  // no click), then one onset on each bar line (inside the block that crosses it), exactly a
  // loop apart.
  const std::vector<size_t> onsets = Onsets(rec.left, rec.left.size());
  ASSERT_GE(onsets.size(), 2u);
  EXPECT_GE(onsets.front(), static_cast<size_t>(bar_));
  for (size_t i = 0; i < onsets.size(); ++i) {
    EXPECT_LT(onsets[i] % static_cast<size_t>(bar_), static_cast<size_t>(kServerBlock)) << "onset " << onsets[i];
    if (i > 0) {
      EXPECT_EQ(onsets[i] - onsets[i - 1], static_cast<size_t>(bar_));
    }
  }

  ExpectHeardIsTheRecording(rec, onsets.front());
}

TEST_F(EngineBlockJackTest, MetronomeClicksFallOnTheBeatsAndBarOfTheTempo) {
  song_->metronomeToPfl.store(false);  // the PFL channels are ones this device lacks
  ListenToTheEngine();
  const std::string wav = (dir_.path() / "clicks.wav").string();
  song_->master->start_recording(wav, rate_);
  StartTransport();
  Render(200, [](uint64_t) {});
  song_->master->stop_recording();
  capture_.setRecording(false);

  SF_INFO info{};
  const Sound rec = ReadWav(wav, info);
  ASSERT_GE(info.frames, 200 * kServerBlock);
  // The start clicks at once; a beat clicks from the block after the one whose start passed
  // the quarter, counted from the start and then from the block after the last beat's (at
  // 44100 Hz blocks 44, 89 and 134 of the first bar), the bar from the block after the one whose
  // end passed the bar (block 172 at 44100 Hz). Beats are soft, the bar loud.
  const size_t block = kServerBlock;
  const size_t beat = static_cast<size_t>(bar_ / 4) / block + 2;  // blocks from click to click
  const size_t barClick = (static_cast<size_t>(bar_) + block - 1) / block;
  const std::vector<size_t> expected = {0, beat * block, 2 * beat * block, 3 * beat * block, barClick * block};
  const std::vector<size_t> onsets = Onsets(rec.left, rec.left.size(), 4096);
  ASSERT_EQ(onsets.size(), expected.size());
  for (size_t i = 0; i < onsets.size(); ++i) {
    EXPECT_GE(onsets[i], expected[i]);
    EXPECT_LT(onsets[i], expected[i] + kServerBlock / 2) << "click " << i;
  }
  auto peakFrom = [&](size_t at) {
    float peak = 0.0f;
    for (size_t i = at; i < std::min(rec.left.size(), at + 4096); ++i) peak = std::max(peak, std::fabs(rec.left[i]));
    return peak;
  };
  EXPECT_GT(peakFrom(onsets[4]), 1.5f * peakFrom(onsets[1]));
  EXPECT_GT(peakFrom(onsets[0]), 1.5f * peakFrom(onsets[1]));
  ExpectHeardIsTheRecording(rec, onsets.front());
}

}  // namespace
}  // namespace tw
