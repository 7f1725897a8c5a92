/*
 * Runs at most one recording or live stream at a time on a worker thread and reports its progress.
 * A start checks its input, resets the counters, publishes Starting and launches the worker;
 * stopping only records the time, sets flags and raises an event for the worker to see.
 * controlMutex_ puts starts and shutdown in sequence, while statusMutex_ guards the status texts
 * and state changes. Counters are atomics, so a status can be read while a run is going on.
 */
#include "video/video_capture_service.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "engine/audio_server.h"
#include "runtime/log.h"
#include "video/live_encoder_process.h"
#include "video/mp4_writer_module.h"

namespace tw {
namespace {

// Gives each state its own bit, so a set of states is a mask and membership is one AND. State
// values must stay below 32.
constexpr unsigned Bit(CaptureState s) { return 1u << static_cast<unsigned>(s); }
constexpr unsigned kActiveStates = Bit(CaptureState::Starting) | Bit(CaptureState::Running) | Bit(CaptureState::Stopping);

bool IsEngineRate(int rate) { return rate == 44100 || rate == 48000; }

// The key becomes the end of the stream's address, so characters with a meaning there, such as
// '/', '?' or a space, are refused.
bool IsValidStreamKey(const std::string& key) {
  if (key.empty() || key.size() > 200) return false;
  for (const char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Replaces values that are not offered with defaults instead of rejecting them: 59 fps becomes 30,
// 20 Mbps becomes 16 and 160 kbps becomes 192.
VideoCaptureSettings NormalizeVideoCaptureSettings(VideoCaptureSettings s) {
  // The cast turns a negative index into a huge number, so one comparison catches both ends: -1
  // becomes 2.
  if (static_cast<unsigned>(s.sizeIndex) > 2u) s.sizeIndex = 2;
  s.fps = s.fps == 60 ? 60 : 30;
  if (s.videoBitrateMbps != 8 && s.videoBitrateMbps != 32) s.videoBitrateMbps = 16;
  if (s.audioKbps != 128 && s.audioKbps != 256) s.audioKbps = 192;
  return s;
}

// A live stream uses fixed picture and sound values, whatever the caller set; the remaining fields
// pass through.
VideoCaptureSettings LiveVideoCaptureSettings(VideoCaptureSettings s) {
  s.sizeIndex = 2;
  s.fps = 30;
  s.videoBitrateMbps = 8;
  s.audio = true;
  s.audioKbps = 192;
  return s;
}

VideoCaptureBackends DefaultVideoCaptureBackends() {
  VideoCaptureBackends b;
  b.isWindow = &platform::IsX11Window;
  b.openCapture = &platform::OpenX11WindowCapture;
  b.openEncoder = [](const VideoEncoderRequest& r) -> std::unique_ptr<VideoRunEncoder> {
    // A non-empty address alone decides between the live encoder and the MP4 writer. Recordings
    // come with none.
    if (r.ingestAddress != nullptr && !r.ingestAddress->empty()) {
      return std::make_unique<LiveEncoderProcess>(r.sampleRate, r.width, r.height, r.settings, *r.ingestAddress,
                                                  r.stopFd);
    }
    return OpenMp4WriterFromModule(r);
  };
  b.clock = &SystemVideoClock();
  return b;
}

VideoCaptureService& VideoCaptureService::instance() {
  static VideoCaptureService service;
  return service;
}

// The clock is read from the member because the parameter has already been moved from, so
// backends_ must be declared before clock_. Without a clock in the backends the system's is used.
VideoCaptureService::VideoCaptureService(VideoCaptureBackends backends)
    : backends_(std::move(backends)), clock_(backends_.clock != nullptr ? *backends_.clock : SystemVideoClock()) {}

VideoCaptureService::~VideoCaptureService() { shutdown(); }

void VideoCaptureService::InstallEngineAudioTap() {
  // Builds the service now, so that the first audio block does not have to do it inside the tap.
  instance();
  AudioServer::SetMasterAudioTap([](float* left, float* right, size_t frames, unsigned sampleRate) {
    VideoCaptureService::instance().pushMasterAudio(left, right, frames, sampleRate);
  });
}

// Takes neither of the service's mutexes, so the engine's audio does not wait for a start or a
// status query.
void VideoCaptureService::pushMasterAudio(const float* left, const float* right, size_t frames,
                                          unsigned sampleRate) {
  tap_.push(MasterAudioOffer{left, right, frames, sampleRate},
            static_cast<unsigned>(sampleRate_.load(std::memory_order_relaxed)));
}

bool VideoCaptureService::isActive_() const {
  return (Bit(static_cast<CaptureState>(state_.load(std::memory_order_acquire))) & kActiveStates) != 0;
}

// Text and state change under one lock, so getStatus cannot pair a new state with an old text. The
// version rises last: whoever sees the new number also finds the new state.
void VideoCaptureService::setState(CaptureState state, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    message_ = message;
    state_.store(static_cast<uint8_t>(state), std::memory_order_release);
  }
  stateVersion_.fetch_add(1, std::memory_order_acq_rel);
}

// Check and change happen under the same lock, so a run that ends at this moment cannot have its
// final state overwritten. When the current state is not in the mask, nothing changes, the version
// included.
bool VideoCaptureService::transition_(unsigned from, CaptureState to) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if ((Bit(static_cast<CaptureState>(state_.load(std::memory_order_acquire))) & from) == 0) return false;
    message_.clear();
    state_.store(static_cast<uint8_t>(to), std::memory_order_release);
  }
  stateVersion_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

VideoCaptureStatus VideoCaptureService::getStatus() const {
  VideoCaptureStatus s;
  // Read first on purpose: if the state changes during the call, the result carries the older
  // version and a caller comparing versions will ask again. Read last, it could label old data as
  // new.
  s.stateVersion = stateVersion_.load(std::memory_order_acquire);
  s.state = state_.load(std::memory_order_acquire);
  s.isLive = isLive_.load(std::memory_order_acquire);
  s.droppedAudioBlocks = tap_.droppedAudioBlocks.load(std::memory_order_relaxed);
  s.droppedAudioFrames = tap_.droppedAudioFrames.load(std::memory_order_relaxed);
  s.audioBlocks = tap_.audioBlocks.load(std::memory_order_relaxed);
  s.nonSilentAudioBlocks = tap_.nonSilentAudioBlocks.load(std::memory_order_relaxed);
  s.picturesWritten = picturesWritten_.load(std::memory_order_relaxed);
  s.picturesSkipped = picturesSkipped_.load(std::memory_order_relaxed);
  const int64_t startMs = startMs_.load(std::memory_order_acquire);
  // startMs_ is 0 until the run has a start time; until then, and after the run, the stored
  // duration is reported.
  if (startMs != 0 && (Bit(static_cast<CaptureState>(s.state)) & kActiveStates) != 0) {
    // Once stopped, the recording's length is where the stop came.
    const int64_t stopNs = stopNs_.load(std::memory_order_acquire);
    // With a start at 5000 ms and a stop at 12500000000 ns this gives 12500 - 5000 = 7500 ms, and
    // it stays there while the run is Stopping.
    const int64_t elapsed = (stopNs != 0 ? stopNs / 1000000 : clock_.steadyMs()) - startMs;
    // A stop recorded before the start would give a negative length.
    s.elapsedMs = elapsed > 0 ? elapsed : 0;
  } else {
    s.elapsedMs = durationMs_.load(std::memory_order_acquire);
  }
  std::lock_guard<std::mutex> lock(statusMutex_);
  s.outputPath = outputPath_;
  s.message = message_;
  return s;
}

// Must run while no run is active and before Starting is published. Stop requests are accepted
// from Starting on, so clearing the flags any later could wipe out a real one.
void VideoCaptureService::resetRun_(int sampleRate, bool live, bool audio) {
  tap_.reset();
  if (audio) tap_.prepare(static_cast<unsigned>(sampleRate));
  durationMs_.store(0, std::memory_order_relaxed);
  stopNs_.store(0, std::memory_order_relaxed);
  picturesWritten_.store(0, std::memory_order_relaxed);
  picturesSkipped_.store(0, std::memory_order_relaxed);
  startMs_.store(0, std::memory_order_release);
  startNs_.store(0, std::memory_order_release);
  stopRequested_.store(false, std::memory_order_relaxed);
  discardRequested_.store(false, std::memory_order_relaxed);
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
  isLive_.store(live, std::memory_order_release);
  stopEvent_.reset();
}

bool VideoCaptureService::launch_(uint32_t window, int sampleRate, VideoCaptureFile file,
                                  const VideoCaptureSettings& settings, std::string ingestAddress) {
  // Shared between this function and the thread's closure, so that the file can still be deleted
  // here if the thread cannot be created.
  auto owned = std::make_shared<VideoCaptureFile>(std::move(file));
  // The previous run has published its end, after which it touches nothing of the service; what
  // is left of its thread (its encoder's and capture's teardown) may take seconds, so the new
  // worker joins it once its own run is over, and the UI thread never waits for it.
  auto previous = std::make_shared<std::thread>(std::move(worker_));
  try {
    worker_ = std::thread([this, window, sampleRate, owned, previous, settings,
                           address = std::move(ingestAddress)]() mutable {
      runWorker_(window, sampleRate, *owned, settings, std::move(address));
      // The first run has no predecessor, and its empty thread object is not joinable.
      if (previous->joinable()) previous->join();
    });
  } catch (const std::system_error& error) {
    // The thread never ran: the empty file made for it goes too.
    worker_ = std::move(*previous);
    // For a live stream the file object has no path and this does nothing.
    owned->remove();
    setState(CaptureState::Error, error.what());
    return false;
  }
  return true;
}

// Returns true once the worker is launched; later failures appear only in the status. Refused
// input sets Error with a message, but a call during an active run returns false and leaves that
// run's status alone.
bool VideoCaptureService::startRecording(uint32_t window, int sampleRate, VideoCaptureSettings settings) {
  std::lock_guard<std::mutex> control(controlMutex_);
  if (isActive_()) return false;
  // Without sound the sample rate is not checked, as nothing is encoded with it.
  if (window == 0 || !backends_.isWindow(window) || (settings.audio && !IsEngineRate(sampleRate))) {
    setState(CaptureState::Error, "Video recording requires a valid window and a 44.1 or 48 kHz audio rate");
    return false;
  }
  settings = NormalizeVideoCaptureSettings(std::move(settings));
  VideoCaptureFile file;
  try {
    // Created here and not on the worker, so a bad folder is reported by the call itself and the
    // path is known before Starting is published.
    file = MakeUniqueVideoCapturePath(settings, clock_);
  } catch (const std::exception& error) {
    setState(CaptureState::Error, error.what());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    outputPath_ = file.path();
  }
  resetRun_(sampleRate, false, settings.audio);
  setState(CaptureState::Starting, "");
  TW_LOG(2, 1) << "[VIDEO] Recording start path=" << file.path() << " size=" << settings.sizeIndex
               << " fps=" << settings.fps << " bitrateMbps=" << settings.videoBitrateMbps
               << " audio=" << (settings.audio ? 1 : 0) << " rate=" << sampleRate << '\n';
  return launch_(window, sampleRate, std::move(file), settings, std::string());
}

bool VideoCaptureService::startLiveStream(uint32_t window, int sampleRate, VideoCaptureSettings settings,
                                          const std::string& ingestUrl, const std::string& streamKey) {
  std::lock_guard<std::mutex> control(controlMutex_);
  if (isActive_()) return false;
  // Set before the checks, so that an error from them is shown as one of a live stream.
  isLive_.store(true, std::memory_order_release);
  if (!IsValidLiveIngestUrl(ingestUrl) || !IsValidStreamKey(streamKey)) {
    setState(CaptureState::Error, "Invalid YouTube RTMPS URL or stream key");
    return false;
  }
  if (window == 0 || !backends_.isWindow(window) || !IsEngineRate(sampleRate)) {
    setState(CaptureState::Error, "YouTube LIVE requires a window and 44.1 or 48 kHz audio");
    return false;
  }
  settings = LiveVideoCaptureSettings(std::move(settings));
  resetRun_(sampleRate, true, settings.audio);
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    outputPath_ = "YouTube LIVE";
  }
  setState(CaptureState::Starting, "");
  // Logs the rate only; the address assembled below contains the stream key.
  TW_LOG(2, 1) << "[VIDEO] LIVE start rate=" << sampleRate << '\n';
  std::string address = ingestUrl;
  // Leaves one slash before the key: a URL ending in "app" or in "app/" gives "app/KEY" either
  // way.
  if (address.back() != '/') address += '/';
  address += streamKey;
  return launch_(window, sampleRate, VideoCaptureFile(), settings, std::move(address));
}

// Skips the checks of window, rate, URL and key, and takes the complete address as given.
bool VideoCaptureService::startLiveStreamToAddressForTesting(uint32_t window, int sampleRate,
                                                              std::string ingestAddress) {
  std::lock_guard<std::mutex> control(controlMutex_);
  if (isActive_()) return false;
  resetRun_(sampleRate, true, true);
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    outputPath_ = "YouTube LIVE";
  }
  setState(CaptureState::Starting, "");
  return launch_(window, sampleRate, VideoCaptureFile(), LiveVideoCaptureSettings({}), std::move(ingestAddress));
}

// Does not take controlMutex_ and does not wait for the worker. A second call finds the state
// already Stopping and does nothing.
void VideoCaptureService::requestStop() {
  if (!transition_(Bit(CaptureState::Starting) | Bit(CaptureState::Running), CaptureState::Stopping)) return;
  // Read after the state changed, so that a run that was Running has started before it.
  recordStopPosition_();
  // The flag goes up before the event, so a worker woken by the event already finds both the flag
  // and the stop position.
  stopRequested_.store(true, std::memory_order_release);
  stopEvent_.raise();
}

// Unlike requestStop, this also works while the run is Stopping, so a recording that is still
// being finished can be discarded. Live streams are left alone.
void VideoCaptureService::cancelRecording() {
  if (isLive_.load(std::memory_order_acquire)) return;
  bool cancelled = false;
  {
    // Does not use transition_, because the discard flag has to be set under the same lock as the
    // check. With a gap between them, the run could publish its end first and the flag would come
    // too late.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if ((Bit(static_cast<CaptureState>(state_.load(std::memory_order_acquire))) & kActiveStates) != 0) {
      discardRequested_.store(true, std::memory_order_release);
      stopRequested_.store(true, std::memory_order_release);
      message_.clear();
      state_.store(static_cast<uint8_t>(CaptureState::Stopping), std::memory_order_release);
      cancelled = true;
    }
  }
  if (cancelled) {
    stateVersion_.fetch_add(1, std::memory_order_acq_rel);
    // If a stop came earlier, its position is kept.
    recordStopPosition_();
    stopEvent_.raise();
  }
}

// Holds controlMutex_ to the end, so no new run can start during the wait. The worker must
// therefore never take that mutex, or the join would deadlock. Joining it also covers the earlier
// worker, which it joins itself.
void VideoCaptureService::shutdown() {
  std::lock_guard<std::mutex> control(controlMutex_);
  recordStopPosition_();
  stopRequested_.store(true, std::memory_order_release);
  tap_.active.store(false, std::memory_order_release);
  stopEvent_.raise();
  if (worker_.joinable()) worker_.join();
}

void VideoCaptureService::recordStopPosition_() {
  int64_t none = 0;
  // Only the first stop counts: the exchange succeeds only while the value is still 0. As 0 means
  // "not stopped", the time stored is at least 1.
  stopNs_.compare_exchange_strong(none, std::max<int64_t>(1, clock_.steadyNs()), std::memory_order_acq_rel);
  // Here, not when the worker comes to the stop: a worker that runs late would otherwise let the
  // engine's blocks after the stop fill the store and count as lost.
  if (const int64_t startNs = startNs_.load(std::memory_order_acquire); startNs != 0) {
    // Done only when the run has a start time, since the stop is placed relative to it.
    tap_.closeAt(RunTimelineFrameAt(stopNs_.load(std::memory_order_acquire), startNs,
                                    static_cast<unsigned>(sampleRate_.load(std::memory_order_relaxed))));
  }
}

// Writes the given values straight into the live fields without starting a run.
void VideoCaptureService::setStatusForTesting(const VideoCaptureStatus& status) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    outputPath_ = status.outputPath;
    message_ = status.message;
    isLive_.store(status.isLive, std::memory_order_release);
    // With no start time getStatus reports the stored duration, even for an active state, so the
    // elapsed time does not run on.
    startMs_.store(0, std::memory_order_release);
    durationMs_.store(status.elapsedMs, std::memory_order_release);
    tap_.droppedAudioBlocks.store(status.droppedAudioBlocks, std::memory_order_relaxed);
    tap_.droppedAudioFrames.store(status.droppedAudioFrames, std::memory_order_relaxed);
    picturesWritten_.store(status.picturesWritten, std::memory_order_relaxed);
    picturesSkipped_.store(status.picturesSkipped, std::memory_order_relaxed);
    tap_.audioBlocks.store(status.audioBlocks, std::memory_order_relaxed);
    tap_.nonSilentAudioBlocks.store(status.nonSilentAudioBlocks, std::memory_order_relaxed);
    state_.store(status.state, std::memory_order_release);
  }
  // Stored and not incremented, so getStatus returns exactly the version the test gave.
  stateVersion_.store(status.stateVersion, std::memory_order_release);
}

}  // namespace tw
