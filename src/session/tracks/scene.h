#pragma once
// A track's cell for one scene: a pool of layer slots handed out as material enters the cell,
// and the mute and solo interplay among them. The pool is one array of layer pointers made with
// the cell: a slot that never held material holds no layer (null), which counts as a free, blank
// slot with id -1 wherever the pool is read; its layer is made when material first enters it
// (from the ready layers on the core thread) and stays for reuse. Scene operations take no lock
// of their own; they run on the core thread (and in the project loader), whose callers serialise
// them.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <vector>

#include "runtime/pi_mutex.h"
#include "queue/relaxed_atomic.h"

namespace tw {

class Layer;
class Sampler;
class Song;
class Track;

class Scene {
 public:
  Scene();
  // Destroys every layer of the pool.
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Pool size for a quantize mode: 256 for 0, 128 for 1 and 2, 512 for 3 and anything else.
  static size_t pool_size_for_mode(int quantizeMode);
  // What a fresh cell of a track with this quantize mode costs in memory: the cell, its pool of
  // empty slots and the lists sized to it. An estimate from the real sizes, for sizing a session.
  // Any thread.
  static uint64_t estimated_cell_bytes(int quantizeMode);

  // Grows the pool to at least n free slots, which hold no layer (nothing without an owner
  // track). The owner track is only named, never read, so that a builder may fill a cell no
  // other thread sees yet outside the structure lock. Core thread, or any thread for such a cell.
  void ensure_preallocated_layers(size_t n);
  // The layer of slot `at`, made for the slot (free, blank, id -1) when the slot never held one
  // (see MakeSlotLayer); null when `at` is past the pool or memory ran out. The caller holds the
  // Song's structure lock or owns the cell alone.
  Layer* slot_layer(size_t at);
  // The first slot that is free and takeable (not kept for an undo), or that never held a layer;
  // the pool's size when there is none. With `blank`, only such a slot that holds no clip or
  // MIDI data.
  size_t first_takeable_slot(bool blank) const;
  // On a MIDI track: gives note tables to the layers that hold MIDI without them (see
  // Layer::take_midi_notes). Nothing on other tracks. Core thread outside the block render, or
  // the project build.
  void prepare_midi_note_tables();
  // Takes the first takeable slot for an empty layer; null when none is free.
  Layer* add_layer();
  // Takes a slot and links the pool clip `clipId` with the playback defaults; null when the
  // clip is unknown or no slot is free.
  Layer* add_layer_from_pool(int clipId);
  // Takes an empty slot and starts recording into it (a new MidiClip on a MIDI track, else a new
  // empty pool clip). Throws std::runtime_error without owner track or song; null (with a log
  // line) when no slot is free.
  Layer* start_recording_new_layer();
  // 1 + the largest Id of the pool (free slots included); renames `layer` "Layer_<id>".
  int next_layer_id(bool rename, Layer* layer);
  // The entry whose Id equals the argument, else the entry at that index, else null.
  Layer* find_layer(int idOrIndex);
  void remove_layer(Layer* layer);
  void release_layer(Layer* layer, bool remember);
  bool restore_released_layer();
  void clear_layers();
  // Frees the played layers whose feedback has faded; true when any was freed. Core thread (the
  // block render): never waits for the Song's lock, and while another thread holds it frees
  // nothing until a later block.
  bool release_faded_layers(const std::vector<Layer*>& played);
  void mute_layer(Layer* layer);
  void solo_layer(Layer* layer);
  std::vector<uint64_t> capture_layer_mute_solo() const;
  void restore_layer_mute_solo(const std::vector<uint64_t>& records);
  bool swap_layer_pool(Scene* other, size_t n);
  // Atomically exchanges StopButtonEnabled; true when the value changed.
  bool set_stop_button_enabled(bool enabled);
  // Gives editStamp a value no cell had before. Call after an edit that may have changed what
  // the cell holds, on the thread that made it (Song::mark_cell_edited). Never allocates or waits.
  void mark_edited();

  // Pools up to this size keep an index of the slots the block render must visit.
  static constexpr size_t kIndexedSlotLimit = 1024;
  // Notes that `layer`'s slot became live or started recording, so the block render visits it
  // (and the owner track's cellsMayHoldUsedSlots and usedSlotMarks). Call after the slot's flags
  // are set, on the thread that sets them; never allocates or waits. Nothing for a layer outside
  // the pool.
  void mark_slot_in_use(const Layer* layer);
  // Writes to `out` (room for kIndexedSlotLimit) the pool indices, in pool order, of every slot
  // in use: live, recording, or free but still holding a clip or MIDI data (released for an undo
  // or a redo); forgets the others. Returns the count, or -1 when the pool is larger than the
  // index and the caller must visit the whole pool. Core thread (the block render and the walks
  // of ForEachIndexedSlot); never allocates or waits.
  int collect_slots_in_use(uint16_t* out);
  // Calls visit(Layer*), or visit(Layer*, size_t slot), for each non-null slot that
  // collect_slots_in_use names, in pool order (the whole pool when it is not indexed), until
  // visit returns false; false when it was stopped. Every live or recording slot is among them,
  // so a walk for those costs what the cell holds, not its pool. `collected`, when given, gets
  // collect_slots_in_use's count. Core thread.
  template <typename Visit>
  bool visit_slots_in_use(Visit&& visit, int* collected = nullptr) {
    std::array<uint16_t, kIndexedSlotLimit> indexed;
    const int count = collect_slots_in_use(indexed.data());
    if (collected != nullptr) *collected = count;
    const size_t visits = count >= 0 ? static_cast<size_t>(count) : layers.size();
    for (size_t k = 0; k < visits; ++k) {
      const size_t slot = count >= 0 ? indexed[k] : k;
      Layer* l = layers[slot];
      if (l == nullptr) continue;
      bool goOn = true;
      if constexpr (std::is_invocable_v<Visit&, Layer*, size_t>) {
        goOn = visit(l, slot);
      } else {
        goOn = visit(l);
      }
      if (!goOn) return false;
    }
    return true;
  }
  // Writes to `out` (room for kIndexedSlotLimit) the pool indices, in pool order, of every slot
  // the index marks as maybe in use (a superset of the slots in use), without pruning it. Returns
  // the count, or -1 when the index is not valid for the pool and the caller must visit the whole
  // pool. Any thread, under the Song's structure mutex; never allocates or waits.
  int peek_slots_maybe_in_use(uint16_t* out) const;
  // False only when the index is valid and marks no slot, so that no slot is in use: what a cell
  // linked into a track tells its cellsMayHoldUsedSlots. Any thread; never allocates or waits.
  bool may_hold_slots_in_use() const;

  int32_t id = -1;
  std::string name;
  PiMutex mutex{CoreWait::kClipMutex};  // for callers; no Scene operation takes it
  std::unordered_map<Layer*, bool> mutedBeforeSolo;
  bool hasMutedBeforeSolo = false;
  Song* song = nullptr;
  Track* ownerTrack_ = nullptr;
  std::atomic<bool> StopButtonEnabled{true};  // exchanged by the core, read with acquire
  // What the cell holds, as of its last edit: a value of the cell's own from a process-wide
  // count (a new cell takes the next one, mark_edited another), so that two cells never share
  // one. A copy built off the core thread reads it before the cell, and is linked only while the
  // cell at that place still has it. Written by the thread that edits the cell; any thread reads.
  std::atomic<uint64_t> editStamp;
  std::vector<Layer*> recycleSlots;
  size_t recycleCursor = 0;
  std::vector<Sampler*> samplers = std::vector<Sampler*>(8, nullptr);
  std::vector<Layer*> layers;
  std::vector<Layer*> releasedSlots;
  // !releasedSlots.empty(), kept by the core thread for readers on other threads (a track's
  // state reports whether a layer can be redone).
  RelaxedAtomic<bool> hasReleasedSlots{false};

 private:
  // Takes slot `at` for new material (its layer made when it has none); null when memory ran out.
  Layer* take_slot_(size_t at);
  void reset_to_free_slot_(Layer* layer);
  void drop_content_(Layer* layer);
  void republish_layers_();
  void size_slot_lists_(size_t n);
  bool fill_empty_pool_();
  void invalidate_slot_index_();

  // One bit per pool slot that may be live or recording: set by mark_slot_in_use, cleared by
  // collect_slots_in_use when the slot turns out free. A superset of the slots in use; the
  // block render visits only these instead of every slot of the pool.
  std::array<std::atomic<uint64_t>, kIndexedSlotLimit / 64> slotsInUse_{};
  // The pool the bits describe; a different array or size sets every bit on the next collect.
  std::atomic<Layer* const*> indexedPool_{nullptr};
  std::atomic<size_t> indexedSlotCount_{0};
};

}  // namespace tw
