#pragma once
// Exporting the session's MIDI material as Standard MIDI Files: one cell (merged, or one file
// per layer), one layer, chosen tracks, chosen scenes, or every MIDI track. Each reads the
// session under its lock, asks for a file or a folder, writes and answers. Run from a call
// queued after the request's dispatch. UI thread.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

void ExecuteExportMidiClipRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiTracksRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiScenesRequest(platform::WebView* webView, const nlohmann::json& request);
// "exportMidi:pool" gets a null request.
void ExecuteExportMidiPoolRequest(platform::WebView* webView, const nlohmann::json& request);

// Bytes below 0x20 and " * / : < > ? \ | become '_'; an empty result is "clip".
std::string SanitizeMidiExportName(const std::string& name);
// The path with ".mid" appended unless it already ends in exactly ".mid".
std::string EnsureMidExtension(const std::string& path);

}  // namespace tw
