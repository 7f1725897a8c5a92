#pragma once
// What start-up opens when nothing was recovered, by the preference initSongMode.
#include <string>

#include "runtime/song_settings.h"

namespace tw {

struct StartupProjectPlan {
  std::string status;  // the splash status line
  std::string detail;  // the splash detail line (file name of the project to load)
  int tracks = -1;     // -1: from the preferences or the loaded file
  int scenes = -1;
  std::string path;    // project file to load; empty for a new session
};

// The start-up session for these preferences. Any thread.
StartupProjectPlan PlanStartupProject(const SongSettings& settings);

// The file name of a path (either separator), for the splash; the whole text when it has no
// file name part. Any thread.
std::string SplashFileName(const std::string& path);

}  // namespace tw
