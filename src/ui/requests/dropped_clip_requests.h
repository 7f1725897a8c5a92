#pragma once
// Files the page sends as bytes: a clip dropped on a cell (written to a private temporary file,
// decoded and imported into the cell) and an uploaded audio file (only written, its path
// answered). Uploads never go through links, never replace an earlier file and stay in this
// user's own temporary folder. UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"

namespace tw {

// "addAudioClipFromDrop" and "addMidiClipFromDrop".
void ExecuteAddAudioClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteAddMidiClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteDroppedClipFromSpaRequest(platform::WebView* webView, const nlohmann::json& request, const char* op,
                                      bool isMidi);
// "importAudioFile".
void ExecuteImportAudioFileRequest(platform::WebView* webView, const nlohmann::json& request);

// The private folders uploads go to ("TarnwickDrop", "Tarnwick_Imported" in the private
// temporary folder), made 0700; empty when one cannot be had or is a link or another user's.
std::filesystem::path GetDroppedClipTempFolder();
std::filesystem::path GetImportedAudioTempFolder();
// The part of an uploaded name after its last '/' or '\\'; empty for "." and "..".
std::string UploadFileName(const std::string& name);
// Writes `bytes` as a new file (0600, never through a link, never over an existing file) in
// `folder`: `name`, else the first free "<stem>_<n><ext>" (n = 2, 3, ...). The path written,
// or empty when no file could be made.
std::filesystem::path WriteNewUploadFile(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<uint8_t>& bytes);

}  // namespace tw
