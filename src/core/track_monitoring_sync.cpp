/*
 * An empty body: the call changes nothing, whatever its arguments.
 */
#include "core/track_monitoring_sync.h"

namespace tw {

void SyncTrackPluginsToMonitoring(Song*, Track*, uint16_t) {}

}  // namespace tw
