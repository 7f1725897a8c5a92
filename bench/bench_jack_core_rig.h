#pragma once
// A session on the real AudioServer over JACK's dummy backend (JACK_DEFAULT_SERVER), paced by a
// running CoreThread, with a thread that drains the event bus as the UI pump would. For the
// benchmarks that measure the core loop from outside: command latency, idle cost.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench_ui_events.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "session/song/song.h"

namespace tw::bench {

class JackCoreRig {
 public:
  // `pumpInterval`: how often the stand-in pump drains the event bus.
  explicit JackCoreRig(std::chrono::milliseconds pumpInterval = std::chrono::milliseconds(1))
      : pumpInterval_(pumpInterval) {}

  // Opens the stream at `rate` and `frames` (unless `withStream` is false: then the core runs
  // without a device), lets `buildSession` fill the song (120 BPM, metronome muted) and starts
  // the core thread, with `renderer` in place of the plain block render when given. False, with
  // the reason in `error`, when the server or the stream is not there.
  bool open(int rate, int frames, bool withStream, const std::function<void(Song&)>& buildSession,
            RenderPacer::BlockRenderer renderer, std::string& error) {
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    CreateUiBuses();
    server_ = AudioServer::instance();
    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    if (withStream) {
      const std::string jack = "JACK Audio Connection Kit";
      if (!server_->ensurePortAudioInitialized() || !server_->selectHostApiByName(jack)) {
        error = "no JACK host API";
        return false;
      }
      const int device = getPaDeviceIndexByNameForHostType(std::string("system"), hostApiTypeIdFromName(jack));
      if (device < 0) {
        error = "no JACK device";
        return false;
      }
      server_->selectInputDevice(device);
      server_->selectOutputDevice(device);
      if (!server_->reconfigure(rate, frames)) {
        error = "the stream does not take this block length";
        return false;
      }
      server_->applyAudioIoPairs({}, {}, {}, {});
    }
    buildSession(*song_);
    server_->setSong(song_);
    if (withStream) {
      if (server_->start_audio(0) != paNoError) {
        error = "the stream did not start";
        return false;
      }
      started_ = true;
    }
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);
    core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr);
    if (renderer != nullptr) core_->renderPacer_.setBlockRendererForTesting(renderer);
    if (!core_->resumePreservingDeferredState()) {
      error = "the core thread did not start";
      return false;
    }
    pump_ = std::thread([this] { pumpEvents_(); });
    return true;
  }

  ~JackCoreRig() { close(); }

  // Stops the core thread and the stream and leaves the process as open() found it. Idempotent.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (core_) core_->stop();
    core_.reset();
    pumping_.store(false);
    if (pump_.joinable()) pump_.join();
    if (started_) {
      server_->stop_audio();
      server_->selectInputDevice(-1);
      server_->selectOutputDevice(-1);
      // The next run starts PortAudio afresh.
      RealPortAudioApi().terminate();
      server_->portAudioInitialized.store(0);
    }
    if (server_) server_->setSong(nullptr);
    song_.reset();
    DestroyUiBuses();
    ResetPreferencesForTesting();
    ClearRuntimeContext();
  }

  AudioServer& server() { return *server_; }
  Song& song() { return *song_; }

 private:
  void pumpEvents_() {
    while (pumping_.load()) {
      if (tw::bench::DrainUiEvents() == 0) std::this_thread::sleep_for(pumpInterval_);
    }
  }

  std::chrono::milliseconds pumpInterval_;
  AudioServer* server_ = nullptr;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> pumping_{true};
  std::thread pump_;
};

}  // namespace tw::bench
