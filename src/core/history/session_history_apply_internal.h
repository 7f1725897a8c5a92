#pragma once
// What the two halves of the history apply share: the value and setting kinds live in their
// own file. Core thread only; not for use outside the history apply
// and the undo commands.
#include <vector>

#include "core/commands/layer_mute_solo_state.h"
#include "core/history/session_history_action.h"

namespace tw {

class CoreThread;
class Layer;
class Scene;
class Song;

// Applies the value and setting kinds (layer, track, master, tempo, metronome, session, routing,
// names, scene chain, preferences); false for any other kind or a failed check.
bool ApplySessionHistoryValue(CoreThread& core, Song* song, SessionHistoryAction& action,
                              SessionHistoryAction& opposite);

// Applies the plug-in kinds (slot occupant restored, removed or swapped, move, bypass,
// parameter); false for any other kind or a failed check.
bool ApplySessionHistoryPlugin(CoreThread& core, Song* song, SessionHistoryAction& action,
                               SessionHistoryAction& opposite);

// Before `record` goes (dropped, trimmed or cleared off a stack): when another record on either
// stack keeps the same deleted layer, the layer is that record's to bring back or free, so
// `record` lets go of it without freeing it.
void LeaveSharedKeptLayer(const SessionHistoryStack& undo, const SessionHistoryStack& redo,
                          SessionHistoryAction& record);

// True when the slot of the record (`slot`, track or master) still holds the instance
// `pluginRef` names.
bool HistoryPluginStillInSlot(Song* song, const SessionHistoryAction& action);

// A cell's layer mute and solo states as history keeps them, and their restore.
std::vector<LayerMuteSoloState> CaptureLayerMuteSolo(const Scene& cell);
void RestoreLayerMuteSolo(Scene& cell, const std::vector<LayerMuteSoloState>& states);

// Asks for a new warp render of the layer.
void RequestLayerWarpRenderForHistory(CoreThread& core, Layer* layer);

}  // namespace tw
