#pragma once
// The process-wide window recorder and live streamer. It owns the settings of the current run,
// the state the page watches, the status snapshot, the ring through which the engine hands over
// the master output, and the worker thread that captures and encodes. At most one run exists at
// a time: an MP4 recording or a live stream.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_event.h"
#include "platform/x11_window_capture.h"
#include "video/master_audio_tap.h"
#include "video/video_capture_paths.h"
#include "video/video_capture_settings.h"
#include "video/video_clock.h"
#include "video/video_run_encoder.h"

namespace tw {

// The window, encoder and clock pieces a service works with; tests put fakes in their place.
struct VideoCaptureBackends {
  std::function<bool(uint32_t window)> isWindow;
  std::function<std::unique_ptr<platform::WindowCapture>(uint32_t window)> openCapture;
  VideoEncoderFactory openEncoder;
  VideoClock* clock = nullptr;
};

// The X11 window capture, the MP4 writer or the live encoder process, and the system clock.
VideoCaptureBackends DefaultVideoCaptureBackends();

class VideoCaptureService {
 public:
  // The single service. Start-up builds it on the UI thread (InstallEngineAudioTap) before the
  // core loop runs, so the render never constructs it. Any thread after that.
  static VideoCaptureService& instance();

  explicit VideoCaptureService(VideoCaptureBackends backends = DefaultVideoCaptureBackends());
  // What shutdown() does.
  ~VideoCaptureService();
  VideoCaptureService(const VideoCaptureService&) = delete;
  VideoCaptureService& operator=(const VideoCaptureService&) = delete;

  // Starts an MP4 recording of the X11 window `window` with the master output at `sampleRate`.
  // False without any change while a run is active; false in state Error when the window is
  // not one, the rate is neither 44100 nor 48000 with sound on, no file can be made or no
  // thread started. Never waits for the previous run's worker. UI thread.
  bool startRecording(uint32_t window, int sampleRate, VideoCaptureSettings settings);
  // Starts a live stream to `ingestUrl` with `streamKey`, at the fixed live settings. Refusals
  // as above, and an invalid URL or key; a refused start is reported as a live one. The key is
  // never logged and is wiped from the worker's memory once the encoder has it. UI thread.
  bool startLiveStream(uint32_t window, int sampleRate, VideoCaptureSettings settings, const std::string& ingestUrl,
                       const std::string& streamKey);
  // Starting or Running becomes Stopping. A recording that runs ends at this moment of its
  // clock: both tracks end there, with the sound the master sent up to it. One still starting
  // is cancelled (Idle, nothing kept). From then on a live write waits for the encoder's pipe
  // only while the encoder keeps reading. Otherwise nothing. UI thread.
  void requestStop();
  // An MP4 run that is Starting, Running or Stopping finishes, deletes its file and returns to
  // Idle. Nothing for a live run. UI thread.
  void cancelRecording();
  // Stops any run and waits for the worker; an MP4 being recorded is saved. UI thread.
  void shutdown();
  // The status as one snapshot. Any thread.
  VideoCaptureStatus getStatus() const;
  // Stores `message`, then the state, then advances the version. Worker and UI thread.
  void setState(CaptureState state, const std::string& message);

  // Offers one master block to the tap (see MasterAudioTap::push). Core thread: never
  // allocates, locks, waits or calls the system.
  void pushMasterAudio(const float* left, const float* right, size_t frames, unsigned sampleRate);

  // Builds the single service and installs its pushMasterAudio as the engine's master audio
  // tap. Application start-up, UI thread, before the core loop runs.
  static void InstallEngineAudioTap();

  // Replaces what getStatus() shows (tests of the requests and the pump).
  void setStatusForTesting(const VideoCaptureStatus& status);
  // A live start to any address, without the ingest URL check (tests that stream to a local
  // listener). UI thread.
  bool startLiveStreamToAddressForTesting(uint32_t window, int sampleRate, std::string ingestAddress);

 private:
  bool isActive_() const;
  // Clears the previous run's values; sizes the sound store for `sampleRate` when the run
  // records sound.
  void resetRun_(int sampleRate, bool live, bool audio);
  // Takes the steady clock as the stop's position, unless one was taken already, and closes the
  // sound store there once the run's timeline has begun.
  void recordStopPosition_();
  bool launch_(uint32_t window, int sampleRate, VideoCaptureFile file, const VideoCaptureSettings& settings,
               std::string ingestAddress);
  // Sets `to` with an empty message only while the state is one of `from` (a bit set of
  // CaptureState values). Returns whether it did.
  bool transition_(unsigned from, CaptureState to);
  void runWorker_(uint32_t window, int sampleRate, VideoCaptureFile& file, const VideoCaptureSettings& settings,
                  std::string ingestAddress);
  // The running recording, pass after pass, until the stop, whose position it then cuts both
  // tracks at. `grab` takes the window's picture into `frame`. Worker thread.
  void recordUntilStop_(VideoRunEncoder& encoder, const std::function<bool()>& grab, const std::vector<uint32_t>& frame,
                        const VideoCaptureSettings& settings, unsigned sampleRate, int64_t startNs);
  void finishTap_();
  // Shows `message` while the run is Running (the page reads it); nothing in any other state.
  void noteWhileRunning_(const std::string& message);

  VideoCaptureBackends backends_;
  VideoClock& clock_;

  // Written by the core thread's push and the worker, read by the UI thread's status.
  MasterAudioTap tap_;
  // Written by the UI thread (starts) and the worker; read by all three threads.
  std::atomic<bool> isLive_{false};
  std::atomic<uint8_t> state_{0};
  std::atomic<uint64_t> stateVersion_{0};
  std::atomic<int64_t> startMs_{0};     // steady-clock ms when capture began, 0 before
  // Steady-clock ns where the run's timeline begins, 0 before; written by the worker before the
  // tap opens, read by a stop to close the tap at its place.
  std::atomic<int64_t> startNs_{0};
  std::atomic<int64_t> durationMs_{0};  // the finished run's length
  // The stop's steady-clock nanoseconds, taken when a stop is asked for; 0 before.
  std::atomic<int64_t> stopNs_{0};
  std::atomic<int64_t> picturesWritten_{0};
  std::atomic<int64_t> picturesSkipped_{0};
  std::atomic<int> sampleRate_{44100};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> discardRequested_{false};
  // Raised by requestStop() and shutdown() until the next start: live pipe writes stop waiting
  // for an encoder that no longer reads.
  platform::StopEvent stopEvent_;

  // Serialises the starts, shutdown() and destruction. A start hands the previous worker to the
  // new one, which joins it after its own run; shutdown() joins the latest, and so all of them.
  std::mutex controlMutex_;
  // Guards outputPath_ and message_, and makes each state change with its message one step.
  mutable std::mutex statusMutex_;
  std::string outputPath_;
  std::string message_;
  std::thread worker_;
};

}  // namespace tw
