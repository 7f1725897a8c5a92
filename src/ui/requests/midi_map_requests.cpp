#include "ui/requests/midi_map_requests.h"

#include <set>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/not_implemented_reply.h"

namespace tw {

bool ExecuteMidiMapWebRequest(const WebViewPtr& webView, GtkWidget* window, const std::string& type,
                              const nlohmann::json& request) {
  (void)request;
  static const std::set<std::string> kTypes = {
      "midiMap:capture",
      "midiMap:cancelCapture",
      "midiMap:delete",
      "midiMap:getGlobal",
      "midiMap:getAll",
      "midiMap:clearAll",
      "midiMap:learnCcButton",
      "midiMap:updateInput",
      "midiMap:updateCcValues",
      "midiMap:updateGesture",
      "midiPedal:subscribe",
      "midiMap:updateTrack",
      "midiMap:update",
      "midiMap:exportAll",
      "midiMap:importAll",
      "midiMap:exportGlobal",
      "midiMap:clearGlobal",
      "midiMap:importGlobal",
      "midiMap:updateGlobal"};
  if (kTypes.count(type) == 0) return false;
  if (type == "midiMap:exportAll" || type == "midiMap:exportGlobal" || type == "midiMap:importAll" ||
      type == "midiMap:importGlobal") {
    Song* song = GetRuntimeSong();
    const uint64_t generation = GetMainShellSessionGeneration();
    const uint64_t projectGeneration = song != nullptr ? song->projectSessionGeneration.load() : 0;
    ScheduleUiCall(0, [webView, window, type, generation, song, projectGeneration]() {
      RunMidiMapFileRequestBody(webView, window, type, generation, song, projectGeneration);
    });
    return true;
  }
  PostNotImplementedReply(webView.get(), type);
  return true;
}

void RunMidiMapFileRequestBody(const WebViewPtr& webView, GtkWidget* window, const std::string& type,
                               uint64_t generation, Song* song, uint64_t projectSessionGeneration) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  if (type == "midiMap:exportAll") {
    ExecuteMidiMapExportDialog(webView.get(), window, type, "Export ALL MIDI maps", "Tarnwick_MidiMap_All.json", false,
                               generation, song, projectSessionGeneration);
  } else if (type == "midiMap:exportGlobal") {
    ExecuteMidiMapExportDialog(webView.get(), window, type, "Export global MIDI map", "Tarnwick_MidiMap_Global.json",
                               true, generation, song, projectSessionGeneration);
  } else if (type == "midiMap:importAll") {
    ExecuteMidiMapImportDialog(webView.get(), window, type, "Import ALL MIDI maps", false, false, generation, song,
                               projectSessionGeneration);
  } else if (type == "midiMap:importGlobal") {
    ExecuteMidiMapImportDialog(webView.get(), window, type, "Import global MIDI map", true, true, generation, song,
                               projectSessionGeneration);
  }
}

void ExecuteMidiMapExportDialog(platform::WebView* webView, GtkWidget*, const std::string& op, const std::string&,
                                const std::string&, bool, uint64_t, Song*, uint64_t) {
  PostNotImplementedReply(webView, op);
}

void ExecuteMidiMapImportDialog(platform::WebView* webView, GtkWidget*, const std::string& op, const std::string&,
                                bool, bool, uint64_t, Song*, uint64_t) {
  PostNotImplementedReply(webView, op);
}

bool SaveSongMidiMap(Song*, const std::string& path) {
  TW_LOG(1, 1) << "[MIDI] MIDI map file not written (mapping files unavailable) path=" << path << '\n';
  return false;
}

}  // namespace tw
