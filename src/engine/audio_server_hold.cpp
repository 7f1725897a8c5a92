// AudioServer: the engine hold, which keeps the core thread's block render out while a request
// or a command changes what the blocks read. The stream plays on meanwhile: stopping and starting
// it would cost far more than the edit (on JACK 100 ms or more) and leave a hole in the sound.
#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/log.h"
#include "engine/audio_server.h"
#include "engine/output_block_wake.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHoldWaitLimit = std::chrono::milliseconds(200);
// A block under way mostly ends within this; until then the wait only yields.
constexpr auto kHoldSpin = std::chrono::microseconds(200);
constexpr auto kHoldSleep = std::chrono::microseconds(50);

// Set on the thread that renders a block, for its length: a hold asked from inside the block
// cannot wait for the block to end.
thread_local bool tInsideBlock = false;
thread_local AudioServer::HoldPreparer* tHoldPreparer = nullptr;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

bool AudioServer::enterBlock_() {
  // Sequentially consistent with the hold's own store and load: either the hold sees this block
  // under way and waits for it, or this block sees the hold and renders nothing.
  blockInRender.store(1, std::memory_order_seq_cst);
  if (engineHeld.load(std::memory_order_seq_cst) != 0) {
    blockInRender.store(0, std::memory_order_release);
    return false;
  }
  tInsideBlock = true;
  return true;
}

void AudioServer::leaveBlock_() {
  tInsideBlock = false;
  blockInRender.store(0, std::memory_order_release);
}

void AudioServer::SetHoldPreparerForThisThread(HoldPreparer* preparer) { tHoldPreparer = preparer; }

bool AudioServer::hold_engine() {
  if (tHoldPreparer != nullptr && !tInsideBlock) tHoldPreparer->beforeHold();
  holdStartNs_.store(SteadyNs(), std::memory_order_relaxed);
  const bool enabled = engineEnabled.load() != 0;
  // Set before the flag clears, so that the callback never sees an engine neither enabled nor
  // held, which it would drain.
  playThroughHold.store(enabled && GetAudioStreamState().streamRunning.load() != 0 ? 1 : 0);
  holdFoundBlocks.store(outputRingDepth() > 0 ? 1 : 0);
  engineEnabled.store(0);
  engineHeld.store(1, std::memory_order_seq_cst);
  engineHoldCount.fetch_add(1, std::memory_order_relaxed);
  if (tInsideBlock) return enabled;
  const Clock::time_point start = Clock::now();
  while (blockInRender.load(std::memory_order_seq_cst) != 0) {
    const Clock::duration waited = Clock::now() - start;
    if (waited >= kHoldWaitLimit) break;
    if (waited < kHoldSpin) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(kHoldSleep);
    }
  }
  if (blockInRender.load(std::memory_order_acquire) != 0) {
    TW_LOG(3, 3) << "[PAUSE][WARN] engine block still rendering after 200 ms; edit goes on" << '\n';
  } else {
    TW_LOG(3, 3) << "[PAUSE] engine held between blocks (safe)" << '\n';
  }
  return enabled;
}

void AudioServer::release_engine(bool wasEnabled) {
  const int64_t held = SteadyNs() - holdStartNs_.load(std::memory_order_relaxed);
  engineHeldNs.fetch_add(static_cast<uint64_t>(std::max<int64_t>(held, 0)), std::memory_order_relaxed);
  if (wasEnabled) engineEnabled.store(1);
  playThroughHold.store(0);
  engineHeld.store(0, std::memory_order_seq_cst);
  // A core thread that idled while the engine was held renders at once.
  CoreIdleWake().bump();
  if (tHoldPreparer != nullptr) tHoldPreparer->afterRelease();
}

}  // namespace tw
