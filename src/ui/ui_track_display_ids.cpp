#include "ui/ui_track_display_ids.h"

#include "ui/format_track_id_for_ui.h"

namespace tw {

std::string TrackDisplayNameForUi(int32_t trackId) { return FormatTrackIdForUi(trackId); }

std::string FormatUiTrackId(int32_t trackId) { return FormatTrackIdForUi(trackId); }

}  // namespace tw
