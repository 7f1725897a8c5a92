#pragma once
// The state of one plug-in chain over its 32 slots (a track's, or the master bus's with
// trackId -2), with the built-in effects' instance ids and parameter values.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

inline constexpr int kPluginChainSlots = 32;

struct MasteringSlotState {
  int32_t slot = -1;
  uint64_t instanceId = 0;
  double params[11] = {};  // parameter 10 is the lookahead mode 0..2
  uint64_t sampleRate = 0;
  uint64_t latencySamples = 0;
};

struct PluginSlotsChanged {
  int32_t trackId = -1;  // -2 = master bus
  bool occupied[kPluginChainSlots] = {};
  bool missing[kPluginChainSlots] = {};
  bool bypassed[kPluginChainSlots] = {};
  std::string names[kPluginChainSlots];
  uint64_t filterInstanceId[kPluginChainSlots] = {};
  double filterParams[kPluginChainSlots][4] = {};
  uint64_t reverbInstanceId[kPluginChainSlots] = {};
  double reverbParams[kPluginChainSlots][9] = {};
  uint64_t delayInstanceId[kPluginChainSlots] = {};
  double delayParams[kPluginChainSlots][9] = {};
  uint64_t eqInstanceId[kPluginChainSlots] = {};
  double eqParams[kPluginChainSlots][8] = {};
  uint64_t phaserInstanceId[kPluginChainSlots] = {};
  double phaserParams[kPluginChainSlots][6] = {};
  uint64_t chorusInstanceId[kPluginChainSlots] = {};
  double chorusParams[kPluginChainSlots][6] = {};
  uint64_t flangerInstanceId[kPluginChainSlots] = {};
  double flangerParams[kPluginChainSlots][6] = {};
  uint64_t gainInstanceId[kPluginChainSlots] = {};
  double gainParams[kPluginChainSlots][1] = {};
  uint64_t compressorInstanceId[kPluginChainSlots] = {};
  double compressorParams[kPluginChainSlots][7] = {};
  std::vector<MasteringSlotState> masteringSlots;  // slots holding a mastering processor, slot order
  int32_t changedSlot = -1;  // the slot that caused the publication, -1 for none
};

}  // namespace tw
