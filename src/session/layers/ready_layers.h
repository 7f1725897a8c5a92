#pragma once
// Layers made ready off the core thread, for a cell's slot that never held material and must
// take some while audio plays: a take's start, a clip dropped or pasted into a cell. A cell's
// pool holds no layer in such a slot (see Scene), so that an empty cell costs a few words per
// slot; the layer comes with what fills the slot. The note tables a MIDI layer plays with come
// the same way when it gets MIDI. The worker of the take spaces (take_space.h) keeps both ready.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "session/layers/layer.h"
#include "session/layers/layer_midi_notes.h"
#include "session/layers/ready_supply.h"

namespace tw {

class ReadyLayers {
 public:
  // Layers kept ready beyond one for each armed track (whose take on the next bar may start in a
  // slot that never held a layer): for the fills of a batch of commands, until the worker makes
  // more. At most kMaxReady wait at once.
  static constexpr int kReady = 32;
  static constexpr int kMaxReady = 2048;
  // Note tables kept ready: for the MIDI takes of a bar and the MIDI a batch of commands brings.
  static constexpr int kReadyNoteTables = 8;

  // Layers that requests provided and no slot took yet, at most.
  static constexpr int kMaxProvided = 4096;

  ReadyLayers() = default;
  // Deletes the ready and the provided layers.
  ~ReadyLayers();
  ReadyLayers(const ReadyLayers&) = delete;
  ReadyLayers& operator=(const ReadyLayers&) = delete;

  // A blank layer with no track (Layer::attach names it): a provided one, else a ready one when
  // there is one (neither waits nor allocates), else one made here (counted, and logged once).
  // Null only when memory ran out. Core thread.
  Layer* take();
  // Makes `count` blank layers for the slots a command is about to fill on the core thread all at
  // once (a spread fills one in every other cell of its track), beyond the ready ones, so that it
  // finds them there; what it does not take waits for later fills. Up to kMaxProvided wait at a
  // time. Any thread but the core thread.
  void provide(size_t count);
  // Provided layers no slot took yet. Any thread.
  int provided() const noexcept { return providedCount_.load(std::memory_order_relaxed); }
  // Cleared note tables, the same way. Core thread.
  LayerMidiNotes* take_note_tables();
  // Ready layers and note tables, and the takes that found none since start. Any thread.
  int ready() const noexcept { return ready_.ready(); }
  uint64_t shortfalls() const noexcept { return ready_.shortfalls(); }
  int ready_note_tables() const noexcept { return noteTables_.ready(); }
  uint64_t note_table_shortfalls() const noexcept { return noteTables_.shortfalls(); }

  // One round: keeps a layer ready for each of the `armedTracks` tracks armed now and kReady
  // more, and the note tables. The take spaces' worker.
  void serve(int armedTracks);

 private:
  ReadySupply<Layer, kMaxReady> ready_;
  ReadySupply<LayerMidiNotes, 64> noteTables_;
  // Provided layers, linked through Layer::readyNext: pushed by any thread, taken whole into the
  // core thread's own list, which take() empties first.
  std::atomic<Layer*> provided_{nullptr};
  Layer* providedTaken_ = nullptr;  // core thread
  std::atomic<int> providedCount_{0};
};

// A blank layer for a slot of `scene` in `track`: from the ready layers on the core thread (see
// IsCoreWaitThread), made here on any other. Null only when memory ran out.
Layer* MakeSlotLayer(Track* track, Scene* scene);

// Cleared note tables for a layer that starts to play MIDI: from the ready tables on the core
// thread, made here on any other. Null only when memory ran out.
LayerMidiNotes* TakeLayerMidiNotes();
// Frees tables a layer no longer plays with: off the core thread when called on it (never
// waits, allocates or frees there), here on any other. Null is ignored.
void GiveBackLayerMidiNotes(LayerMidiNotes* notes) noexcept;

}  // namespace tw
