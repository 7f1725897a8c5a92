#pragma once
// Each command family fills its own rows of the dispatch table: the handler of an alternative
// number of that family, or null while the family has none (the dispatch then logs and ignores
// the command). One function per family, each in its own source file.
#include <cstdint>

#include "core/loop/core_dispatch.h"

namespace tw {

// UI-requested device configuration apply.
CoreCommandHandler DeviceConfigurationHandlerFor(uint16_t alternative) noexcept;
// History recorder commands (mapping edits).
CoreCommandHandler HistoryRecorderHandlerFor(uint16_t alternative) noexcept;
// Session undo, redo and history jump.
CoreCommandHandler SessionUndoRedoHandlerFor(uint16_t alternative) noexcept;
// Built-in effect parameter commands.
CoreCommandHandler NativeEffectParameterHandlerFor(uint16_t alternative) noexcept;
// Transport, tempo and runtime preference commands.
CoreCommandHandler TransportTempoHandlerFor(uint16_t alternative) noexcept;
// Track structure commands.
CoreCommandHandler TrackStructureHandlerFor(uint16_t alternative) noexcept;
// Scene structure commands.
CoreCommandHandler SceneStructureHandlerFor(uint16_t alternative) noexcept;
// Cell and track launch commands.
CoreCommandHandler CellTrackLaunchHandlerFor(uint16_t alternative) noexcept;
// Track mixer, toggles and routing commands.
CoreCommandHandler TrackMixerRoutingHandlerFor(uint16_t alternative) noexcept;
// Track and cell content commands.
CoreCommandHandler TrackCellContentHandlerFor(uint16_t alternative) noexcept;
// Scene and scene-chain launch commands.
CoreCommandHandler SceneChainLaunchHandlerFor(uint16_t alternative) noexcept;
// Track duplicate.
CoreCommandHandler TrackDuplicateHandlerFor(uint16_t alternative) noexcept;
// Metronome, master and PFL commands.
CoreCommandHandler MetronomeMasterPflHandlerFor(uint16_t alternative) noexcept;
// Layer edit commands.
CoreCommandHandler LayerEditHandlerFor(uint16_t alternative) noexcept;
// MIDI clip event commands.
CoreCommandHandler MidiClipEventHandlerFor(uint16_t alternative) noexcept;
// Audio import commit and drag-and-drop import.
CoreCommandHandler AudioImportHandlerFor(uint16_t alternative) noexcept;
// Warp state, warp render requests and master-clip repair.
CoreCommandHandler WarpStateHandlerFor(uint16_t alternative) noexcept;
// Arm behaviour, scene-chain pause and rewind, tap tempo.
CoreCommandHandler ArmChainTapTempoHandlerFor(uint16_t alternative) noexcept;
// Plug-in load queue.
CoreCommandHandler PluginLoadQueueHandlerFor(uint16_t alternative) noexcept;
// Plug-in move, eject, bypass, editor window and parameter edits.
CoreCommandHandler PluginSlotEditHandlerFor(uint16_t alternative) noexcept;
// Plug-in chain state capture.
CoreCommandHandler PluginChainStateHandlerFor(uint16_t alternative) noexcept;
// Master clip, record-monitor take and preview note commands.
CoreCommandHandler MasterClipTakesPreviewHandlerFor(uint16_t alternative) noexcept;

}  // namespace tw
