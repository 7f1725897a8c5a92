#pragma once
// How the session reaches its project files. The project-file code installs it at start-up (and
// tests that read or write projects install it too), so the session never depends on that code.
// Until it is installed a project cannot be read ("unavailable"), a manual save is refused and
// none can be pending.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class Song;

struct ProjectFileAccess {
  // Opens, parses and checks a project file before the session is reset; false with an error
  // code otherwise. On success the parsed root goes to `document` (when not null), so that the
  // load after the reset does not read the file again.
  bool (*validate)(const std::string& path, std::string& error, nlohmann::json* document) = nullptr;
  // Reads a project into the song after its reset, from the root the check parsed (null: the
  // file is read and checked again); false (with the song's lastProjectLoadError set) when the
  // file is not a usable project.
  bool (*load)(Song& song, const std::string& path, const nlohmann::json* document) = nullptr;
  // The save orchestration (Song::save_project_consistent).
  bool (*beginSave)(Song& song, const std::string& path) = nullptr;
  // Completes a queued manual save (Song::poll_manual_project_save_async on the UI thread): false
  // (and `success` false) while its writer thread still writes; otherwise true, with `success`
  // saying whether it was committed (true when none was queued).
  bool (*pollManualSave)(Song& song, bool& success) = nullptr;
  // Joins the save writer thread and commits a save it finished, as the poll does
  // (Song::finish_pending_project_save).
  void (*finishPendingSave)(Song& song) = nullptr;
  // Deletes the crash-recovery storage after a manual save.
  void (*clearRecoveryAfterManualSave)() = nullptr;
};

// Replaces the installed access. Any thread (normally the UI thread at start-up).
void InstallProjectFileAccess(const ProjectFileAccess& access);
// A copy of the installed access; every member null before the first install. Any thread.
ProjectFileAccess GetProjectFileAccess();

}  // namespace tw
