#pragma once
// The song's tracks in order, published with the session snapshot and on track creation.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct TrackListEntry {
  int32_t trackId = -1;
  std::string name;
};

struct TrackList {
  std::vector<TrackListEntry> tracks;  // song order
  std::vector<int32_t> trackIds;       // the same ids, same order
};

}  // namespace tw
