#include "session/tracks/scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/local_timestamp.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/ui_event_publishers.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_checks.h"
#include "session/layers/midi_take_kit.h"
#include "session/layers/ready_layers.h"
#include "session/layers/take_space.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// A slot that never held a layer (null) is free, takeable and empty.
bool IsTakeable(const Layer* l) { return !l || (l->slotFree && !l->slotReserved); }
bool IsEmpty(const Layer* l) { return !l || (!l->clip && !l->midi); }
// Live, recording, or free but still holding a clip or MIDI data (a slot released for an undo
// or a redo): the slots the index keeps.
bool SlotInUse(const Layer* l) { return l && (!l->slotFree || l->recording || !IsEmpty(l)); }

// A take's clip name: the track's name (read under its name lock), "_", the layer id, "_" and
// the local time's stamp, written into the name's own room (a take's clip comes with room for
// it) and cut where a clip's name must end.
void WriteTakeName(Track& track, int32_t layerId, std::string& name) {
  track.copy_name_into(name);
  char tail[48];
  char* end = tail;
  *end++ = '_';
  end = std::to_chars(end, tail + sizeof(tail), layerId).ptr;
  *end++ = '_';
  char stamp[kLocalTimestampChars + 1];
  FormatLocalTimestampInto(std::time(nullptr), stamp);
  end = std::copy_n(stamp, kLocalTimestampChars, end);
  name.append(tail, end);
  const size_t limit = NameLimitBytes(NameKind::kClip);
  if (name.size() > limit) name.resize(CutUtf8(name, limit).size());
}

// Where cells take their edit stamps from: never the same value twice.
std::atomic<uint64_t> g_cellEditStamps{0};

uint64_t NextCellEditStamp() { return g_cellEditStamps.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

Scene::Scene() : editStamp(NextCellEditStamp()) {}

void Scene::mark_edited() { editStamp.store(NextCellEditStamp(), std::memory_order_release); }

Scene::~Scene() {
  for (Layer* l : layers) delete l;
  layers.clear();
  releasedSlots.clear();
  recycleSlots.clear();
  mutedBeforeSolo.clear();
}

size_t Scene::pool_size_for_mode(int quantizeMode) {
  switch (quantizeMode) {
    case 0:
      return 256;
    case 1:
    case 2:
      return 128;
    default:
      return 512;
  }
}

uint64_t Scene::estimated_cell_bytes(int quantizeMode) {
  // Each heap block carries the allocator's header; the pool and the two lists sized to it are
  // arrays of pointers.
  constexpr uint64_t kHeapBlockOverhead = 16;
  return sizeof(Scene) + 3 * (pool_size_for_mode(quantizeMode) * sizeof(Layer*) + kHeapBlockOverhead);
}

void Scene::reset_to_free_slot_(Layer* l) {
  l->Id = -1;
  l->name.clear();
  l->clip = nullptr;
  l->set_midi_clip(nullptr);
  l->slotFree = true;
  l->playing = false;
  l->Solo = false;
  l->Mute = false;
  l->seek(-1.0f, 0.0f);
  l->set_loop_index(-1);
}

void Scene::ensure_preallocated_layers(size_t n) {
  if (n == 0) return;
  if (!ownerTrack_) {
    TW_LOG(3, 3) << "[Scene] ensure_preallocated_layers: ownerTrack_ is nullptr (sceneId=" << id << ")\n";
    return;
  }
  const size_t before = layers.size();
  // Only the array: a slot gets its layer when material first enters it.
  if (before < n) layers.resize(n, nullptr);
  size_slot_lists_(n);
  if (before == 0) {
    // A new pool holds only free slots: its index starts valid and empty, so that neither the
    // block render nor the material census visits its slots before one is used.
    for (std::atomic<uint64_t>& word : slotsInUse_) word.store(0, std::memory_order_relaxed);
    indexedSlotCount_.store(layers.size(), std::memory_order_relaxed);
    indexedPool_.store(layers.data(), std::memory_order_release);
  } else if (layers.size() != before) {
    invalidate_slot_index_();
  }
}

void Scene::size_slot_lists_(size_t n) {
  recycleSlots.reserve(n);
  // A track's undo remembers a released slot of the pool here, on the core thread.
  releasedSlots.reserve(n);
  recycleCursor = std::min(recycleCursor, recycleSlots.size());
}

Layer* Scene::slot_layer(size_t at) {
  if (at >= layers.size() || !ownerTrack_) return nullptr;
  if (Layer* l = layers[at]) return l;
  Layer* l = MakeSlotLayer(ownerTrack_, this);
  if (!l) {
    TW_LOG(1, 1) << "[Scene] slot_layer: no memory for a layer (sceneId=" << id << " slot=" << at << ")\n";
    return nullptr;
  }
  reset_to_free_slot_(l);
  layers[at] = l;
  return l;
}

size_t Scene::first_takeable_slot(bool blank) const {
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer* l = layers[i];
    if (IsTakeable(l) && (!blank || IsEmpty(l))) return i;
  }
  return layers.size();
}

void Scene::prepare_midi_note_tables() {
  if (!ownerTrack_ || ownerTrack_->type.load() != TrackType::kMidi) return;
  for (Layer* l : layers) {
    if (l) l->take_midi_notes();
  }
}

bool Scene::fill_empty_pool_() {
  if (layers.empty() && ownerTrack_) ensure_preallocated_layers(pool_size_for_mode(ownerTrack_->quantizeMode));
  return !layers.empty();
}

void Scene::drop_content_(Layer* l) {
  l->reset_warp_publication();
  l->clip = nullptr;
  l->set_midi_clip(nullptr);
}

Layer* Scene::take_slot_(size_t at) {
  Layer* l = slot_layer(at);
  if (!l) return nullptr;
  drop_content_(l);
  l->clear_warp_markers();
  l->Id = next_layer_id(true, l);
  l->slotFree = false;
  l->slotReserved = false;
  l->Solo = false;
  l->Mute = false;
  l->ReverseSyncMode.store(ownerTrack_ && ownerTrack_->reverseSyncMode == 1 ? 1 : 0);
  StopButtonEnabled.exchange(true, std::memory_order_acq_rel);
  mark_slot_in_use(l);
  return l;
}

int Scene::next_layer_id(bool rename, Layer* layer) {
  int32_t highest = -1;
  for (const Layer* l : layers) {
    if (l) highest = std::max(highest, l->Id.load());
  }
  const int next = highest + 1;
  if (rename && layer) layer->name = "Layer_" + std::to_string(next);
  return next;
}

Layer* Scene::add_layer() {
  fill_empty_pool_();
  if (Layer* l = take_slot_(first_takeable_slot(false))) return l;
  TW_LOG(3, 3) << "Scene::add_layer - No free Layer slots available (sceneId=" << id << ")\n";
  return nullptr;
}

Layer* Scene::add_layer_from_pool(int clipId) {
  AudioClip* clip = song ? song->get_AudioClip(clipId) : nullptr;
  if (!clip) {
    TW_LOG(3, 3) << "AudioClip con ID " << clipId << " no encontrado en la pool.\n";
    return nullptr;
  }
  fill_empty_pool_();
  if (Layer* l = take_slot_(first_takeable_slot(false))) {
    l->clip = clip;
    l->playing = true;
    l->Gain = 1.0f;
    l->Volume = 0.7f;
    l->Reverse = false;
    l->set_time_stretch_enabled(false);
    l->set_tune_semitones(0.0);
    l->feedbackGain = ownerTrack_ ? ownerTrack_->feedback.load() : 1.0f;
    l->PlayMode = 1;
    l->FeedbackCounter = 0.0f;
    l->bump_phase_revision();
    l->set_play_start(0.0f);
    l->refresh_start_mode();
    l->UseSelection = true;
    l->set_pan(0.5f);
    l->bump_phase_revision();
    l->set_start_point(0.0f);
    l->set_end_point(static_cast<float>(clip->frames - 1));
    l->bump_phase_revision();
    return l;
  }
  TW_LOG(3, 3) << "Scene::add_layer_from_pool - No free Layer slots available (sceneId=" << id << ")\n";
  return nullptr;
}

Layer* Scene::start_recording_new_layer() {
  if (!ownerTrack_ || !song) throw std::runtime_error("Invalid track or song pointer in Scene");
  // The page's lookups read the cell's pool and a slot's id and clip under the Song's lock; a
  // new take's slot is set up under it too (its clip is made under it already).
  std::lock_guard structure(song->structureMutex);
  const int mode = ownerTrack_->quantizeMode;
  ensure_preallocated_layers(pool_size_for_mode(mode));
  const bool midiTrack = ownerTrack_->type.load() == TrackType::kMidi;
  Layer* slot = nullptr;
  if (mode != QuantizeMode::kRandomLength) {
    for (Layer* l : releasedSlots) {
      if (IsTakeable(l)) drop_content_(l);
    }
    releasedSlots.clear();
    hasReleasedSlots = false;
  } else {
    while (recycleCursor < recycleSlots.size()) {
      Layer* l = recycleSlots[recycleCursor++];
      if (IsTakeable(l) && IsEmpty(l)) {
        slot = l;
        break;
      }
    }
    if (recycleCursor >= recycleSlots.size()) {
      recycleSlots.clear();
      recycleCursor = 0;
    }
  }
  if (!slot) slot = slot_layer(first_takeable_slot(true));
  if (!slot) {
    TW_LOG(3, 3) << "Scene::start_recording_new_layer - No free Layer slots available (sceneId=" << id << ")\n";
    return nullptr;
  }
  // A MIDI take's clip and chunk queues come ready, so that its start neither allocates nor frees.
  MidiTakeKit* midiTake = nullptr;
  if (midiTrack) {
    midiTake = TakeSpaces::instance().take_midi_kit();
    if (!midiTake) throw std::bad_alloc();
  }
  slot->clear_warp_markers();
  slot->slotFree = false;
  mark_slot_in_use(slot);
  StopButtonEnabled.exchange(true, std::memory_order_acq_rel);
  slot->playing = false;
  slot->Solo = false;
  slot->Mute = false;
  slot->Volume = 1.0f;
  slot->set_pan(0.5f);
  slot->Reverse = false;
  slot->bump_phase_revision();
  slot->ReverseSyncMode.store(ownerTrack_->reverseSyncMode == 1 ? 1 : 0);
  const std::shared_ptr<const SongSettings> prefs = SharedPreferencesSnapshot();
  const double rate = EngineSampleRateOr44100();
  slot->FadeIn = LayerFadeFramesFromMs(prefs->layerFadeInMs, prefs->layerFadeMsMax, rate);
  slot->FadeOut = LayerFadeFramesFromMs(prefs->layerFadeOutMs, prefs->layerFadeMsMax, rate);
  slot->feedbackGain = 1.0f;
  slot->FeedbackCounter = 0.0f;
  slot->seek(-1.0f, 0.0f);
  slot->set_loop_index(-1);
  slot->Id = next_layer_id(true, slot);
  if (midiTrack) {
    slot->clip = nullptr;
    slot->set_midi_clip(std::exchange(midiTake->clip, nullptr));
  } else {
    // The clip comes from the take supply with room for its name, and its name is written into
    // that room, so that a take's start neither allocates nor frees here (nor takes the C
    // library's time-zone lock for the stamp).
    size_t inputs = 0;
    {
      std::lock_guard channels(ownerTrack_->channelsMutex);
      inputs = ownerTrack_->inChannels.size();
      if (IsVerboseLogEnabled(1)) {
        LogLine line(3, __func__, static_cast<uint32_t>(__LINE__));
        line.stream() << "[REC] Scene::start_recording_new_layer trackId=" << ownerTrack_->id << " sceneId=" << id
                      << " inChs(" << inputs << "): ";
        for (int32_t ch : ownerTrack_->inChannels) line.stream() << ch << ' ';
        line.stream() << '\n';
      }
    }
    AudioClip* clip = song->create_take_AudioClip(std::max<int>(1, static_cast<int>(inputs)));
    slot->clip = clip;
    WriteTakeName(*ownerTrack_, slot->Id, clip->name);
  }
  slot->start_recording(midiTake);
  return slot;
}

Layer* Scene::find_layer(int idOrIndex) {
  for (Layer* l : layers) {
    if (l && l->Id == idOrIndex) return l;
  }
  if (idOrIndex >= 0 && static_cast<size_t>(idOrIndex) < layers.size()) return layers[static_cast<size_t>(idOrIndex)];
  return nullptr;
}

void Scene::remove_layer(Layer* l) {
  if (!l) return;
  l->playing = false;
  l->Solo = false;
  l->Mute = false;
  l->slotFree = true;
  l->slotReserved = false;
  l->seek(-1.0f, 0.0f);
  l->set_loop_index(-1);
  drop_content_(l);
  releasedSlots.erase(std::remove(releasedSlots.begin(), releasedSlots.end(), l), releasedSlots.end());
  hasReleasedSlots = !releasedSlots.empty();
}

void Scene::release_layer(Layer* l, bool remember) {
  if (!l) return;
  l->playing = false;
  l->slotFree = true;
  if (remember && std::find(releasedSlots.begin(), releasedSlots.end(), l) == releasedSlots.end()) {
    releasedSlots.push_back(l);
    hasReleasedSlots = true;
  }
}

bool Scene::restore_released_layer() {
  if (releasedSlots.empty()) return false;
  Layer* l = releasedSlots.back();
  if (!l || !l->slotFree) {
    releasedSlots.pop_back();
    hasReleasedSlots = !releasedSlots.empty();
    return false;
  }
  if (l->clip && (!song || song->get_AudioClip(l->clip->id) != l->clip)) return false;
  releasedSlots.pop_back();
  hasReleasedSlots = !releasedSlots.empty();
  const bool audio = l->clip && l->clip->frames > 0;
  const bool midiData = l->midi && (!l->midi->events.empty() || l->midi->lengthSamples != 0);
  if (!audio && !midiData) return false;
  l->slotReserved = false;
  l->slotFree = false;
  mark_slot_in_use(l);
  StopButtonEnabled.exchange(true, std::memory_order_acq_rel);
  l->playing = true;
  return true;
}

void Scene::clear_layers() {
  for (Layer* l : layers) {
    if (!l) continue;
    l->playing = false;
    l->Solo = false;
    l->Mute = false;
    l->slotFree = true;
    l->slotReserved = false;
    drop_content_(l);
  }
  releasedSlots.clear();
  hasReleasedSlots = false;
  recycleSlots.clear();
  recycleCursor = 0;
}

bool Scene::release_faded_layers(const std::vector<Layer*>& played) {
  const auto faded = [](const Layer* l) { return IsLive(l) && !l->recording && l->clip && !(l->feedbackGain > 1e-4f); };
  if (std::none_of(played.begin(), played.end(), faded)) return false;
  // The page's full refresh reads a slot's clip under the Song's lock on the UI thread: the slots
  // are let go under it too, or, while that thread holds it, in a later block (the render never
  // waits for it).
  std::unique_lock<RecursivePiMutex> structure;
  if (song) {
    structure = std::unique_lock(song->structureMutex, std::try_to_lock);
    if (!structure.owns_lock()) return false;
  }
  bool freed = false;
  const bool recycle = ownerTrack_ && ownerTrack_->quantizeMode == QuantizeMode::kRandomLength;
  for (Layer* l : played) {
    if (!faded(l)) continue;
    l->playing = false;
    l->slotFree = true;
    l->clip = nullptr;
    // recycleSlots was reserved to the pool size, so this push never allocates on the render path.
    if (recycle && recycleSlots.size() < recycleSlots.capacity()) recycleSlots.push_back(l);
    freed = true;
  }
  return freed;
}

void Scene::mute_layer(Layer* l) {
  if (!l) return;
  const bool wasMuted = l->Mute;
  l->Mute = !l->Mute;
  if (wasMuted) {
    const bool anySolo = std::any_of(layers.begin(), layers.end(), [](const Layer* x) { return x && x->Solo; });
    if (anySolo) {
      l->Solo = true;
      for (Layer* x : layers) {
        if (x) x->Mute = !x->Solo;
      }
    }
  } else if (l->Solo) {
    l->Solo = false;
  }
  TW_LOG(3, 3) << "Scene::mute_layer layer muted: " << l->Mute << '\n';
  republish_layers_();
}

void Scene::solo_layer(Layer* l) {
  if (!l) return;
  l->Solo = !l->Solo;
  if (layers.empty()) {
    mutedBeforeSolo.clear();
    hasMutedBeforeSolo = false;
  } else {
    const bool anySolo = std::any_of(layers.begin(), layers.end(), [](const Layer* x) { return IsLive(x) && x->Solo; });
    if (anySolo) {
      if (!hasMutedBeforeSolo) {
        mutedBeforeSolo.clear();
        for (Layer* x : layers) {
          if (IsLive(x)) mutedBeforeSolo[x] = x->Mute;
        }
        hasMutedBeforeSolo = true;
      }
      for (Layer* x : layers) {
        if (IsLive(x)) x->Mute = !x->Solo;
      }
    } else {
      for (Layer* x : layers) {
        if (!IsLive(x)) continue;
        auto it = mutedBeforeSolo.find(x);
        x->Mute = it != mutedBeforeSolo.end() && it->second;
      }
      mutedBeforeSolo.clear();
      hasMutedBeforeSolo = false;
    }
  }
  republish_layers_();
}

std::vector<uint64_t> Scene::capture_layer_mute_solo() const {
  std::vector<uint64_t> records;
  for (Layer* l : layers) {
    if (!IsLive(l)) continue;
    uint64_t r = static_cast<uint32_t>(l->Id);
    r |= uint64_t(l->Mute ? 1 : 0) << 32;
    r |= uint64_t(l->Solo ? 1 : 0) << 40;
    if (hasMutedBeforeSolo) {
      auto it = mutedBeforeSolo.find(l);
      if (it != mutedBeforeSolo.end()) {
        r |= uint64_t(1) << 48;
        r |= uint64_t(it->second ? 1 : 0) << 56;
      }
    }
    records.push_back(r);
  }
  return records;
}

void Scene::restore_layer_mute_solo(const std::vector<uint64_t>& records) {
  mutedBeforeSolo.clear();
  hasMutedBeforeSolo = false;
  for (uint64_t r : records) {
    Layer* l = find_layer(static_cast<int32_t>(static_cast<uint32_t>(r & 0xFFFFFFFFu)));
    if (!IsLive(l)) continue;
    l->Mute = ((r >> 32) & 0xFF) != 0;
    l->Solo = ((r >> 40) & 0xFF) != 0;
    if (((r >> 48) & 0xFF) != 0) {
      mutedBeforeSolo[l] = ((r >> 56) & 0xFF) != 0;
      hasMutedBeforeSolo = true;
    }
  }
}

bool Scene::swap_layer_pool(Scene* other, size_t n) {
  if (!other || !ownerTrack_ || n == 0) return false;
  if (layers.size() >= n) return true;
  if (other->layers.size() < n) return false;
  const size_t k = layers.size();
  for (size_t i = 0; i < k; ++i) std::swap(layers[i], other->layers[i]);
  layers.swap(other->layers);
  for (size_t i = k; i < layers.size(); ++i) {
    Layer* l = layers[i];
    if (!l) continue;
    l->track = ownerTrack_;
    l->scene = this;
    l->feedbackGain = ownerTrack_->feedback;
    reset_to_free_slot_(l);
  }
  recycleSlots.swap(other->recycleSlots);
  recycleCursor = 0;
  other->recycleCursor = 0;
  invalidate_slot_index_();
  other->invalidate_slot_index_();
  return layers.size() >= n;
}

bool Scene::set_stop_button_enabled(bool enabled) {
  return StopButtonEnabled.exchange(enabled, std::memory_order_acq_rel) != enabled;
}

void Scene::mark_slot_in_use(const Layer* layer) {
  if (!layer) return;
  const size_t n = std::min(layers.size(), kIndexedSlotLimit);
  for (size_t i = 0; i < n; ++i) {
    if (layers[i] == layer) {
      slotsInUse_[i / 64].fetch_or(uint64_t(1) << (i % 64), std::memory_order_acq_rel);
      break;
    }
  }
  // After the bit: a census that cleared the flag meanwhile either sees the bit or the flag.
  if (ownerTrack_) {
    ownerTrack_->cellsMayHoldUsedSlots.store(true, std::memory_order_seq_cst);
    ownerTrack_->usedSlotMarks.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Scene::invalidate_slot_index_() {
  indexedPool_.store(nullptr, std::memory_order_release);
  // Every slot of an unindexed pool counts as maybe used.
  if (ownerTrack_) ownerTrack_->cellsMayHoldUsedSlots.store(true, std::memory_order_seq_cst);
}

bool Scene::may_hold_slots_in_use() const {
  if (layers.size() > kIndexedSlotLimit || indexedPool_.load(std::memory_order_acquire) != layers.data() ||
      indexedSlotCount_.load(std::memory_order_relaxed) != layers.size()) {
    return true;
  }
  for (const std::atomic<uint64_t>& word : slotsInUse_) {
    if (word.load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

int Scene::peek_slots_maybe_in_use(uint16_t* out) const {
  const size_t n = layers.size();
  if (n > kIndexedSlotLimit || indexedPool_.load(std::memory_order_acquire) != layers.data() ||
      indexedSlotCount_.load(std::memory_order_relaxed) != n) {
    return -1;
  }
  int count = 0;
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t bits = slotsInUse_[w].load(std::memory_order_acquire);
    while (bits != 0) {
      out[count++] = static_cast<uint16_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
      bits &= bits - 1;
    }
  }
  return count;
}

int Scene::collect_slots_in_use(uint16_t* out) {
  const size_t n = layers.size();
  if (n > kIndexedSlotLimit) return -1;
  if (indexedPool_.load(std::memory_order_acquire) != layers.data() ||
      indexedSlotCount_.load(std::memory_order_relaxed) != n) {
    // A new or resized pool: visit every slot once; the free ones drop out below.
    for (size_t w = 0; w < slotsInUse_.size(); ++w) {
      const size_t lo = w * 64;
      const uint64_t bits = lo >= n ? 0 : (n - lo >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - lo)) - 1);
      slotsInUse_[w].store(bits, std::memory_order_relaxed);
    }
    indexedSlotCount_.store(n, std::memory_order_relaxed);
    indexedPool_.store(layers.data(), std::memory_order_release);
  }
  int count = 0;
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t bits = slotsInUse_[w].load(std::memory_order_acquire);
    while (bits != 0) {
      const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const Layer* l = layers[i];
      if (SlotInUse(l)) {
        out[count++] = static_cast<uint16_t>(i);
        continue;
      }
      const uint64_t bit = uint64_t(1) << (i % 64);
      slotsInUse_[w].fetch_and(~bit, std::memory_order_acq_rel);
      // A slot made live meanwhile keeps its bit.
      if (SlotInUse(l)) {
        slotsInUse_[w].fetch_or(bit, std::memory_order_acq_rel);
        out[count++] = static_cast<uint16_t>(i);
      }
    }
  }
  return count;
}

void Scene::republish_layers_() {
  if (!song || !ownerTrack_) return;
  PublishCellLayers(song, ownerTrack_->id, id);
}

}  // namespace tw
