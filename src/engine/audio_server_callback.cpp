// AudioServer: the device callback and the two block rings.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/audio_server.h"
#include "engine/output_block_wake.h"
#include "engine/render_helpers.h"
#include "engine/thread_scheduling.h"

namespace tw {
namespace {

// Serves the audio device from a ring of blocks rendered elsewhere and files its input into a
// second ring. In each unmuted callback, while the stream runs and the engine plays, input is
// captured first. One output block is then played, covered by hold silence, or counted as an
// underrun that starts recovery. Both rings use ever-growing 64-bit indexes: slot is index modulo
// kRing, depth is write minus read, and equal indexes mean empty. An underrun leads to some silent
// blocks, then a gain ramp over the next ones. The callback shares state with other threads
// through atomics, and the reset functions at the end move read indexes up to write indexes.
constexpr uint64_t kRing = AudioServer::kRingSize;

inline void ZeroInterleaved(float* out, unsigned long frames, uint32_t channels) {
  if (out && channels > 0) std::memset(out, 0, sizeof(float) * frames * channels);
}

// Decrements a positive counter; returns the value it found (0 when it was not positive).
inline int32_t DecrementIfPositive(std::atomic<int32_t>& counter) {
  int32_t v = counter.load(std::memory_order_acquire);
  // A failed exchange reloads v, so the sign is tested again before the next try and a reset to 0
  // by another thread can't turn into -1. A return of 1 tells the caller that it took the counter
  // to zero.
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
  }
  return v > 0 ? v : 0;
}

// Takes the block at `r` off the output ring. The compare-and-swap keeps a ring reset that moved
// the read index forward meanwhile from being undone by this advance.
inline bool AdvanceOutputRead(AudioServer& s, uint64_t r) {
  // r is a by-value copy and a successful exchange leaves it alone, so below it still names the
  // block just taken. On failure nothing is recorded and no waiter is woken.
  if (!s.outputReadIndex.compare_exchange_strong(r, r + 1, std::memory_order_acq_rel)) {
    return false;
  }
  s.currentOutputSlot.store(static_cast<int32_t>(r % kRing), std::memory_order_relaxed);
  // The first block taken while the core waits for one: when it had reason to run again.
  if (s.firstBlockTakenNs.load(std::memory_order_relaxed) == 0) {
    s.firstBlockTakenNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count(),
                              std::memory_order_relaxed);
  }
  // Bumped after the read index has moved, so a thread woken by it can find the freed slot.
  OutputBlockTakenWake().bump();
  return true;
}

void CaptureInput(AudioServer& s, const float* in, uint64_t n, uint64_t fpb, uint64_t engIn,
                  uint32_t streamIn, unsigned long frameCount,
                  const PaStreamCallbackTimeInfo* timeInfo, bool hasOutput, uint32_t streamOut,
                  PaStreamCallbackFlags statusFlags) {
  const uint64_t w = s.inputWriteIndex.load(std::memory_order_relaxed);
  const uint64_t r = s.inputReadIndex.load(std::memory_order_acquire);
  // A full ring drops the new input block and keeps the older unread ones. The unsigned difference
  // is the number of unread blocks, and writing at kRing or more would overwrite the oldest of
  // them.
  if (w - r >= kRing) {
    s.overrunCount.fetch_add(1, std::memory_order_relaxed);
    s.overrunCountU64.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (engIn == 0 || streamIn == 0) return;
  const size_t slot = static_cast<size_t>(w % kRing);
  float** channels = s.inputSlots[slot];
  if (channels) {
    // The engine's channel count may differ from what the slots were allocated for, so the smaller
    // of the two bounds the loop.
    const uint64_t count = std::min(engIn, s.allocatedInputChannels.load(std::memory_order_relaxed));
    const std::vector<int>& map = s.inputChannelMap;
    for (uint64_t c = 0; c < count; ++c) {
      float* dst = channels[c];
      if (!dst) continue;
      int src = static_cast<int>(c);
      // An empty map means channel c reads device channel c. With a map, entries that are
      // negative, missing or beyond the device's channels give silence, so the engine doesn't see
      // samples left from an earlier use of the slot.
      if (!map.empty()) src = c < map.size() ? map[c] : -1;
      if (!in || src < 0 || static_cast<uint32_t>(src) >= streamIn) {
        std::memset(dst, 0, sizeof(float) * fpb);
        continue;
      }
      const float* p = in + src;
      // Device samples are interleaved, so a channel is read with a stride of streamIn. With 2
      // channels and src 1, frames 0, 1 and 2 come from in[1], in[3] and in[5].
      for (uint64_t f = 0; f < n; ++f) dst[f] = p[f * streamIn];
      // A short device buffer still fills a whole engine block: with fpb 256 and n 200, the last
      // 56 samples are zeroed.
      if (n < fpb) std::memset(dst + n, 0, sizeof(float) * (fpb - n));
    }
  }
  InputTimingRecord& rec = s.inputTiming[slot];
  rec.adcTime = 0.0;
  rec.dacTime = 0.0;
  rec.inputBlockSequence = w;
  rec.streamFramePosition = s.streamFramePosition.load(std::memory_order_relaxed);
  // Capture runs before playback in the callback, so this is the output read index before this
  // callback takes its own block.
  rec.outputReadIndex = s.outputReadIndex.load(std::memory_order_relaxed);
  // The device times are kept only for a full-size block with both directions present and no
  // status flags. Otherwise they stay 0.0 and timingValid is 0, so readers must check the flag
  // first.
  const bool valid = timeInfo && in && hasOutput && streamOut > 0 && fpb != 0 &&
                     frameCount == fpb && statusFlags == 0;
  rec.timingValid = valid ? 1 : 0;
  if (valid) {
    rec.adcTime = timeInfo->inputBufferAdcTime;
    rec.dacTime = timeInfo->outputBufferDacTime;
  }
  s.lastInputSlotWritten.store(static_cast<int32_t>(slot), std::memory_order_relaxed);
  // This release store publishes the block. Samples and timing record must be written before it,
  // since a reader that acquires the new index may read the slot at once.
  s.inputWriteIndex.store(w + 1, std::memory_order_release);
}

void PlayBlock(AudioServer& s, AudioStreamState& st, float* out, uint64_t r, bool available,
               uint64_t n, unsigned long frameCount, uint64_t engOut, uint32_t streamOut) {
  if (!out || streamOut == 0) return;
  const size_t slot = static_cast<size_t>(r % kRing);
  float** channels = s.outputSlots[slot];
  if (!channels) {
    ZeroInterleaved(out, frameCount, streamOut);
    return;
  }
  // Block-linear recovery fade after an underrun.
  const int32_t fadeLeft = s.fadeInBlocksLeft.load(std::memory_order_acquire);
  const int32_t fadeLen = s.fadeInLengthBlocks.load(std::memory_order_relaxed);
  const bool recoveryFade = fadeLeft != 0 && fadeLen != 0;
  float g0 = 1.0f;
  float gStep = 0.0f;
  if (recoveryFade) {
    const float len = static_cast<float>(fadeLen);
    // Each block ramps across one step of the fade. With fadeLen 4, fadeLeft 4 runs from 0 to
    // 0.25, 3 from 0.25 to 0.5, and 1 from 0.75 to 1. Each block starts at the gain the one before
    // was heading for, so there is no jump between them.
    g0 = static_cast<float>(fadeLen - fadeLeft) / len;
    const float g1 = static_cast<float>(fadeLen - fadeLeft + 1) / len;
    gStep = (g1 - g0) / static_cast<float>(std::max<uint64_t>(n, 1));
  }
  // Start/stop fade around project saves.
  const int32_t fadeState = st.outputFadeState.load(std::memory_order_relaxed);
  const int32_t framesLeft = st.outputFadeFramesLeft.load(std::memory_order_relaxed);
  // States as used here: 1 fades in, -1 fades out, -2 holds silence after a finished fade-out, and
  // 0 plays at full gain.
  const bool outputFade = fadeState == 1 || fadeState == -1;
  const float flatGain = fadeState == -2 ? 0.0f : 1.0f;

  const uint64_t allocOut = s.allocatedOutputChannels.load(std::memory_order_relaxed);
  const std::vector<int>& map = s.outputChannelMap;
  const bool unity = !recoveryFade && !outputFade && flatGain == 1.0f;
  for (uint32_t c = 0; c < streamOut; ++c) {
    int e = static_cast<int>(c);
    if (!map.empty()) e = c < map.size() ? map[c] : -1;
    const float* src = nullptr;
    // Both limits matter: engOut is what the engine renders now, allocOut is how many channel
    // pointers the slot holds. A channel outside either one plays silence.
    if (e >= 0 && static_cast<uint64_t>(e) < engOut && static_cast<uint64_t>(e) < allocOut) {
      src = channels[e];
    }
    float* dst = out + c;
    if (!src) {
      for (uint64_t m = 0; m < n; ++m) dst[m * streamOut] = 0.0f;
      continue;
    }
    if (unity) {
      for (uint64_t m = 0; m < n; ++m) dst[m * streamOut] = src[m];
      continue;
    }
    for (uint64_t m = 0; m < n; ++m) {
      const float rg = recoveryFade ? g0 + static_cast<float>(m) * gStep : 1.0f;
      float fg = flatGain;
      if (outputFade) {
        // Counts the fade frames left after this one, so the last frame lands exactly on the end
        // gain. With framesLeft 100, frame 0 gives 99 and frame 99 gives 0, which is gain 0 fading
        // out and 1 fading in. Later frames in the block stay there.
        const int64_t rem = static_cast<int64_t>(m) < framesLeft
                                ? static_cast<int64_t>(framesLeft) - static_cast<int64_t>(m) - 1
                                : 0;
        const float ratio = static_cast<float>(rem) / static_cast<float>(AudioServer::kOutputFadeFrames);
        fg = fadeState == -1 ? ratio : 1.0f - ratio;
      }
      dst[m * streamOut] = src[m] * rg * fg;
    }
  }
  if (recoveryFade) DecrementIfPositive(s.fadeInBlocksLeft);
  if (outputFade && n > 0) {
    // The fade can span several callbacks: 480 frames left with n 256 leaves 224 for the next one,
    // which then ends it. A finished fade-out goes to -2 and stays silent until the state is
    // changed elsewhere, while a finished fade-in returns to 0.
    if (n >= static_cast<uint64_t>(std::max(framesLeft, 0))) {
      st.outputFadeFramesLeft.store(0, std::memory_order_relaxed);
      st.outputFadeState.store(fadeState == -1 ? -2 : 0, std::memory_order_relaxed);
    } else {
      st.outputFadeFramesLeft.store(framesLeft - static_cast<int32_t>(n),
                                    std::memory_order_relaxed);
    }
  }
  // A device buffer larger than an engine block gets a silent tail: frameCount 300 with n 256
  // zeroes the last 44 frames.
  if (n < frameCount) {
    std::memset(out + n * streamOut, 0, sizeof(float) * (frameCount - n) * streamOut);
  }
  // A forced play is used up only when the block really came off the ring, not when a reset moved
  // the read index first.
  if (available && AdvanceOutputRead(s, r)) DecrementIfPositive(s.forcePlayBlocks);
}

// An empty ring while the engine is held, and after the hold until blocks come again, is the
// silence the edit asked for: it is not counted as an underrun and arms no recovery, and the
// next block fades in. A ring that was empty when the hold began, and a core thread that still
// renders nothing a recovery length after the hold ended, are underruns as ever. True when the
// callback played the hold's silence.
bool PlayHoldSilence(AudioServer& s, float* out, unsigned long frameCount, uint32_t streamOut) {
  const bool held = s.engineHeld.load(std::memory_order_acquire) != 0 &&
                    s.holdFoundBlocks.load(std::memory_order_relaxed) != 0;
  const int32_t gap = s.holdGapBlocks.load(std::memory_order_relaxed);
  // The gap is 1 during the hold and grows by one per empty callback after it. With a recovery
  // length of 3, gaps 1, 2 and 3 still play silence. At 4 the gap is cleared and the caller treats
  // the empty ring as an underrun.
  if (!held && (gap == 0 || gap > s.recoveryLengthBlocks.load(std::memory_order_relaxed))) {
    if (gap != 0) s.holdGapBlocks.store(0, std::memory_order_relaxed);
    return false;
  }
  ZeroInterleaved(out, frameCount, streamOut);
  s.holdGapBlocks.store(held ? 1 : gap + 1, std::memory_order_relaxed);
  s.holdSilenceFrames.fetch_add(frameCount, std::memory_order_release);
  const int32_t len = s.fadeInLengthBlocks.load(std::memory_order_relaxed);
  // Arms the ramp for the next block. It is stored again on each silent callback, so the fade
  // begins at its full length whenever blocks return.
  s.fadeInBlocksLeft.store(len != 0 ? len : 1, std::memory_order_release);
  return true;
}

// Plays the block at `r` when one is available; otherwise counts the underrun and arms the
// recovery. A pending recovery plays silence and drops the block unless the prefill forces it.
void PlayOrRecover(AudioServer& s, AudioStreamState& st, float* out, uint64_t r, uint64_t w, bool available,
                   uint64_t n, unsigned long frameCount, uint64_t engOut, uint32_t streamOut,
                   PaStreamCallbackFlags statusFlags) {
  bool forced = false;
  if (!available) {
    UnderrunSnapshot& u = s.underrunSnapshot;
    // Raw steady_clock ticks, not converted to nanoseconds as firstBlockTakenNs is. Each underrun
    // overwrites the snapshot of the one before.
    u.qpcStamp.store(static_cast<int64_t>(
                         std::chrono::steady_clock::now().time_since_epoch().count()),
                     std::memory_order_relaxed);
    u.outputReadIndex.store(r, std::memory_order_relaxed);
    u.outputWriteIndex.store(w, std::memory_order_relaxed);
    u.inputDepth.store(s.inputWriteIndex.load(std::memory_order_relaxed) -
                           s.inputReadIndex.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
    u.streamFramePosition.store(s.streamFramePosition.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
    u.statusFlags.store(static_cast<uint32_t>(statusFlags), std::memory_order_relaxed);
    s.underrunCount.fetch_add(1, std::memory_order_relaxed);
    s.underrunCountU32.fetch_add(1, std::memory_order_relaxed);
    s.underrunCountU64.fetch_add(1, std::memory_order_relaxed);
    // Must come before the test of recoverySilentBlocks below, so that the buffer that ran dry is
    // itself the first silent block of the recovery.
    s.armOutputRecovery();
  } else if (s.forcePlayBlocks.load(std::memory_order_acquire) > 0) {
    // Forced playback cancels a pending recovery along with its fade, so the block plays without
    // the recovery ramp.
    if (s.recoverySilentBlocks.load(std::memory_order_acquire) != 0) {
      s.recoverySilentBlocks.store(0, std::memory_order_release);
      s.fadeInBlocksLeft.store(0, std::memory_order_release);
    }
    forced = true;
  }

  if (!forced && s.recoverySilentBlocks.load(std::memory_order_acquire) != 0) {
    // Blocks that arrive during recovery are discarded at the device's pace, so the ring keeps
    // moving while silence plays.
    if (available) AdvanceOutputRead(s, r);
    ZeroInterleaved(out, frameCount, streamOut);
    // The call that takes the counter from 1 to 0 arms the fade. With a target of 3, the underrun
    // and the next two callbacks are silent, and the one after starts the ramp.
    if (DecrementIfPositive(s.recoverySilentBlocks) == 1) {
      const int32_t len = s.fadeInLengthBlocks.load(std::memory_order_relaxed);
      s.fadeInBlocksLeft.store(len != 0 ? len : 1, std::memory_order_release);
    }
  } else {
    PlayBlock(s, st, out, r, available, n, frameCount, engOut, streamOut);
  }
}

}  // namespace

// The function-local static is built once, on the first call, and shared by all callers, so a
// waiter and AdvanceOutputRead meet on the same word.
WakeWord& OutputBlockTakenWake() noexcept {
  static WakeWord word;
  return word;
}

WakeWord& CoreIdleWake() noexcept {
  static WakeWord word;
  return word;
}

int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags statusFlags, void* userData) {
  AudioStreamState& st = GetAudioStreamState();
  // Marks a callback as in progress. Each return path below must undo it with a matching
  // fetch_sub, or the depth would never come back to zero.
  st.callbackDepth.fetch_add(1, std::memory_order_acq_rel);
  // Denormal floats can be very slow to compute with, and the setting belongs to the thread, so it
  // is applied here on the thread that runs the callback.
  FlushDenormalsOnThisThread();
  auto* server = static_cast<AudioServer*>(userData);
  float* out = static_cast<float*>(output);
  if (statusFlags != 0 && server) {
    server->lastStatusFlags.store(static_cast<uint32_t>(statusFlags), std::memory_order_relaxed);
    server->statusFlagCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (!server) {
    ZeroInterleaved(out, frameCount, 2);
    st.callbackDepth.fetch_sub(1, std::memory_order_acq_rel);
    return paContinue;
  }
  AudioServer& s = *server;
  s.inCallback.store(1, std::memory_order_relaxed);
  if (s.callbackSchedulingWanted.load(std::memory_order_relaxed) != 0) s.reportCallbackScheduling();
  const uint64_t engIn = s.engineInputChannels.load(std::memory_order_relaxed);
  const uint64_t engOut = s.engineOutputChannels.load(std::memory_order_relaxed);
  const uint32_t streamIn = s.streamInputChannels.load(std::memory_order_relaxed);
  const uint32_t streamOut = s.streamOutputChannels.load(std::memory_order_relaxed);

  // A muted callback leaves before it touches either ring or streamFramePosition. The count goes
  // up after the buffer is zeroed, so a thread that sees it change knows a silent buffer was
  // written.
  if (st.outputMute.load(std::memory_order_acquire)) {
    ZeroInterleaved(out, frameCount, streamOut);
    st.mutedCallbackCount.fetch_add(1, std::memory_order_acq_rel);
    s.inCallback.store(0, std::memory_order_relaxed);
    st.callbackDepth.fetch_sub(1, std::memory_order_acq_rel);
    return paContinue;
  }

  const uint64_t fpb = s.framesPerBuffer.load(std::memory_order_relaxed);
  // Frames taken from or put into one engine block. Without a configured block size the device's
  // own count is used.
  const uint64_t n = fpb ? std::min<uint64_t>(fpb, frameCount) : frameCount;

  // A held engine that was playing plays on: the ring holds what was rendered before the hold.
  const bool playing = s.engineEnabled.load(std::memory_order_relaxed) != 0 ||
                       s.playThroughHold.load(std::memory_order_relaxed) != 0;
  // While nothing plays, one waiting block is thrown away per callback. No input is captured and
  // no underrun is counted.
  if (!st.streamRunning.load(std::memory_order_relaxed) || !playing) {
    const uint64_t r = s.outputReadIndex.load(std::memory_order_acquire);
    if (r < s.outputWriteIndex.load(std::memory_order_acquire)) AdvanceOutputRead(s, r);
    ZeroInterleaved(out, frameCount, streamOut);
  } else {
    CaptureInput(s, static_cast<const float*>(input), n, fpb, engIn, streamIn, frameCount,
                 timeInfo, out != nullptr, streamOut, statusFlags);

    const uint64_t r = s.outputReadIndex.load(std::memory_order_acquire);
    const uint64_t w = s.outputWriteIndex.load(std::memory_order_acquire);
    const bool available = r < w;
    if (available) s.holdGapBlocks.store(0, std::memory_order_relaxed);
    if (available || !PlayHoldSilence(s, out, frameCount, streamOut)) {
      PlayOrRecover(s, st, out, r, w, available, n, frameCount, engOut, streamOut, statusFlags);
    }
  }

  s.inCallback.store(0, std::memory_order_relaxed);
  // Advanced after capture and playback, so the timing record and underrun snapshot hold the
  // position of this buffer's first frame.
  s.streamFramePosition.fetch_add(frameCount, std::memory_order_relaxed);
  st.callbackDepth.fetch_sub(1, std::memory_order_acq_rel);
  return paContinue;
}

void AudioServer::reportCallbackScheduling() {
  // The exchange claims the request, so one request gives one report. The plain load in the
  // callback keeps the usual case cheap. This has to run on the callback thread, as it reads the
  // scheduling of the calling thread.
  if (callbackSchedulingWanted.exchange(0, std::memory_order_acq_rel) == 0) return;
  pid_t threadId = 0;
  const ThreadScheduling scheduling = ReadThisThreadScheduling(threadId);
  // Scheduling and thread id go out in a single atomic store, so a reader can't pair values from
  // two different reports.
  callbackScheduling.store(PackThreadScheduling(scheduling, threadId), std::memory_order_release);
}

// Raises the silent-block counter to the recovery length, at least 1, and never lowers it. With a
// target of 3, a counter of 1 goes back to 3 and one of 5 stays. Returns the value found before,
// so 0 means no recovery was pending.
int AudioServer::armOutputRecovery() {
  const int32_t target = std::max(recoveryLengthBlocks.load(std::memory_order_relaxed), 1);
  int32_t current = recoverySilentBlocks.load(std::memory_order_acquire);
  while (current < target &&
         !recoverySilentBlocks.compare_exchange_weak(current, target, std::memory_order_acq_rel)) {
  }
  return current;
}

// Empties the output ring and cancels pending recovery, fade, forced plays and hold gap. The
// callback doesn't take configMutex, so it may run alongside, and the mutex only keeps out other
// holders.
void AudioServer::clearOutputRing() {
  std::lock_guard lock(configMutex);
  recoverySilentBlocks.store(0);
  fadeInBlocksLeft.store(0);
  forcePlayBlocks.store(0);
  holdGapBlocks.store(0);
  // Only the read index moves (up to the write index): a callback that advances it at the same
  // moment can then never leave it above the write index, which would make the ring look full
  // for good.
  outputReadIndex.store(outputWriteIndex.load(std::memory_order_acquire),
                        std::memory_order_release);
  const uint64_t outCh = allocatedOutputChannels.load();
  const uint64_t fpb = allocatedFramesPerBuffer.load();
  // Sample clearing and the counter resets happen only when a ring is allocated. The sizes are the
  // allocated ones, because the current engine settings may differ from the real buffer lengths.
  if (outCh != 0 && fpb != 0) {
    for (float** slot : outputSlots) {
      if (!slot) continue;
      for (uint64_t c = 0; c < outCh; ++c) {
        if (slot[c]) std::memset(slot[c], 0, sizeof(float) * fpb);
      }
    }
    underrunCountU64.store(0);
    renderRingFullCount.store(0);
    underrunCountU32.store(0);
    overrunCount.store(0);
    currentOutputBlock.store(outputSlots[0]);
  }
  lastOutputSlotWritten.store(0);
  currentOutputSlot.store(0);
}

// Drops unread blocks from both rings, but only under mute, when callbacks that see the flag leave
// the indexes alone.
void AudioServer::discardStaleBlocksIfMuted() {
  if (!GetAudioStreamState().outputMute.load()) return;
  outputReadIndex.store(outputWriteIndex.load(std::memory_order_acquire),
                        std::memory_order_release);
  inputReadIndex.store(inputWriteIndex.load(std::memory_order_acquire),
                       std::memory_order_release);
}

uint64_t AudioServer::outputRingDepth() const {
  // The read index is loaded first. The write index loaded after it can't be behind it as long as
  // it only grows, whereas the opposite order could let the unsigned difference wrap to a huge
  // depth.
  const uint64_t r = outputReadIndex.load(std::memory_order_acquire);
  const uint64_t w = outputWriteIndex.load(std::memory_order_acquire);
  return w - r;
}

uint64_t AudioServer::inputRingDepth() const {
  const uint64_t r = inputReadIndex.load(std::memory_order_acquire);
  const uint64_t w = inputWriteIndex.load(std::memory_order_acquire);
  return w - r;
}

}  // namespace tw
