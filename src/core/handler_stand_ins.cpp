/*
 * Passes the track id straight to the core thread object, whose own member does the cancelling.
 */
#include "core/handler_stand_ins.h"

#include <algorithm>
#include <mutex>

#include "core/core_thread.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId) { core.cancelPendingPluginLoadsForTrack_(trackId); }


}  // namespace tw
