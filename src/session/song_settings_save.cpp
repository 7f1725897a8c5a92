#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/runtime/log.h"
#include "app/runtime/preferences.h"
#include "app/runtime/settings_json.h"
#include "session/song.h"

namespace tw {
namespace {

bool FsyncPath(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Song::save_settings_preferences(const std::filesystem::path& path) {
  // Keys this writer does not know stay as the file has them.
  nlohmann::json root = nlohmann::json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !ReadSettingsJsonObject(path, root)) {
    root = nlohmann::json::object();
  }
  const SongSettings prefs = GetPreferencesSnapshot();
  root["masterLoCutEnabled"] = prefs.masterLoCutEnabled;
  root["masterHiCutEnabled"] = prefs.masterHiCutEnabled;
  root["masterLowShelfGainDb"] = prefs.masterLowShelfGainDb;
  root["masterHighShelfGainDb"] = prefs.masterHighShelfGainDb;
  root["masterLoCutFreq"] = prefs.masterLoCutFreq;
  root["masterHiCutFreq"] = prefs.masterHiCutFreq;
  root["masterOutputChannels"] = prefs.masterOutputChannels;
  root["pflOutputChannels"] = prefs.pflOutputChannels;
  root["masterReturnFx1"] = prefs.masterReturnFx1;
  root["masterReturnFx2"] = prefs.masterReturnFx2;
  root["masterReturnFx3"] = prefs.masterReturnFx3;
  root["masterReturnFx4"] = prefs.masterReturnFx4;

  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      TW_LOG(1, 1) << "[CFG][ERR] preferences save failed path=" << path.string() << '\n';
      return false;
    }
    out << root.dump(2) << '\n';
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temp, ec);
      TW_LOG(1, 1) << "[CFG][ERR] preferences save failed path=" << path.string() << '\n';
      return false;
    }
  }
  FsyncPath(temp, O_RDONLY);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::filesystem::remove(temp, ec);
    TW_LOG(1, 1) << "[CFG][ERR] preferences save failed path=" << path.string() << '\n';
    return false;
  }
  FsyncPath(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace tw
