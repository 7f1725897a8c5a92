/*
 * Judges a plug-in by its instrument flag and its audio input and output counts, and words a
 * refusal for the user. The two public functions meet only in the reason string: the first writes
 * a short code, the second looks that exact text up in its table, so a code has to change in both
 * places together. Nothing here alters the track; acting on the answer is left to the caller.
 */
#include "core/plugin_work/plugin_slot_rules.h"

#include <array>
#include <utility>

#include "records/session_modes.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The slot's plug-in, read without taking the track's lock.
std::shared_ptr<IPlugin> UnlockedSlotPlugin(Track& track, int slot) {
  // The index is not checked here: both loops below keep it under kPluginSlotCount. A slot without
  // a holder reads like an empty one.
  PluginFactory* holder = track.pluginSlots[static_cast<size_t>(slot)];
  return holder ? holder->getPlugin() : nullptr;
}

// The first slot other than `except` that holds an instrument, -1 when none.
int FirstInstrumentSlotExcept(Track& track, int except) {
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    if (slot == except) continue;
    std::shared_ptr<IPlugin> p = UnlockedSlotPlugin(track, slot);
    if (p && p->isInstrument()) return slot;
  }
  return -1;
}

// Whether a slot before `slot` holds an instrument or anything with audio inputs or outputs.
bool AudioOrInstrumentBefore(Track& track, int slot) {
  for (int s = 0; s < slot && s < Track::kPluginSlotCount; ++s) {
    std::shared_ptr<IPlugin> p = UnlockedSlotPlugin(track, s);
    // A plug-in without audio channels is passed over, so a MIDI effect may precede the
    // instrument.
    if (p && (p->isInstrument() || p->getNumInputs() > 0 || p->getNumOutputs() > 0)) return true;
  }
  return false;
}

bool IsMidiEffect(IPlugin& p) { return !p.isInstrument() && p.getNumInputs() <= 0 && p.getNumOutputs() <= 0; }

}  // namespace

bool describePluginPlacementViolation(Track* track, Master* master, int slot,
                                      const std::shared_ptr<IPlugin>& candidate, std::string& reason) {
  reason.clear();
  if (!candidate) return false;
  // The master bus wins when both targets are given, and `slot` plays no part.
  if (master) {
    if (candidate->isInstrument()) reason = "VSTi on master";
    return !reason.empty();
  }
  if (!track) return false;
  if (track->type.load() == TrackType::kMidi) {
    const int first = FirstInstrumentSlotExcept(*track, slot);
    if (!candidate->isInstrument()) {
      // With the instrument in slot 2, an effect for slot 4 passes (2 < 4), while one for slot 1
      // passes only if it has no audio channels.
      if ((first >= 0 && first < slot) || IsMidiEffect(*candidate)) return false;
      reason = "audio FX on MIDI track without preceding VSTi";
    } else if (first >= 0) {
      reason = "second VSTi on MIDI track";
    } else if (AudioOrInstrumentBefore(*track, slot)) {
      // An audio effect in slot 0 keeps an instrument out of slot 1 but not out of slot 0.
      reason = "audio FX before VSTi on MIDI track";
    }
    return !reason.empty();
  }
  if (candidate->isInstrument()) reason = "VSTi on non-MIDI track";
  return !reason.empty();
}

std::string checkPluginSlotCompatibility(const std::string& reason) {
  static const std::array<std::pair<const char*, const char*>, 5> kMessages{{
      {"audio FX on MIDI track without preceding VSTi",
       "Plugin not loaded: on a MIDI track, audio FX can only be inserted after a VSTi. Load a VSTi first, then add "
       "FX in later slots."},
      {"audio FX before VSTi on MIDI track",
       "Plugin not loaded: audio FX cannot be placed before the VSTi on a MIDI track. Move the FX after the VSTi."},
      {"second VSTi on MIDI track",
       "Plugin not loaded: this MIDI track already has a VSTi. Only one VSTi is allowed per MIDI track."},
      {"VSTi on non-MIDI track", "Plugin not loaded: VST instruments can only be loaded on MIDI tracks."},
      {"VSTi on master", "Plugin not loaded: the master bus only accepts audio effects, not VST instruments."},
  }};
  for (const auto& [code, message] : kMessages) {
    if (reason == code) return message;
  }
  return "Plugin not loaded: incompatible plugin type for this slot.";
}

}  // namespace tw
