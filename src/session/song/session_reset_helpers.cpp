/*
 * Reports what a session reset threw away and hands out generation numbers. Drained commands and
 * events go to the log alone, while lost edits that had been accepted are also published as a
 * message. Both reports stay silent when there is nothing to tell.
 */
#include "session/song/session_reset_helpers.h"

#include <atomic>
#include <string>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "runtime/log.h"
#include "runtime/preferences.h"

namespace tw {

namespace {
std::atomic<uint64_t> gGlobalObjectCounter{0};

// The information message of accepted edits that a session reset dropped (InfoMessage code).
constexpr int32_t kDroppedEditsCode = 1003;
}  // namespace

void DrainSessionResetQueues(const char* phase, uint64_t discardedCommands, uint64_t droppedEvents) {
  if (discardedCommands == 0 && droppedEvents == 0) return;
  TW_LOG(2, 2) << "[DIAG] SessionResetDrain phase=" << phase << " commands=" << discardedCommands
               << " events=" << droppedEvents << '\n';
}

void ReportDroppedSessionEdits(uint64_t edits) {
  if (edits == 0) return;
  TW_LOG(1, 1) << "[DIAG] SessionResetEditsDropped edits=" << edits << '\n';
  InfoMessage info;
  info.code = kDroppedEditsCode;
  // The language is read when the report is made, and any setting other than "ES" gives the
  // English text.
  info.text = GetPreferencesSnapshot().uiLanguage == "ES"
                  ? "Ediciones aceptadas que no se aplicaron porque la sesión cambió: " + std::to_string(edits) + "."
                  : "Edits accepted but not applied because the session changed: " + std::to_string(edits) + ".";
  PublishInfoMessage(info);
}

// fetch_add returns the value before the addition, hence the + 1.
uint64_t NextGlobalObjectId() { return gGlobalObjectCounter.fetch_add(1) + 1; }

}  // namespace tw
