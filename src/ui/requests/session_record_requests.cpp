/*
 * Controls the recording of the master output to a file and shows the result in the file browser.
 * A start resolves and prepares the folder, picks a file name, collects the linked tracks under
 * the structure lock and posts the record command; only when that is queued does it fire the
 * tracks and announce the file. Failures reach at most the log, not the page. Two file-level paths
 * remember the last queued start for the request that reveals it.
 */
#include "ui/requests/session_record_requests.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/audio_server.h"
#include "engine/master.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/web_message.h"
#include "ui/requests/file_browser_requests.h"
#include "ui/requests/project_request_helpers.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

// Set together with the folder below, and only after a start command was queued, so a refused
// start leaves the earlier recording's paths in place.
fs::path g_lastFile;    // UI thread only
fs::path g_lastFolder;  // UI thread only

// Null stands for both a missing Song and a Song without a master, so callers need one test.
Master* RecordingMaster() {
  Song* song = GetRuntimeSong();
  return song != nullptr ? song->master : nullptr;
}

// The folder made and writable; false otherwise.
bool PrepareFolder(const fs::path& folder) {
  // A relative path would depend on the process's working directory. An empty one is how
  // ResolveSessionRecordFolder says that there is no usable place.
  if (folder.empty() || !folder.is_absolute()) return false;
  std::error_code ec;
  // The return value is no verdict, as it is also false for a folder that already exists; the next
  // line decides.
  fs::create_directories(folder, ec);
  // Creating a file in a directory takes both write and search permission on it, hence the two
  // flags.
  return fs::is_directory(folder, ec) && !ec && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

void PauseOrResume(bool pause) {
  Master* master = RecordingMaster();
  if (master == nullptr || !master->recording.load()) return;
  if (!TryPostRequestCommand(CoreCommand(cmd::MasterRecordSetPaused{static_cast<uint8_t>(pause ? 1 : 0)}))) {
    TW_LOG(1, 1) << "[DIAG] SessionRecordError action=" << (pause ? "pause" : "resume")
                 << " reason=queueUnavailableOrFull\n";
  }
}

}  // namespace

SessionRecordFolder ResolveSessionRecordFolder(const SongSettings& prefs, const Song& song) {
  SessionRecordFolder out;
  const bool project = prefs.sessionRecordLocation == "PROJECT";
  // Set when the project folder was asked for but the project has none yet. The choice then falls
  // through: with a fixed folder of /rec the result is /rec, "FIXED", and this flag true.
  out.unsavedProject = project && song.projectDir.empty();
  if (project && !song.projectDir.empty()) {
    out.folder = fs::path(song.projectDir) / "Recordings";
    out.resolvedLocation = "PROJECT";
  } else if (!prefs.sessionRecordFixedDir.empty()) {
    const fs::path fixed(prefs.sessionRecordFixedDir);
    // A relative fixed folder does not fall back to the per-user one: the location stays "FIXED"
    // with an empty folder, which PrepareFolder refuses.
    if (fixed.is_absolute()) out.folder = fixed;
    out.resolvedLocation = "FIXED";
  } else {
    const fs::path perUser = GetPerUserFolder();
    // Without this test an empty per-user folder would give the relative path Temp/Recordings.
    if (!perUser.empty()) out.folder = perUser / "Temp" / "Recordings";
    out.resolvedLocation = "TEMP";
  }
  return out;
}

fs::path MakeSessionRecordFilePath(const fs::path& folder, const std::string& stamp) {
  const std::string base = "Master_" + stamp;
  fs::path path = folder / (base + ".wav");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken too. If the plain
  // name and "_2" exist, the loop steps to "_2", then "_3", finds that free and stops.
  for (int n = 2; fs::exists(fs::symlink_status(path, ec)) && n < 1000; ++n) {
    path = folder / (base + "_" + std::to_string(n) + ".wav");
  }
  return path;
}

namespace {

// The rate the file is written at: the engine's, truncated; without one (no device yet) the
// session names no server of its own, so 44100 keeps the recording going rather than refused.
int SessionRecordSampleRate() {
  const double rate = AudioServer::instance()->sampleRate.load();
  // The bounds keep the cast defined, since converting a double outside the int range is not.
  // 48000.7 gives 48000; 0.5 or a NaN takes the fallback.
  if (std::isfinite(rate) && rate >= 1.0 && rate < 2147483647.0) return static_cast<int>(rate);
  return 44100;
}

}  // namespace

void ExecuteSessionRecordStartRequest(platform::WebView* webView) {
  Song* song = GetRuntimeSong();
  if (song == nullptr || song->master == nullptr) return;
  if (song->master->recording.load()) {
    // The running recording goes on into its own file; a second start would only fire the
    // linked record-monitor tracks again, ending their takes, and announce a file never written.
    TW_LOG(1, 1) << "[DIAG] SessionRecordError action=start reason=alreadyRecording\n";
    return;
  }
  const SongSettings prefs = GetPreferencesSnapshot();
  const SessionRecordFolder where = ResolveSessionRecordFolder(prefs, *song);
  if (!PrepareFolder(where.folder)) {
    TW_LOG(1, 1) << "[DIAG] SessionRecordError action=start reason=folderUnavailable\n";
    return;
  }
  const fs::path file = MakeSessionRecordFilePath(where.folder, FormatLocalTimestamp());
  std::vector<int> linked;
  {
    // Only ids leave the lock, not Track pointers, so a track removed before its command is posted
    // leaves nothing dangling here.
    std::lock_guard lock(song->structureMutex);
    for (Track* track : song->tracks) {
      if (track != nullptr && track->is_record_monitor() && track->rmStartWithMaster) linked.push_back(track->id);
    }
  }
  cmd::MasterRecordStart start;
  start.path = HeapBox<std::string>::make(file.string());
  // The field called `format` carries the sample rate.
  start.format = SessionRecordSampleRate();
  // The record command goes first: if it can't be queued, no linked track is fired.
  if (!TryPostRequestCommand(CoreCommand(std::move(start)))) {
    TW_LOG(1, 1) << "[DIAG] SessionRecordError action=start reason=queueUnavailableOrFull\n";
    return;
  }
  int queued = 0;
  int dropped = 0;
  for (int id : linked) {
    if (TryPostRequestCommand(CoreCommand(cmd::TrackFire{id, 0, 0}))) {
      ++queued;
    } else {
      // A track that can't be fired does not call off the recording; the page learns of it from
      // the dropped count.
      ++dropped;
      TW_LOG(1, 1) << "[DIAG] SessionRecordError action=start-rm-track-fire reason=queueUnavailableOrFull trackId="
                   << id << '\n';
    }
  }
  g_lastFile = file;
  g_lastFolder = where.folder;
  PostJsonToWebView(webView, {{"type", "sessionRecordInfo"},
                              {"requestedLocation", prefs.sessionRecordLocation},
                              {"resolvedLocation", where.resolvedLocation},
                              {"unsavedProject", where.unsavedProject},
                              {"recordingDir", where.folder.string()},
                              {"recordingPath", file.string()},
                              {"rmFireQueuedCount", queued},
                              {"rmFireDroppedCount", dropped}});
}

void ExecuteSessionRecordPauseRequest() { PauseOrResume(true); }

void ExecuteSessionRecordResumeRequest() { PauseOrResume(false); }

void ExecuteSessionRecordStopRequest() {
  if (RecordingMaster() == nullptr) return;
  // Unlike pause and resume, stop does not consult the recording flag, so the command is posted
  // whenever there is a master.
  if (!TryPostRequestCommand(CoreCommand(cmd::MasterRecordStop{}))) {
    TW_LOG(1, 1) << "[DIAG] SessionRecordError action=stop reason=queueUnavailableOrFull\n";
  }
}

void ExecuteSessionRecordOpenFolderRequest() {
  // Both paths are empty until a first start is queued, and then nothing is revealed.
  const fs::path target = g_lastFile.empty() ? g_lastFolder : g_lastFile;
  if (!target.empty()) RevealInExplorer(target);
}

}  // namespace tw
