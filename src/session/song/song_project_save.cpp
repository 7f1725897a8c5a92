// The Song's half of a project save: its UI-thread rules and the manual-save flags. Every step
// of the save itself (the writer, its thread and the completion of a queued save) belongs to the
// project files (persistence/project_save.cpp), reached through the installed project file
// access.
#include <string>

#include "runtime/ui_dispatch.h"
#include "session/song/project_file_access.h"
#include "session/song/song.h"

namespace tw {

bool Song::save_project_consistent(const std::string& path) {
  const ProjectFileAccess files = GetProjectFileAccess();
  return files.beginSave && files.beginSave(*this, path);
}

bool Song::begin_async_manual_save(const std::string& path) {
  if (!IsUiThread() || pendingManualSave || manualSaveInProgress) return false;
  manualSaveInProgress = true;
  asyncSaveRequested.store(1);
  bool result = false;
  try {
    result = save_project_consistent(path);
  } catch (...) {
    asyncSaveRequested.store(0);
    manualSaveInProgress = false;
    throw;
  }
  asyncSaveRequested.store(0);
  manualSaveInProgress = false;
  return result;
}

Song::ManualSaveResult Song::poll_manual_project_save_async() {
  if (!IsUiThread()) return {false, true};
  // Without the project files no save can have been queued.
  const ProjectFileAccess files = GetProjectFileAccess();
  ManualSaveResult result{true, true};
  if (files.pollManualSave) result.done = files.pollManualSave(*this, result.success);
  return result;
}

void Song::finish_pending_project_save() {
  const ProjectFileAccess files = GetProjectFileAccess();
  if (files.finishPendingSave) files.finishPendingSave(*this);
}

void Song::clear_recovery_storage() {
  const ProjectFileAccess files = GetProjectFileAccess();
  if (files.clearRecoveryAfterManualSave) files.clearRecoveryAfterManualSave();
}

}  // namespace tw
