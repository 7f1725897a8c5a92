#pragma once
// The page's "midiMap:" requests and "midiPedal:subscribe": listing, adding, deleting and
// clearing mappings, MIDI learn, the edits of one mapping, and the deferred export and import of
// mapping files. Every change is made ready under the Song's mapping locks while engine blocks
// render and swapped in with the engine held (EditMidiMappings), inside one history edit; a read
// of the list takes the locks alone. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// The process-wide counter of MIDI learn capture ids (1, 2, 3 ...), shared by both learns.
uint64_t TakeMidiLearnCaptureId();

// Handles the 20 mapping request types and returns true; false, with no effect, for any other.
bool ExecuteMidiMapWebRequest(const WebViewPtr& webView, GtkWidget* window, const std::string& type,
                              const nlohmann::json& request);
// The export and import of mapping files, run from the deferred callback with what the request
// captured. Each answers at most once, and not at all once the web view session has changed.
void ExecuteMidiMapExportDialog(platform::WebView* webView, const std::string& op, const std::string& title,
                                const std::string& defaultFileName, bool globalOnly, uint64_t sessionGeneration,
                                Song* song, uint64_t projectSessionGeneration);
void ExecuteMidiMapImportDialog(platform::WebView* webView, const std::string& op, const std::string& title,
                                bool globalOnly, bool publishCleared, uint64_t sessionGeneration, Song* song,
                                uint64_t projectSessionGeneration);

}  // namespace tw
