#include "persistence/settings_files.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"
#include "app/runtime/preferences.h"
#include "app/runtime/settings_json.h"
#include "plugins/plugin_library_service.h"

namespace tw {
namespace {

using nlohmann::json;

void ReadRouting(const json& root, const char* key, std::vector<MidiPortRouting>& field) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_array()) return;
  std::vector<MidiPortRouting> list;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    MidiPortRouting r;
    ReadSettingsMember(entry, "name", r.name);
    ReadSettingsMember(entry, "track", r.track);
    ReadSettingsMember(entry, "sync", r.sync);
    ReadSettingsMember(entry, "remote", r.remote);
    if (!r.name.empty()) list.push_back(std::move(r));
  }
  field = std::move(list);
}

}  // namespace

bool ReadSettingsPreferencesFile(const std::filesystem::path& path, SongSettings& s) {
  json root;
  if (!ReadSettingsJsonObject(path, root)) return false;
#define TW_READ(key) ReadSettingsMember(root, #key, s.key)
  TW_READ(quantize_modes);
  TW_READ(reverseSyncModeByQMode);
  TW_READ(customTrackTypes);
  TW_READ(totalTracks);
  TW_READ(customAudioTrackCount);
  TW_READ(customMidiTrackCount);
  TW_READ(customRmTrackCount);
  TW_READ(totalScenes);
  TW_READ(metronomeOn);
  TW_READ(metronomeSoundId);
  TW_READ(metronomeUserSampleName);
  TW_READ(metronomeRouteToPfl);
  TW_READ(selectTrack);
  TW_READ(initSongMode);
  TW_READ(default_song_path);
  TW_READ(projectTemplates);
  TW_READ(templateBaseDir);
  TW_READ(templateIncludeAudioClips);
  TW_READ(templateIncludeMidiClips);
  TW_READ(pluginDirectories);
  TW_READ(sessionRecordLocation);
  TW_READ(sessionRecordFixedDir);
  TW_READ(videoCaptureDirectory);
  TW_READ(videoCaptureSize);
  TW_READ(videoCaptureFps);
  TW_READ(videoCaptureBitrateMbps);
  TW_READ(videoCaptureAudio);
  TW_READ(videoCaptureAudioKbps);
  TW_READ(internalAudioSaveFormat);
  TW_READ(importClipTempoOnEmpty);
  TW_READ(masterSoftLimiterEnabled);
  TW_READ(enablePdcByDefault);
  TW_READ(masterSoftLimiterThreshold);
  TW_READ(masterSoftLimiterCeiling);
  TW_READ(masterLoCutEnabled);
  TW_READ(masterHiCutEnabled);
  TW_READ(masterLowShelfGainDb);
  TW_READ(masterHighShelfGainDb);
  TW_READ(masterLoCutFreq);
  TW_READ(masterHiCutFreq);
  TW_READ(masterOutputChannels);
  TW_READ(pflOutputChannels);
  TW_READ(masterReturnFx1);
  TW_READ(masterReturnFx2);
  TW_READ(masterReturnFx3);
  TW_READ(masterReturnFx4);
  TW_READ(pflMutesTrack);
  TW_READ(defaultTrackMonitorStyle);
  TW_READ(monMixCurve);
  TW_READ(monitorAutoIndependentOfArm);
  TW_READ(returnTracksRequireFxToPassAudio);
  TW_READ(allowMultipleAppInstances);
  TW_READ(uiZoomPercent);
  TW_READ(uiLanguage);
  TW_READ(uiTheme);
  TW_READ(chainDirection);
  TW_READ(cellControls);
  TW_READ(uiTrackTypeBgEnabled);
  TW_READ(uiAudioTrackBgColor);
  TW_READ(uiMidiTrackBgColor);
  TW_READ(uiRmTrackBgColor);
  TW_READ(qModeColors);
  TW_READ(layerFadeInDefaultMode);
  TW_READ(layerFadeOutDefaultMode);
  TW_READ(layerFadeInMs);
  TW_READ(layerFadeOutMs);
  TW_READ(layerFadeInPercent);
  TW_READ(layerFadeOutPercent);
  TW_READ(layerFadeMsMax);
  TW_READ(defaultTrackMidiOutputMode);
  TW_READ(defaultEmptyMidiLayerBars);
  TW_READ(defaultGlobalMidiSwingRatio);
  TW_READ(defaultGlobalMidiSwingResolution);
  TW_READ(midiPressHoldAccelerationEnabled);
  TW_READ(midiPressHoldInitialDelayMs);
  TW_READ(midiPressHoldRepeatIntervalMs);
  TW_READ(midiPressHoldAccelerationStartMs);
  TW_READ(midiPressHoldFastestRepeatMs);
  TW_READ(bpmNoteMode);
  TW_READ(bpmNoteRoot);
  TW_READ(bpmNoteChannel);
  TW_READ(defaultTrackLayersRandomPanning);
  TW_READ(armBehavior);
  TW_READ(startRecordingOnSceneLaunch);
  TW_READ(startRecordingOnSceneLaunchIfArmed);
  TW_READ(startRecordingOnSceneLaunchOnlyIfNextCellEmpty);
  TW_READ(startRecordingOnSceneLaunchWhileRecording);
  TW_READ(autoOverdubStartRecordingOnEnable);
  TW_READ(autoOverdubStopRecordingOnDisable);
  TW_READ(stopButtonPausesFirst);
  TW_READ(playLockRetriggerOnOwnSceneLaunch);
  TW_READ(qRandomLayerSavePolicy);
  TW_READ(qRandomLayerSaveFeedbackThresholdPercent);
  TW_READ(openPluginGuiOnLoad);
  TW_READ(openProjectPluginGuisOnLoad);
  TW_READ(preferVst3OverVst2);
  TW_READ(masterInspectorWidth);
  TW_READ(mainFramePosX);
  TW_READ(mainFramePosY);
  TW_READ(mainFrameWidth);
  TW_READ(mainFrameHeight);
  TW_READ(mainFrameMaximized);
  TW_READ(diagnosticLoggingEnabled);
  TW_READ(diagnosticLogLevel);
#undef TW_READ
  ReadRouting(root, "midiInputRouting", s.midiInputRouting);
  ReadRouting(root, "midiOutputRouting", s.midiOutputRouting);
  return true;
}

void LoadSettingsPreferences(const std::string& fileName) {
  SongSettings settings;
  ReadSettingsPreferencesFile(ResolveSettingsFilePath(fileName), settings);
  PluginLibraryService::instance().setPluginDirectories(settings.pluginDirectories);
  // A click that cannot be prepared leaves its pending error for start-up to show.
  std::string clickMessage;
  PrepareActiveMetronomeClick(settings, &clickMessage);
  PublishPreferences(settings);
}

int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out) {
  json root;
  json object;
  if (ReadSettingsJsonObject(ResolveSettingsFilePath("SettingsPreferences.xml"), root) &&
      root.contains("audioMidi") && root["audioMidi"].is_object()) {
    object = root["audioMidi"];
  } else if (!legacyPath.empty() && ReadSettingsJsonObject(legacyPath, root)) {
    object = root;
  } else {
    return 0;
  }
  AudioMidiSettings s;
  ReadSettingsMember(object, "HostApiName", s.hostApiName);
  ReadSettingsMember(object, "AudioInputDeviceName", s.inputDeviceName);
  ReadSettingsMember(object, "AudioInputDeviceIndex", s.inputDeviceIndex);
  ReadSettingsMember(object, "AudioOutputDeviceName", s.outputDeviceName);
  ReadSettingsMember(object, "AudioOutputDeviceIndex", s.outputDeviceIndex);
  ReadSettingsMember(object, "AudioSampleRate", s.sampleRate);
  ReadSettingsMember(object, "AudioBufferSize", s.framesPerBuffer);
  ReadSettingsMember(object, "enabledInputMonoPairs", s.enabledInputMonoPairs);
  ReadSettingsMember(object, "enabledInputStereoPairs", s.enabledInputStereoPairs);
  ReadSettingsMember(object, "enabledOutputMonoPairs", s.enabledOutputMonoPairs);
  ReadSettingsMember(object, "enabledOutputStereoPairs", s.enabledOutputStereoPairs);
  ReadSettingsMember(object, "MidiInputDeviceName", s.midiInputDeviceName);
  ReadSettingsMember(object, "MidiInputDeviceIndex", s.midiInputDeviceIndex);
  ReadSettingsMember(object, "MidiOutputDeviceName", s.midiOutputDeviceName);
  ReadSettingsMember(object, "MidiOutputDeviceIndex", s.midiOutputDeviceIndex);
  out = std::move(s);
  return 1;
}

}  // namespace tw
