/*
 * Delays each included source by the gap between its latency and the largest one, with one ring
 * per line in a single mapping. configure sets delays and ramps, process_line then runs once per
 * line and frame, and advance moves the ramp positions after the block. process_line steps the
 * ring itself, so a second call for the same frame would shift the audio, and a missed advance
 * would replay the same stretch of ramp.
 */
#include "engine/pdc_delay_bank.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace tw {

namespace {

constexpr size_t kBufferBytes = kPdcLineCount * kPdcRingFrames * 2 * sizeof(float);

}  // namespace

PdcDelayBank::PdcDelayBank() {
  // Anonymous pages are zeroed and page aligned, and only the lines in use become resident.
  void* p = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  buffer_ = static_cast<float*>(p);
}

PdcDelayBank::~PdcDelayBank() { munmap(buffer_, kBufferBytes); }

void PdcDelayBank::fail_() {
  active_ = false;
  maxLatency_ = 0;
  lineCount_ = 0;
}

void PdcDelayBank::forget() {
  fail_();
  identity_ = {};
}

bool PdcDelayBank::configure(const PdcInput* inputs, size_t count, const PdcBankIdentity& identity,
                             bool noRamp) {
  if (!inputs || count < 1 || count > kPdcLineCount || identity.sampleRate == 0 ||
      identity.blockFrames == 0) {
    fail_();
    return false;
  }
  uint64_t maxLatency = 0;
  uint64_t minLatency = kPdcMaxDelayFrames;
  for (size_t j = 0; j < count; ++j) {
    if (inputs[j].latencyFrames > kPdcMaxDelayFrames) {
      fail_();
      return false;
    }
    if (inputs[j].excluded) continue;
    maxLatency = std::max(maxLatency, inputs[j].latencyFrames);
    minLatency = std::min(minLatency, inputs[j].latencyFrames);
  }
  const bool unchanged = active_ && identity == identity_;
  const uint64_t rampFrames = identity.sampleRate / 200;
  for (size_t j = 0; j < count; ++j) {
    const uint64_t delay = inputs[j].excluded ? 0 : maxLatency - inputs[j].latencyFrames;
    if (unchanged && j < lineCount_ && inputs_[j] == inputs[j] && lines_[j].delayFrames == delay) continue;
    PdcDelayLine& ln = lines_[j];
    // Zeroing `filled` is enough to retire old audio: process_line takes silence as the delayed
    // signal until delayFrames new frames are written, so the ring memory needs no clearing.
    ln = PdcDelayLine{};
    ln.delayFrames = delay;
    // With latencies 0, 100 and 256 at 48000 Hz the delays are 256, 156 and 0, and both delayed
    // lines fade over 240 frames from frame 256, when even the longest delay has real audio to
    // read. A length of at least 2 keeps the divisor in process_line above zero.
    if (!noRamp && delay != 0 && maxLatency != minLatency) {
      ln.rampStart = maxLatency - minLatency;
      ln.rampLength = rampFrames < 3 ? 2 : rampFrames;
    }
  }
  std::copy(inputs, inputs + count, inputs_);
  identity_ = identity;
  lineCount_ = count;
  maxLatency_ = maxLatency;
  active_ = true;
  return true;
}

void PdcDelayBank::process_line(size_t line, uint64_t frame, float& left, float& right) {
  if (!active_ || line >= lineCount_) return;
  PdcDelayLine& ln = lines_[line];
  if (ln.delayFrames == 0) return;
  float* ring = buffer_ + line * kPdcRingFrames * 2;
  float delayedL = 0.0f;
  float delayedR = 0.0f;
  if (ln.filled >= ln.delayFrames) {
    // Adding the ring size first keeps the unsigned subtraction from wrapping: writeIndex 10 with
    // a delay of 156 reads slot 8047.
    const uint64_t read = (ln.writeIndex + kPdcRingFrames - ln.delayFrames) % kPdcRingFrames;
    delayedL = ring[2 * read];
    delayedR = ring[2 * read + 1];
  }
  ring[2 * ln.writeIndex] = left;
  ring[2 * ln.writeIndex + 1] = right;
  ln.writeIndex = (ln.writeIndex + 1) % kPdcRingFrames;
  ln.filled = std::min(ln.filled + 1, kPdcMaxDelayFrames);

  const uint64_t p = ln.position + frame;
  if (p < ln.rampStart) return;
  if (p < ln.rampStart + ln.rampLength) {
    const float t = static_cast<float>(p - ln.rampStart) / static_cast<float>(ln.rampLength - 1);
    left += (delayedL - left) * t;
    right += (delayedR - right) * t;
    return;
  }
  left = delayedL;
  right = delayedR;
}

void PdcDelayBank::advance(uint64_t frames) {
  if (!active_) return;
  for (size_t j = 0; j < lineCount_; ++j) {
    PdcDelayLine& ln = lines_[j];
    // The cap parks the position at the ramp's end, where process_line outputs the delayed signal
    // alone; a line without a ramp stays at 0.
    ln.position = std::min(ln.position + frames, ln.rampStart + ln.rampLength);
  }
}

bool PdcDelayBank::fading() const {
  if (!active_) return false;
  for (size_t j = 0; j < lineCount_; ++j) {
    const PdcDelayLine& ln = lines_[j];
    if (ln.delayFrames != 0 && ln.rampLength != 0 && ln.position < ln.rampStart + ln.rampLength) return true;
  }
  return false;
}

}  // namespace tw
