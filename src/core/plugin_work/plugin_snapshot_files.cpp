/*
 * Reserves, deletes and vets plug-in state files. A reservation creates the empty file and closes
 * it at once, so the path alone is handed on and whoever fills the file opens it again. Reserved
 * files lie below the private temporary folder, one of the places the path check accepts, so they
 * pass it when restored. Deleting them is up to the caller.
 */
#include "core/plugin_work/plugin_snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "platform/user_folders.h"
#include "session/song/song.h"

namespace tw {

namespace fs = std::filesystem;

namespace {

// Keeps names distinct when two calls fall in the same microsecond, also across threads.
std::atomic<uint64_t> gSnapshotCounter{0};

// True when `inner` (canonical) lies below `folder` (made canonical here).
bool LiesInside(const fs::path& inner, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec || base.empty()) return false;
  // Compared element by element, not as text: "/a/proj" is a textual prefix of "/a/project2/x",
  // yet "proj" and "project2" differ and the path is refused.
  auto b = base.begin();
  auto i = inner.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *b) return false;
  }
  // Something must remain after the base, so the folder itself does not count as inside.
  return i != inner.end();
}

}  // namespace

void CleanupPendingPluginSnapshotFile_(int32_t trackId, int32_t slot, const std::string& path, bool remove) {
  if (!remove || path.empty()) return;
  std::error_code ec;
  // Removing a file that does not exist returns false with no error set, which counts as done.
  if (fs::remove(fs::u8path(path), ec) || !ec) return;
  if (IsLogLevelEnabled(3)) {
    TW_LOG(3, 3) << "[DIAG] DuplicateSnapshotCleanupFailed trackId=" << trackId << " slot=" << slot
                 << " snapshotPath=" << path << " error=" << ec.message() << '\n';
  }
}

std::string ReservePrivateSnapshotFile(const char* folderName, const std::string& stem) {
  const fs::path temp = platform::GetPrivateTempFolder();
  if (temp.empty()) return {};
  const fs::path folder = temp / folderName;
  // EEXIST is the normal case after the first call. Just this one level is made, so the temporary
  // folder must already exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat does not follow links, so a link under this name fails the directory test even if it
  // leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string name =
      stem + "_" + std::to_string(micros) + "_" + std::to_string(gSnapshotCounter.fetch_add(1)) + ".fxb";
  const fs::path file = folder / name;
  // O_EXCL makes a taken name fail instead of reusing that file; no other name is tried.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  ::close(fd);
  return file.string();
}

std::string MovePluginSnapshots(int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot) {
  // A copy from track 3 slot 0 to track 5 slot 2 gets the stem "pluginmove_from3s0_to5s2".
  return ReservePrivateSnapshotFile("MovePluginSnapshots", "pluginmove_from" + std::to_string(fromTrackId) + "s" +
                                                                std::to_string(fromSlot) + "_to" +
                                                                std::to_string(toTrackId) + "s" +
                                                                std::to_string(toSlot));
}

bool PluginSnapshotPathAllowed(const Song* song, const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The part that exists is resolved and the rest normalised, so a path to a missing file can
  // still be judged.
  const fs::path canonical = fs::weakly_canonical(fs::u8path(path), ec);
  if (ec) return false;
  if (song && !song->projectDir.empty() && LiesInside(canonical, fs::u8path(song->projectDir))) return true;
  if (LiesInside(canonical, platform::GetPrivateTempFolder())) return true;
  // A recovered checkpoint belongs to its source project as soon as it is loaded, while the
  // plug-in states it restores stay in its slot of the recovery folder.
  try {
    return LiesInside(canonical, ResolveSettingsFilePath("SettingsPreferences.xml").parent_path() / "Recovery");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tw
