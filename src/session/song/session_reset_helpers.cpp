#include "session/song/session_reset_helpers.h"

#include <atomic>

#include "runtime/log.h"

namespace tw {

namespace {
std::atomic<uint64_t> gGlobalObjectCounter{0};
}  // namespace

void DrainSessionResetQueues(const char* phase, uint64_t discardedCommands, uint64_t droppedEvents) {
  if (discardedCommands == 0 && droppedEvents == 0) return;
  TW_LOG(2, 2) << "[DIAG] SessionResetDrain phase=" << phase << " commands=" << discardedCommands
               << " events=" << droppedEvents << '\n';
}

uint64_t NextGlobalObjectId() { return gGlobalObjectCounter.fetch_add(1) + 1; }

}  // namespace tw
