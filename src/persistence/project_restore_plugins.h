#pragma once
// Putting a project's saved plug-ins back into the insert slots of a track or the master bus:
// entries with bad data, missing plug-ins and unsupported ones are sorted out; the others go to
// the core thread as deferred restores, or are loaded on the spot when the bus refuses them.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class Song;
class Track;

// True for the ten built-in effect ids (exact case); false for ""; else whether a file or
// folder of that name exists (an error of the test counts as false).
bool IsProjectPluginSourceAvailable(const std::string& path);
// True for the built-in effect ids; false for ""; else for the extension ".vst3" in any case,
// and, in a build that hosts VST2 plug-ins, for a shared object (".so") as the project writer
// saved it. A ".dll" is a library of another system and stays unsupported.
bool IsProjectPluginSourceSupported(const std::string& path);

// Posts one deferred plug-in load (a TrackLoadPlugin with projectRestore set) for the session
// being loaded; the state file name is resolved in the project's asset folder. False (logged)
// when the command bus refused it. UI thread, while the core thread is stopped.
class QueueDeferredPluginRestore {
 public:
  QueueDeferredPluginRestore(std::string projectPath, bool openEditors)
      : projectPath_(std::move(projectPath)), openEditors_(openEditors) {}
  bool operator()(int32_t trackId, int32_t slot, const std::string& path, const std::string& snapshotName,
                  bool bypassed) const;

 private:
  std::string projectPath_;
  bool openEditors_;
};

// The "VSTPlugins" array of a track (`track` set) or of the master (`track` null, track id -2).
// A saved path that is the target of a plug-in the library lists by a link is loaded by the
// listed path (PluginPathForSavedPath). UI thread, inside the project load.
void RestoreProjectPlugins(Song& song, Track* track, const nlohmann::json& list, const std::string& projectPath,
                           bool openEditors);

}  // namespace tw
