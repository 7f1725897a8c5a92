#include "persistence/project_files.h"

#include "persistence/project_load.h"
#include "persistence/project_save.h"
#include "session/project_file_access.h"

namespace tw {

void InstallProjectFiles() {
  ProjectFileAccess access;
  access.validate = &LoadProjectJsonForValidation;
  access.load = &LoadProjectIntoSong;
  access.beginSave = &SaveProjectConsistent;
  access.clearRecoveryAfterManualSave = &ClearProjectRecoveryStorageAfterManualSave_;
  InstallProjectFileAccess(access);
}

}  // namespace tw
