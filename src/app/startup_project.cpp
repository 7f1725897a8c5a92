/*
 * Maps the start-up preference to a plan: the splash texts, the track and scene counts, and the
 * file to load. It only decides and opens nothing. Fields a case leaves alone keep their defaults,
 * -1 for the counts and an empty path.
 */
#include "app/startup_project.h"

#include <algorithm>

#include "runtime/paths.h"

namespace tw {

StartupProjectPlan PlanStartupProject(const SongSettings& settings) {
  StartupProjectPlan plan;
  switch (settings.initSongMode) {
    case 0:
      plan.status = "Creating empty startup project...";
      plan.tracks = 0;
      // An empty project still gets at least one scene, even when the preference is 0 or negative.
      plan.scenes = std::max(settings.totalScenes, 1);
      break;
    case 1:
      if (!settings.default_song_path.empty()) {
        plan.status = "Loading startup project...";
        plan.detail = SplashFileName(settings.default_song_path);
        plan.path = settings.default_song_path;
      } else {
        // Without a default song the plan names no path, which means a new session.
        plan.status = "Creating default startup project...";
      }
      break;
    case 2:
      plan.status = "Creating custom startup project...";
      plan.tracks = settings.totalTracks;
      plan.scenes = settings.totalScenes;
      break;
    default:
      plan.status = "Creating startup project...";
      break;
  }
  return plan;
}

std::string SplashFileName(const std::string& path) {
  // A path that cannot be split is shown whole, so a bad name does not stop start-up.
  try {
    std::string name = SplitFilePath(path).fileName;
    return name.empty() ? path : name;
  } catch (const std::exception&) {
    return path;
  }
}

}  // namespace tw
