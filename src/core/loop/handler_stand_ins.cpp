/*
 * Forwards the call to the core thread object, so callers need only CoreThread's forward
 * declaration.
 */
#include "core/loop/handler_stand_ins.h"

#include <algorithm>
#include <mutex>

#include "core/loop/core_thread.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId) { core.cancelPendingPluginLoadsForTrack_(trackId); }


}  // namespace tw
