/*
 * Forwards to FormatTrackIdForUi, so both give a track identical names.
 */
#include "ui/publish/ui_track_display_ids.h"

#include "ui/host/request_ids.h"

namespace tw {

std::string TrackDisplayNameForUi(int32_t trackId) { return FormatTrackIdForUi(trackId); }

}  // namespace tw
