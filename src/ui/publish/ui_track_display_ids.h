#pragma once
// The page's names of tracks in pushed messages: "master" for the master bus (-2), else "t" and
// the track's 1-based place in the open Song's list; "" when there is no Song or no such track.
#include <cstdint>
#include <string>

namespace tw {

// The id the pushed messages carry (FormatTrackIdForUi of the runtime Song, which takes the
// Song's lock for the lookup). UI thread.
std::string TrackDisplayNameForUi(int32_t trackId);

}  // namespace tw
