#pragma once
// A layer whose warp render a project restore asked for before the engine may play again. The
// core thread collects them when it resumes after a project load and waits for their renders
// before it re-enables the engine.
#include <cstdint>
#include <memory>

namespace tw {

class Layer;
namespace warp {
class LayerWarpRenderPublication;
}

struct PreparedProjectRestoreLayer {
  int32_t trackId = -1;
  int32_t sceneId = -1;  // the scene index within the track
  int32_t layerId = -1;
  uint64_t warpRequestKey = 0;  // the render request's generation; 0 = none was made
  // The layer's publication when the request was made; a later replacement makes it stale.
  std::shared_ptr<warp::LayerWarpRenderPublication> publication;
};

// Whether a layer's sound depends on a warp render after a restore: in use, with audio material,
// and warped, time-stretched or tuned by more than 1e-12 semitones. Caller holds the Song's
// structure mutex (core thread, or the UI thread while the core is stopped).
bool LayerNeedsRestoreWarpRender(const Layer& layer);

// Whether the render asked for with `key` has been published on `publication`: the key is
// non-zero, the published generation equals the requested one and neither is below the key.
// Any thread.
bool RestoreWarpRenderReady(const warp::LayerWarpRenderPublication& publication, uint64_t key);

}  // namespace tw
