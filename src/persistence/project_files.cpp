/*
 * Wires the persistence functions for validating, loading, saving and recovery clean-up into one
 * ProjectFileAccess table and installs it, so that the session reaches them through function
 * pointers.
 */
#include "persistence/project_files.h"

#include "persistence/project_load.h"
#include "persistence/project_save.h"
#include "persistence/project_validation.h"
#include "session/song/project_file_access.h"

namespace tw {

namespace {
// Adapts the argument order, and the error reference to a pointer, to fit the table's `validate`
// entry.
bool ValidateProjectFile(const std::string& path, std::string& error, nlohmann::json* document) {
  return LoadProjectJsonForValidation(path, &error, document);
}
}  // namespace

void InstallProjectFiles() {
  ProjectFileAccess access;
  access.validate = &ValidateProjectFile;
  access.load = &LoadProjectIntoSong;
  access.beginSave = &SaveProjectConsistent;
  access.pollManualSave = &PollManualProjectSave;
  access.finishPendingSave = &FinishPendingProjectSave;
  access.clearRecoveryAfterManualSave = &ClearProjectRecoveryStorageAfterManualSave_;
  InstallProjectFileAccess(access);
}

}  // namespace tw
