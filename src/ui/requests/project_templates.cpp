/*
 * Keeps the template list in the preferences in step with a templates folder on disk. Page
 * requests are queued with the shell session generation, and their bodies work on a snapshot of
 * the preferences that is published whole once something in it has changed. Adding saves the
 * current project, copies it with its assets into a folder of its own and strips the unwanted
 * clips; removing deletes that folder only when it has exactly the layout adding gives it, else
 * just the listed file. Sending the state to the page rescans the folder first, so it can itself
 * rewrite the preferences.
 */
#include "ui/requests/project_templates.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/replace_file.h"
#include "runtime/bounded_json.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/requests/preferences_requests.h"
#include "ui/requests/project_messages.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

constexpr const char* kAddCurrent = "projectTemplates:addCurrent";
constexpr const char* kDirectoryBrowse = "projectTemplates:directory:browse";

void LogRequestError(const char* type, const std::exception& error) {
  TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << type << " message=" << error.what() << '\n';
}

// CreateFolders that throws, as the template steps report their failures.
void MakeFolders(const fs::path& folder) {
  std::error_code ec;
  if (!CreateFolders(folder, ec)) throw fs::filesystem_error("create folders", folder, ec);
}

// Taken by anything, a dangling link included; a failure other than "not found" throws.
bool PathTaken(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the name itself without following it, which is why a dangling link
  // counts as taken; exists() would call that name free.
  const auto status = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The preferences are published only after all the file work has succeeded, so a throw on the way
// leaves the list and the default as they were; Queue logs it. A cancelled dialog or a changed
// session ends the request without a reply.
void AddCurrentBody(GtkWidget*, const WebViewPtr& webView, const std::string& templateName, bool includeAudio,
                    bool includeMidi, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  std::string source = song->projectPath;
  if (source.empty()) {
    RequestDialogGuard dialog(kAddCurrent);
    if (!dialog.held()) return PostDialogBusyReply(webView.get(), kAddCurrent);
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        "Save current project before adding it as template");
    if (!chosen || !IsMainShellSessionGenerationCurrent(generation)) return;
    source = *chosen;
  }
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  // The template is copied from the file on disk and not from memory, so the project has to be
  // written there first. This is also what creates the file when the path was just chosen in the
  // dialog.
  if (!song->save_project_consistent(source)) {
    TW_LOG(1, 1) << "[DIAG] TemplateCreateAborted reason=source_project_save_failed path=" << source << '\n';
    return;
  }
  // Taken after the dialog and the save, so the publish below does not put back values from before
  // them.
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.templateIncludeAudioClips = includeAudio;
  prefs.templateIncludeMidiClips = includeMidi;
  const fs::path base = GetProjectTemplatesBaseDir(prefs);
  prefs.templateBaseDir = base.string();
  MakeFolders(base);
  const fs::path sourcePath(source);
  std::string name = templateName;
  // Fallbacks for an empty name: a source /music/Demo.twp gives "Demo", and the Song's own name
  // comes last. If that is empty too, BuildTemplateEntryName returns "Template".
  if (name.empty()) name = sourcePath.stem().string();
  if (name.empty()) name = song->SongName;
  const fs::path file = PickTemplateProjectFile(base, BuildTemplateEntryName(name), sourcePath.extension().string());
  const fs::path folder = file.parent_path();
  MakeFolders(folder);
  try {
    CopyTemplateFile(sourcePath, file);
    // The assets keep their folder name beneath the template, so the copied project finds them at
    // the same place relative to itself.
    const std::string assets = song->assetsFolderName.empty() ? "audio" : song->assetsFolderName;
    CopyDirectoryRecursive(fs::path(song->projectDir) / assets, folder / assets);
    FilterTemplateProject(file, folder / assets, includeAudio, includeMidi);
  } catch (...) {
    // The folder was free before this request made it: a half-made template goes with it.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  prefs.projectTemplates.push_back(file.string());
  prefs.default_song_path = file.string();
  prefs.initSongMode = 1;
  PublishAndSavePreferences(prefs);
  // The template stays added either way; only the reply depends on the session and the view still
  // being there.
  if (IsMainShellSessionGenerationCurrent(generation) && webView) {
    PostWebAckReply(webView.get(), kAddCurrent, {{"path", file.string()}});
    SendProjectTemplatesStateToWebView(webView.get());
  }
}

// An index outside the list does nothing and sends no reply. The files are deleted before the
// state is sent because sending it rescans the folder, and a file still there would be listed
// again. Deletion errors are ignored, so an entry whose file has already gone can still be taken
// off the list.
void RemoveBody(const WebViewPtr& webView, int index, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SongSettings prefs = GetPreferencesSnapshot();
  if (index < 0 || static_cast<size_t>(index) >= prefs.projectTemplates.size()) return;
  // A copy, because the erase below changes the list while the default is compared with this path
  // afterwards.
  const std::string entryPath = prefs.projectTemplates[static_cast<size_t>(index)];
  const TemplateRemovalTarget target = ChooseTemplateRemovalTarget(entryPath, GetProjectTemplatesBaseDir(prefs));
  std::error_code ignored;
  if (target.recursive) {
    fs::remove_all(target.path, ignored);
  } else {
    fs::remove(target.path, ignored);
  }
  prefs.projectTemplates.erase(prefs.projectTemplates.begin() + index);
  // With the list [a, b] and default a, removing index 0 makes b the default; removing index 1
  // leaves a. When the last entry goes, the default becomes empty.
  if (prefs.default_song_path == entryPath) {
    prefs.default_song_path = prefs.projectTemplates.empty() ? std::string() : prefs.projectTemplates.front();
  }
  PublishAndSavePreferences(prefs);
  if (IsMainShellSessionGenerationCurrent(generation) && webView) {
    PostWebAckReply(webView.get(), "projectTemplates:remove", {{"templateIndex", index}});
    SendProjectTemplatesStateToWebView(webView.get());
  }
}

void RefreshBody(const WebViewPtr& webView, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SongSettings prefs = GetPreferencesSnapshot();
  // Written only when the refresh changed something. The state message below runs the same refresh
  // once more on the stored preferences.
  if (RefreshProjectTemplatesList(prefs)) PublishAndSavePreferences(prefs);
  if (webView) {
    PostWebAckReply(webView.get(), "projectTemplates:refresh", nlohmann::json::object());
    SendProjectTemplatesStateToWebView(webView.get());
  }
}

void BrowseBody(const WebViewPtr& webView, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SongSettings prefs = GetPreferencesSnapshot();
  RequestDialogGuard dialog(kDirectoryBrowse);
  if (!dialog.held()) return PostDialogBusyReply(webView.get(), kDirectoryBrowse);
  auto chosen = ShowSelectFolderDialog("Select templates folder", GetProjectTemplatesBaseDir(prefs).string());
  // A cancelled dialog, an empty choice or a session that ended meanwhile changes nothing and
  // sends no reply.
  if (!chosen || chosen->empty() || !IsMainShellSessionGenerationCurrent(generation)) return;
  // Templates of the former folder are not dropped by this: the refresh keeps every listed entry
  // whose file exists and then adds what it finds in the new folder.
  prefs.templateBaseDir = *chosen;
  PublishAndSavePreferences(prefs);
  PostWebMessageWithStringField(webView.get(), "projectTemplates:directory:selected", "directory", *chosen);
  SendProjectTemplatesStateToWebView(webView.get());
}

// Runs a body after the dispatch, logging what it throws under the request's type.
template <class Body>
void Queue(const char* type, Body body) {
  // `type` is captured as a pointer and not copied, so callers must pass text that outlives the
  // queued call; those here pass literals and constants.
  ScheduleUiCall(0, [type, body = std::move(body)]() {
    try {
      body();
    } catch (const std::exception& error) {
      LogRequestError(type, error);
    }
  });
}

}  // namespace

// The generation is read before queueing, so a request whose session ends before its turn does
// nothing. The captures are copies, so the body does not depend on the caller's arguments.
void ExecuteProjectTemplatesAddCurrentRequest(GtkWidget* window, WebViewPtr webView, std::string templateName,
                                              bool includeAudioClips, bool includeMidiClips) {
  const uint64_t g = GetMainShellSessionGeneration();
  Queue(kAddCurrent, [=] { AddCurrentBody(window, webView, templateName, includeAudioClips, includeMidiClips, g); });
}

void ExecuteProjectTemplatesRemoveRequest(WebViewPtr webView, int templateIndex) {
  const uint64_t g = GetMainShellSessionGeneration();
  Queue("projectTemplates:remove", [=] { RemoveBody(webView, templateIndex, g); });
}

void ExecuteProjectTemplatesRefreshRequest(WebViewPtr webView) {
  const uint64_t g = GetMainShellSessionGeneration();
  Queue("projectTemplates:refresh", [=] { RefreshBody(webView, g); });
}

void ExecuteProjectTemplatesDirectoryBrowseRequest(GtkWidget*, WebViewPtr webView) {
  const uint64_t g = GetMainShellSessionGeneration();
  Queue(kDirectoryBrowse, [=] { BrowseBody(webView, g); });
}

// The result names both a folder and a file, so it must be neither empty nor a dot name. If
// LimitName leaves them whole, "a/b: c. " becomes "a_b_ c", and "..." loses all its dots and
// becomes "Template".
std::string BuildTemplateEntryName(const std::string& name) {
  // Cut before the trailing blanks and dots go, so the cut leaves none behind either.
  std::string out = LimitName(name, NameKind::kTemplate);
  for (char& c : out) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "Template" : out;
}

// Only works out the path: the folder is neither created nor checked here, and may not exist yet.
fs::path GetProjectTemplatesBaseDir(const SongSettings& settings) {
  if (!settings.templateBaseDir.empty()) return settings.templateBaseDir;
  return ResolveSettingsFilePath("SettingsPreferences.xml").parent_path() / "Templates";
}

// Finds the first free name and creates nothing. For "Demo" and ".twp" it tries Demo/Demo.twp,
// then Demo_2/Demo_2.twp, then Demo_3/Demo_3.twp. Folder and file get the same name on purpose:
// ChooseTemplateRemovalTarget recognises a template folder by it. Throws once `attempts` names are
// taken.
fs::path PickTemplateProjectFile(const fs::path& base, const std::string& entry, const std::string& extension,
                                 int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const std::string candidate = i == 0 ? entry : entry + "_" + std::to_string(i + 1);
    const fs::path folder = base / candidate;
    const fs::path file = folder / (candidate + extension);
    if (!PathTaken(folder) && !PathTaken(file)) return file;
  }
  throw std::runtime_error("Every template name is taken: " + entry);
}

void CopyTemplateFile(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // A copy takes the source's mode; in the program's own folders it is this user's alone.
  if (NewFileModeFor(target) == platform::kPrivateFileMode) {
    // Without further options permissions() replaces the whole mode, so the group and other bits
    // taken from the source go as well.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A source that is missing or not a folder copies nothing, so a project without assets gives a
// template without an assets folder. The source itself may be a link, since status() follows it;
// links inside it are skipped, because symlink_status reports them as neither folder nor regular
// file.
void CopyDirectoryRecursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw fs::filesystem_error("status", source, ec);
  }
  if (!fs::is_directory(status)) return;
  MakeFolders(target);
  for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
    // With source /p/audio the entry /p/audio/a/b.wav lands at a/b.wav below the target. The
    // relative part is worked out from the text of the paths alone.
    const fs::path destination = target / it->path().lexically_relative(source);
    const auto entryStatus = it->symlink_status();
    if (fs::is_directory(entryStatus)) {
      MakeFolders(destination);
    } else if (fs::is_regular_file(entryStatus)) {
      MakeFolders(destination.parent_path());
      CopyTemplateFile(it->path(), destination);
    }
  }
}

// Compares part by part and not as text, so /t/Templates2 is not inside /t/Templates. The base
// counts as inside itself. ".." parts are folded first, but links are not resolved.
bool IsPathInsideDirectory(const fs::path& candidate, const fs::path& base) {
  if (candidate.empty() || base.empty()) return false;
  const fs::path c = candidate.lexically_normal();
  const fs::path b = base.lexically_normal();
  auto ci = c.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ci) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (ci == c.end() || *ci != *bi) return false;
  }
  return true;
}

// Only decides; RemoveBody does the deleting. The folder is returned when every test passes, and
// any doubt falls back to the listed file. With base /t, /t/Demo/Demo.twp with nothing but "audio"
// beside it gives the folder /t/Demo, while /t/Demo.twp gives just the file, because the parent of
// its folder is not the base.
TemplateRemovalTarget ChooseTemplateRemovalTarget(const fs::path& listedFile, const fs::path& base) {
  // Needed for the comparison with the canonical folder below: a relative or dotted entry would
  // otherwise look as if it passed through a link.
  const fs::path file = fs::absolute(listedFile).lexically_normal();
  TemplateRemovalTarget fileOnly{file, false};
  const fs::path folder = file.parent_path();
  std::error_code ec;
  const fs::path canonicalBase = fs::canonical(base, ec);
  if (ec) return fileOnly;
  const fs::path canonicalFolder = fs::canonical(folder, ec);
  // Any link on the way (the folder, a parent, the file) means the folder is not plainly the
  // template's own, so only the listed file goes.
  if (ec || canonicalFolder != folder || canonicalFolder.parent_path() != canonicalBase) return fileOnly;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return fileOnly;
  if (file.stem() != folder.filename()) return fileOnly;
  // A template folder holds its project file and the copied assets, nothing else; a folder
  // with anything more is the user's, whatever its name.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    // is_directory follows links, so a link named "audio" needs the second test to be refused as
    // an assets folder.
    const bool assets = name == "audio" && it->is_directory(ec) && !it->is_symlink(ec);
    if (name != file.filename() && !assets) return fileOnly;
  }
  // A read error ends the loop early; a folder not seen to its end must not be removed whole.
  if (ec) return fileOnly;
  return {folder, true};
}

// Rewrites the copied project in place: tracks and scenes stay, while the unwanted clips and
// layers go. The clip file names are gathered before the clip list is emptied, and the files are
// deleted only after the new project text has been written.
void FilterTemplateProject(const fs::path& projectFile, const fs::path& assetsFolder, bool includeAudioClips,
                           bool includeMidiClips) {
  if (includeAudioClips && includeMidiClips) return;
  nlohmann::json project;
  const JsonReadResult read = ReadBoundedJsonFile(projectFile, kProjectJsonLimits, project, JsonTrailingText::kIgnored);
  // The throw reaches AddCurrentBody, which removes the new template folder, so no unfiltered
  // template is left listed.
  if (read != JsonReadResult::kOk || !project.is_object()) {
    throw std::runtime_error(std::string("Cannot read template project for filtering: ") +
                             (read == JsonReadResult::kOk ? "rootNotObject" : JsonReadResultName(read)));
  }
  std::vector<std::string> removedFiles;
  if (!includeAudioClips) {
    if (project.contains("AudioClips") && project["AudioClips"].is_array()) {
      for (const auto& clip : project["AudioClips"]) {
        if (clip.is_object() && clip.contains("Filename") && clip["Filename"].is_string() &&
            !clip["Filename"].get_ref<const std::string&>().empty()) {
          removedFiles.push_back(clip["Filename"].get<std::string>());
        }
      }
      project["AudioClips"] = nlohmann::json::array();
    }
  }
  if (project.contains("AudioTracks") && project["AudioTracks"].is_array()) {
    for (auto& track : project["AudioTracks"]) {
      if (!track.is_object()) continue;
      if (!includeAudioClips) {
        // Done before the track's kind is looked at: without audio clips, MIDI tracks have their
        // take fields reset too.
        track["RmTakeClipIds"] = nlohmann::json::array();
        track["RmTakeCounter"] = 0;
      }
      const auto contentType = track.find("ContentType");
      // A track with no ContentType, or one that is not a number, counts as audio. Reading it as a
      // double lets 1 and 1.0 both match.
      const bool isMidi = contentType != track.end() && contentType->is_number() && contentType->get<double>() == 1.0;
      // With audio off and MIDI on, a track of ContentType 1 keeps its layers and every other
      // track has its scenes emptied. With both off, no track is passed over here.
      if ((isMidi && includeMidiClips) || (!isMidi && includeAudioClips)) continue;
      if (!track.contains("Scenes") || !track["Scenes"].is_array()) continue;
      for (auto& scene : track["Scenes"]) {
        if (!scene.is_object()) continue;
        // These three fields go together: an old LastLayer or TotalLayers would disagree with the
        // emptied list.
        scene["Layers"] = nlohmann::json::array();
        scene["LastLayer"] = -1;
        scene["TotalLayers"] = 0;
      }
    }
  }
  {
    std::ofstream out(projectFile, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write filtered template project");
    out << project.dump(2);
    if (!out) throw std::runtime_error("Cannot write filtered template project");
  }
  for (const std::string& name : removedFiles) {
    // Only a bare file name is the template's own copy in its assets folder; a name with a
    // folder part ('/' or '\\') or a dot name would reach outside it.
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") continue;
    const fs::path clip(name);
    std::error_code ignored;
    // Several clips may name the same file; the second removal finds nothing, which is no error.
    fs::remove(assetsFolder / clip, ignored);
  }
}

// Lower-cased first, so "Song.TWP" counts. Since .json and .xml count as well, such a file
// anywhere below the templates folder is listed as a template.
bool IsProjectFileName(const fs::path& path) {
  const std::string ext = ToLowerCopy(path.extension().string());
  return ext == ".twp" || ext == ".twsong" || ext == ".json" || ext == ".xml";
}

// Gives a file one spelling, so that entries can be compared as strings. weakly_canonical resolves
// links in the part of the path that exists and accepts a missing rest, so a deleted file still
// gets a key; if it fails, the absolute path is used with its links unresolved.
std::string NormalizeTemplatePathKey(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec);
  return key.lexically_normal().string();
}

// Walks the sub-folders too, since each added template sits in a folder of its own. A missing or
// unreadable folder gives an empty list and not an error.
std::vector<std::string> CollectProjectFilesInDirectory(const fs::path& folder) {
  std::vector<std::string> keys;
  std::error_code ec;
  if (folder.empty() || !fs::exists(folder, ec) || ec) return keys;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return keys;
  // A sub-folder that cannot be read is skipped rather than ending the scan: the list must stay
  // available to the page.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code statusError;
    if (fs::is_regular_file(it->path(), statusError) && !statusError && IsProjectFileName(it->path())) {
      // is_regular_file follows links, so a linked project is listed under the path of its target,
      // and two links to one file give the same key.
      keys.push_back(NormalizeTemplatePathKey(it->path()));
    }
  }
  // Sorted first because unique drops only neighbouring duplicates; it also makes the order
  // independent of the directory walk.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Listed entries come first, in their old order, then the files found in the folder that are not
// yet listed. With the list [b, gone] and a folder holding a and b, the result is [b, a]. Returns
// whether anything changed, which lets callers skip the save.
bool RefreshProjectTemplatesList(SongSettings& settings) {
  const fs::path base = GetProjectTemplatesBaseDir(settings);
  std::vector<std::string> list;
  std::set<std::string> seen;
  auto keep = [&](const std::string& entry) {
    std::error_code ec;
    if (entry.empty() || !fs::exists(fs::path(entry), ec) || ec) return;
    std::string key = NormalizeTemplatePathKey(entry);
    if (seen.insert(key).second) list.push_back(std::move(key));
  };
  for (const std::string& entry : settings.projectTemplates) keep(entry);
  for (const std::string& entry : CollectProjectFilesInDirectory(base)) keep(entry);
  // Must be compared before the assignments below overwrite the old values. An empty
  // templateBaseDir counts as a change, because the default folder is now written out in it.
  bool changed = base.string() != settings.templateBaseDir || list != settings.projectTemplates;
  settings.templateBaseDir = base.string();
  settings.projectTemplates = list;
  // The default has to be one of the listed templates; otherwise the first entry takes its place,
  // or an empty string when there is none. One that is still listed keeps its own spelling, as
  // only its key is looked up.
  if (settings.default_song_path.empty() ||
      seen.count(NormalizeTemplatePathKey(settings.default_song_path)) == 0) {
    const std::string replacement = list.empty() ? std::string() : list.front();
    if (replacement != settings.default_song_path) changed = true;
    settings.default_song_path = replacement;
  }
  return changed;
}

// Reading this way may also write: a refresh that changed something is published and saved before
// the settings are returned.
SongSettings GetPreferencesWithTemplates() {
  SongSettings settings = GetPreferencesSnapshot();
  if (RefreshProjectTemplatesList(settings)) PublishAndSavePreferences(settings);
  return settings;
}

void SendProjectTemplatesStateToWebView(platform::WebView* webView) {
  if (webView == nullptr) return;
  // Rescans, so the page gets the list as the disk has it now. A null view has already returned
  // above, without a rescan or a save.
  const SongSettings prefs = GetPreferencesWithTemplates();
  PostJsonToWebView(webView, {{"type", "projectTemplates:state"},
                              {"projectTemplates", prefs.projectTemplates},
                              {"templatePath", prefs.default_song_path},
                              {"templateBaseDir", GetProjectTemplatesBaseDir(prefs).string()},
                              {"templateIncludeAudioClips", prefs.templateIncludeAudioClips},
                              {"templateIncludeMidiClips", prefs.templateIncludeMidiClips}});
}

}  // namespace tw
