/*
 * Supplies blank layers and MIDI note tables so that the core thread seldom has to allocate them.
 * Layers come from a list that provide() fills on request, then from the supply serve() tops up,
 * and are made on the spot when both are empty. The free functions at the end choose by calling
 * thread: the core thread draws on these stocks, while others allocate directly.
 */
#include "session/layers/ready_layers.h"

#include <new>
#include <utility>

#include "queue/off_core_reclaimer.h"
#include "runtime/core_wait.h"
#include "session/layers/take_space.h"

namespace tw {
namespace {

Layer* MakeBlank() noexcept {
  try {
    return new Layer();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

LayerMidiNotes* MakeNoteTables() noexcept { return new (std::nothrow) LayerMidiNotes(); }

}  // namespace

ReadyLayers::~ReadyLayers() {
  for (Layer* list : {provided_.exchange(nullptr), std::exchange(providedTaken_, nullptr)}) {
    while (list != nullptr) delete std::exchange(list, list->readyNext);
  }
}

void ReadyLayers::provide(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (providedCount_.load(std::memory_order_relaxed) >= kMaxProvided) return;
    Layer* layer = MakeBlank();
    if (layer == nullptr) return;
    // Counted before it is linked, so that a take() right after the push can't bring the count
    // below zero.
    providedCount_.fetch_add(1, std::memory_order_relaxed);
    Layer* top = provided_.load(std::memory_order_relaxed);
    // A failed exchange reloads `top`, so the link is set again on each try.
    do {
      layer->readyNext = top;
    } while (!provided_.compare_exchange_weak(top, layer, std::memory_order_release, std::memory_order_relaxed));
  }
}

Layer* ReadyLayers::take() {
  // The whole list is detached at once, so no single node is popped while others push. Layers
  // provided as A, B, C in one call come out as C, B, A.
  if (providedTaken_ == nullptr) providedTaken_ = provided_.exchange(nullptr, std::memory_order_acquire);
  if (Layer* layer = providedTaken_) {
    providedTaken_ = std::exchange(layer->readyNext, nullptr);
    providedCount_.fetch_sub(1, std::memory_order_relaxed);
    return layer;
  }
  return ready_.take(TakeSpaces::instance().wake(),
                     "[DIAG] ReadyLayerShortfall: a cell's new layer is made on the core thread", MakeBlank);
}

LayerMidiNotes* ReadyLayers::take_note_tables() {
  return noteTables_.take(TakeSpaces::instance().wake(),
                          "[DIAG] ReadyNoteTablesShortfall: a MIDI layer's note tables are made on the core thread",
                          MakeNoteTables);
}

void ReadyLayers::serve(int armedTracks) {
  // With 4 armed tracks this asks for 36 layers; fill() caps the number at kMaxReady.
  ready_.fill(kReady + armedTracks, MakeBlank);
  noteTables_.fill(kReadyNoteTables, MakeNoteTables);
}

Layer* MakeSlotLayer(Track* track, Scene* scene) {
  Layer* layer = IsCoreWaitThread() ? TakeSpaces::instance().layers().take() : MakeBlank();
  if (layer != nullptr) layer->attach(track, scene);
  return layer;
}

LayerMidiNotes* TakeLayerMidiNotes() {
  return IsCoreWaitThread() ? TakeSpaces::instance().layers().take_note_tables() : MakeNoteTables();
}

void GiveBackLayerMidiNotes(LayerMidiNotes* notes) noexcept { DeleteOffCoreThread(notes); }

}  // namespace tw
