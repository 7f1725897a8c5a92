#pragma once
// The list of a record-monitor track's takes with a small waveform each ("rmTakesList"). UI
// thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/host/web_message.h"

namespace tw {

class Song;

// Where a take's stored file path leads. Takes are written into the private takes folder
// ("RmTakes" of the private temporary folder); a path from anywhere else (a project file names
// the clips it reloads) is never tested or opened.
enum class RmTakeFile : uint8_t {
  kInside,   // an existing regular file whose path, links followed, lies inside the folder
  kMissing,  // no such file (or no path)
  kOutside,  // the path, or what its links lead to, lies outside the folder
};
// Locates the take file of `storedPath`; `canonical` receives the file's path with every link
// followed when the answer is kInside. A path outside the folder by its text is refused before
// anything on disk is read. UI thread.
RmTakeFile LocateRmTakeFile(const std::string& storedPath, std::filesystem::path& canonical);

// Posts one entry per id that names a pool clip, in the given order; "trackId" carries
// `trackId` unchanged. Nothing without a web view or a Song. The Song's lock is held only
// while a clip is looked up; the clip stays pinned while its peaks are computed. "hasFileOnDisk"
// is true only for a file inside the takes folder (LocateRmTakeFile); one outside is logged.
void SendRmTakesList(platform::WebView* webView, Song* song, const std::vector<int32_t>& clipIds, const nlohmann::json& trackId);

// Copies the track's take clip ids (non-negative, first occurrence only, in order) under the
// Song's lock; false without a Song or such a track.
bool CollectTrackRmTakeClipIds(Song* song, int32_t trackId, std::vector<int32_t>& out);

}  // namespace tw
