// The worker thread of one run: captures the window, paces the pictures to a constant frame
// rate, keeps the master audio aligned to the picture's clock and feeds both to the run's
// encoder, reporting progress and the outcome through the service's state.
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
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

constexpr int kWorkerNice = 10;
constexpr int64_t kTicksPerSecond = 10000000;  // 100-ns units, as the pacing counts
constexpr int kMaxBlocksPerPass = 8;
constexpr uint64_t kSilenceChunkFrames = 512;

const float kSilence[kSilenceChunkFrames * 2] = {};

// Feeds tap blocks to the encoder at their timeline positions: silence fills a gap, and the
// part of a block that lies before what was already written is skipped.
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

  void take(const MasterAudioBlock& block) {
    if (block.position > encoder_.audioFramesWritten()) padSilenceTo(block.position);
    const uint64_t written = encoder_.audioFramesWritten();
    uint64_t skip = 0;
    if (block.position < written) skip = std::min<uint64_t>(written - block.position, block.frames);
    if (skip < block.frames) encoder_.writeAudio(block.samples + 2 * skip, block.frames - skip);
  }

 private:
  VideoRunEncoder& encoder_;
  bool audio_;
};

}  // namespace

void VideoCaptureService::finishTap_() {
  tap_.active.store(false, std::memory_order_seq_cst);
  while (tap_.inFlight.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void VideoCaptureService::runWorker_(uint32_t window, int sampleRate, VideoCaptureFile& file,
                                     const VideoCaptureSettings& settings, std::string ingestAddress) {
  // A write to the encoder's pipe after it quit must fail with EPIPE, not end the process.
  platform::ScopedSigpipeBlock sigpipe;
  // Below the audio and core threads; the encoders' own threads and the encoder process,
  // started from here, inherit it.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  const bool live = !ingestAddress.empty();
  bool finished = false;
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
    TW_LOG(2, 1) << "[VIDEO] Capture started live=" << (live ? 1 : 0) << " window=" << width << "x" << height
                 << " output=" << out.width << "x" << out.height << '\n';

    const int64_t startNs = clock_.steadyNs();
    startMs_.store(std::max<int64_t>(1, startNs / 1000000), std::memory_order_release);
    if (settings.audio) tap_.active.store(true, std::memory_order_release);
    transition_(1u << static_cast<unsigned>(CaptureState::Starting), CaptureState::Running);

    AudioAligner aligner(*encoder, settings.audio);
    const int64_t fps = settings.fps;
    const auto ticksSinceStart = [&] { return (clock_.steadyNs() - startNs) / 100; };
    const auto dueTicks = [&](uint64_t index) { return static_cast<int64_t>(index) * kTicksPerSecond / fps; };
    bool haveFrame = false;
    uint64_t nextFrameIndex = 0;
    for (;;) {
      if (stopRequested_.load(std::memory_order_acquire)) break;
      if (tap_.sampleRateChanged.load(std::memory_order_acquire)) {
        throw std::runtime_error("Audio sample rate changed during recording");
      }
      bool copied = false;
      if (!haveFrame || ticksSinceStart() >= dueTicks(nextFrameIndex)) {
        const std::optional<platform::WindowImage> image = capture->grab();
        if (image && image->width == width && image->height == height) {
          scaler.scale(*image, frame.data());
          haveFrame = true;
          copied = true;
        }
      }
      bool tookAudio = false;
      for (int i = 0; i < kMaxBlocksPerPass; ++i) {
        const MasterAudioBlock* block = tap_.front();
        if (block == nullptr) break;
        aligner.take(*block);
        tap_.advance();
        tookAudio = true;
      }
      if (haveFrame) {
        const int64_t ticks = ticksSinceStart();
        if (ticks >= dueTicks(nextFrameIndex)) {
          uint64_t index = nextFrameIndex;
          const auto clockIndex = static_cast<uint64_t>(ticks * fps / kTicksPerSecond);
          // After a stall the picture takes the clock's index; the frames between are skipped.
          if (nextFrameIndex != 0 && clockIndex > nextFrameIndex + 2) index = clockIndex;
          encoder->writeVideoFrame(frame.data(), index);
          nextFrameIndex = index + 1;
        }
      }
      if (!copied && !tookAudio) clock_.sleepMs(3);
    }

    // Finish: the last blocks, silence up to the end, then the encoder.
    finishTap_();
    while (const MasterAudioBlock* block = tap_.front()) {
      aligner.take(*block);
      tap_.advance();
    }
    if (settings.audio) {
      const int64_t elapsedMs = std::max<int64_t>(0, clock_.steadyMs() - startMs_.load(std::memory_order_acquire));
      const uint64_t byClock = static_cast<uint64_t>(elapsedMs) * static_cast<uint64_t>(sampleRate) / 1000;
      aligner.padSilenceTo(std::max(byClock, tap_.nextPosition.load(std::memory_order_acquire)));
    }
    capture.reset();
    if (!haveFrame) throw std::runtime_error("No window frames received");
    encoder->finish();
    finished = true;
    durationMs_.store(std::max<int64_t>(0, clock_.steadyMs() - startMs_.load(std::memory_order_acquire)),
                      std::memory_order_release);
    if (!live && settings.audio && tap_.nonSilentAudioBlocks.load(std::memory_order_relaxed) == 0) {
      endMessage = tap_.audioBlocks.load(std::memory_order_relaxed) > 0
                       ? "MP4 saved, but Master audio was silent. Check Master routing."
                       : "MP4 saved, but no Master audio blocks were received.";
    }
    TW_LOG(2, 1) << "[VIDEO] Capture finished live=" << (live ? 1 : 0) << " frames=" << nextFrameIndex
                 << " audioFrames=" << encoder->audioFramesWritten() << '\n';
  } catch (const std::exception& error) {
    std::string text = error.what();
    if (const auto* failure = dynamic_cast<const platform::WindowCaptureError*>(&error)) {
      text = "Windows capture error: " + FormatVideoStepError(failure->step(), failure->code());
    }
    if (live && stopRequested_.load(std::memory_order_acquire)) {
      // Cutting the pipe is how a live stop ends the encoder.
      endState = CaptureState::Done;
    } else {
      TW_LOG(1, 1) << "[VIDEO] Capture failed: " << text << '\n';
      endState = CaptureState::Error;
      endMessage = text;
    }
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] VideoCaptureException message=" << CurrentExceptionMessage() << '\n';
    if (live && stopRequested_.load(std::memory_order_acquire)) {
      endState = CaptureState::Done;
    } else {
      endState = CaptureState::Error;
      endMessage = "Unexpected error during video capture";
    }
  }
  if (!ingestAddress.empty()) explicit_bzero(ingestAddress.data(), ingestAddress.size());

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
    if (!discardRequested_.load(std::memory_order_acquire)) {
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
    tap_.audioBlocks.store(0, std::memory_order_relaxed);
    tap_.nonSilentAudioBlocks.store(0, std::memory_order_relaxed);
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

}  // namespace tw
