// The core thread's push into the master audio tap allocates nothing: stored, lost to a full
// ring, silent, re-stamped after a pause, or of another rate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "video/video_capture_rig.h"

// Counts the allocations of the thread that set tCountAllocations; every other allocation
// passes through untouched.
namespace {
thread_local bool tCountAllocations = false;
std::atomic<int> gCountedAllocations{0};

void* Allocate(std::size_t size) {
  if (tCountAllocations) gCountedAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (tCountAllocations) gCountedAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tw {
namespace {

class MasterAudioTapAllocationTest : public test::VideoCaptureRig {};

TEST_F(MasterAudioTapAllocationTest, APushNeverAllocates) {
  engineOn = false;
  std::vector<float> tone(2048, 0.25f), silence(2048, 0.0f);
  int64_t stored = -1;
  clock.afterMs(100, [&] {
    tCountAllocations = true;
    for (int i = 0; i < 200; ++i) service->pushMasterAudio(tone.data(), tone.data(), 2048, 48000);
    service->pushMasterAudio(silence.data(), silence.data(), 512, 48000);
    service->pushMasterAudio(nullptr, tone.data(), 512, 48000);
    tCountAllocations = false;
    clock.advanceNs(2000000000LL);  // an engine pause: the next block is stamped at the clock
    tCountAllocations = true;
    service->pushMasterAudio(tone.data(), tone.data(), 512, 48000);
    service->pushMasterAudio(tone.data(), tone.data(), 512, 44100);
    tCountAllocations = false;
    stored = service->getStatus().audioBlocks;
  });
  clock.afterMs(3000, [this] { service->requestStop(); });
  ASSERT_TRUE(service->startRecording(test::kTestWindow, 48000, Settings()));
  WaitForEnd();
  EXPECT_GT(stored, 100);
  EXPECT_EQ(gCountedAllocations.load(), 0);
}

}  // namespace
}  // namespace tw
