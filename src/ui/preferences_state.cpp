/*
 * Builds the "preferencesState" message and posts it to the page. Values come in layers: the
 * stored preferences, then two settings of the running song, then appearance values the request
 * carries. Range checks and fallbacks run after these layers, while the message is filled, so they
 * cover whichever layer a value came from. The layers are laid over a local copy, so a request
 * changes this message and not the stored preferences. Live MIDI inputs and the plug-in library
 * are added from their own services when those exist.
 */
#include "ui/preferences_state.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/runtime/log.h"
#include "app/runtime/preferences.h"
#include "app/runtime/runtime_context.h"
#include "engine/audio_server.h"
#include "engine/metronome_click.h"
#include "engine/midi_server.h"
#include "plugins/plugin_library_service.h"
#include "session/song.h"
#include "ui/project_templates.h"

namespace tw {
namespace {

// A theme missing here reaches the page as CLASSIC_DARK, so a new theme needs an entry. The array
// size must match the list: a shorter list would leave null pointers, which the search below may
// not compare with a string.
constexpr std::array<const char*, 8> kThemes{"CLASSIC_DARK",    "BLUE_STEEL",     "WARM_GRAPHITE", "FOREST_NIGHT",
                                             "MIDNIGHT_VIOLET", "CRIMSON_CARBON", "SLATE_TEAL",    "ARCTIC_STONE"};

// Leaves `field` alone when the request is not an object or lacks the key. A present value is
// converted to the field's own type: 120.7 for an int field becomes 120, while a string or null
// there throws out of the build to the caller.
template <class T>
void Override(const nlohmann::json& request, const char* key, T& field) {
  if (request.is_object() && request.contains(key)) {
    field = request.at(key).get<T>();
  }
}

nlohmann::json Routing(const std::vector<MidiPortRouting>& list) {
  // Starting as an array makes an empty list reach the page as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const MidiPortRouting& r : list) {
    out.push_back(nlohmann::json{{"name", r.name}, {"track", r.track}, {"sync", r.sync}, {"remote", r.remote}});
  }
  return out;
}

// Lists the ports the running engine has, unlike "midiInputRouting", which repeats the stored
// settings. Gives an empty array when there is no song or it has no MIDI server.
nlohmann::json MidiTrackInputs() {
  nlohmann::json out = nlohmann::json::array();
  // The shared pointer is held for the whole function because `song` is a raw pointer obtained
  // from it.
  std::shared_ptr<EngineSong> engineSong = AudioServer::instance()->getSong();
  Song* song = engineSong ? engineSong->engine_song_handle() : nullptr;
  if (song == nullptr || song->midiServer == nullptr) {
    return out;
  }
  for (const MidiPort& port : song->midiServer->getInputPorts()) {
    // A port needs both an open stream and its track flag; one that is routed to tracks but has no
    // stream is left out.
    if (port.stream != nullptr && port.track) {
      out.push_back(nlohmann::json{{"deviceId", port.deviceId}, {"name", port.name}});
    }
  }
  return out;
}

nlohmann::json PluginsJson(const PluginLibraryService& library) {
  std::vector<PluginInfo> plugins = library.getPlugins();
  // Sorts the local list by name. The sort is stable, so two plug-ins both named "Gain" keep the
  // order the library gave them.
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

// Codes other than 1 and 2, negative ones included, come out as "MANUAL".
const char* ArmBehaviorName(int code) {
  return code == 1 ? "EXCLUSIVE" : code == 2 ? "FOLLOW_SELECTION" : "MANUAL";
}

// As above, with "EMPTY" for codes other than 1 and 2.
const char* InitSongModeName(int code) { return code == 1 ? "TEMPLATE" : code == 2 ? "CUSTOM" : "EMPTY"; }

}  // namespace

// A null or other non-object request is fine and simply overrides nothing.
nlohmann::json BuildPreferencesStateJson(const nlohmann::json& request) {
  SongSettings p = GetPreferencesWithTemplates(true);
  // With a song running its own two values replace the stored ones; without one the preferences
  // stand.
  if (Song* song = GetRuntimeSong()) {
    p.qRandomLayerSavePolicy = song->get_qrandom_layer_save_policy();
    p.qRandomLayerSaveFeedbackThresholdPercent = song->get_qrandom_layer_save_feedback_threshold_percent();
  }
  // These must stay ahead of the checks below: a requested zoom of 500 is then reported as 200,
  // and an unknown theme as CLASSIC_DARK.
  Override(request, "uiZoomPercent", p.uiZoomPercent);
  Override(request, "uiLanguage", p.uiLanguage);
  Override(request, "uiTheme", p.uiTheme);
  Override(request, "chainDirection", p.chainDirection);
  Override(request, "cellControls", p.cellControls);
  Override(request, "uiTrackTypeBgEnabled", p.uiTrackTypeBgEnabled);
  Override(request, "uiAudioTrackBgColor", p.uiAudioTrackBgColor);
  Override(request, "uiMidiTrackBgColor", p.uiMidiTrackBgColor);
  Override(request, "uiRmTrackBgColor", p.uiRmTrackBgColor);

  // The JSON object keeps its keys sorted, so the order of these assignments does not show in the
  // text.
  nlohmann::json j;
  j["type"] = "preferencesState";
  j["metronomeOn"] = p.metronomeOn;
  j["metronomeSoundId"] = NormalizeMetronomeSoundId(p.metronomeSoundId);
  j["metronomeUserSampleName"] = p.metronomeUserSampleName;
  j["metronomeRouteToPfl"] = p.metronomeRouteToPfl;
  j["selectTrack"] = p.selectTrack;
  j["totalTracks"] = p.totalTracks;
  j["customAudioTrackCount"] = p.customAudioTrackCount;
  j["customMidiTrackCount"] = p.customMidiTrackCount;
  j["customRmTrackCount"] = p.customRmTrackCount;
  j["customTrackTypes"] = p.customTrackTypes;
  j["totalScenes"] = p.totalScenes;
  j["sessionRecordLocation"] = p.sessionRecordLocation;
  j["sessionRecordFixedDir"] = p.sessionRecordFixedDir;
  j["videoCaptureDirectory"] = p.videoCaptureDirectory;
  j["videoCaptureSize"] = p.videoCaptureSize;
  j["videoCaptureFps"] = p.videoCaptureFps;
  j["videoCaptureBitrateMbps"] = p.videoCaptureBitrateMbps;
  j["videoCaptureAudio"] = p.videoCaptureAudio;
  j["videoCaptureAudioKbps"] = p.videoCaptureAudioKbps;
  // Only code 1 selects float; other codes are reported as 16-bit PCM.
  j["internalAudioSaveFormat"] = p.internalAudioSaveFormat == 1 ? "WAV_FLOAT_32" : "WAV_PCM_16";
  j["masterSoftLimiterEnabled"] = p.masterSoftLimiterEnabled;
  j["enablePdcByDefault"] = p.enablePdcByDefault;
  j["masterSoftLimiterThreshold"] = static_cast<double>(p.masterSoftLimiterThreshold);
  j["masterSoftLimiterCeiling"] = static_cast<double>(p.masterSoftLimiterCeiling);
  j["masterLoCutEnabled"] = p.masterLoCutEnabled;
  j["masterHiCutEnabled"] = p.masterHiCutEnabled;
  j["masterLowShelfGainDb"] = static_cast<double>(p.masterLowShelfGainDb);
  j["masterHighShelfGainDb"] = static_cast<double>(p.masterHighShelfGainDb);
  j["masterLoCutFreq"] = static_cast<double>(p.masterLoCutFreq);
  j["masterHiCutFreq"] = static_cast<double>(p.masterHiCutFreq);
  j["masterOutputChannels"] = p.masterOutputChannels;
  j["pflOutputChannels"] = p.pflOutputChannels;
  j["masterReturnFx1"] = static_cast<double>(p.masterReturnFx1);
  j["masterReturnFx2"] = static_cast<double>(p.masterReturnFx2);
  j["masterReturnFx3"] = static_cast<double>(p.masterReturnFx3);
  j["masterReturnFx4"] = static_cast<double>(p.masterReturnFx4);
  j["pflMutesTrack"] = p.pflMutesTrack;
  // Out-of-range values move to the nearest end: -1 gives 0 and 5 gives 2.
  j["defaultTrackMonitorStyle"] = std::clamp(p.defaultTrackMonitorStyle, 0, 2);
  // Unlike the clamp above, a value outside 0 to 2 falls back to 1, so 7 gives 1 and not 2.
  j["monMixCurve"] = (p.monMixCurve >= 0 && p.monMixCurve <= 2) ? p.monMixCurve : 1;
  j["monitorAutoIndependentOfArm"] = p.monitorAutoIndependentOfArm;
  j["returnTracksRequireFxToPassAudio"] = p.returnTracksRequireFxToPassAudio;
  // One code feeds three members that have to agree: 0 gives "MANUAL", false, false; 1 gives
  // "EXCLUSIVE", true, true; 2 gives "FOLLOW_SELECTION", false, true.
  j["armBehavior"] = ArmBehaviorName(p.armBehavior);
  j["exclusiveArm"] = p.armBehavior == 1;
  j["armOnTrackSelection"] = p.armBehavior != 0;
  j["startRecordingOnSceneLaunch"] = p.startRecordingOnSceneLaunch;
  j["startRecordingOnSceneLaunchIfArmed"] = p.startRecordingOnSceneLaunchIfArmed;
  j["startRecordingOnSceneLaunchOnlyIfNextCellEmpty"] = p.startRecordingOnSceneLaunchOnlyIfNextCellEmpty;
  j["startRecordingOnSceneLaunchWhileRecording"] = p.startRecordingOnSceneLaunchWhileRecording;
  j["autoOverdubStartRecordingOnEnable"] = p.autoOverdubStartRecordingOnEnable;
  j["autoOverdubStopRecordingOnDisable"] = p.autoOverdubStopRecordingOnDisable;
  j["stopButtonPausesFirst"] = p.stopButtonPausesFirst;
  j["playLockRetriggerOnOwnSceneLaunch"] = p.playLockRetriggerOnOwnSceneLaunch;
  // This and the next clamp also cover values taken from the running song.
  j["qRandomLayerSavePolicy"] = std::clamp(p.qRandomLayerSavePolicy, 0, 2);
  j["qRandomLayerSaveFeedbackThresholdPercent"] = std::clamp(p.qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
  j["defaultTrackLayersRandomPanning"] = p.defaultTrackLayersRandomPanning;
  j["defaultEmptyMidiLayerBars"] = p.defaultEmptyMidiLayerBars;
  // Clamped as float, since both bounds must share the field's type, and only then widened. The
  // page therefore sees the float's exact value: 0.6 arrives as about 0.6000000238.
  j["defaultGlobalMidiSwingRatio"] = static_cast<double>(std::clamp(p.defaultGlobalMidiSwingRatio, 0.5f, 0.75f));
  j["defaultGlobalMidiSwingResolution"] = std::clamp(p.defaultGlobalMidiSwingResolution, 0, 2);
  j["midiPressHoldAccelerationEnabled"] = p.midiPressHoldAccelerationEnabled;
  j["midiPressHoldInitialDelayMs"] = p.midiPressHoldInitialDelayMs;
  j["midiPressHoldRepeatIntervalMs"] = p.midiPressHoldRepeatIntervalMs;
  j["midiPressHoldAccelerationStartMs"] = p.midiPressHoldAccelerationStartMs;
  j["midiPressHoldFastestRepeatMs"] = p.midiPressHoldFastestRepeatMs;
  j["bpmNoteMode"] = p.bpmNoteMode;
  j["bpmNoteRoot"] = p.bpmNoteRoot;
  j["bpmNoteChannel"] = p.bpmNoteChannel;
  j["layerFadeInDefaultMode"] = p.layerFadeInDefaultMode;
  j["layerFadeOutDefaultMode"] = p.layerFadeOutDefaultMode;
  j["layerFadeInMs"] = p.layerFadeInMs;
  j["layerFadeOutMs"] = p.layerFadeOutMs;
  j["layerFadeInPercent"] = p.layerFadeInPercent;
  j["layerFadeOutPercent"] = p.layerFadeOutPercent;
  j["layerFadeMsMax"] = p.layerFadeMsMax;
  j["allowMultipleAppInstances"] = p.allowMultipleAppInstances;
  j["uiZoomPercent"] = std::clamp(p.uiZoomPercent, 50, 200);
  j["uiLanguage"] = p.uiLanguage == "ES" ? "ES" : "EN";
  // Compares the text itself, case included, so "classic_dark" is not found and gives the default.
  j["uiTheme"] = std::find(kThemes.begin(), kThemes.end(), p.uiTheme) != kThemes.end() ? p.uiTheme : "CLASSIC_DARK";
  j["chainDirection"] = p.chainDirection == "RTL" ? "RTL" : "LTR";
  j["cellControls"] = (p.cellControls == "DUAL" || p.cellControls == "EXTENDED") ? p.cellControls : "SINGLE";
  j["uiTrackTypeBgEnabled"] = p.uiTrackTypeBgEnabled;
  // Only an empty colour gets the default; other text is passed on as it is. The same holds for
  // the next two.
  j["uiAudioTrackBgColor"] = p.uiAudioTrackBgColor.empty() ? "#0F0F12" : p.uiAudioTrackBgColor;
  j["uiMidiTrackBgColor"] = p.uiMidiTrackBgColor.empty() ? "#0F1724" : p.uiMidiTrackBgColor;
  j["uiRmTrackBgColor"] = p.uiRmTrackBgColor.empty() ? "#132018" : p.uiRmTrackBgColor;
  j["masterInspectorWidth"] = std::clamp(p.masterInspectorWidth, 140, 670);
  j["diagnosticLoggingEnabled"] = p.diagnosticLoggingEnabled;
  j["diagnosticLogLevel"] = std::clamp(p.diagnosticLogLevel, 1, 3);
  j["qModeColors"] = p.qModeColors;
  j["initSongMode"] = InitSongModeName(p.initSongMode);
  // The page gets this member only in mode 0, with the same number as "totalScenes".
  if (p.initSongMode == 0) {
    j["emptySongScenes"] = p.totalScenes;
  }
  j["templatePath"] = p.default_song_path;
  j["projectTemplates"] = p.projectTemplates;
  j["templateBaseDir"] = GetProjectTemplatesBaseDir(p);
  j["templateIncludeAudioClips"] = p.templateIncludeAudioClips;
  j["templateIncludeMidiClips"] = p.templateIncludeMidiClips;
  j["quantizeModes"] = p.quantize_modes;
  j["reverseSyncModeByQMode"] = p.reverseSyncModeByQMode;
  j["pluginDirectories"] = p.pluginDirectories;
  j["openPluginGuiOnLoad"] = p.openPluginGuiOnLoad;
  j["openProjectPluginGuisOnLoad"] = p.openProjectPluginGuisOnLoad;
  // This and the next member are constants and do not depend on the stored preferences.
  j["preferVst3OverVst2"] = false;
  j["vst2SupportEnabled"] = false;
  j["midiTrackInputs"] = MidiTrackInputs();
  j["midiInputRouting"] = Routing(p.midiInputRouting);
  j["midiOutputRouting"] = Routing(p.midiOutputRouting);
  // Without a library service the "plugins" key is absent; with an empty library it is present as
  // [].
  if (PluginLibraryService* library = GetRuntimePluginLibraryService()) {
    j["plugins"] = PluginsJson(*library);
  }
  return j;
}

// The message is built completely before posting, so a request value of the wrong type throws
// before the page receives anything.
void SendPreferencesStateToWebView(platform::WebView* webView, const nlohmann::json& request) {
  PostJsonToWebView(webView, BuildPreferencesStateJson(request));
  // The level is tested first, so no log line is put together when level 2 is off.
  if (IsLogLevelEnabled(2)) {
    LogLine(2, "SendPreferencesStateToWebView", __LINE__).stream()
        << "[DIAG] WebViewSignal type=preferencesState source=getPreferences\n";
  }
}

}  // namespace tw
