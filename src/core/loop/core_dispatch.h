#pragma once
// The core's command dispatch: one table by alternative number, each entry naming the family of
// commands it belongs to and its handler, and the latest-value coalescing key of continuous
// edits. Core thread only (the test seam aside).
#include <array>
#include <cstdint>

#include "bus/core_command.h"
#include "bus/core_command_family.h"

namespace tw {

class CoreThread;
class CoreLoop;
class Song;
class Track;

// What the handler asks of the dispatcher after it ran.
enum class CoreDispatchResult : uint8_t {
  kDone,        // go on with the next batch entry
  kRewritten,   // the command now holds another alternative: run that entry's handler on it
  kLeaveBatch,  // leave the batch at once
};

struct CoreDispatchContext {
  CoreThread& core;
  CoreLoop& loop;
  Song* song = nullptr;
  bool engineRunning = false;
};

// The track with `trackId` in the context's song; null without a song or such a track.
Track* FindTrack(const CoreDispatchContext& ctx, int32_t trackId);

using CoreCommandHandler = CoreDispatchResult (*)(CoreDispatchContext& ctx, CoreCommand& command);

struct CoreCommandEntry {
  CoreCommandFamily family = CoreCommandFamily::kReserved;
  CoreCommandHandler handler = nullptr;
};

// The family of an alternative number (kReserved beyond the last number).
CoreCommandFamily CoreCommandFamilyOf(uint16_t alternative) noexcept;

// The entry of an alternative; a number beyond the catalogue gets the reserved entry.
const CoreCommandEntry& CoreCommandEntryFor(uint16_t alternative) noexcept;

// Runs the command's handler; a rewritten command runs its new alternative's handler in the same
// step. A command that would start playback or recording while no audio device plays is not
// run (RefuseLaunchWithoutAudioOutput). The command is not released here. Returns the last
// handler's result.
CoreDispatchResult DispatchCoreCommand(CoreDispatchContext& ctx, CoreCommand& command);

// Handlers shared by many entries. Ignored: reserved numbers. Stand-in: families whose handlers
// are not in place yet; it logs the alternative's name once per run of the loop and changes
// nothing.
CoreDispatchResult HandleIgnoredCoreCommand(CoreDispatchContext& ctx, CoreCommand& command);
CoreDispatchResult HandleCoreCommandStandIn(CoreDispatchContext& ctx, CoreCommand& command);

// Test and benchmark seam: replaces the handler of one alternative and returns the one it
// replaced. Not while a loop dispatches.
CoreCommandHandler SetCoreCommandHandlerForTesting(uint16_t alternative, CoreCommandHandler handler);

// The latest-value key of a coalescable command: kind << 48 | id0 << 32 | id1 << 16 | id2 over
// the low 16 bits of the first three id fields the kind uses. False for a command without one
// (and for layer edits that carry a requestId).
bool coreCommandCoalescingKey(const CoreCommand& command, uint64_t& key) noexcept;

}  // namespace tw
