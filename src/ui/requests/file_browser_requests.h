#pragma once
// The page's file browser: the drives (the file system's root, the home folder and mounted
// media), one folder's listing, opening or revealing an item on the desktop, and importing an
// audio or MIDI file into a cell or the clip pool. Files are decoded here and handed to the core
// as ready data. UI thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/core_command.h"
#include "platform/web_view.h"

namespace tw {

// "browser:getState": "browser:state" with the open project's path (or file name).
void SendBrowserState(platform::WebView* webView);
// "browser:listDrives": the drives view of "browser:dir".
void SendBrowserDrivesListing(platform::WebView* webView);
// "browser:listDir": one folder's listing, or the reason it cannot be listed.
void SendBrowserDirectoryListing(platform::WebView* webView, const std::string& path);
// The trimmed path must name an existing folder; `error` otherwise ("Missing path",
// "pathTooLong" for a path longer than the system takes, which is not looked at, "La ruta no
// existe.", "La ruta no es una carpeta.").
bool ValidateBrowserDirectoryPath(const std::string& requestPath, std::filesystem::path& folder,
                                  std::string& folderUtf8, std::string& error);
// The first 4096 entries the folder yields, sorted by BrowserEntryLess; empty when it cannot be
// opened. Throws std::filesystem::filesystem_error when stepping through it fails.
std::vector<nlohmann::json> ListBrowserDirectoryEntries(const std::filesystem::path& folder);
// Folders first, then by name as bytes (case-sensitive).
bool BrowserEntryLess(const nlohmann::json& a, const nlohmann::json& b);

// "browser:openExternal" (reveal false) and "browser:revealInExplorer" (reveal true). Opening
// hands the desktop only a folder, or a regular file without execute permission whose extension
// is one of the kinds Tarnwick itself reads or writes; anything else is refused (logged). A path
// longer than the system takes is refused with "error" "pathTooLong" before it is looked at.
void ExecuteBrowserOpenExternalRequest(platform::WebView* webView, const std::string& op, const std::string& path,
                                       bool reveal);
// Shows the item in the file manager (a folder: the folder itself); true when the desktop took
// the request. Never waits for the file manager.
bool RevealInExplorer(const std::filesystem::path& path);
// Opens the item with the desktop under the same rule as "browser:openExternal"; true when the
// desktop took the request.
bool ShellOpenPath(const std::u16string& path);
// Whether opening `path` is allowed: "" when it is, else the reason.
std::string CheckOpenablePath(const std::filesystem::path& path);
// True for an existing regular file (links followed).
bool IsExistingRegularFile(const std::string& utf8Path);

// "browser:importToCell" and "browser:addToClipsPool". A file that passed the checks but was
// not queued is answered "ok" false with the reason QueueBrowser* gave as "error" ("uiBus" too
// for "queueUnavailableOrFull"); a path longer than the system takes is "pathValid" false with
// "error" "pathTooLong". The replies repeat the path no further than an echo (EchoText).
void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteBrowserAddToClipsPoolRequest(platform::WebView* webView, const std::string& path);
// Decode the file and queue it; true when the core command was queued. On false, `failure`
// (when given) names why: "audioDecodeFailed" (not audio the loaders read, or no frames),
// "audioBufferPrepareFailed", "midiDecodeFailed" (a MIDI track's file is no Standard MIDI File
// the reader takes), "invalidTargetIds", or "queueUnavailableOrFull" (the bus refused it).
bool QueueBrowserImportToCell(const std::string& path, int trackId, int sceneIndex, int trackKind,
                              const char** failure = nullptr);
bool QueueBrowserAddToClipsPool(const std::string& path, const char** failure = nullptr);

// The cell import commands of a decoded file; false when it cannot be decoded, with the reason
// ("audioDecodeFailed": no audio or no frames; "audioBufferPrepareFailed": the samples do not
// fit their shape; for MIDI the reader's text). `sampleRate` times the MIDI events.
bool BuildCellAudioImport(const std::string& path, int trackId, int sceneIndex, CoreCommand& out,
                          const char** failure = nullptr);
bool BuildCellMidiImport(const std::string& path, int trackId, int sceneIndex, double sampleRate, CoreCommand& out,
                         std::string& error);

}  // namespace tw
