// Parameter edits of the built-in effects from the page. The slot must still hold the instance
// the page addressed, of the command's family; anything else is dropped without a word, and the
// page learns the outcome from the next slot chain it receives. Not recorded in the history.
#include <cmath>
#include <memory>

#include "core/loop/core_family_handlers.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/history/session_history_apply.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"

namespace tw {
namespace {

// The family of one command: the plug-in's exact display name (null: no check) and the
// highest parameter index it takes (-1: any).
struct NativeFamily {
  const char* displayName;
  int32_t lastParameter;
};

constexpr NativeFamily kFamilies[] = {
    {nullptr, -1},       // filter: the effect decides
    {"Reverb", 8},  {"Delay", 8},  {"EQ", 7},    {"Phaser", 5},
    {"Chorus", 5},  {"Flanger", 5}, {"Gain", 0}, {"Compressor", 6},
};

std::shared_ptr<IPlugin> AddressedPlugin(Song* song, int32_t trackId, int32_t slot, uint64_t instanceId) {
  if (trackId < 0 && trackId != -2) return nullptr;
  PluginFactory* holder = historyPluginSlot(song, trackId, slot);
  if (!holder) return nullptr;
  std::shared_ptr<IPlugin> plugin = holder->getPlugin();
  if (!plugin || plugin->getInstanceSerial() != instanceId) return nullptr;
  return plugin;
}

// Sets the parameter, marks the song modified and republishes the slot's chain, from which the
// page learns the value the effect took.
template <class Payload>
void SetParameter(Song* song, IPlugin& plugin, const Payload& p) {
  if (!plugin.setNativeParameter(static_cast<int>(p.parameter), p.value)) return;
  song->bump_edit_revision_outside_cells();
  PublishPluginChainState(song, p.trackId, p.slot);
}

template <class Payload>
void ApplyFamilyCommand(Song* song, const Payload& p, const NativeFamily& family) {
  if (!song || p.slot < 0 || p.slot > 31 || p.instanceId == 0 || !std::isfinite(p.value)) return;
  if (family.lastParameter >= 0 && p.parameter > static_cast<uint32_t>(family.lastParameter)) return;
  std::shared_ptr<IPlugin> plugin = AddressedPlugin(song, p.trackId, p.slot, p.instanceId);
  if (!plugin) return;
  if (family.displayName && plugin->getName() != family.displayName) return;
  SetParameter(song, *plugin, p);
}

template <class Payload, int kFamily>
CoreDispatchResult HandleFamily(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<Payload>()) ApplyFamilyCommand(ctx.core.song(), *p, kFamilies[kFamily]);
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleMastering(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetNativeMasteringParameter>();
  Song* song = ctx.core.song();
  if (!p || !song) return CoreDispatchResult::kDone;
  if (p->sessionGeneration == 0 || p->sessionGeneration != song->projectSessionGeneration.load()) {
    return CoreDispatchResult::kDone;
  }
  if (p->slot < 0 || p->slot > 31 || p->instanceId == 0) return CoreDispatchResult::kDone;
  if (!p->resetLoudness && (p->parameter > 10 || !std::isfinite(p->value))) return CoreDispatchResult::kDone;
  std::shared_ptr<IPlugin> plugin = AddressedPlugin(song, p->trackId, p->slot, p->instanceId);
  if (!plugin || plugin->getPluginType() != PluginType::NATIVE || plugin->getPath() != "native:mastering") {
    return CoreDispatchResult::kDone;
  }
  if (p->resetLoudness) {
    if (auto* mastering = dynamic_cast<NativeMasteringPlugin*>(plugin.get())) mastering->requestLoudnessReset();
    return CoreDispatchResult::kDone;
  }
  SetParameter(song, *plugin, *p);
  return CoreDispatchResult::kDone;
}

}  // namespace

CoreCommandHandler NativeEffectParameterHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TrackSetNativeFilterParameter>:
      return &HandleFamily<cmd::TrackSetNativeFilterParameter, 0>;
    case kCoreCommandAlternative<cmd::TrackSetNativeReverbParameter>:
      return &HandleFamily<cmd::TrackSetNativeReverbParameter, 1>;
    case kCoreCommandAlternative<cmd::TrackSetNativeDelayParameter>:
      return &HandleFamily<cmd::TrackSetNativeDelayParameter, 2>;
    case kCoreCommandAlternative<cmd::TrackSetNativeEqParameter>:
      return &HandleFamily<cmd::TrackSetNativeEqParameter, 3>;
    case kCoreCommandAlternative<cmd::TrackSetNativePhaserParameter>:
      return &HandleFamily<cmd::TrackSetNativePhaserParameter, 4>;
    case kCoreCommandAlternative<cmd::TrackSetNativeChorusParameter>:
      return &HandleFamily<cmd::TrackSetNativeChorusParameter, 5>;
    case kCoreCommandAlternative<cmd::TrackSetNativeFlangerParameter>:
      return &HandleFamily<cmd::TrackSetNativeFlangerParameter, 6>;
    case kCoreCommandAlternative<cmd::TrackSetNativeGainParameter>:
      return &HandleFamily<cmd::TrackSetNativeGainParameter, 7>;
    case kCoreCommandAlternative<cmd::TrackSetNativeCompressorParameter>:
      return &HandleFamily<cmd::TrackSetNativeCompressorParameter, 8>;
    case kCoreCommandAlternative<cmd::TrackSetNativeMasteringParameter>:
      return &HandleMastering;
    default:
      return nullptr;
  }
}

}  // namespace tw
