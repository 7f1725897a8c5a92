/*
 * Builds a free-standing Scene from one track cell, layer by layer, so that an undo record can
 * keep the cell's content after the cell itself has changed.
 */
#include "core/cell_history_clone.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/layer_command_support.h"
#include "session/layer.h"
#include "session/scene.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

Scene* cloneCellForHistory(Track* track, int sceneIndex) {
  if (!track || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size()) return nullptr;
  Scene* source = track->scenes[static_cast<size_t>(sceneIndex)];
  if (!source) return nullptr;
  auto* copy = new Scene();
  copy->song = track->song;
  copy->ownerTrack_ = track;
  copy->id = sceneIndex;
  {
    std::lock_guard<std::mutex> lock(copy->mutex);
    copy->name = track->song ? track->song->get_scene_name(sceneIndex) : std::string();
  }
  // Asks for at least as many layers as the source lists, so that a source grown beyond the mode's
  // pool size still has room in the copy.
  copy->ensure_preallocated_layers(
      std::max<uint64_t>(Track::layer_pool_size_for_mode(track->quantizeMode), source->layers.size()));
  track->share_samplers_with_scene(copy);
  copy->StopButtonEnabled.store(source->StopButtonEnabled.load(std::memory_order_acquire), std::memory_order_release);
  for (Layer* layer : source->layers) {
    if (!layer || layer->slotFree) continue;
    Layer* slot = copy->add_layer();
    if (!slot) {
      delete copy;
      return nullptr;
    }
    // Passing the source's own Id, not the slot's, lets the copy keep the ids the cell had.
    CopyLayerInto(layer, slot, layer->Id);
    slot->scene = copy;
    slot->track = track;
    slot->playing = layer->playing.load();
  }
  return copy;
}

}  // namespace tw
