#pragma once
// The handler families of the core's commands. Each catalogue row of CoreCommand names its
// family, and the core's dispatch sends the command to that family's handlers.
#include <cstdint>

namespace tw {

// The command families, one per group of handlers.
enum class CoreCommandFamily : uint8_t {
  kReserved,                 // numbers kept free; a command holding one is taken and ignored
  kDeviceConfiguration,      // UI-requested device configuration apply with rollback
  kHistoryStacks,            // history stacks and merging (undo gestures)
  kHistoryRecorders,         // history recorders
  kSessionUndoRedo,          // session undo, redo and history jump
  kNativeEffectParameters,   // native effect parameter commands
  kTransportTempo,           // transport, tempo and runtime preference commands
  kTrackStructure,           // track structure commands
  kSceneStructure,           // scene structure commands
  kCellTrackLaunch,          // cell and track launch commands
  kTrackMixerRouting,        // track mixer, toggles and routing commands
  kTrackCellContent,         // track and cell content commands
  kSceneChainLaunch,         // scene and scene-chain launch commands
  kTrackDuplicate,           // track duplicate
  kMetronomeMasterPfl,       // metronome, master and PFL commands
  kLayerEdits,               // layer edit commands
  kMidiClipEvents,           // MIDI clip event commands
  kAudioImport,              // audio import commit and drag-and-drop import
  kWarpState,                // warp state, warp render requests and master-clip repair
  kUiSnapshots,              // UI snapshot builders (the refresh commands)
  kArmChainTapTempo,         // arm behaviour, scene-chain pause and rewind, tap tempo
  kPluginLoadQueue,          // plug-in load queue and deferred snapshot apply
  kPluginSlotEdits,          // plug-in move, eject, bypass, editor window and parameter edits
  kPluginChainState,         // plug-in chain state capture
  kMasterClipTakesPreview,   // master clip, record-monitor take and preview note commands
};

}  // namespace tw
