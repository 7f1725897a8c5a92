/*
 * Resolves per-user locations from environment variables, GLib and /proc, and signals failure with
 * an empty path, so callers must test the result before appending to it. The data root also serves
 * as the fallback base for the private temporary folder, which is the one location created and
 * checked here. The environment is read afresh on each call, with nothing cached.
 */
#include "platform/user_folders.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::platform {
namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// mkdir -p with mode 0700 for the last component; the result must be a real folder owned by us.
bool EnsurePrivateFolder(const std::filesystem::path& folder) {
  // The error is dropped because a missing parent makes the mkdir below fail with ENOENT.
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the S_ISDIR test even when it points
  // to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // An existing folder keeps its old mode through mkdir: 0755 & 0077 leaves 0055, so it is
  // tightened to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::filesystem::path GetLocalAppDataRoot() {
  if (auto v = EnvValue("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = EnvValue("XDG_DATA_HOME"); !v.empty()) return v;
  if (auto v = EnvValue("HOME"); !v.empty()) return std::filesystem::path(v) / ".local" / "share";
  return {};
}

std::filesystem::path GetPrivateTempFolder() {
  std::filesystem::path folder;
  if (auto v = EnvValue("XDG_RUNTIME_DIR"); !v.empty()) {
    folder = std::filesystem::path(v) / "tarnwick";
  } else {
    auto root = GetLocalAppDataRoot();
    // Without this, the path would be relative and land in the working directory.
    if (root.empty()) return {};
    folder = root / "Tarnwick" / "Temp";
  }
  return EnsurePrivateFolder(folder) ? folder : std::filesystem::path();
}

std::filesystem::path GetUserVideosFolder() {
  if (const char* special = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS); special != nullptr && *special != 0) {
    return special;
  }
  if (const char* home = g_get_home_dir(); home != nullptr && *home != 0) {
    return std::filesystem::path(home) / "Videos";
  }
  return {};
}

std::filesystem::path GetExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  // readlink truncates silently and adds no terminator, so a full buffer of 4096 bytes counts as
  // failure; 4095 is the longest accepted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return {};
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace tw::platform
