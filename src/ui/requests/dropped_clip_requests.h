#pragma once
// Files the page sends as bytes: a clip dropped on a cell (written to a private temporary file,
// decoded and imported into the cell) and an uploaded audio file (only written, its path
// answered). Uploads are only files of the types the program reads, never go through links,
// never replace an earlier file and stay in this user's own temporary folder. UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
// What an upload is taken as: an audio file or a Standard MIDI File.
enum class UploadKind { kAudio, kMidi };
// Whether an upload named `fileName` (its last component) holding `bytes` is kept: an audio
// file of a type the audio loader reads ("wav", "flac", "mp3"), recognised by its content and
// named with that type's extension (any case); for kMidi a Standard MIDI File ("MThd") named
// ".mid" or ".midi". Anything else, a shared object above all, is never written.
bool IsAcceptedUpload(const std::string& fileName, const std::vector<uint8_t>& bytes, UploadKind kind);
// The part of an uploaded name after its last '/' or '\\'; empty for "." and "..".
std::string UploadFileName(const std::string& name);
// Writes `bytes` as a new file (0600, never through a link, never over an existing file) in
// `folder`: `name`, else the first free "<stem>_<n><ext>" (n = 2, 3, ...). The path written,
// or empty when no file could be made.
std::filesystem::path WriteNewUploadFile(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<uint8_t>& bytes);

}  // namespace tw
