#include "core/commands/track_duplicate.h"

#include "core/commands/session_edit_kits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>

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

void LogStateException(int32_t sourceId, int slot, const char* what) {
  if (what != nullptr) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: exception saving plugin snapshot. srcTrackId=" << sourceId
                 << " slot=" << slot << " what=" << what << '\n';
  } else {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: unknown exception saving plugin snapshot. srcTrackId=" << sourceId
                 << " slot=" << slot << '\n';
  }
}

// The bytes the plug-in's SaveChunk would write, taken in memory (built-in effects: their state
// text; VST3: its state container; VST2: its bank). False when the plug-in cannot give them:
// no state file is ever written here, with the engine held on the core thread.
bool TakeStateInMemory(IPlugin& plugin, int32_t sourceId, int slot, std::string& bytes) {
  bytes.clear();
  try {
    if (plugin.getPluginType() == PluginType::NATIVE) {
      std::ostringstream text;
      if (!plugin.getNativeStateText(text)) return false;
      bytes = text.str();
      return !bytes.empty();
    }
    return plugin.CaptureProjectSnapshotBytes(bytes) && !bytes.empty();
  } catch (const std::exception& e) {
    LogStateException(sourceId, slot, e.what());
  } catch (...) {
    LogStateException(sourceId, slot, nullptr);
  }
  bytes.clear();
  return false;
}

}  // namespace

bool DuplicateNeedsPausedPath(Song& song, Track* source, std::string& reason) {
  reason.clear();
  if (!source) {
    reason = "src-track-not-found";
  } else {
    if (source->isRecording.load()) reason += " recording";
    if (source->isTriggeredForRecording) reason += " triggered-record";
    if (source->isTriggeredForPlaying) reason += " triggered-play";
    for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
      if (SlotHoldsLoadedPlugin(*source, slot)) {
        reason += " plugin-snapshot";
        break;
      }
    }
  }
  bool paused = source && !reason.empty();
  if (!paused) {
    std::lock_guard mappings(song.midiMappingMutex);
    if (!song.midiMappings.empty()) {
      reason = "midi-mapping-index-rebind";
      paused = true;
    }
  }
  return paused;
}

std::string ListDuplicatePluginSnapshotSlots(Track& source) {
  std::string list;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    if (!SlotHoldsLoadedPlugin(source, slot)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(slot);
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
  // A record-monitor source stays one by its flag too, as the page and the capture read it.
  if (source.recordMonitorFlag) copy.set_is_record_monitor(true);
  copy.set_type(source.type.load());
  copy.set_midi_output_mode(source.midiOutputMode);
  copy.set_monitor_style(source.monitorStyle.load());
  copy.set_monitor_auto_behavior(source.monitorAutoBehavior);
  copy.set_muted(source.muted.load());
  copy.set_is_solo(source.solo);
  copy.set_reverse(source.reverse);
  copy.set_reverse_sync_mode(source.reverseSyncMode == 1 ? 1 : 0);
  copy.set_autospread(source.autoSpread);
  copy.set_play_lock(source.playLock);
  copy.set_continuous_overdub(source.continuousOverdub);
  copy.set_pfl(source.pfl.load());
  copy.set_layers_random_panning(source.layersRandomPanning);
  copy.set_volume(source.volume.load());
  copy.set_gain(source.gain.load());
  copy.set_pan(source.pan);
  copy.set_feedback(source.feedback);
  copy.set_monitor_level(source.mon.load());
  copy.set_fade_in(source.fadeIn);
  copy.set_fade_out(source.fadeOut);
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

  Song* song = copy.song;
  const size_t cells = std::min(source.scenes.size(), copy.scenes.size());
  std::array<uint16_t, Scene::kIndexedSlotLimit> used;
  for (size_t i = 0; i < cells; ++i) {
    Scene* from = source.scenes[i];
    Scene* to = copy.scenes[i];
    if (!from || !to) continue;
    to->StopButtonEnabled.store(from->StopButtonEnabled.load(std::memory_order_acquire), std::memory_order_release);
    if (!song) continue;
    // Only the slots the cell's index keeps can be used: the free rest of the pool is not read.
    const int count = from->collect_slots_in_use(used.data());
    const size_t visits = count >= 0 ? static_cast<size_t>(count) : from->layers.size();
    for (size_t k = 0; k < visits; ++k) {
      Layer* layer = from->layers[count >= 0 ? used[k] : k];
      if (layer && !layer->slotFree) song->copy_layer_into_scene(layer, to, false);
    }
  }
}

std::string MakeDuplicateSnapshotPath(int32_t srcTrackId, int32_t newTrackId, int32_t slot) {
  return ReservePrivateSnapshotFile("DuplicatedTrackPluginSnapshots", "trackdup_src" + std::to_string(srcTrackId) +
                                                                          "_dst" + std::to_string(newTrackId) +
                                                                          "_slot" + std::to_string(slot));
}

std::vector<DuplicatePluginRecord> CaptureDuplicatePluginSnapshots(Track& source, bool paused) {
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
    DuplicatePluginRecord record;
    record.slot = slot;
    record.path = path;
    record.bypassed = bypassed;
    if (paused && plugin->isLoaded() && !TakeStateInMemory(*plugin, source.id, slot, record.pendingState)) {
      TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId="
                   << source.id << " slot=" << slot << '\n';
    }
    records.push_back(std::move(record));
  }
  return records;
}

void WriteDuplicatePluginSnapshots(int32_t srcTrackId, int32_t newTrackId, std::vector<DuplicatePluginRecord>& records) {
  for (DuplicatePluginRecord& r : records) {
    if (r.pendingState.empty()) continue;
    std::string bytes = std::move(r.pendingState);
    r.pendingState.clear();
    std::string snapshot = MakeDuplicateSnapshotPath(srcTrackId, newTrackId, r.slot);
    if (snapshot.empty()) continue;
    // Written and synced on the UI thread: on the core thread the syncs would eat into the
    // blocks rendered ahead. The load of this slot waits until the file is there.
    PostSnapshotFileWrite(snapshot, std::move(bytes));
    r.snapshotSaved = true;
    r.snapshotPath = std::move(snapshot);
  }
}

void QueueDuplicatePluginLoads(CoreThread& core, Track& copy, const std::vector<DuplicatePluginRecord>& records) {
  for (const DuplicatePluginRecord& r : records) {
    core.cancelPendingPluginLoadsForTarget_(copy.id, r.slot);
    PendingPluginLoad load;
    load.trackId = copy.id;
    load.slot = r.slot;
    load.path = r.path;
    load.snapshotPath = r.snapshotPath;
    load.projectRestore = true;
    load.requestedAt = core.clock().nowNs();
    load.deleteSnapshotAfter = r.snapshotSaved;
    load.bypassed = r.bypassed;
    load.track = &copy;
    core.pendingPluginLoads.push_back(std::move(load));
  }
  core.storePendingPluginLoadCount_();
}

bool ExecuteTrackDuplicate(TrackDuplicateContext& ctx, bool paused) {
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
      // Built ahead for the source's cells and mode, with its routing and name: linked here, or
      // refused when the song changed meanwhile (nothing is built here then).
      if (static_cast<int>(ctx.prepared->scenes.size()) != song->sceneCount ||
          ctx.prepared->quantizeMode != source->quantizeMode || !ctx.room || !MakeTrackListRoom(*song, *ctx.room)) {
        ctx.refused = true;
        return false;
      }
      copy = ctx.prepared;
      song->attach_track(copy, id);
      copy->onAudioReady();
      copy->engineActive.exchange(true);
      CopyTrackValuesForDuplicate(*source, *copy);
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
      CaptureTrackNamesInto(*song, ctx.room->names);
      ctx.namesBefore = std::move(ctx.room->names);
      ctx.namesRoom = std::move(ctx.room->namesRoom);
    } else {
      ctx.namesBefore = CaptureTrackNames(*song);
    }
    song->insert_track(copy, position, true);
    song->renumber_tracks();
    inputs.reattach();
    records = CaptureDuplicatePluginSnapshots(*source, paused);
  }
  if (ctx.pause != nullptr) ctx.pause->end();
  ctx.newTrackId = copy->id;
  WriteDuplicatePluginSnapshots(ctx.srcTrackId, copy->id, records);
  QueueDuplicatePluginLoads(ctx.core, *copy, records);
  return true;
}

}  // namespace tw
