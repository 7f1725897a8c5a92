// The worker thread of one run: captures the window, paces the pictures to a constant frame
// rate, keeps the master audio aligned to the picture's clock and feeds both to the run's
// encoder, reporting progress and the outcome through the service's state.
//
// Sound comes first: every pass takes all the sound that is due, and a picture's work never
// waits for it; when pictures cost more than the rate allows, pictures are skipped (their
// places stay in the time stamps), never sound. A stop cuts both tracks at its own position on
// the recording's clock.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "video/video_capture_service.h"
#include "video/video_step_error.h"
#include "video/window_frame_scaler.h"

namespace tw {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;  // 100-ns units, as the pacing counts
constexpr uint64_t kSilenceChunkFrames = 512;
// How long a start waits for the window's first picture.
constexpr int64_t kFirstPictureTimeoutMs = 5000;
// While recording, the sound written stays this far behind the clock: a stop's position is
// taken a moment after the worker last read the clock, and no sound may lie beyond it.
constexpr int64_t kSoundHoldBackMs = 50;
// At a stop the worker waits for the core's blocks up to the stop's position for as long as
// they keep coming; this long without one (the engine stopped), silence fills the rest.
constexpr int64_t kStopSoundStallMs = 250;

const float kSilence[kSilenceChunkFrames * 2] = {};

// Feeds tap blocks to the encoder at their timeline positions, never beyond a limit: silence
// fills a gap, and the part of a block that lies before what was already written is skipped.
class AudioAligner {
 public:
  AudioAligner(VideoRunEncoder& encoder, bool audio) : encoder_(encoder), audio_(audio) {}

  void padSilenceTo(uint64_t target) {
    while (audio_) {
      const uint64_t written = encoder_.audioFramesWritten();
      if (written >= target) return;
      encoder_.writeAudio(kSilence, std::min(target - written, kSilenceChunkFrames));
    }
  }

  // Writes the part of `block` before `limit`; true when nothing of it is left to write.
  bool take(const MasterAudioBlock& block, uint64_t limit) {
    const uint64_t end = block.position + block.frames;
    padSilenceTo(std::min(block.position, limit));
    const uint64_t from = std::max(encoder_.audioFramesWritten(), block.position);
    const uint64_t to = std::min(end, limit);
    if (from < to) encoder_.writeAudio(block.samples + 2 * (from - block.position), to - from);
    return end <= std::max(limit, from);
  }

 private:
  VideoRunEncoder& encoder_;
  bool audio_;
};

// The first picture index whose time (index / fps) is at or after `ticks`.
uint64_t FirstPictureAtOrAfter(int64_t ticks, int64_t fps) {
  if (ticks <= 0) return 0;
  return static_cast<uint64_t>((ticks * fps + kTicksPerSecond - 1) / kTicksPerSecond);
}

}  // namespace

void VideoCaptureService::finishTap_() {
  tap_.active.store(false, std::memory_order_seq_cst);
  while (tap_.inFlight.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void VideoCaptureService::noteWhileRunning_(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (state_.load(std::memory_order_acquire) != static_cast<uint8_t>(CaptureState::Running)) return;
    message_ = message;
  }
  stateVersion_.fetch_add(1, std::memory_order_acq_rel);
}

void VideoCaptureService::runWorker_(uint32_t window, int sampleRate, VideoCaptureFile& file,
                                     const VideoCaptureSettings& settings, std::string ingestAddress) {
  // A write to the encoder's pipe after it quit must fail with EPIPE, not end the process.
  platform::ScopedSigpipeBlock sigpipe;
  // The worker, the encoder's threads and the encoder process started from here keep the
  // priority of the thread that started the run: the sound goes through this thread and must
  // not wait behind the machine's ordinary work.
  const bool live = !ingestAddress.empty();
  bool finished = false;
  bool running = false;
  bool cancelledStart = false;
  // How the run ends, published only once nothing the next run shares is left to touch.
  CaptureState endState = CaptureState::Done;
  std::string endMessage;
  // Released after the end is published: their teardown (the encoder's threads or process)
  // belongs to this run alone and must not hold up the next start.
  std::unique_ptr<platform::WindowCapture> capture;
  std::unique_ptr<VideoRunEncoder> encoder;
  try {
    capture = backends_.openCapture(window);
    const uint32_t width = capture->width();
    const uint32_t height = capture->height();
    if (width <= 15 || height <= 15) throw std::runtime_error("Window size is too small for video capture");
    const CaptureOutputSize out = ChooseCaptureOutputSize(width, height, settings.sizeIndex);
    std::vector<uint32_t> frame(static_cast<size_t>(out.width) * out.height, 0u);
    const WindowFrameScaler scaler(width, height, out.width, out.height);
    const auto grab = [&] {
      const std::optional<platform::WindowImage> image = capture->grab();
      if (!image || image->width != width || image->height != height) return false;
      scaler.scale(*image, frame.data());
      return true;
    };

    VideoEncoderRequest request;
    request.fileFd = file.fd();
    request.path = file.path();
    request.sampleRate = static_cast<unsigned>(sampleRate);
    request.width = static_cast<int>(out.width);
    request.height = static_cast<int>(out.height);
    request.settings = settings;
    request.ingestAddress = &ingestAddress;
    request.stopFd = stopEvent_.fd();
    encoder = backends_.openEncoder(request);
    // The stream key must not stay in this thread's memory.
    if (!ingestAddress.empty()) explicit_bzero(ingestAddress.data(), ingestAddress.size());

    // The start ends with the window's first picture in hand, so that from "running" on any
    // stop leaves a file with a picture; a stop before that cancels the start.
    const int64_t firstPictureDeadlineMs = clock_.steadyMs() + kFirstPictureTimeoutMs;
    bool havePicture = false;
    while (!stopRequested_.load(std::memory_order_acquire)) {
      if (grab()) {
        havePicture = true;
        break;
      }
      if (clock_.steadyMs() >= firstPictureDeadlineMs) throw std::runtime_error("No window frames received");
      clock_.sleepMs(3);
    }
    const int64_t startNs = clock_.steadyNs();
    if (havePicture) {
      startMs_.store(std::max<int64_t>(1, startNs / 1000000), std::memory_order_release);
      startNs_.store(startNs, std::memory_order_release);
      if (settings.audio) tap_.active.store(true, std::memory_order_release);
    }
    if (!havePicture || !transition_(1u << static_cast<unsigned>(CaptureState::Starting), CaptureState::Running)) {
      cancelledStart = true;
    } else {
      running = true;
      TW_LOG(2, 1) << "[VIDEO] Capture started live=" << (live ? 1 : 0) << " window=" << width << "x" << height
                   << " output=" << out.width << "x" << out.height << '\n';
      recordUntilStop_(*encoder, grab, frame, settings, static_cast<unsigned>(sampleRate), startNs);
      capture.reset();
      encoder->finish();
      finished = true;
      durationMs_.store(std::max<int64_t>(0, (stopNs_.load(std::memory_order_acquire) - startNs) / 1000000),
                        std::memory_order_release);
      const int64_t dropped = tap_.droppedAudioFrames.load(std::memory_order_relaxed);
      if (dropped > 0) {
        endMessage = std::string(live ? "YouTube LIVE ended" : "MP4 saved") + ", but " + std::to_string(dropped) +
                     " frames of Master audio were dropped: the recording could not keep up.";
      } else if (!live && settings.audio && tap_.nonSilentAudioBlocks.load(std::memory_order_relaxed) == 0) {
        endMessage = tap_.audioBlocks.load(std::memory_order_relaxed) > 0
                         ? "MP4 saved, but Master audio was silent. Check Master routing."
                         : "MP4 saved, but no Master audio blocks were received.";
      }
      TW_LOG(2, 1) << "[VIDEO] Capture finished live=" << (live ? 1 : 0)
                   << " pictures=" << picturesWritten_.load(std::memory_order_relaxed)
                   << " picturesSkipped=" << picturesSkipped_.load(std::memory_order_relaxed)
                   << " audioFrames=" << encoder->audioFramesWritten() << " droppedAudioFrames=" << dropped
                   << " durationMs=" << durationMs_.load(std::memory_order_relaxed) << '\n';
    }
  } catch (const std::exception& error) {
    std::string text = error.what();
    if (const auto* failure = dynamic_cast<const platform::WindowCaptureError*>(&error)) {
      text = "Windows capture error: " + FormatVideoStepError(failure->step(), failure->code());
    }
    if (!running && stopRequested_.load(std::memory_order_acquire)) {
      // Whatever failed as the start was stopped, the stop cancelled it.
      cancelledStart = true;
    } else if (live && stopRequested_.load(std::memory_order_acquire)) {
      // Cutting the pipe is how a live stop ends the encoder.
      endState = CaptureState::Done;
    } else {
      TW_LOG(1, 1) << "[VIDEO] Capture failed: " << text << '\n';
      endState = CaptureState::Error;
      endMessage = text;
    }
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] VideoCaptureException message=" << CurrentExceptionMessage() << '\n';
    if (!running && stopRequested_.load(std::memory_order_acquire)) {
      cancelledStart = true;
    } else if (live && stopRequested_.load(std::memory_order_acquire)) {
      endState = CaptureState::Done;
    } else {
      endState = CaptureState::Error;
      endMessage = "Unexpected error during video capture";
    }
  }
  if (!ingestAddress.empty()) explicit_bzero(ingestAddress.data(), ingestAddress.size());
  if (cancelledStart) TW_LOG(2, 1) << "[VIDEO] Capture start cancelled live=" << (live ? 1 : 0) << '\n';

  // Cleanup, whatever the outcome.
  finishTap_();
  const int64_t startMs = startMs_.load(std::memory_order_acquire);
  if (!finished && startMs != 0) {
    durationMs_.store(std::max<int64_t>(0, clock_.steadyMs() - startMs), std::memory_order_release);
  }
  if (finished) {
    file.close();
  } else {
    file.remove();  // a failed run leaves no partial file
  }
  bool published = false;
  {
    // Decided under the status lock, so a cancel either comes first (the file goes) or finds
    // the run already over.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (!cancelledStart && !discardRequested_.load(std::memory_order_acquire)) {
      message_ = endMessage;
      state_.store(static_cast<uint8_t>(endState), std::memory_order_release);
      published = true;
    }
  }
  if (published) {
    stateVersion_.fetch_add(1, std::memory_order_acq_rel);
  } else if (file.remove()) {
    durationMs_.store(0, std::memory_order_release);
    startMs_.store(0, std::memory_order_release);
    tap_.droppedAudioBlocks.store(0, std::memory_order_relaxed);
    tap_.droppedAudioFrames.store(0, std::memory_order_relaxed);
    tap_.audioBlocks.store(0, std::memory_order_relaxed);
    tap_.nonSilentAudioBlocks.store(0, std::memory_order_relaxed);
    picturesWritten_.store(0, std::memory_order_relaxed);
    picturesSkipped_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      outputPath_.clear();
    }
    setState(CaptureState::Idle, "");
  } else {
    setState(CaptureState::Error, "Could not delete cancelled video recording");
  }
  // From here on a new run may own the service; only this run's own objects are released.
  capture.reset();
  encoder.reset();
}

void VideoCaptureService::recordUntilStop_(VideoRunEncoder& encoder, const std::function<bool()>& grab,
                                           const std::vector<uint32_t>& frame, const VideoCaptureSettings& settings,
                                           unsigned sampleRate, int64_t startNs) {
  AudioAligner aligner(encoder, settings.audio);
  const int64_t fps = settings.fps;
  const auto dueTicks = [fps](uint64_t index) { return static_cast<int64_t>(index) * kTicksPerSecond / fps; };
  // The frame of the recording's timeline that a steady-clock time falls on.
  const auto frameAt = [startNs, sampleRate](int64_t ns) { return RunTimelineFrameAt(ns, startNs, sampleRate); };
  // The first picture index at or after the stop's position (at least 1: the first picture is
  // always kept); none before a stop was asked for.
  const auto endIndexFor = [startNs, fps](int64_t stopNs) {
    return std::max<uint64_t>(FirstPictureAtOrAfter((std::max(startNs, stopNs) - startNs) / 100, fps), 1);
  };
  // Whether picture `index` would start at or after a stop asked for meanwhile. Read after the
  // clock that chose the index: a stop not seen yet comes later than that reading, so after
  // the picture's start.
  const auto pastStop = [&](uint64_t index) {
    const int64_t stopNs = stopNs_.load(std::memory_order_acquire);
    return stopNs != 0 && index >= endIndexFor(stopNs);
  };
  // Every stored block that starts before `limit`, as far as it lies before it. True when a
  // whole block was taken (one that reaches past the limit waits for the clock).
  const auto drainSound = [&](uint64_t limit) {
    bool took = false;
    MasterAudioBlock block;
    while (tap_.front(block) && block.position < limit && aligner.take(block, limit)) {
      tap_.advance();
      took = true;
    }
    return took;
  };

  // Pictures: the next index due, and the last one written (none before the first).
  uint64_t nextFrameIndex = 0;
  uint64_t lastWritten = 0;
  bool wroteAny = false;
  const auto writePicture = [&](uint64_t index) {
    encoder.writeVideoFrame(frame.data(), index);
    picturesWritten_.fetch_add(1, std::memory_order_relaxed);
    lastWritten = index;
    wroteAny = true;
  };
  // Through a gap of more than a second before `index`, the picture in hand is written once a
  // second, so no second of the recording is without one; the rest of the gap is skipped.
  const auto fillAndSkipTo = [&](uint64_t index) {
    int64_t filled = 0;
    for (uint64_t f = lastWritten + static_cast<uint64_t>(fps); wroteAny && f < index; f += static_cast<uint64_t>(fps)) {
      writePicture(f);
      ++filled;
    }
    if (const int64_t skipped = static_cast<int64_t>(index - nextFrameIndex) - filled; skipped > 0) {
      picturesSkipped_.fetch_add(skipped, std::memory_order_relaxed);
    }
  };
  int64_t droppedSeen = 0;
  int64_t lastSkipLogSecond = -1;
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire)) break;
    if (tap_.sampleRateChanged.load(std::memory_order_acquire)) {
      throw std::runtime_error("Audio sample rate changed during recording");
    }
    const int64_t now = clock_.steadyNs();
    if (settings.audio) tap_.keepUpWithClock(frameAt(now), sampleRate);
    // Never past a stop that came since the top of the pass (this thread may have been held
    // up longer than the hold-back since then).
    uint64_t soundLimit = frameAt(now - kSoundHoldBackMs * 1000000);
    if (const int64_t stopNs = stopNs_.load(std::memory_order_acquire); stopNs != 0) {
      soundLimit = std::min(soundLimit, frameAt(stopNs));
    }
    bool worked = drainSound(soundLimit);
    if (const int64_t dropped = tap_.droppedAudioFrames.load(std::memory_order_relaxed); dropped != droppedSeen) {
      droppedSeen = dropped;
      TW_LOG(1, 1) << "[VIDEO] Sound store full: droppedAudioFrames=" << dropped
                   << " droppedAudioBlocks=" << tap_.droppedAudioBlocks.load(std::memory_order_relaxed) << '\n';
      noteWhileRunning_(std::to_string(dropped) +
                        " frames of Master audio were dropped: the recording cannot keep up.");
    }
    if ((now - startNs) / 100 >= dueTicks(nextFrameIndex)) {
      // A pass that fell behind may find the stop already past the picture that is due: the
      // end writes the last picture before the stop.
      if (pastStop(nextFrameIndex)) break;
      // The first picture was taken as the run started.
      if (nextFrameIndex != 0) grab();
      uint64_t index = nextFrameIndex;
      const int64_t ticks = (clock_.steadyNs() - startNs) / 100;
      const auto clockIndex = static_cast<uint64_t>(ticks * fps / kTicksPerSecond);
      // Behind by more than two pictures (encoding costs more than the rate allows, or the
      // thread did not run): the picture takes the clock's index and those between are skipped.
      if (nextFrameIndex != 0 && clockIndex > nextFrameIndex + 2) index = clockIndex;
      if (pastStop(index)) break;
      if (index != nextFrameIndex) {
        fillAndSkipTo(index);
        const int64_t second = static_cast<int64_t>(index) / fps;
        if (second != lastSkipLogSecond) {
          lastSkipLogSecond = second;
          TW_LOG(2, 2) << "[VIDEO] Pictures skipped (encoding behind the clock) skipped="
                       << picturesSkipped_.load(std::memory_order_relaxed)
                       << " written=" << picturesWritten_.load(std::memory_order_relaxed) << '\n';
        }
      }
      writePicture(index);
      nextFrameIndex = index + 1;
      worked = true;
    }
    if (!worked) clock_.sleepMs(3);
  }

  // The stop: both tracks end at its position. Pictures: the last one that starts before it
  // (the held picture; nothing is taken after the stop), at least one in all.
  const int64_t stopNs = std::max(startNs, stopNs_.load(std::memory_order_acquire));
  stopNs_.store(stopNs, std::memory_order_release);
  const uint64_t endIndex = endIndexFor(stopNs);
  if (!wroteAny || endIndex - 1 >= nextFrameIndex) {
    fillAndSkipTo(endIndex - 1);
    writePicture(endIndex - 1);
    nextFrameIndex = endIndex;
  }
  // Sound: every block up to the stop's position, waiting for the core's blocks while they
  // keep coming, then silence for whatever the engine never sent. The store takes nothing
  // beyond the stop (closed there by the stop itself, or here when the run's start came after it).
  const uint64_t stopFrame = frameAt(stopNs);
  tap_.closeAt(stopFrame);
  if (settings.audio) {
    uint64_t seen = tap_.nextPosition.load(std::memory_order_acquire);
    int64_t lastProgressMs = clock_.steadyMs();
    while (seen < stopFrame && clock_.steadyMs() - lastProgressMs < kStopSoundStallMs &&
           !tap_.sampleRateChanged.load(std::memory_order_acquire)) {
      drainSound(stopFrame);
      clock_.sleepMs(1);
      const uint64_t now = tap_.nextPosition.load(std::memory_order_acquire);
      if (now != seen) lastProgressMs = clock_.steadyMs();
      seen = now;
    }
  }
  finishTap_();
  tap_.uncountDropsFromClose();
  drainSound(stopFrame);
  aligner.padSilenceTo(stopFrame);
}

}  // namespace tw
