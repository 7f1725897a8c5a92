/*
 * Deletes uploaded files that nothing refers to any more. It first gathers a set of names from the
 * clip pool, the project file and the recovery documents, then lists the two upload folders and
 * removes the entries that are not in the set. Both sides pass through ComparablePath, since the
 * match is a plain string comparison. Gathering has to finish completely before the first removal:
 * a gap in the set would cost a file still in use.
 */
#include "app/upload_sweep.h"

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/project_recovery.h"
#include "runtime/log.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "ui/requests/dropped_clip_requests.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// A path in the form names are compared in: absolute, links resolved as far as it exists.
std::string ComparablePath(const std::string& text) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(text), ec);
  // When links cannot be resolved, the path is only tidied as text, so it still has a form to
  // compare.
  return ec ? fs::path(text).lexically_normal().string() : resolved.string();
}

// Walks arrays and objects to any depth and takes their string values, not the object keys.
// Strings that are no paths are added as well; they can only keep a file, never remove one.
void AddTexts(const json& value, std::set<std::string>& names) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty()) names.insert(ComparablePath(text));
  } else if (value.is_structured()) {
    for (const json& item : value) AddTexts(item, names);
  }
}

// Adds every text of the JSON document at `path`; false when it exists but cannot be read.
bool AddDocumentTexts(const fs::path& path, std::set<std::string>& names) {
  std::error_code ec;
  // A missing document names nothing and counts as read; a failed check counts as unreadable.
  if (!fs::exists(path, ec)) return !ec;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Parsing without exceptions marks broken JSON as discarded, which the next line reports as
  // unreadable.
  const json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) return false;
  AddTexts(doc, names);
  return true;
}

// The recovery folder and the kept folders of checkpoints that failed to load: every project
// file and manifest in them.
bool AddRecoveryTexts(std::set<std::string>& names) {
  const fs::path root = GetProjectRecoveryRootPath();
  if (root.empty()) return true;
  const std::string prefix = root.filename().string();
  std::error_code ec;
  fs::directory_iterator it(root.parent_path(), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    // The dot matters: with the prefix "Recovery", "Recovery.unrecovered-1" is taken and
    // "RecoveryOld" is not.
    if (name != prefix && name.rfind(prefix + ".", 0) != 0) continue;
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    fs::recursive_directory_iterator walk(it->path(), ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
      const std::string ext = walk->path().extension().string();
      if ((ext == ".twp" || ext == ".json") && walk->is_regular_file(ec) && !AddDocumentTexts(walk->path(), names)) {
        return false;
      }
    }
    // A walk that broke off may have missed names, so it counts as a failure and stops the sweep.
    if (ec) return false;
  }
  return !ec;
}

}  // namespace

size_t RemoveUnnamedUploads(Song& song) {
  std::set<std::string> names;
  std::string projectPath;
  {
    // The lock covers the clip pool and the project path; the documents are read after it is
    // released.
    std::lock_guard lock(song.structureMutex);
    for (const AudioClip* clip : song.clipPool) {
      if (clip && !clip->filePath.empty()) names.insert(ComparablePath(clip->filePath));
    }
    projectPath = song.projectPath;
  }
  if ((!projectPath.empty() && !AddDocumentTexts(projectPath, names)) || !AddRecoveryTexts(names)) {
    TW_LOG(1, 1) << "[DIAG] UploadSweepSkipped reason=document_unreadable\n";
    return 0;
  }
  size_t removed = 0;
  for (const fs::path& folder : {GetDroppedClipTempFolder(), GetImportedAudioTempFolder()}) {
    if (folder.empty()) continue;
    std::error_code ec;
    // Collected first and removed afterwards, so the folder does not change while it is being
    // listed.
    std::vector<fs::path> orphans;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Real subfolders are left alone, but a link to a folder is treated like a file.
      if (!it->is_symlink(ec) && it->is_directory(ec)) continue;
      // The entry is compared by what it resolves to, so a link stays while its target is named.
      if (names.count(ComparablePath(it->path().string())) == 0) orphans.push_back(it->path());
    }
    // A link is removed itself, never what it leads to.
    for (const fs::path& orphan : orphans) {
      if (fs::remove(orphan, ec)) ++removed;
    }
  }
  if (removed > 0) TW_LOG(2, 2) << "[DIAG] UploadSweep removed=" << removed << '\n';
  return removed;
}

}  // namespace tw
