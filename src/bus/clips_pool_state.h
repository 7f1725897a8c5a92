#pragma once
// The clip pool as the page lists it.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct ClipsPoolItem {
  int32_t clipId = -1;
  std::string name;
  int32_t uses = 0;  // places in the session that use the clip
  bool keepInPool = false;
};

struct ClipsPoolState {
  std::vector<ClipsPoolItem> items;
  int32_t count = 0;
  uint64_t projectSessionGeneration = 0;
};

}  // namespace tw
