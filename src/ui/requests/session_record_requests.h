#pragma once
// Recording the master output to a WAV file: start (folder and name chosen here, the linked
// record-monitor tracks fired with it), pause, resume, stop, and showing the last recording.
// None of them replies; a start announces its file with "sessionRecordInfo". UI thread.
#include <filesystem>
#include <string>

#include "platform/web_view.h"

namespace tw {

class Song;
struct SongSettings;

void ExecuteSessionRecordStartRequest(platform::WebView* webView);
void ExecuteSessionRecordPauseRequest();
void ExecuteSessionRecordResumeRequest();
void ExecuteSessionRecordStopRequest();
void ExecuteSessionRecordOpenFolderRequest();

// Where a recording goes: <project folder>/Recordings ("PROJECT"), the fixed folder when it is
// absolute ("FIXED"), else "Recordings" in the per-user folder's "Temp" ("TEMP"). A fixed folder
// that is not absolute gives an empty folder (nothing can be recorded there).
struct SessionRecordFolder {
  std::filesystem::path folder;
  std::string resolvedLocation;
  bool unsavedProject = false;
};
SessionRecordFolder ResolveSessionRecordFolder(const SongSettings& prefs, const Song& song);
// "Master_<stamp>.wav" in the folder, or with "_2", "_3", ... before ".wav" when taken.
std::filesystem::path MakeSessionRecordFilePath(const std::filesystem::path& folder, const std::string& stamp);

}  // namespace tw
