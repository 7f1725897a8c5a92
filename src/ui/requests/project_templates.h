#pragma once
// Project templates: copies of a project in folders of their own under the templates base
// folder, listed in the preferences. Each request runs as a body queued after the dispatch.
// UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/song_settings.h"
#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

// The four requests: capture the session generation and queue their bodies.
void ExecuteProjectTemplatesAddCurrentRequest(GtkWidget* window, WebViewPtr webView, std::string templateName,
                                              bool includeAudioClips, bool includeMidiClips);
void ExecuteProjectTemplatesRemoveRequest(WebViewPtr webView, int templateIndex);
void ExecuteProjectTemplatesRefreshRequest(WebViewPtr webView);
void ExecuteProjectTemplatesDirectoryBrowseRequest(GtkWidget* window, WebViewPtr webView);

// The name cut to the length a template name may have, with < > : " / \ | ? * replaced by '_'
// and trailing spaces and dots removed; "Template" when nothing is left.
std::string BuildTemplateEntryName(const std::string& name);
// templateBaseDir, or "Templates" beside the preferences file.
std::filesystem::path GetProjectTemplatesBaseDir(const SongSettings& settings);
// The first free <base>/<entry>[_N]/<entry>[_N]<ext> among `attempts` names (N = 2, 3, ...);
// throws std::runtime_error when every name is taken (an existing template is never
// overwritten).
std::filesystem::path PickTemplateProjectFile(const std::filesystem::path& base, const std::string& entry,
                                              const std::string& extension, int attempts = 10000);
// Copies one file over `target`; a copy in the program's own folders is made 0600. Throws
// std::filesystem::filesystem_error on failure.
void CopyTemplateFile(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies the tree (folders and regular files, as CopyTemplateFile; links and devices skipped);
// throws std::filesystem::filesystem_error on failure. Nothing when the source is no folder.
void CopyDirectoryRecursive(const std::filesystem::path& source, const std::filesystem::path& target);
// After lexical normalisation, every element of base begins candidate (candidate may equal
// base); false for empty paths.
bool IsPathInsideDirectory(const std::filesystem::path& candidate, const std::filesystem::path& base);

// What removing a listed template deletes: its whole folder only when that folder is, without
// any link, <base>/<n>/ directly under the base and holds only the listed file <n><ext> and
// the "audio" assets folder; otherwise the listed file alone.
struct TemplateRemovalTarget {
  std::filesystem::path path;
  bool recursive = false;
};
TemplateRemovalTarget ChooseTemplateRemovalTarget(const std::filesystem::path& listedFile,
                                                  const std::filesystem::path& base);

// Rewrites a copied template project without the clip kinds it excludes (nothing when both
// are included); throws std::runtime_error when the file cannot be read or written.
void FilterTemplateProject(const std::filesystem::path& projectFile, const std::filesystem::path& assetsFolder,
                           bool includeAudioClips, bool includeMidiClips);
// The key of a template path: weakly canonical (else absolute), lexically normal.
std::string NormalizeTemplatePathKey(const std::filesystem::path& path);
// The keys of every project file (".twp", ".twsong", ".json", ".xml", any case) below the
// folder, links to folders not followed, sorted and unique; unreadable sub-folders skipped.
std::vector<std::string> CollectProjectFilesInDirectory(const std::filesystem::path& folder);
// Rebuilds the list: the listed templates that still exist, then those found below the base
// folder, each once by key; stores the base folder; moves a chosen template that is no longer
// listed to the first entry. True when anything changed.
bool RefreshProjectTemplatesList(SongSettings& settings);
// A copy of the published preferences with its template list rebuilt; published and saved when
// the rebuild changed it.
SongSettings GetPreferencesWithTemplates();
// {"type":"projectTemplates:state", ...} from the current preferences.
void SendProjectTemplatesStateToWebView(platform::WebView* webView);

}  // namespace tw
