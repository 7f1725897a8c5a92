#include "ui/requests/project_templates.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/navigation_guard.h"
#include "ui/requests/project_messages.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

void LogRequestError(const char* type, const std::exception& error) {
  TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << type << " message=" << error.what() << '\n';
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void AddCurrentBody(GtkWidget*, const WebViewPtr& webView, const std::string& templateName, bool includeAudio,
                    bool includeMidi, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  std::string source = song->projectPath;
  if (source.empty()) {
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        "Save current project before adding it as template");
    if (!chosen || !IsMainShellSessionGenerationCurrent(generation)) return;
    source = *chosen;
  }
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  if (!song->save_project_consistent(source)) {
    TW_LOG(1, 1) << "[DIAG] TemplateCreateAborted reason=source_project_save_failed path=" << source << '\n';
    return;
  }
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.templateIncludeAudioClips = includeAudio;
  prefs.templateIncludeMidiClips = includeMidi;
  const fs::path base = GetProjectTemplatesBaseDir(prefs);
  prefs.templateBaseDir = base.string();
  fs::create_directories(base);
  const fs::path sourcePath(source);
  std::string name = templateName;
  if (name.empty()) name = sourcePath.stem().string();
  if (name.empty()) name = song->SongName;
  const fs::path file = PickTemplateProjectFile(base, BuildTemplateEntryName(name), sourcePath.extension().string());
  const fs::path folder = file.parent_path();
  fs::create_directories(folder);
  try {
    fs::copy_file(sourcePath, file, fs::copy_options::overwrite_existing);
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
  if (IsMainShellSessionGenerationCurrent(generation) && webView) {
    PostWebAckReply(webView.get(), "projectTemplates:addCurrent", {{"path", file.string()}});
    SendProjectTemplatesStateToWebView(webView.get());
  }
}

void RemoveBody(const WebViewPtr& webView, int index, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SongSettings prefs = GetPreferencesSnapshot();
  if (index < 0 || static_cast<size_t>(index) >= prefs.projectTemplates.size()) return;
  const std::string entryPath = prefs.projectTemplates[static_cast<size_t>(index)];
  const TemplateRemovalTarget target = ChooseTemplateRemovalTarget(entryPath, GetProjectTemplatesBaseDir(prefs));
  std::error_code ignored;
  if (target.recursive) {
    fs::remove_all(target.path, ignored);
  } else {
    fs::remove(target.path, ignored);
  }
  prefs.projectTemplates.erase(prefs.projectTemplates.begin() + index);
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
  if (RefreshProjectTemplatesList(prefs)) PublishAndSavePreferences(prefs);
  if (webView) {
    PostWebAckReply(webView.get(), "projectTemplates:refresh", nlohmann::json::object());
    SendProjectTemplatesStateToWebView(webView.get());
  }
}

void BrowseBody(const WebViewPtr& webView, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SongSettings prefs = GetPreferencesSnapshot();
  auto chosen = ShowSelectFolderDialog("Select templates folder", GetProjectTemplatesBaseDir(prefs).string());
  if (!chosen || chosen->empty() || !IsMainShellSessionGenerationCurrent(generation)) return;
  prefs.templateBaseDir = *chosen;
  PublishAndSavePreferences(prefs);
  PostWebMessageWithStringField(webView.get(), "projectTemplates:directory:selected", "directory", *chosen);
  SendProjectTemplatesStateToWebView(webView.get());
}

// Runs a body after the dispatch, logging what it throws under the request's type.
template <class Body>
void Queue(const char* type, Body body) {
  ScheduleUiCall(0, [type, body = std::move(body)]() {
    try {
      body();
    } catch (const std::exception& error) {
      LogRequestError(type, error);
    }
  });
}

}  // namespace

void ExecuteProjectTemplatesAddCurrentRequest(GtkWidget* window, WebViewPtr webView, std::string templateName,
                                              bool includeAudioClips, bool includeMidiClips) {
  const uint64_t g = GetMainShellSessionGeneration();
  Queue("projectTemplates:addCurrent", [=] { AddCurrentBody(window, webView, templateName, includeAudioClips, includeMidiClips, g); });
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
  Queue("projectTemplates:directory:browse", [=] { BrowseBody(webView, g); });
}

std::string BuildTemplateEntryName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "Template" : out;
}

fs::path GetProjectTemplatesBaseDir(const SongSettings& settings) {
  if (!settings.templateBaseDir.empty()) return settings.templateBaseDir;
  return ResolveSettingsFilePath("SettingsPreferences.xml").parent_path() / "Templates";
}

fs::path PickTemplateProjectFile(const fs::path& base, const std::string& entry, const std::string& extension,
                                 int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const std::string candidate = i == 0 ? entry : entry + "_" + std::to_string(i + 1);
    const fs::path folder = base / candidate;
    const fs::path file = folder / (candidate + extension);
    if (!Exists(folder) && !Exists(file)) return file;
  }
  throw std::runtime_error("Every template name is taken: " + entry);
}

void CopyDirectoryRecursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw fs::filesystem_error("status", source, ec);
  }
  if (!fs::is_directory(status)) return;
  fs::create_directories(target);
  for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
    const fs::path destination = target / it->path().lexically_relative(source);
    const auto entryStatus = it->symlink_status();
    if (fs::is_directory(entryStatus)) {
      fs::create_directories(destination);
    } else if (fs::is_regular_file(entryStatus)) {
      fs::create_directories(destination.parent_path());
      fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing);
    }
  }
}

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

TemplateRemovalTarget ChooseTemplateRemovalTarget(const fs::path& listedFile, const fs::path& base) {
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
    const bool assets = name == "audio" && it->is_directory(ec) && !it->is_symlink(ec);
    if (name != file.filename() && !assets) return fileOnly;
  }
  if (ec) return fileOnly;
  return {folder, true};
}

void FilterTemplateProject(const fs::path& projectFile, const fs::path& assetsFolder, bool includeAudioClips,
                           bool includeMidiClips) {
  if (includeAudioClips && includeMidiClips) return;
  nlohmann::json project;
  {
    std::ifstream in(projectFile, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open template project for filtering");
    project = nlohmann::json::parse(in, nullptr, false);
    if (!project.is_object()) throw std::runtime_error("Cannot open template project for filtering");
  }
  std::vector<std::string> removedFiles;
  if (!includeAudioClips) {
    if (project.contains("AudioClips") && project["AudioClips"].is_array()) {
      for (const auto& clip : project["AudioClips"]) {
        if (clip.is_object() && clip.contains("Filename") && clip["Filename"].is_string()) {
          removedFiles.push_back(clip["Filename"].get<std::string>());
        }
      }
      project["AudioClips"] = nlohmann::json::array();
    }
  }
  if (project.contains("Tracks") && project["Tracks"].is_array()) {
    for (auto& track : project["Tracks"]) {
      if (!track.is_object()) continue;
      if (!includeAudioClips) {
        if (track.contains("RmTakeClipIds")) track["RmTakeClipIds"] = nlohmann::json::array();
        if (track.contains("RmTakeCounter")) track["RmTakeCounter"] = 0;
      }
      const bool isMidi = track.value("ContentType", 0) == 1;
      if ((isMidi && includeMidiClips) || (!isMidi && includeAudioClips)) continue;
      if (!track.contains("Scenes") || !track["Scenes"].is_array()) continue;
      for (auto& scene : track["Scenes"]) {
        if (!scene.is_object()) continue;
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
    // Only a bare file name inside the assets folder is deleted.
    const fs::path clip(name);
    if (clip.has_parent_path() || name.empty()) continue;
    std::error_code ignored;
    fs::remove(assetsFolder / clip, ignored);
  }
}

bool RefreshProjectTemplatesList(SongSettings& settings) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  const fs::path base = GetProjectTemplatesBaseDir(settings);
  std::error_code ec;
  if (fs::is_directory(base, ec)) {
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && ToLowerCopy(it->path().extension().string()) == ".twp" &&
          seen.insert(it->path().string()).second) {
        found.push_back(it->path().string());
      }
    }
  }
  std::sort(found.begin(), found.end());
  for (const std::string& listed : settings.projectTemplates) {
    if (fs::is_regular_file(listed, ec) && seen.insert(listed).second) found.push_back(listed);
  }
  bool changed = found != settings.projectTemplates;
  settings.projectTemplates = found;
  if (!settings.default_song_path.empty() &&
      std::find(found.begin(), found.end(), settings.default_song_path) == found.end()) {
    settings.default_song_path = found.empty() ? std::string() : found.front();
    changed = true;
  }
  return changed;
}

SongSettings GetPreferencesWithTemplates(bool save) {
  SongSettings settings = GetPreferencesSnapshot();
  if (RefreshProjectTemplatesList(settings)) {
    if (save) {
      PublishAndSavePreferences(settings);
    } else {
      PublishPreferences(settings);
    }
  }
  return settings;
}

void PublishAndSavePreferences(const SongSettings& s) {
  PublishPreferences(s);
  const fs::path file = ResolveSettingsFilePath("SettingsPreferences.xml");
  nlohmann::json root = nlohmann::json::object();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      root = nlohmann::json::parse(in, nullptr, false);
      // A file that is not a JSON object is left alone rather than replaced by a partial one.
      if (!root.is_object()) return;
    }
  }
  root["projectTemplates"] = s.projectTemplates;
  root["default_song_path"] = s.default_song_path;
  root["templateBaseDir"] = s.templateBaseDir;
  root["templateIncludeAudioClips"] = s.templateIncludeAudioClips;
  root["templateIncludeMidiClips"] = s.templateIncludeMidiClips;
  root["initSongMode"] = s.initSongMode;
  root["videoCaptureDirectory"] = s.videoCaptureDirectory;
  root["videoCaptureSize"] = s.videoCaptureSize;
  root["videoCaptureFps"] = s.videoCaptureFps;
  root["videoCaptureBitrateMbps"] = s.videoCaptureBitrateMbps;
  root["videoCaptureAudio"] = s.videoCaptureAudio;
  root["videoCaptureAudioKbps"] = s.videoCaptureAudioKbps;
  root["mainFramePosX"] = s.mainFramePosX;
  root["mainFramePosY"] = s.mainFramePosY;
  root["mainFrameWidth"] = s.mainFrameWidth;
  root["mainFrameHeight"] = s.mainFrameHeight;
  root["mainFrameMaximized"] = s.mainFrameMaximized;
  const fs::path staging = file.string() + ".tmp";
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << root.dump(4) << '\n';
    out.flush();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(staging, file, ec);
  if (ec) {
    TW_LOG(1, 1) << "[CFG] Preferences not written path=" << file.string() << " error=" << ec.message() << '\n';
    fs::remove(staging, ec);
  }
}

void SendProjectTemplatesStateToWebView(platform::WebView* webView) {
  if (webView == nullptr) return;
  const SongSettings prefs = GetPreferencesSnapshot();
  PostJsonToWebView(webView, {{"type", "projectTemplates:state"},
                              {"projectTemplates", prefs.projectTemplates},
                              {"templatePath", prefs.default_song_path},
                              {"templateBaseDir", prefs.templateBaseDir},
                              {"templateIncludeAudioClips", prefs.templateIncludeAudioClips},
                              {"templateIncludeMidiClips", prefs.templateIncludeMidiClips}});
}

}  // namespace tw
