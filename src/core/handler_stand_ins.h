#pragma once
// Least forms of the calls the structure, transport, scene-launch and arm handlers make into
// neighbouring command families that are built elsewhere. Each carries its final name and does
// the smallest sound thing; the family's own version replaces it in place. Core thread.
#include <cstdint>
#include <vector>

#include "engine/midi_routing_entry.h"

#include "core/cell_launch_operations.h"
#include "core/track_mixer_operations.h"
#include "core/track_monitoring_sync.h"

namespace tw {

class CoreThread;
class Layer;
class Song;
class Track;

// Plug-in slot edits: resynchronises the track's input plug-ins with its monitoring after an
// arm change (code 256 + armed), on the track's own song.
void SyncTrackPluginsToMonitoring(Track* track, int32_t code);

// Plug-in load queue: drops the queued plug-in loads of a track that is being deleted.
void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId);

// Warp state: asks for a new warp render of one layer. Least form: nothing (the layer keeps
// its current render until the warp handlers ask).
void RequestLayerWarpRender(CoreThread& core, Track* track, int32_t sceneIndex, Layer* layer);

// Warp state: repairs the master clip after an edit removed material. Least form: nothing.
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason);

// MIDI routing live apply: opens and closes MIDI ports after the routing lists. Least form:
// nothing (the routing takes effect at the next device configuration).
void ApplyMidiRoutingLive(CoreThread& core, const std::vector<MidiRoutingEntry>& inputs,
                          const std::vector<MidiRoutingEntry>& outputs);

}  // namespace tw
