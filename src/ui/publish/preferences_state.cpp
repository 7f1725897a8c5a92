/*
 * Builds the "preferencesState" message for the page from the stored preferences and posts it.
 * Values are layered: the preferences come first, then two save policy values from the running
 * song, then whatever display settings the request carries. The merged settings are a local copy,
 * and nothing here writes them back. The common keys are written before the adjusted ones, so what
 * the page shows can differ from the stored value.
 */
#include "ui/publish/preferences_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "engine/audio_server.h"
#include "engine/midi_server.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_library_service.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"
#include "ui/requests/project_templates.h"

namespace tw {
namespace {

// Leaves the field alone when the request is no object or lacks the key. A value of an
// incompatible type, such as a string for a number, makes get throw, and the exception passes
// through BuildPreferencesStateJson to its caller.
template <class T>
void Override(const nlohmann::json& request, const char* key, T& field) {
  if (request.is_object() && request.contains(key)) {
    field = request.at(key).get<T>();
  }
}

// Lists the open MIDI inputs that are enabled for tracks. Without a song or MIDI server the result
// is an empty array rather than null, so the page can iterate over it either way.
nlohmann::json MidiTrackInputs() {
  nlohmann::json out = nlohmann::json::array();
  // The shared pointer is held to the end of the function because song is only a raw handle
  // obtained from it.
  std::shared_ptr<EngineSong> engineSong = AudioServer::instance()->getSong();
  Song* song = engineSong ? engineSong->engine_song_handle() : nullptr;
  if (song == nullptr || song->midiServer == nullptr) {
    return out;
  }
  for (const MidiPort& port : song->midiServer->getInputPorts()) {
    if (port.stream != nullptr && port.track) {
      out.push_back(nlohmann::json{{"deviceId", port.deviceId}, {"name", port.name}});
    }
  }
  return out;
}

nlohmann::json PluginsJson(const PluginLibraryService& library) {
  std::vector<PluginInfo> plugins = library.getPlugins();
  // Stable, so plug-ins sharing a name keep the library's order and don't swap places between two
  // messages.
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.name < b.name; });
  nlohmann::json out = nlohmann::json::array();
  for (const PluginInfo& p : plugins) {
    out.push_back(nlohmann::json{{"id", p.id},
                                 {"name", p.name},
                                 {"path", p.path},
                                 {"enabled", p.enabled},
                                 {"type", p.type},
                                 {"vendor", p.vendor},
                                 {"category", p.category},
                                 {"subcategory", p.subcategory},
                                 {"subcategories", p.subcategories},
                                 {"isSynth", p.isSynth},
                                 {"supportsMIDI", p.supportsMIDI},
                                 {"audioInputCount", p.audioInputCount},
                                 {"audioOutputCount", p.audioOutputCount},
                                 {"eventInputCount", p.eventInputCount},
                                 {"eventOutputCount", p.eventOutputCount}});
  }
  return out;
}

// Any code other than 1 or 2 reads as "EMPTY".
const char* InitSongModeName(int code) { return code == 1 ? "TEMPLATE" : code == 2 ? "CUSTOM" : "EMPTY"; }

}  // namespace

nlohmann::json BuildPreferencesStateJson(const nlohmann::json& request) {
  SongSettings p = GetPreferencesWithTemplates();
  // The running song's own policy takes precedence over the stored preference; with no song the
  // preference stands.
  if (Song* song = GetRuntimeSong()) {
    p.qRandomLayerSavePolicy = song->get_qrandom_layer_save_policy();
    p.qRandomLayerSaveFeedbackThresholdPercent = song->get_qrandom_layer_save_feedback_threshold_percent();
  }
  // Applied before the cleaning below, so values from the request go through the same limits and
  // fallbacks as stored ones.
  Override(request, "uiZoomPercent", p.uiZoomPercent);
  Override(request, "uiLanguage", p.uiLanguage);
  Override(request, "uiTheme", p.uiTheme);
  Override(request, "chainDirection", p.chainDirection);
  Override(request, "cellControls", p.cellControls);
  Override(request, "uiTrackTypeBgEnabled", p.uiTrackTypeBgEnabled);
  Override(request, "uiAudioTrackBgColor", p.uiAudioTrackBgColor);
  Override(request, "uiMidiTrackBgColor", p.uiMidiTrackBgColor);
  Override(request, "uiRmTrackBgColor", p.uiRmTrackBgColor);

  nlohmann::json j;
  j["type"] = "preferencesState";
  // Must stay ahead of the assignments below: each of them replaces a key of the same name, and
  // writing the common keys last would bring the raw values back.
  WriteCommonPreferencesKeys(p, j);
  // The members the page is shown differently from the file: display values cleaned, codes by
  // name, the choices this build offers and the lists the dialog needs.
  j["midiPressHoldInitialDelayMs"] = p.midiPressHoldInitialDelayMs;
  j["midiPressHoldRepeatIntervalMs"] = p.midiPressHoldRepeatIntervalMs;
  j["midiPressHoldAccelerationStartMs"] = p.midiPressHoldAccelerationStartMs;
  j["midiPressHoldFastestRepeatMs"] = p.midiPressHoldFastestRepeatMs;
  // Limits only what is shown: a stored 30 is sent as 50 and a stored 250 as 200.
  j["uiZoomPercent"] = std::clamp(p.uiZoomPercent, 50, 200);
  // An unknown theme name falls back to the default, so the page is only given names that
  // IsKnownUiTheme accepts.
  j["uiTheme"] = IsKnownUiTheme(p.uiTheme) ? p.uiTheme : "CLASSIC_DARK";
  j["chainDirection"] = p.chainDirection == "RTL" ? "RTL" : "LTR";
  j["cellControls"] = (p.cellControls == "DUAL" || p.cellControls == "EXTENDED") ? p.cellControls : "SINGLE";
  // An empty colour means none was chosen, and the page then gets the built-in one for that track
  // type.
  j["uiAudioTrackBgColor"] = p.uiAudioTrackBgColor.empty() ? "#0F0F12" : p.uiAudioTrackBgColor;
  j["uiMidiTrackBgColor"] = p.uiMidiTrackBgColor.empty() ? "#0F1724" : p.uiMidiTrackBgColor;
  j["uiRmTrackBgColor"] = p.uiRmTrackBgColor.empty() ? "#132018" : p.uiRmTrackBgColor;
  j["masterInspectorWidth"] = std::clamp(p.masterInspectorWidth, 140, 670);
  j["initSongMode"] = InitSongModeName(p.initSongMode);
  // The scene count is sent only for code 0; in the other modes the key isn't set here.
  if (p.initSongMode == 0) {
    j["emptySongScenes"] = p.totalScenes;
  }
  j["templatePath"] = p.default_song_path;
  j["templateBaseDir"] = GetProjectTemplatesBaseDir(p);
  j["quantizeModes"] = p.quantize_modes;
  j["preferVst3OverVst2"] = false;
  // Whether this build hosts VST2 plug-ins at all; no preference turns the host on or off.
  j["vst2SupportEnabled"] = kVst2Enabled;
  j["midiTrackInputs"] = MidiTrackInputs();
  // With no library service the "plugins" key isn't set here, which differs from the empty array
  // sent for a library without plug-ins.
  if (PluginLibraryService* library = GetRuntimePluginLibraryService()) {
    j["plugins"] = PluginsJson(*library);
  }
  return j;
}

void SendPreferencesStateToWebView(platform::WebView* webView, const nlohmann::json& request) {
  // The message is built in full before posting, so a request value that throws leaves the page
  // with no partial state.
  PostJsonToWebView(webView, BuildPreferencesStateJson(request));
  if (IsLogLevelEnabled(2)) {
    LogLine(2, "SendPreferencesStateToWebView", __LINE__).stream()
        << "[DIAG] WebViewSignal type=preferencesState source=getPreferences\n";
  }
}

}  // namespace tw
