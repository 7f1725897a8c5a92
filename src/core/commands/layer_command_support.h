#pragma once
// What the layer, MIDI clip, import and warp command handlers share: finding a layer from the
// page's {trackId, sceneIndex, layerId}, the value clamps of region and fade edits, and the
// layer copy used by duplicates, drops and spreads. Core thread only; callers hold the Song's
// structure mutex where a function says so.
#include <cstdint>

namespace tw {

class Layer;
class Scene;
class Song;
class Track;

// A resolved layer target. `layer` is null when the target does not resolve.
struct LayerTarget {
  Track* track = nullptr;
  Scene* cell = nullptr;
  Layer* layer = nullptr;
};

// The track by id, its cell at sceneIndex and in it the layer whose id matches, else the pool
// slot at that position (Scene::find_layer); a free slot does not resolve. Caller holds the
// structure mutex.
LayerTarget ResolveLayerTarget(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerId);

// The fade a request may store: 0 for a negative request, else at most the selection's length
// less the other fade; 0 for a layer whose clip has no frames.
int32_t ClampLayerFadeLength(int32_t requested, float start, float end, int64_t clipFrames, int32_t otherFade);

// A region forced inside a clip of `frames` frames (no upper limit for 0 frames): negatives
// become 0, each end at most frames - 1, and the end at least the start.
void ClampLayerRange(float& start, float& end, int64_t frames);

// The playhead a region edit leaves: the current one when it is finite, not negative, and the
// selection switch is off or it lies in [start, min(end + 1, frames)); else the start.
float KeepPlayheadInRange(float playhead, bool useSelection, float start, float end, int64_t frames);

// Copies the playback state of `source` into the slot `destination` under the id `id` (named
// "Layer_<id>"): the clip is shared, MIDI data copied, values, markers and the region taken
// over. The selection switch, play start, start mode, time-stretch switch and reverse sync mode
// stay the destination's. Caller holds the structure mutex.
void CopyLayerInto(Layer* source, Layer* destination, int32_t id);

// Whether the cell holds a used layer (true for a missing cell, which nothing can fill) and
// whether it has a free slot that no history record holds (false for a missing cell).
bool CellHasUsedLayer(const Scene* cell);
bool CellHasFreeLayerSlot(const Scene* cell);

// A multi-bar clip placed whole on a track of quantize mode 1 (a drop, a pool clip, a promoted
// take) plays its first bar. Caller holds the structure mutex.
void FitImportedLayerToFirstBar(Track* track, Layer* layer);

// Sets the track's reverse flag and that of every layer slot of its cells. Caller holds the
// structure mutex.
void ApplyTrackReverseToLayers(Track* track, bool value);

// The region of a layer as a kind-24 history record holds it.
struct LayerRegionValues {
  float start = 0.0f;
  float end = 0.0f;
  float playhead = 0.0f;
  float playStart = 0.0f;
  double playbackBars = 0.0;
};
LayerRegionValues CaptureLayerRegion(const Layer* layer);

}  // namespace tw
