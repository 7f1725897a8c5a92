#pragma once
// The preferences record. Each field is stored in "SettingsPreferences.xml" under the key of
// the same name; the record enforces no ranges itself. A plain value: copies copy every field.
#include <array>
#include <string>
#include <vector>

namespace tw {

// Routing of one MIDI port; entries with an empty name are not kept.
struct MidiPortRouting {
  std::string name;
  bool track = false;   // the port serves track MIDI
  bool sync = false;    // the port serves MIDI clock
  bool remote = false;  // the port serves remote control through MIDI mappings

  bool operator==(const MidiPortRouting&) const = default;
};

// Automatic monitoring follows the arm unless the performer chooses otherwise: with every audio
// track listening to the first input, a new project would otherwise hear it once per track. A
// stored preferences file that names the setting keeps its value.
inline constexpr bool kDefaultMonitorAutoIndependentOfArm = false;

struct SongSettings {
  std::vector<int> quantize_modes;
  std::array<int, 4> reverseSyncModeByQMode{0, 1, 1, 0};
  std::vector<int> customTrackTypes;
  int totalTracks = 0;
  int customAudioTrackCount = 0;
  int customMidiTrackCount = 0;
  int customRmTrackCount = 0;
  int totalScenes = 0;
  bool metronomeOn = false;
  std::string metronomeSoundId = "ORIGINAL";
  std::string metronomeUserSampleName;
  bool metronomeRouteToPfl = true;
  bool selectTrack = true;
  int initSongMode = 0;  // 0 "EMPTY", 1 "TEMPLATE" (also "LOAD"), 2 "CUSTOM"
  std::string default_song_path;
  std::vector<std::string> projectTemplates;
  std::string templateBaseDir;
  bool templateIncludeAudioClips = false;
  bool templateIncludeMidiClips = false;
  std::vector<std::string> pluginDirectories;
  std::string sessionRecordLocation = "PROJECT";
  std::string sessionRecordFixedDir;
  std::string videoCaptureDirectory;
  int videoCaptureSize = 0;
  int videoCaptureFps = 30;
  int videoCaptureBitrateMbps = 16;
  bool videoCaptureAudio = true;
  int videoCaptureAudioKbps = 192;
  int internalAudioSaveFormat = 1;  // 1 "WAV_FLOAT_32", other "WAV_PCM_16"
  int importClipTempoOnEmpty = 1;
  bool masterSoftLimiterEnabled = true;
  bool enablePdcByDefault = true;
  float masterSoftLimiterThreshold = 0.95f;
  float masterSoftLimiterCeiling = 0.99f;
  bool masterLoCutEnabled = false;
  bool masterHiCutEnabled = false;
  float masterLowShelfGainDb = 0.0f;
  float masterHighShelfGainDb = 0.0f;
  float masterLoCutFreq = 80.0f;
  float masterHiCutFreq = 12000.0f;
  std::vector<int> masterOutputChannels{0, 1};
  std::vector<int> pflOutputChannels{2, 3};
  float masterReturnFx1 = 1.0f;
  float masterReturnFx2 = 1.0f;
  float masterReturnFx3 = 1.0f;
  float masterReturnFx4 = 1.0f;
  bool pflMutesTrack = false;
  int defaultTrackMonitorStyle = 0;
  int monMixCurve = 2;
  bool monitorAutoIndependentOfArm = kDefaultMonitorAutoIndependentOfArm;
  bool returnTracksRequireFxToPassAudio = true;
  bool allowMultipleAppInstances = true;
  int uiZoomPercent = 100;
  std::string uiLanguage = "EN";
  std::string uiTheme = "CLASSIC_DARK";
  std::string chainDirection = "LTR";
  std::string cellControls = "SINGLE";
  bool uiTrackTypeBgEnabled = false;
  std::string uiAudioTrackBgColor = "#0F0F12";
  std::string uiMidiTrackBgColor = "#0F1724";
  std::string uiRmTrackBgColor = "#132018";
  std::vector<std::string> qModeColors{"#F97316", "#22C55E", "#3B82F6", "#E879F9"};
  std::string layerFadeInDefaultMode = "MS";
  std::string layerFadeOutDefaultMode = "MS";
  double layerFadeInMs = 10.0;
  double layerFadeOutMs = 10.0;
  int layerFadeInPercent = 10;
  int layerFadeOutPercent = 10;
  double layerFadeMsMax = 100.0;
  std::vector<MidiPortRouting> midiInputRouting;
  std::vector<MidiPortRouting> midiOutputRouting;
  int defaultTrackMidiOutputMode = 0;
  double defaultEmptyMidiLayerBars = 4.0;
  float defaultGlobalMidiSwingRatio = 0.5f;
  int defaultGlobalMidiSwingResolution = 1;
  bool midiPressHoldAccelerationEnabled = false;
  int midiPressHoldInitialDelayMs = 600;
  int midiPressHoldRepeatIntervalMs = 150;
  int midiPressHoldAccelerationStartMs = 1500;
  int midiPressHoldFastestRepeatMs = 75;
  int bpmNoteMode = 0;
  int bpmNoteRoot = 60;
  int bpmNoteChannel = -1;
  bool defaultTrackLayersRandomPanning = true;
  int armBehavior = 2;  // 0 "MANUAL", 1 "EXCLUSIVE", 2 "FOLLOW_SELECTION"
  bool startRecordingOnSceneLaunch = false;
  bool startRecordingOnSceneLaunchIfArmed = true;
  bool startRecordingOnSceneLaunchOnlyIfNextCellEmpty = true;
  bool startRecordingOnSceneLaunchWhileRecording = false;
  bool autoOverdubStartRecordingOnEnable = false;
  bool autoOverdubStopRecordingOnDisable = false;
  bool stopButtonPausesFirst = false;
  bool playLockRetriggerOnOwnSceneLaunch = true;
  int qRandomLayerSavePolicy = 0;
  int qRandomLayerSaveFeedbackThresholdPercent = 100;
  bool openPluginGuiOnLoad = true;
  bool openProjectPluginGuisOnLoad = false;
  bool preferVst3OverVst2 = true;
  int masterInspectorWidth = 140;
  int mainFramePosX = -1;
  int mainFramePosY = -1;
  int mainFrameWidth = 1890;
  int mainFrameHeight = 1050;
  bool mainFrameMaximized = false;
  bool diagnosticLoggingEnabled = false;
  int diagnosticLogLevel = 1;  // 1 INFO, 2 DETAIL, 3 VERBOSE

  bool operator==(const SongSettings&) const = default;
};

}  // namespace tw
