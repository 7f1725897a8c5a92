#pragma once
// Helpers of the session reset that opens every new project: the report of the bus drain, the
// page's word on the accepted edits it dropped, and the process-wide counter that gives each
// session its project session generation.
#include <cstdint>

namespace tw {

// Logs "[DIAG] SessionResetDrain phase=<phase> commands=<n> events=<m>" at the detail level
// when either count is above 0; nothing otherwise. UI thread, inside the reset.
void DrainSessionResetQueues(const char* phase, uint64_t discardedCommands, uint64_t droppedEvents);

// Tells the page (an information message of code 1003, in the interface language) and the log
// ("[DIAG] SessionResetEditsDropped edits=<n>") that `edits` edits it had been told were
// accepted were dropped by the reset before the core carried them out; nothing for 0. UI
// thread, inside the reset.
void ReportDroppedSessionEdits(uint64_t edits);

// The next value of the process-wide generation counter: 1 for the first call, then 2, 3, ...
// (one atomic fetch-and-add), so no session ever has the generation 0. Any thread.
uint64_t NextGlobalObjectId();

}  // namespace tw
