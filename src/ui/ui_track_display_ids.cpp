/*
 * Gives a track's display name by passing its id to FormatTrackIdForUi.
 */
#include "ui/ui_track_display_ids.h"

#include "ui/request_ids.h"

namespace tw {

std::string TrackDisplayNameForUi(int32_t trackId) { return FormatTrackIdForUi(trackId); }

}  // namespace tw
