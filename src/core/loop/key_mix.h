#pragma once
// The hash of the core loop's fixed tables of keys (track ids, cell keys, coalescing keys): the
// keys are small and close together, so a finalising mix spreads their low bits over the slots.
#include <cstdint>

namespace tw {

// splitmix64's finaliser. Any thread; never allocates.
constexpr uint64_t MixKey(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace tw
