#pragma once
// Least forms of the calls the structure, transport, scene-launch and arm handlers make into
// neighbouring command families that are built elsewhere. Each carries its final name and does
// the smallest sound thing; the family's own version replaces it in place. Core thread.
#include <cstdint>

#include "core/commands/warp_state_commands.h"

#include "core/commands/cell_launch_operations.h"
#include "core/commands/track_mixer_operations.h"
#include "core/commands/track_monitoring_sync.h"

namespace tw {

class CoreThread;
class Layer;
class Song;
class Track;

// Plug-in load queue: drops the queued plug-in loads of a track that is being deleted.
void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId);


}  // namespace tw
