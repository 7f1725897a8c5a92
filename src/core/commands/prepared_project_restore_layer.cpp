/*
 * Tells from a layer's settings whether it needs a warp render, and from two generation counters
 * whether that render has arrived.
 */
#include "core/commands/prepared_project_restore_layer.h"

#include <cmath>

#include "dsp/warp/layer_warp_render_publication.h"
#include "session/layers/layer.h"

namespace tw {

bool LayerNeedsRestoreWarpRender(const Layer& layer) {
  if (layer.slotFree || layer.clip == nullptr) return false;
  return layer.WarpEnabled || layer.TimeStretchEnabled || layer.globalTimeStretch ||
         std::fabs(layer.TuneSemitones) > 1e-12;
}

bool RestoreWarpRenderReady(const warp::LayerWarpRenderPublication& publication, uint64_t key) {
  if (key == 0) return false;
  const uint64_t requested = publication.requestedGeneration();
  const uint64_t published = publication.publishedGeneration();
  // With key 5, requested 7 and published 5 this is false; once published reaches 7 it is true.
  return published == requested && published >= key && requested >= key;
}

}  // namespace tw
