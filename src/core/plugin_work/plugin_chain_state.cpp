/*
 * Fills a record of one plug-in chain slot by slot and publishes it. Each slot is cleared first,
 * then filled from the plug-in in its holder; an empty track slot may instead report a missing
 * plug-in by its recorded name. Built-in effects are matched by display name against a table whose
 * row order also picks the instance id array. The mastering processor is matched by path and goes
 * to a list of its own, with its latency.
 */
#include "core/plugin_work/plugin_chain_state.h"

#include <array>
#include <memory>
#include <string>

#include "bus/ui_event_publishers.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr const char* kMasteringPath = "native:mastering";
constexpr int kMasteringParams = 11;

// One built-in effect kind: the name it shows and where its id and parameters go.
// The parameter blocks differ in width, so each kind reaches its block through an accessor.
struct NativeKind {
  const char* name;
  double* (*params)(PluginSlotsChanged&, int slot);
  int count;
};

// The field name is pasted before Params, so filter reaches filterParams. The lambda captures
// nothing, which lets it convert to the plain function pointer.
#define TW_NATIVE_KIND(label, field, n) \
  NativeKind { label, [](PluginSlotsChanged& r, int slot) -> double* { return r.field##Params[slot]; }, n }

// Row k is kind k in InstanceIdsOf, so a row added or moved here needs the same change there. The
// count is how many values are cleared and read, and must not exceed the width of the block.
const std::array<NativeKind, 9>& NativeKinds() {
  static const std::array<NativeKind, 9> kinds{{
      TW_NATIVE_KIND("Filter", filter, 4),
      TW_NATIVE_KIND("Reverb", reverb, 9),
      TW_NATIVE_KIND("Delay", delay, 9),
      TW_NATIVE_KIND("EQ", eq, 8),
      TW_NATIVE_KIND("Phaser", phaser, 6),
      TW_NATIVE_KIND("Chorus", chorus, 6),
      TW_NATIVE_KIND("Flanger", flanger, 6),
      TW_NATIVE_KIND("Gain", gain, 1),
      TW_NATIVE_KIND("Compressor", compressor, 7),
  }};
  return kinds;
}
#undef TW_NATIVE_KIND

uint64_t* InstanceIdsOf(PluginSlotsChanged& r, size_t kind) {
  switch (kind) {
    case 0: return r.filterInstanceId;
    case 1: return r.reverbInstanceId;
    case 2: return r.delayInstanceId;
    case 3: return r.eqInstanceId;
    case 4: return r.phaserInstanceId;
    case 5: return r.chorusInstanceId;
    case 6: return r.flangerInstanceId;
    case 7: return r.gainInstanceId;
    // Takes kind 8 and anything above, so a tenth kind needs a case of its own.
    default: return r.compressorInstanceId;
  }
}

// Resets the blocks of all kinds, since a reused record may still hold another effect's values in
// this slot.
void ClearSlot(PluginSlotsChanged& r, int slot) {
  r.occupied[slot] = false;
  r.missing[slot] = false;
  r.bypassed[slot] = false;
  r.names[slot].clear();
  const auto& kinds = NativeKinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    InstanceIdsOf(r, k)[slot] = 0;
    double* params = kinds[k].params(r, slot);
    for (int i = 0; i < kinds[k].count; ++i) params[i] = 0.0;
  }
}

// Lookahead latency of the mastering processor: none, 1 ms or 5 ms plus its fixed 101 samples.
uint64_t MasteringLatency(uint64_t sampleRate, double mode) {
  const int m = static_cast<int>(mode);
  // Adding 500 rounds to the nearest sample: at 44100 Hz, 44600 / 1000 gives 44, and with 101 the
  // result is 145. Mode 2 gives 221 + 101 = 322.
  if (m == 1) return (sampleRate + 500) / 1000 + 101;
  if (m == 2) return (5 * sampleRate + 500) / 1000 + 101;
  return 0;
}

void CaptureOccupied(PluginSlotsChanged& r, int slot, PluginFactory& holder, IPlugin& plugin) {
  r.occupied[slot] = true;
  r.bypassed[slot] = holder.isBypassed();
  r.names[slot] = plugin.getName();
  const auto& kinds = NativeKinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (r.names[slot] != kinds[k].name) continue;
    const uint64_t serial = plugin.getInstanceSerial();
    InstanceIdsOf(r, k)[slot] = serial;
    // With serial 0 the parameters keep the zeros ClearSlot wrote.
    if (serial != 0) {
      double* params = kinds[k].params(r, slot);
      for (int i = 0; i < kinds[k].count; ++i) params[i] = plugin.getNativeParameter(i);
    }
    break;
  }
  if (plugin.getPluginType() == PluginType::NATIVE && plugin.getPath() == kMasteringPath) {
    const uint64_t serial = plugin.getInstanceSerial();
    if (serial == 0) return;
    MasteringSlotState state;
    state.slot = slot;
    state.instanceId = serial;
    for (int i = 0; i < kMasteringParams; ++i) state.params[i] = plugin.getNativeParameter(i);
    const int64_t rate = plugin.getSampleRate();
    // A negative rate would wrap to a huge unsigned number, so it becomes 0.
    state.sampleRate = rate > 0 ? static_cast<uint64_t>(rate) : 0;
    state.latencySamples = MasteringLatency(state.sampleRate, state.params[kMasteringParams - 1]);
    r.masteringSlots.push_back(state);
  }
}

template <class HolderOf, class MissingOf>
void Capture(PluginSlotsChanged& r, HolderOf holderOf, MissingOf missingOf) {
  // Cleared once here because CaptureOccupied only appends.
  r.masteringSlots.clear();
  for (int slot = 0; slot < kPluginChainSlots; ++slot) {
    ClearSlot(r, slot);
    PluginFactory* holder = holderOf(slot);
    // The shared pointer keeps the plug-in alive while its values are read.
    std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
    if (plugin) {
      CaptureOccupied(r, slot, *holder, *plugin);
    } else {
      missingOf(r, slot);
    }
  }
}

}  // namespace

void capturePluginChainState(PluginSlotsChanged& record, Master* master) {
  Capture(
      record, [master](int slot) { return master ? master->plugin_slot(slot) : nullptr; },
      [](PluginSlotsChanged&, int) {});
}

void capturePluginChainState(PluginSlotsChanged& record, Track* track) {
  Capture(
      record,
      [track](int slot) { return track ? track->pluginSlots[static_cast<size_t>(slot)] : nullptr; },
      [track](PluginSlotsChanged& r, int slot) {
        std::string name;
        if (track && track->get_missing_plugin(slot, &name)) {
          r.missing[slot] = true;
          r.names[slot] = std::move(name);
        }
      });
}

void PublishPluginChainState(Song* song, int32_t trackId, int32_t changedSlot) {
  PluginSlotsChanged record;
  record.trackId = trackId;
  if (trackId == kMasterId) {
    // Each branch's pointer type selects the overload, and a null pointer still gives a complete,
    // empty record.
    capturePluginChainState(record, song ? song->master : nullptr);
  } else {
    capturePluginChainState(record, song ? song->get_track_by_id(trackId) : nullptr);
  }
  record.changedSlot = changedSlot;
  PublishPluginSlotsChanged(record);
}

void PublishWindowState(int32_t trackId, int32_t slot, bool open) {
  PluginWindowStateChanged record{trackId, slot, open};
  PublishPluginWindowStateChanged(record);
}

}  // namespace tw
