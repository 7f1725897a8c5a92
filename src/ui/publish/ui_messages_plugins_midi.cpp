// "pluginSlotsChanged", "midiRoutingChanged" and "midiMapCreated".
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_renderers.h"

namespace tw {
namespace {

// N is deduced from the parameter table, so one body serves kinds with different parameter counts.
// The result is two arrays of kPluginChainSlots entries that share an index: entry 2 of the ids
// and row 2 of the parameters both belong to slot 2. Slots are never skipped, whatever they hold,
// because a gap would shift the later entries.
template <size_t N>
void SetKindTables(nlohmann::json& j, const char* idsKey, const char* paramsKey,
                   const uint64_t (&ids)[kPluginChainSlots], const double (&params)[kPluginChainSlots][N]) {
  nlohmann::json idArray = nlohmann::json::array();
  nlohmann::json rows = nlohmann::json::array();
  for (int slot = 0; slot < kPluginChainSlots; ++slot) {
    idArray.push_back(ids[slot]);
    nlohmann::json row = nlohmann::json::array();
    for (size_t p = 0; p < N; ++p) {
      row.push_back(params[slot][p]);
    }
    rows.push_back(std::move(row));
  }
  // Both arrays are moved into the message, so they must not be used after this.
  j[idsKey] = std::move(idArray);
  j[paramsKey] = std::move(rows);
}

}  // namespace

// Takes the page id as already resolved and does not check it, so the caller must drop the event
// when the id is empty, as UiEventToJson does. The tree starts as null and turns into an object at
// the first keyed assignment.
nlohmann::json BuildPluginSlotsChangedJson(const PluginSlotsChanged& s, const std::string& pageTrackId,
                                           bool withChangedSlot) {
  nlohmann::json j;
  j["type"] = "pluginSlotsChanged";
  j["trackId"] = pageTrackId;
  // The key is left out altogether rather than sent as null, so a snapshot message does not name a
  // changed slot.
  if (withChangedSlot) {
    j["changedSlot"] = s.changedSlot;
  }
  nlohmann::json occupied = nlohmann::json::array();
  nlohmann::json missing = nlohmann::json::array();
  nlohmann::json bypassed = nlohmann::json::array();
  nlohmann::json names = nlohmann::json::array();
  // Four parallel arrays indexed by slot, each kPluginChainSlots long. An empty slot still gets
  // its entry, so that index 3 means slot 3 in all of them and in the tables below.
  for (int slot = 0; slot < kPluginChainSlots; ++slot) {
    occupied.push_back(s.occupied[slot]);
    missing.push_back(s.missing[slot]);
    bypassed.push_back(s.bypassed[slot]);
    names.push_back(s.names[slot]);
  }
  j["occupied"] = std::move(occupied);
  j["missing"] = std::move(missing);
  j["bypassed"] = std::move(bypassed);
  j["names"] = std::move(names);
  // Each kind has its own pair of keys. The ids and the parameters passed in one call must come
  // from the same kind, as nothing here would notice a mix-up when the array sizes agree.
  SetKindTables(j, "nativeFilterInstanceIds", "nativeFilterParameters", s.filterInstanceId, s.filterParams);
  SetKindTables(j, "nativeReverbInstanceIds", "nativeReverbParameters", s.reverbInstanceId, s.reverbParams);
  SetKindTables(j, "nativeDelayInstanceIds", "nativeDelayParameters", s.delayInstanceId, s.delayParams);
  SetKindTables(j, "nativeEqInstanceIds", "nativeEqParameters", s.eqInstanceId, s.eqParams);
  SetKindTables(j, "nativePhaserInstanceIds", "nativePhaserParameters", s.phaserInstanceId, s.phaserParams);
  SetKindTables(j, "nativeChorusInstanceIds", "nativeChorusParameters", s.chorusInstanceId, s.chorusParams);
  SetKindTables(j, "nativeFlangerInstanceIds", "nativeFlangerParameters", s.flangerInstanceId, s.flangerParams);
  SetKindTables(j, "nativeGainInstanceIds", "nativeGainParameters", s.gainInstanceId, s.gainParams);
  SetKindTables(j, "nativeCompressorInstanceIds", "nativeCompressorParameters", s.compressorInstanceId,
                s.compressorParams);
  // Mastering differs from the tables above: it is a list of records, each carrying its own slot
  // number, so a position in the list need not equal the slot. With no records the member is an
  // empty array, not null.
  nlohmann::json mastering = nlohmann::json::array();
  for (const MasteringSlotState& m : s.masteringSlots) {
    nlohmann::json params = nlohmann::json::array();
    for (double p : m.params) {
      params.push_back(p);
    }
    mastering.push_back(nlohmann::json{{"slot", m.slot},
                                       {"instanceId", m.instanceId},
                                       {"parameters", std::move(params)},
                                       {"sampleRate", m.sampleRate},
                                       {"latencySamples", m.latencySamples}});
  }
  j["nativeMasteringSlots"] = std::move(mastering);
  return j;
}

// The inputs start as an explicit array, so with no devices the page gets [] and not null. The
// selected devices and the two ok flags are passed on as the record holds them.
nlohmann::json RenderMidiRoutingJson(const MidiRoutingChanged& r) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const MidiInputDeviceEntry& e : r.midiTrackInputs) {
    inputs.push_back(nlohmann::json{{"deviceId", e.deviceId}, {"name", e.name}});
  }
  return nlohmann::json{{"type", "midiRoutingChanged"},
                        {"midiTrackInputs", std::move(inputs)},
                        {"selectedMidiInput", r.selectedMidiInput},
                        {"selectedMidiOutput", r.selectedMidiOutput},
                        {"inputOk", r.inputOk},
                        {"outputOk", r.outputOk},
                        {"changed", r.changed}};
}

// The scope is derived and not stored in the record: a parentTrackIndex of -1 gives "selected",
// while 0 or 3 gives "track". The "midiMapDeleted" message derives it the same way.
nlohmann::json RenderMidiMapCreatedJson(const MidiMapCreated& c) {
  return nlohmann::json{{"type", "midiMapCreated"},
                        {"controlName", c.controlName},
                        {"msgType", c.msgType},
                        {"messageKind", c.messageKind},
                        {"note", c.note},
                        {"channel", c.channel},
                        {"parentTrackIndex", c.parentTrackIndex},
                        {"trackId", c.trackId},
                        {"projectSessionGeneration", c.projectSessionGeneration},
                        {"captureId", c.captureId},
                        {"scope", c.parentTrackIndex < 0 ? "selected" : "track"}};
}

}  // namespace tw
