#include "core/commands/track_duplicate.h"

#include "core/commands/session_edit_kits.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "runtime/log.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "core/history/session_history_operations.h"
#include "core/commands/core_handler_support.h"
#include "core/commands/track_structure_support.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The plug-in of a slot, or null for an empty one. Caller holds the Song's structure mutex.
std::shared_ptr<IPlugin> SlotPlugin(Track& track, int slot, bool* bypassed = nullptr) {
  PluginFactory* holder = nullptr;
  {
    std::lock_guard lock(track.trackMutex);
    holder = track.pluginSlots[static_cast<size_t>(slot)];
  }
  if (!holder) return nullptr;
  if (bypassed) *bypassed = holder->isBypassed();
  return holder->getPlugin();
}

bool SlotHoldsLoadedPlugin(Track& track, int slot) {
  const std::shared_ptr<IPlugin> plugin = SlotPlugin(track, slot);
  return plugin && plugin->isLoaded();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DuplicatePathReason& reason) {
  if (reason.mappingRebind) return out << "midi-mapping-index-rebind";
  if (reason.sourceMissing) return out << "src-track-not-found";
  if (reason.recording) out << " recording";
  if (reason.triggeredRecord) out << " triggered-record";
  if (reason.triggeredPlay) out << " triggered-play";
  if (reason.pluginSnapshot) out << " plugin-snapshot";
  return out;
}

std::ostream& operator<<(std::ostream& out, const DuplicateSlotList& slots) {
  bool first = true;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    if ((slots.mask & (1u << slot)) == 0) continue;
    if (!first) out << ',';
    out << slot;
    first = false;
  }
  return out;
}

bool DuplicateNeedsPausedPath(Song& song, Track* source, DuplicatePathReason& reason) {
  reason = DuplicatePathReason{};
  bool paused = false;
  if (!source) {
    reason.sourceMissing = true;
  } else {
    reason.recording = source->isRecording.load();
    reason.triggeredRecord = source->isTriggeredForRecording;
    reason.triggeredPlay = source->isTriggeredForPlaying;
    reason.pluginSnapshot = ListDuplicatePluginSnapshotSlots(*source).mask != 0;
    paused = reason.recording || reason.triggeredRecord || reason.triggeredPlay || reason.pluginSnapshot;
  }
  if (!paused) {
    std::lock_guard mappings(song.midiMappingMutex);
    reason.mappingRebind = !song.midiMappings.empty();
    paused = reason.mappingRebind;
  }
  return paused;
}

DuplicateSlotList ListDuplicatePluginSnapshotSlots(Track& source) {
  DuplicateSlotList list;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    if (SlotHoldsLoadedPlugin(source, slot)) list.mask |= 1u << slot;
  }
  return list;
}

void CopyTrackSettingsForDuplicate(Track& source, Track& copy) {
  CopyTrackRoutingForDuplicate(source, copy);
  CopyTrackValuesForDuplicate(source, copy);
}

void CopyTrackRoutingForDuplicate(Track& source, Track& copy) {
  std::vector<int32_t> inChannels;
  std::vector<int32_t> outChannels;
  source.get_io_channels(inChannels, outChannels);
  std::string midiInName;
  int midiInId = -1;
  {
    std::lock_guard lock(source.midiInputMutex);
    midiInName = source.midiInputDeviceName;
    midiInId = source.midiInputDeviceId;
  }
  copy.set_midi_input_device(midiInName, midiInId);
  copy.set_inChs(inChannels);
  // A PFL-routed source stays on the PFL bus rather than falling back to raw channels.
  applyTrackOutputRouting(&copy, outChannels, source.get_output_target());
  const std::string name = source.get_name();
  copy.set_name((name.empty() ? std::string("Track") : name) + " Copy");
}

void CopyTrackValuesForDuplicate(Track& source, Track& copy) {
  CopyTrackScalarsForDuplicate(source, copy, false);
  Song* song = copy.song;
  const size_t cells = std::min(source.scenes.size(), copy.scenes.size());
  for (size_t i = 0; i < cells; ++i) {
    Scene* from = source.scenes[i];
    Scene* to = copy.scenes[i];
    if (!from || !to) continue;
    to->StopButtonEnabled.store(from->StopButtonEnabled.load(std::memory_order_acquire), std::memory_order_release);
    if (!song) continue;
    // Only the slots the cell's index keeps can be used: the free rest of the pool is not read.
    from->visit_slots_in_use([song, to](Layer* layer) {
      if (!layer->slotFree) song->copy_layer_into_scene(layer, to, false);
      return true;
    });
  }
}

void CopyTrackScalarsForDuplicate(Track& source, Track& copy, bool cellsBuilt) {
  // A record-monitor source stays one by its flag too, as the page and the capture read it.
  if (source.recordMonitorFlag) copy.set_is_record_monitor(true);
  if (cellsBuilt) {
    // The cells were made for this kind (the note tables of a MIDI track) when the copy was built.
    copy.type.store(source.type.load());
  } else {
    copy.set_type(source.type.load());
  }
  copy.set_midi_output_mode(source.midiOutputMode);
  copy.set_monitor_style(source.monitorStyle.load());
  copy.set_monitor_auto_behavior(source.monitorAutoBehavior);
  copy.set_muted(source.muted.load());
  copy.set_is_solo(source.solo);
  copy.set_reverse(source.reverse);
  copy.set_reverse_sync_mode(source.reverseSyncMode == 1 ? 1 : 0);
  // The switch alone: turned on, set_autospread would spread the copy's current cell, and the
  // source's cells are what the copy takes.
  copy.autoSpread = source.autoSpread.load();
  copy.set_play_lock(source.playLock);
  copy.set_continuous_overdub(source.continuousOverdub);
  copy.set_pfl(source.pfl.load());
  copy.set_layers_random_panning(source.layersRandomPanning);
  copy.set_volume(source.volume.load());
  copy.set_gain(source.gain.load());
  copy.set_pan(source.pan);
  copy.set_feedback(source.feedback);
  copy.set_monitor_level(source.mon.load());
  if (cellsBuilt) {
    copy.fadeIn = source.fadeIn.load();
    copy.fadeOut = source.fadeOut.load();
    copy.layersTakeFadeIn = source.layersTakeFadeIn.load();
    copy.layersTakeFadeOut = source.layersTakeFadeOut.load();
  } else {
    copy.set_fade_in(source.fadeIn);
    copy.set_fade_out(source.fadeOut);
  }
  copy.set_rm_start_with_master(source.rmStartWithMaster);
  copy.set_rm_start_with_transport(source.rmStartWithTransport);
  copy.set_rm_link_start(source.rmLinkStart);
  copy.set_rm_max_record_seconds(source.rmMaxRecordSeconds);
  copy.currentSceneIndex = source.currentSceneIndex;
  copy.set_armed(source.is_armed());
  for (int band = 0; band < 3; ++band) {
    const float db = source.eq[static_cast<size_t>(band)];
    if (std::isfinite(db)) copy.set_eq_band(band, std::clamp((db + 18.0f) / 36.0f, 0.0f, 1.0f));
  }
  for (int send = 0; send < 4; ++send) copy.set_fx_send(send, source.get_fx_send(send));
  copy.fxPreMask = source.fxPreMask & 0xF;
}

Track* ListedSource(Song& song, Track* source, uint64_t serial) {
  const bool listed = std::find(song.tracks.begin(), song.tracks.end(), source) != song.tracks.end();
  return listed && source->instanceSerial == serial ? source : nullptr;
}

void BuildTrackCopyCells(Song& song, Track* source, uint64_t sourceSerial, Track& copy, TrackCopyKit& kit) {
  kit.complete = false;
  kit.layers.clear();
  kit.cells.clear();
  // Read before the cells: an edit of a cell, or a slot taken, from here on moves them, and the
  // link refuses the copy.
  kit.cellEditRevision = song.cellEditRevision.load(std::memory_order_acquire);
  size_t cells = 0;
  {
    std::lock_guard lock(song.structureMutex);
    if (!source || !ListedSource(song, source, sourceSerial)) return;
    kit.source = source;
    kit.sourceSerial = sourceSerial;
    kit.slotMarks = source->usedSlotMarks.load(std::memory_order_acquire);
    kit.type = source->type.load();
    kit.fadeIn = source->fadeIn;
    kit.fadeOut = source->fadeOut;
    cells = std::min(source->scenes.size(), copy.scenes.size());
  }
  // What the source's values write into every cell goes first, as on the core: the layers copied
  // next bring their own fades.
  copy.set_type(kit.type);
  copy.set_fade_in(kit.fadeIn);
  copy.set_fade_out(kit.fadeOut);
  kit.cells.reserve(cells);
  // A cell at a time, so that the lock is never held for long; the link finds an edit made
  // between two cells as it finds one made after the build.
  for (size_t i = 0; i < cells; ++i) {
    Scene* to = copy.scenes[i];
    std::lock_guard lock(song.structureMutex);
    Track* from = ListedSource(song, source, kit.sourceSerial);
    if (!from || i >= from->scenes.size()) return;
    Scene* cell = from->scenes[i];
    // The stamp before the cell: an edit from here on moves it, and the link refuses the copy.
    kit.cells.push_back({cell, cell ? cell->editStamp.load(std::memory_order_acquire) : 0});
    if (!cell || !to) continue;
    to->StopButtonEnabled.store(cell->StopButtonEnabled.load(std::memory_order_acquire), std::memory_order_release);
    // The whole pool: the index of the slots in use is the core thread's to keep.
    for (Layer* layer : cell->layers) {
      if (!layer || layer->slotFree) continue;
      Layer* made = song.copy_layer_into_scene(layer, to, false);
      if (!made) continue;
      kit.layers.push_back({static_cast<int32_t>(i), layer, layer->clip, made});
    }
  }
  kit.complete = true;
}

bool TrackCopyFitsSource(const Song& song, const Track& source, const TrackCopyKit& kit, const char*& reason) {
  if (!kit.complete || kit.source != &source || source.instanceSerial != kit.sourceSerial) {
    reason = "source-changed";
    return false;
  }
  if (song.cellEditRevision.load(std::memory_order_acquire) != kit.cellEditRevision) {
    reason = "cells-edited";
    return false;
  }
  if (source.type.load() != kit.type || source.fadeIn != kit.fadeIn || source.fadeOut != kit.fadeOut) {
    reason = "track-values-changed";
    return false;
  }
  // A slot taken since (a take that started, a layer that came back) would be missing from the copy.
  if (source.usedSlotMarks.load(std::memory_order_acquire) != kit.slotMarks) {
    reason = "source-cells-changed";
    return false;
  }
  // The cells read are still in their places (no row moved or came and went under them) and
  // unedited, and every copied layer still holds its clip (a layer whose feedback faded out since
  // lets it go).
  for (size_t index = 0; index < kit.cells.size(); ++index) {
    const TrackCopyKit::ReadCell& read = kit.cells[index];
    if (index >= source.scenes.size() || source.scenes[index] != read.cell) {
      reason = "source-cells-changed";
      return false;
    }
    if (read.cell && read.cell->editStamp.load(std::memory_order_acquire) != read.stamp) {
      reason = "cells-edited";
      return false;
    }
  }
  for (const TrackCopyKit::CopiedLayer& copied : kit.layers) {
    if (copied.source->slotFree || copied.source->clip != copied.clip) {
      reason = "source-cells-changed";
      return false;
    }
  }
  return true;
}

void FollowRecordingLayers(const TrackCopyKit& kit) {
  for (const TrackCopyKit::CopiedLayer& copied : kit.layers) {
    const Layer& from = *copied.source;
    if (!from.recording) continue;
    Layer& to = *copied.copy;
    to.OriginalBars = from.OriginalBars;
    to.PlaybackBars.store(from.PlaybackBars.load());
    to.StartPoint = from.StartPoint;
    to.EndPoint = from.EndPoint;
    to.bump_phase_revision();
  }
}

std::string MakeDuplicateSnapshotPath(int32_t srcTrackId, int32_t newTrackId, int32_t slot) {
  return ReservePrivateSnapshotFile("DuplicatedTrackPluginSnapshots", "trackdup_src" + std::to_string(srcTrackId) +
                                                                          "_dst" + std::to_string(newTrackId) +
                                                                          "_slot" + std::to_string(slot));
}

std::vector<DuplicatePluginRecord> CaptureDuplicatePluginSnapshots(Track& source) {
  std::vector<DuplicatePluginRecord> records;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    bool bypassed = false;
    const std::shared_ptr<IPlugin> plugin = SlotPlugin(source, slot, &bypassed);
    if (!plugin) continue;
    const std::string path = plugin->getPath();
    if (path.empty()) {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin path empty. srcTrackId=" << source.id << " slot=" << slot
                   << '\n';
      continue;
    }
    // The state of a plug-in is taken on the UI thread only, where its interface allows it: a
    // copy the core builds itself loads its plug-ins fresh.
    if (plugin->isLoaded()) {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId="
                   << source.id << " slot=" << slot << '\n';
    }
    records.push_back({slot, path, bypassed});
  }
  return records;
}

void QueueDuplicatePluginLoads(CoreThread& core, Track& copy, const std::vector<DuplicatePluginRecord>& records) {
  for (const DuplicatePluginRecord& r : records) {
    core.cancelPendingPluginLoadsForTarget_(copy.id, r.slot);
    PendingPluginLoad load;
    load.trackId = copy.id;
    load.slot = r.slot;
    load.path = r.path;
    load.projectRestore = true;
    load.requestedAt = core.clock().nowNs();
    load.bypassed = r.bypassed;
    load.track = &copy;
    core.pendingPluginLoads.push_back(std::move(load));
  }
  core.storePendingPluginLoadCount_();
}

namespace {

// The slots of a prepared copy that hold a plug-in. Its slot holders were made before its id in
// the song was settled: they are told the id it took.
uint32_t AdoptPreparedPluginSlots(Track& copy) {
  uint32_t occupied = 0;
  std::lock_guard lock(copy.trackMutex);
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    PluginFactory* holder = copy.pluginSlots[static_cast<size_t>(slot)];
    if (!holder) continue;
    holder->setOwner(nullptr, copy.id);
    if (holder->hasPlugin()) occupied |= 1u << slot;
  }
  return occupied;
}

}  // namespace

bool ExecuteTrackDuplicate(TrackDuplicateContext& ctx) {
  Song* song = ctx.core.song();
  if (!song) return false;
  Track* copy = nullptr;
  Track* source = nullptr;
  std::vector<DuplicatePluginRecord> records;
  {
    std::lock_guard lock(song->structureMutex);
    source = song->get_track_by_id(ctx.srcTrackId);
    if (!source) return false;
    // Return tracks are never deleted, so a copy of one could not be undone.
    if (source->is_return_track()) {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: return track not duplicated. trackId=" << ctx.srcTrackId << '\n';
      return false;
    }
    const int32_t id = NextFreeTrackId(*song);
    if (ctx.prepared) {
      // Built ahead for the source's cells and mode, with its routing, name and (with a kit) its
      // cells: linked here, or refused when the song changed meanwhile (nothing is built here
      // then).
      if (static_cast<int>(ctx.prepared->scenes.size()) != song->sceneCount ||
          ctx.prepared->quantizeMode != source->quantizeMode ||
          (ctx.cells && !TrackCopyFitsSource(*song, *source, *ctx.cells, ctx.refusal)) || !ctx.room ||
          !MakeTrackListRoom(*song, *ctx.room)) {
        ctx.refused = true;
        return false;
      }
      copy = ctx.prepared;
      song->attach_track(copy, id);
      copy->onAudioReady();
      copy->engineActive.exchange(true);
      if (ctx.cells) {
        // Only what a track keeps once is read here, as the source has it now.
        CopyTrackScalarsForDuplicate(*source, *copy, true);
        FollowRecordingLayers(*ctx.cells);
      } else {
        CopyTrackValuesForDuplicate(*source, *copy);
      }
    } else {
      copy = song->create_track(id, source->quantizeMode, true);
      if (!copy) return false;
      CopyTrackSettingsForDuplicate(*source, *copy);
    }
    int position = ctx.insertPosition;
    if (position < 0) {
      const auto it = std::find(song->tracks.begin(), song->tracks.end(), source);
      position = static_cast<int>(it - song->tracks.begin()) + 1;
    }
    // As any added track: before the Returns, also for a source behind them.
    position = song->place_for_new_track(position);
    // Ids are list positions, as after any other insert: the copy and the tracks after it take
    // theirs at once, so undo and redo of the copy give every track the id it has now. Internal
    // inputs stay on their sources.
    const InternalInputSources inputs(*song);
    if (ctx.room) {
      // Only the tracks from the copy's place on can be renamed by it.
      CaptureTrackNamesInto(*song, ctx.room->names, static_cast<size_t>(position));
      ctx.namesBefore = std::move(ctx.room->names);
      ctx.namesRoom = std::move(ctx.room->namesRoom);
    } else {
      ctx.namesBefore = CaptureTrackNames(*song);
    }
    song->insert_track(copy, position, true);
    song->renumber_tracks_from(static_cast<size_t>(position));
    inputs.reattach();
    if (ctx.prepared) {
      ctx.linkedPluginSlots = AdoptPreparedPluginSlots(*copy);
    } else {
      records = CaptureDuplicatePluginSnapshots(*source);
    }
  }
  if (ctx.pause != nullptr) ctx.pause->end();
  ctx.newTrackId = copy->id;
  if (!records.empty()) QueueDuplicatePluginLoads(ctx.core, *copy, records);
  return true;
}

}  // namespace tw
