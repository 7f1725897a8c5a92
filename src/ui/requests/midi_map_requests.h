#pragma once
// Requests of the page about MIDI control mapping. Until the mapping requests are written each
// replies "ok" false with "error" "notImplemented"; the four file requests already open their
// dialogs after the dispatch, through the export and import dialogs below. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// The MIDI-mapping types; false for any other type.
bool ExecuteMidiMapWebRequest(const WebViewPtr& webView, GtkWidget* window, const std::string& type,
                              const nlohmann::json& request);
// The export and import dialogs of the mapping files.
void ExecuteMidiMapExportDialog(platform::WebView* webView, GtkWidget* window, const std::string& op,
                                const std::string& title, const std::string& defaultFileName, bool globalOnly,
                                uint64_t generation, Song* song, uint64_t projectSessionGeneration);
void ExecuteMidiMapImportDialog(platform::WebView* webView, GtkWidget* window, const std::string& op,
                                const std::string& title, bool globalOnly, bool secondFlag, uint64_t generation,
                                Song* song, uint64_t projectSessionGeneration);
// The deferred body of "midiMap:exportAll", "midiMap:exportGlobal", "midiMap:importAll" and
// "midiMap:importGlobal": nothing unless the captured session is still current.
void RunMidiMapFileRequestBody(const WebViewPtr& webView, GtkWidget* window, const std::string& type,
                               uint64_t generation, Song* song, uint64_t projectSessionGeneration);
// Writes the Song's MIDI mappings to a mapping file; false when nothing was written.
bool SaveSongMidiMap(Song* song, const std::string& path);

}  // namespace tw
