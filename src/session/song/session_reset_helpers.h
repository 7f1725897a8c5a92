#pragma once
// Helpers of the session reset that opens every new project: the report of the bus drain and
// the process-wide counter that gives each session its project session generation.
#include <cstdint>

namespace tw {

// Logs "[DIAG] SessionResetDrain phase=<phase> commands=<n> events=<m>" at the detail level
// when either count is above 0; nothing otherwise. UI thread, inside the reset.
void DrainSessionResetQueues(const char* phase, uint64_t discardedCommands, uint64_t droppedEvents);

// The next value of the process-wide generation counter: 1 for the first call, then 2, 3, ...
// (one atomic fetch-and-add), so no session ever has the generation 0. Any thread.
uint64_t NextGlobalObjectId();

}  // namespace tw
