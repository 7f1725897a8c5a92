#pragma once
// What the two halves of the history apply share: the value and setting kinds live in their
// own file. Core thread only; not for use outside the history apply.
#include <vector>

#include "core/layer_mute_solo_state.h"
#include "core/session_history_action.h"

namespace tw {

class CoreThread;
class Layer;
class Scene;
class Song;

// Applies the value and setting kinds (layer, track, master, tempo, metronome, session, routing,
// names, scene chain, preferences); false for any other kind or a failed check.
bool ApplySessionHistoryValue(CoreThread& core, Song* song, SessionHistoryAction& action,
                              SessionHistoryAction& opposite);

// A cell's layer mute and solo states as history keeps them, and their restore.
std::vector<LayerMuteSoloState> CaptureLayerMuteSolo(const Scene& cell);
void RestoreLayerMuteSolo(Scene& cell, const std::vector<LayerMuteSoloState>& states);

// Asks for a new warp render of the layer.
void RequestLayerWarpRenderForHistory(CoreThread& core, Layer* layer);

}  // namespace tw
