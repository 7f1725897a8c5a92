/*
 * Builds the take list of a track, with a peak waveform per clip, and decides whether a stored
 * path may be looked at on disk. Each clip is copied and pinned under the Song's lock, then
 * measured and turned into JSON with the lock released. The path check compares text first and
 * resolved links second, so a foreign path is turned down before the disk is read.
 */
#include "ui/publish/rm_takes_list.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/user_folders.h"
#include "runtime/log.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

constexpr int kTakeBuckets = 256;

// Copy of the clip's fields taken under the lock, so the entry can be built later without holding
// it. The clip pointer stays usable through the pin that CopyTake sets.
struct TakeCopy {
  AudioClip* clip = nullptr;
  int32_t id = -1;
  std::string name;
  double sampleRate = 0.0;
  int32_t channels = 0;
  int32_t frames = 0;
  std::string fileName;
  std::string filePath;
};

bool CopyTake(Song& song, int32_t clipId, TakeCopy& out) {
  std::lock_guard lock(song.structureMutex);
  AudioClip* clip = song.get_AudioClip(clipId);
  if (clip == nullptr) {
    return false;
  }
  // The pin has to be set before the lock is released; otherwise the clip could go away between
  // the lookup and the peak computation. After a true result the caller owes one unpin; after
  // false nothing is pinned.
  clip->pin();
  out = TakeCopy{clip, clip->id, clip->name, clip->sampleRate, clip->channels, clip->frames, clip->fileName, clip->filePath};
  return true;
}

// True when `path` lies below `folder`, component by component (both absolute and normal).
bool LiesInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Comparing whole components keeps a sibling out: "/t/RmTakesOld/a.wav" shares the text of
  // "/t/RmTakes" but differs in its second component.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder gives an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  // The folder itself does not count as inside: at least one component must remain after the
  // folder's own.
  return p != path.end();
}

// The existence test of the list: a take file outside the takes folder is not touched and is
// reported in the log.
bool HasTakeFileOnDisk(int32_t clipId, const std::string& path) {
  std::filesystem::path canonical;
  const RmTakeFile where = LocateRmTakeFile(path, canonical);
  if (where == RmTakeFile::kOutside) {
    TW_LOG(1, 1) << "[DIAG] RmTakeFileRefused clipId=" << clipId << " reason=outsideTakesFolder path=" << path << '\n';
  }
  return where == RmTakeFile::kInside;
}

nlohmann::json Numbers(const std::vector<float>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (float v : values) {
    out.push_back(static_cast<double>(v));
  }
  return out;
}

}  // namespace

RmTakeFile LocateRmTakeFile(const std::string& storedPath, std::filesystem::path& canonical) {
  namespace fs = std::filesystem;
  // Cleared first, so a caller finds an empty path after any answer but kInside.
  canonical.clear();
  if (storedPath.empty()) {
    return RmTakeFile::kMissing;
  }
  const fs::path base = platform::GetPrivateTempFolder();
  const fs::path path = fs::u8path(storedPath);
  if (base.empty() || !path.is_absolute()) {
    return RmTakeFile::kOutside;
  }
  // Normalising folds ".." by text alone: "RmTakes/../x.wav" becomes "x.wav" beside the folder and
  // is refused without a disk access.
  const fs::path folder = (base / "RmTakes").lexically_normal();
  if (!LiesInside(path.lexically_normal(), folder)) {
    return RmTakeFile::kOutside;
  }
  std::error_code error;
  // The folder is resolved too. If the temporary folder is itself reached through a link, the
  // resolved file would otherwise seem to lie outside it.
  const fs::path realFolder = fs::canonical(folder, error);
  if (error) {
    return RmTakeFile::kMissing;
  }
  const fs::path file = fs::canonical(path, error);
  if (error) {
    return RmTakeFile::kMissing;
  }
  // A link planted in the folder may lead anywhere.
  if (!LiesInside(file, realFolder)) {
    return RmTakeFile::kOutside;
  }
  // A directory or other special file is reported as missing, like a failed status query.
  if (!fs::is_regular_file(file, error) || error) {
    return RmTakeFile::kMissing;
  }
  canonical = file;
  return RmTakeFile::kInside;
}

void SendRmTakesList(platform::WebView* webView, Song* song, const std::vector<int32_t>& clipIds, const nlohmann::json& trackId) {
  if (webView == nullptr || song == nullptr) {
    return;
  }
  nlohmann::json message{{"type", "rmTakesList"}, {"trackId", trackId}, {"takes", nlohmann::json::array()}};
  for (int32_t clipId : clipIds) {
    TakeCopy take;
    if (!CopyTake(*song, clipId, take)) {
      continue;
    }
    // Releases the pin on each way out of the loop body, including an exception from the peaks or
    // the JSON. It is created only after CopyTake succeeded, so the pointer is not null.
    struct Unpin {
      AudioClip* clip;
      ~Unpin() { clip->unpin(); }
    } unpin{take.clip};
    std::vector<float> left;
    std::vector<float> right;
    // An empty clip skips the computation and is still listed, with an empty "peaksL" and
    // "totalFrames" 0.
    if (take.frames > 0) {
      take.clip->compute_peaks(kTakeBuckets, 0, static_cast<uint64_t>(take.frames), left, right);
    }
    nlohmann::json entry{{"clipId", take.id},
                         {"name", take.name},
                         {"sampleRate", take.sampleRate},
                         {"channels", take.channels},
                         {"totalFrames", static_cast<uint64_t>(std::max(take.frames, 0))},
                         {"sourceFileName", take.fileName},
                         {"hasFileOnDisk", HasTakeFileOnDisk(take.id, take.filePath)},
                         {"peaksL", Numbers(left)}};
    // "peaksR" is present only when the computation filled a second channel.
    if (!right.empty()) {
      entry["peaksR"] = Numbers(right);
    }
    message["takes"].push_back(std::move(entry));
  }
  PostJsonToWebView(webView, std::move(message));
}

bool CollectTrackRmTakeClipIds(Song* song, int32_t trackId, std::vector<int32_t>& out) {
  out.clear();
  if (song == nullptr) {
    return false;
  }
  std::lock_guard lock(song->structureMutex);
  Track* track = song->get_track_by_id(trackId);
  if (track == nullptr) {
    return false;
  }
  // For example, the ids -1, 5, 5, 3 come out as 5, 3.
  for (int32_t id : track->rmTakeClipIds) {
    if (id >= 0 && std::find(out.begin(), out.end(), id) == out.end()) {
      out.push_back(id);
    }
  }
  return true;
}

}  // namespace tw
