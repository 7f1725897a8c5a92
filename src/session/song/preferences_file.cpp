/*
 * Turns the preferences file's JSON into a SongSettings record and back, applying ranges and
 * fallbacks while reading and some of them again while writing. A load resolves the path, parses,
 * runs the group readers in a fixed order, passes on the plug-in folders, prepares the metronome
 * click and publishes the record. A wrong value either falls back quietly or throws; a throw ends
 * the reading, and the load then saves the record as far as it got. A save is a read, edit and
 * replace under a lock beside the file, so members that have no writer here survive it.
 */
#include "session/song/preferences_file.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <fstream>
#include <system_error>
#include <limits>
#include <stdexcept>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/paths.h"
#include "runtime/settings_json.h"
#include "runtime/preferences.h"
#include "engine/metronome_click.h"
#include "platform/file_lock.h"
#include "platform/replace_file.h"
#include "plugins/plugin_library_service.h"

namespace tw {
namespace {

using nlohmann::json;

// The key goes into the message because LoadSettingsPreferences logs only what(), so this text is
// how a log reader finds the bad entry.
[[noreturn]] void ThrowOutOfRange(const char* key) {
  throw std::out_of_range(std::string("number out of range for key ") + key);
}

}  // namespace

// Switches on the stored type because the JSON library keeps signed, unsigned and floating numbers
// apart, and each needs its own range test before the cast. Strings, null, arrays and objects end
// in the default case and throw; true and false become 1 and 0.
int ToCheckedInt(const json& v, const char* key) {
  switch (v.type()) {
    case json::value_t::number_integer: {
      const int64_t x = v.get<int64_t>();
      if (x < INT_MIN || x > INT_MAX) ThrowOutOfRange(key);
      return static_cast<int>(x);
    }
    case json::value_t::number_unsigned: {
      const uint64_t x = v.get<uint64_t>();
      // The limit is widened to unsigned and the value is not narrowed, so 4294967297 is refused
      // here instead of wrapping to 1.
      if (x > static_cast<uint64_t>(INT_MAX)) ThrowOutOfRange(key);
      return static_cast<int>(x);
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // The bounds are one past each end and exclusive because the cast drops the fraction:
      // 2147483647.9 passes and gives 2147483647, while 2147483648.0 throws. Writing the test as a
      // negated "inside" also catches NaN, for which both comparisons are false.
      if (!(d > static_cast<double>(INT_MIN) - 1.0 && d < static_cast<double>(INT_MAX) + 1.0)) ThrowOutOfRange(key);
      return static_cast<int>(d);
    }
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    default:
      throw std::invalid_argument(std::string("type must be number, but is ") + v.type_name() + " for key " + key);
  }
}

namespace {

int ToInt(const json& v, const char* key) { return ToCheckedInt(v, key); }

// Only a finite double too large for float throws, for example 1e39. Infinity and NaN pass
// through, so a caller that needs a finite number must test for it afterwards.
float ToFloat(const json& v, const char* key) {
  const double d = v.get<double>();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) ThrowOutOfRange(key);
  return static_cast<float>(d);
}

// One bad element throws and the whole list is lost; no partial list is returned. Callers that
// must not end the load catch this themselves.
std::vector<int> ToIntList(const json& v, const char* key) {
  if (!v.is_array()) throw std::invalid_argument(std::string("type must be array, but is ") + v.type_name() + " for key " + key);
  std::vector<int> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(ToInt(e, key));
  return out;
}

// The pointer refers into root and is valid only while root is alive and unchanged. A key whose
// value is null counts as found, so the readers below throw on it instead of keeping the default.
const json* Find(const json& root, const char* key) {
  auto it = root.find(key);
  return it == root.end() ? nullptr : &*it;
}

// The pattern shared by the plain readers: a missing key leaves the field as the caller set it,
// and a value of the wrong type throws and so ends the load. Whatever must hold for a missing key
// has to be put into the field before the call.
void Int(const json& root, const char* key, int& field) {
  if (const json* v = Find(root, key)) field = ToInt(*v, key);
}
void Bool(const json& root, const char* key, bool& field) {
  if (const json* v = Find(root, key)) field = v->get<bool>();
}
void Str(const json& root, const char* key, std::string& field) {
  if (const json* v = Find(root, key)) field = v->get<std::string>();
}
void Float(const json& root, const char* key, float& field) {
  if (const json* v = Find(root, key)) field = ToFloat(*v, key);
}
void Double(const json& root, const char* key, double& field) {
  if (const json* v = Find(root, key)) field = v->get<double>();
}
// Clamps after the read even when the key is missing, so the value already in the field is brought
// into range too. Only values that fit an int are clamped: with 50 to 200, 500 becomes 200, but
// 3000000000 throws in ToInt.
void ClampedInt(const json& root, const char* key, int& field, int lo, int hi) {
  Int(root, key, field);
  field = std::clamp(field, lo, hi);
}

// Never ends the load: a wrong value gives fallback.
float ReadClampedFloatPreference(const json& root, const char* key, float fallback, float lo, float hi) {
  try {
    const json* v = Find(root, key);
    if (!v) return fallback;
    const float f = ToFloat(*v, key);
    // Tested before the clamp because std::clamp hands NaN back unchanged. A finite value outside
    // the range is clamped, so 30 with a limit of 24 gives 24, but 1e39 has already thrown in
    // ToFloat and gives fallback, not the upper limit.
    if (!std::isfinite(f)) return fallback;
    return std::clamp(f, lo, hi);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Does not throw on a bad value: a non-array is ignored, and a list with a bad element leaves the
// field as it was. The size test then runs in each case, so [5] is read, found to have fewer than
// two channels and replaced by fallback, while [4, 5, 6] is kept whole.
void ChannelList(const json& root, const char* key, std::vector<int>& field, std::vector<int> fallback) {
  if (const json* v = Find(root, key); v && v->is_array()) {
    try {
      field = ToIntList(*v, key);
    } catch (const std::exception&) {
    }
  }
  if (field.size() < 2) field = std::move(fallback);
}

// The list is replaced, not merged: it is emptied first, so a missing key or a non-array leaves no
// routing. Entries that are no object or have no name are skipped, but a member of the wrong type,
// such as "track": 1, throws and ends the load.
void Routing(const json& root, const char* key, std::vector<MidiPortRouting>& field) {
  field.clear();
  const json* v = Find(root, key);
  if (!v || !v->is_array()) return;
  for (const auto& entry : *v) {
    if (!entry.is_object()) continue;
    MidiPortRouting r;
    Str(entry, "name", r.name);
    Bool(entry, "track", r.track);
    Bool(entry, "sync", r.sync);
    Bool(entry, "remote", r.remote);
    if (!r.name.empty()) field.push_back(std::move(r));
  }
}

// Starting from an explicit array makes an empty list come out as [] and not null. Each inner list
// of pairs that begin with a string becomes an object.
json RoutingJson(const std::vector<MidiPortRouting>& list) {
  json out = json::array();
  for (const auto& r : list) out.push_back({{"name", r.name}, {"track", r.track}, {"sync", r.sync}, {"remote", r.remote}});
  return out;
}

// Takes the colours from a default-constructed record, once, so the defaults are kept in one
// place. ReadQuantizeModeKeys indexes the result with 0 to 3, so the default list must hold at
// least four colours.
const std::vector<std::string>& DefaultQModeColors() {
  static const std::vector<std::string> colors = SongSettings{}.qModeColors;
  return colors;
}

}  // namespace

// The comparison is exact, including case: "slate_teal" is not known, and ReadAppearanceKeys
// replaces it with "CLASSIC_DARK". A new theme must be listed here or it is lost at the next load.
bool IsKnownUiTheme(const std::string& name) {
  static const char* const kThemes[] = {"CLASSIC_DARK",    "BLUE_STEEL",     "WARM_GRAPHITE", "FOREST_NIGHT",
                                        "MIDNIGHT_VIOLET", "CRIMSON_CARBON", "SLATE_TEAL",    "ARCTIC_STONE"};
  return std::any_of(std::begin(kThemes), std::end(kThemes), [&](const char* t) { return name == t; });
}

namespace {

// An empty value falls back, so a blank colour never reaches the page.
void NonEmptyStr(const json& root, const char* key, std::string& field, const std::string& fallback) {
  Str(root, key, field);
  if (field.empty()) field = fallback;
}

void ReadMetronomeKeys(const json& root, SongSettings& s) {
  Bool(root, "metronomeOn", s.metronomeOn);
  Str(root, "metronomeSoundId", s.metronomeSoundId);
  // Normalised after the read so that later code, such as the "USER" test in
  // LoadSettingsPreferences, sees the cleaned id; the writer applies the same function again.
  s.metronomeSoundId = NormalizeMetronomeSoundId(s.metronomeSoundId);
  Str(root, "metronomeUserSampleName", s.metronomeUserSampleName);
  Bool(root, "metronomeRouteToPfl", s.metronomeRouteToPfl);
}

void ReadTrackAndSceneCountKeys(const json& root, SongSettings& s) {
  // Reset first, so a missing key means false whatever the record held before.
  s.selectTrack = false;
  Bool(root, "selectTrack", s.selectTrack);
  Int(root, "totalTracks", s.totalTracks);
  // Must stand between the two reads: it makes totalTracks the default for a file without
  // customAudioTrackCount. With totalTracks 8 and no such key the audio count becomes 8; a key
  // that is present overrides it.
  s.customAudioTrackCount = s.totalTracks;
  Int(root, "customAudioTrackCount", s.customAudioTrackCount);
  Int(root, "customMidiTrackCount", s.customMidiTrackCount);
  Int(root, "customRmTrackCount", s.customRmTrackCount);
  if (const json* v = Find(root, "customTrackTypes"); v && v->is_array()) {
    try {
      s.customTrackTypes = ToIntList(*v, "customTrackTypes");
    } catch (const std::exception&) {
      // A list with a bad element is dropped as a whole and the load goes on. A good list is cut
      // to 64 entries, and each type is forced into 0 to 2, so [1, 7, -3] becomes [1, 2, 0].
      s.customTrackTypes.clear();
    }
    if (s.customTrackTypes.size() > 64) s.customTrackTypes.resize(64);
    for (int& t : s.customTrackTypes) t = std::clamp(t, 0, 2);
  }
  Int(root, "totalScenes", s.totalScenes);
  Int(root, "initSongMode", s.initSongMode);
}

void ReadTemplateKeys(const json& root, SongSettings& s) {
  Str(root, "default_song_path", s.default_song_path);
  Str(root, "templateBaseDir", s.templateBaseDir);
  Bool(root, "templateIncludeAudioClips", s.templateIncludeAudioClips);
  Bool(root, "templateIncludeMidiClips", s.templateIncludeMidiClips);
  if (const json* v = Find(root, "projectTemplates"); v && v->is_array()) {
    try {
      // The conversion finishes before the assignment, so an element that is no string cannot
      // leave half a list; the list is then emptied and the load goes on.
      s.projectTemplates = v->get<std::vector<std::string>>();
    } catch (const std::exception&) {
      s.projectTemplates.clear();
    }
  }
}

void ReadRecordingAndCaptureKeys(const json& root, SongSettings& s) {
  Str(root, "sessionRecordLocation", s.sessionRecordLocation);
  Str(root, "sessionRecordFixedDir", s.sessionRecordFixedDir);
  Str(root, "videoCaptureDirectory", s.videoCaptureDirectory);
  ClampedInt(root, "videoCaptureSize", s.videoCaptureSize, 0, 2);
  Int(root, "videoCaptureFps", s.videoCaptureFps);
  // These settings are choices, not ranges, so an unlisted value goes to the default choice and
  // not to the nearest one: 50 frames become 30, a bitrate of 30 becomes 16, and 250 kbps of audio
  // becomes 192.
  if (s.videoCaptureFps != 60) s.videoCaptureFps = 30;
  Int(root, "videoCaptureBitrateMbps", s.videoCaptureBitrateMbps);
  if (s.videoCaptureBitrateMbps != 8 && s.videoCaptureBitrateMbps != 32) s.videoCaptureBitrateMbps = 16;
  Bool(root, "videoCaptureAudio", s.videoCaptureAudio);
  Int(root, "videoCaptureAudioKbps", s.videoCaptureAudioKbps);
  if (s.videoCaptureAudioKbps != 128 && s.videoCaptureAudioKbps != 256) s.videoCaptureAudioKbps = 192;
  // A missing key selects 0. A string other than the two names leaves the field as it came in, and
  // a value that is no string throws. The writer turns 1 into "WAV_FLOAT_32" and any other number
  // into "WAV_PCM_16".
  if (const json* v = Find(root, "internalAudioSaveFormat")) {
    const std::string format = v->get<std::string>();
    if (format == "WAV_FLOAT_32") s.internalAudioSaveFormat = 1;
    if (format == "WAV_PCM_16") s.internalAudioSaveFormat = 0;
  } else {
    s.internalAudioSaveFormat = 0;
  }
}

void ReadMasterBusKeys(const json& root, SongSettings& s) {
  Bool(root, "masterSoftLimiterEnabled", s.masterSoftLimiterEnabled);
  Bool(root, "enablePdcByDefault", s.enablePdcByDefault);
  Float(root, "masterSoftLimiterThreshold", s.masterSoftLimiterThreshold);
  Float(root, "masterSoftLimiterCeiling", s.masterSoftLimiterCeiling);
  Bool(root, "masterLoCutEnabled", s.masterLoCutEnabled);
  Bool(root, "masterHiCutEnabled", s.masterHiCutEnabled);
  // The two shelf gains fall back to a fixed 0 dB, while the two cut frequencies below fall back
  // to the value already in the record. Unlike the limiter and return levels read with Float, none
  // of the four can end the load.
  s.masterLowShelfGainDb = ReadClampedFloatPreference(root, "masterLowShelfGainDb", 0.0f, -24.0f, 24.0f);
  s.masterHighShelfGainDb = ReadClampedFloatPreference(root, "masterHighShelfGainDb", 0.0f, -24.0f, 24.0f);
  s.masterLoCutFreq = ReadClampedFloatPreference(root, "masterLoCutFreq", s.masterLoCutFreq, 20.0f, 1000.0f);
  s.masterHiCutFreq = ReadClampedFloatPreference(root, "masterHiCutFreq", s.masterHiCutFreq, 1000.0f, 20000.0f);
  // The two fallbacks are separate pairs, 0 and 1 for the master and 2 and 3 for PFL, so the
  // outputs do not share channels when both keys are missing and the record holds no usable lists.
  ChannelList(root, "masterOutputChannels", s.masterOutputChannels, {0, 1});
  ChannelList(root, "pflOutputChannels", s.pflOutputChannels, {2, 3});
  Float(root, "masterReturnFx1", s.masterReturnFx1);
  Float(root, "masterReturnFx2", s.masterReturnFx2);
  Float(root, "masterReturnFx3", s.masterReturnFx3);
  Float(root, "masterReturnFx4", s.masterReturnFx4);
}

void ReadMonitorAndArmKeys(const json& root, SongSettings& s) {
  Bool(root, "pflMutesTrack", s.pflMutesTrack);
  ClampedInt(root, "defaultTrackMonitorStyle", s.defaultTrackMonitorStyle, 0, 2);
  {
    std::string arm;
    Str(root, "armBehavior", arm);
    // Upper-casing lets "Exclusive" match. The parameter is unsigned char because toupper is
    // undefined for negative char values, which bytes above 127 can be.
    std::transform(arm.begin(), arm.end(), arm.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (arm == "MANUAL") {
      s.armBehavior = 0;
    } else if (arm == "EXCLUSIVE") {
      s.armBehavior = 1;
    } else if (arm == "FOLLOW_SELECTION") {
      s.armBehavior = 2;
    } else {
      // Used when armBehavior is missing or names none of the three modes: the mode is then
      // derived from the two booleans. exclusiveArm must be tested first, because the writer sets
      // armOnTrackSelection for the exclusive mode as well; testing it second would turn mode 1
      // into mode 2.
      bool exclusive = false;
      bool onSelection = false;
      Bool(root, "exclusiveArm", exclusive);
      Bool(root, "armOnTrackSelection", onSelection);
      s.armBehavior = exclusive ? 1 : onSelection ? 2 : 0;
    }
  }
}

void ReadSceneLaunchRecordingKeys(const json& root, SongSettings& s) {
  Bool(root, "startRecordingOnSceneLaunch", s.startRecordingOnSceneLaunch);
  Bool(root, "startRecordingOnSceneLaunchIfArmed", s.startRecordingOnSceneLaunchIfArmed);
  Bool(root, "startRecordingOnSceneLaunchOnlyIfNextCellEmpty", s.startRecordingOnSceneLaunchOnlyIfNextCellEmpty);
  // Copies the value just read, so a file without the WhileRecording key follows
  // startRecordingOnSceneLaunch. The order of these three lines matters: moved above the first
  // read, the copy would take the old value.
  s.startRecordingOnSceneLaunchWhileRecording = s.startRecordingOnSceneLaunch;
  Bool(root, "startRecordingOnSceneLaunchWhileRecording", s.startRecordingOnSceneLaunchWhileRecording);
  Bool(root, "autoOverdubStartRecordingOnEnable", s.autoOverdubStartRecordingOnEnable);
  Bool(root, "autoOverdubStopRecordingOnDisable", s.autoOverdubStopRecordingOnDisable);
  Bool(root, "stopButtonPausesFirst", s.stopButtonPausesFirst);
  Bool(root, "playLockRetriggerOnOwnSceneLaunch", s.playLockRetriggerOnOwnSceneLaunch);
}

void ReadLayerKeys(const json& root, SongSettings& s) {
  ClampedInt(root, "qRandomLayerSavePolicy", s.qRandomLayerSavePolicy, 0, 2);
  ClampedInt(root, "qRandomLayerSaveFeedbackThresholdPercent", s.qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
  Str(root, "layerFadeInDefaultMode", s.layerFadeInDefaultMode);
  Str(root, "layerFadeOutDefaultMode", s.layerFadeOutDefaultMode);
  Double(root, "layerFadeInMs", s.layerFadeInMs);
  Double(root, "layerFadeOutMs", s.layerFadeOutMs);
  Int(root, "layerFadeInPercent", s.layerFadeInPercent);
  Int(root, "layerFadeOutPercent", s.layerFadeOutPercent);
  Double(root, "layerFadeMsMax", s.layerFadeMsMax);
}

void ReadMidiKeys(const json& root, SongSettings& s) {
  Routing(root, "midiInputRouting", s.midiInputRouting);
  Routing(root, "midiOutputRouting", s.midiOutputRouting);
  Int(root, "defaultTrackMidiOutputMode", s.defaultTrackMidiOutputMode);
  Double(root, "defaultEmptyMidiLayerBars", s.defaultEmptyMidiLayerBars);
  // The finite test comes before the clamp, as NaN would pass through it unchanged and infinity
  // would become 128 bars instead of the default 4. The swing ratio below follows the same
  // pattern: 0.9 becomes 0.75, but infinity becomes 0.5.
  if (!std::isfinite(s.defaultEmptyMidiLayerBars)) s.defaultEmptyMidiLayerBars = 4.0;
  s.defaultEmptyMidiLayerBars = std::clamp(s.defaultEmptyMidiLayerBars, 1.0, 128.0);
  Float(root, "defaultGlobalMidiSwingRatio", s.defaultGlobalMidiSwingRatio);
  if (!std::isfinite(s.defaultGlobalMidiSwingRatio)) s.defaultGlobalMidiSwingRatio = 0.5f;
  s.defaultGlobalMidiSwingRatio = std::clamp(s.defaultGlobalMidiSwingRatio, 0.5f, 0.75f);
  ClampedInt(root, "defaultGlobalMidiSwingResolution", s.defaultGlobalMidiSwingResolution, 0, 2);
  Bool(root, "midiPressHoldAccelerationEnabled", s.midiPressHoldAccelerationEnabled);
  // The four timings are limited one by one and not against each other; the writer repeats the
  // same limits, so a change of range has to be made in both places.
  ClampedInt(root, "midiPressHoldInitialDelayMs", s.midiPressHoldInitialDelayMs, 200, 1000);
  ClampedInt(root, "midiPressHoldRepeatIntervalMs", s.midiPressHoldRepeatIntervalMs, 75, 400);
  ClampedInt(root, "midiPressHoldAccelerationStartMs", s.midiPressHoldAccelerationStartMs, 750, 3000);
  ClampedInt(root, "midiPressHoldFastestRepeatMs", s.midiPressHoldFastestRepeatMs, 25, 150);
  Int(root, "bpmNoteMode", s.bpmNoteMode);
  Int(root, "bpmNoteRoot", s.bpmNoteRoot);
  Int(root, "bpmNoteChannel", s.bpmNoteChannel);
}

void ReadAppearanceKeys(const json& root, SongSettings& s) {
  Bool(root, "defaultTrackLayersRandomPanning", s.defaultTrackLayersRandomPanning);
  Bool(root, "allowMultipleAppInstances", s.allowMultipleAppInstances);
  ClampedInt(root, "uiZoomPercent", s.uiZoomPercent, 50, 200);
  Str(root, "uiLanguage", s.uiLanguage);
  // For this and the next text settings one value is the default, and anything that is not an
  // exact match for a listed alternative becomes that default; "es" therefore gives "EN".
  if (s.uiLanguage != "ES") s.uiLanguage = "EN";
  Str(root, "uiTheme", s.uiTheme);
  if (!IsKnownUiTheme(s.uiTheme)) s.uiTheme = "CLASSIC_DARK";
  Str(root, "chainDirection", s.chainDirection);
  if (s.chainDirection != "RTL") s.chainDirection = "LTR";
  Str(root, "cellControls", s.cellControls);
  if (s.cellControls != "DUAL" && s.cellControls != "EXTENDED") s.cellControls = "SINGLE";
  Bool(root, "uiTrackTypeBgEnabled", s.uiTrackTypeBgEnabled);
  // A fresh record supplies the fallback colours, because s has by then been overwritten by
  // whatever the file held, possibly an empty string.
  const SongSettings d;
  NonEmptyStr(root, "uiAudioTrackBgColor", s.uiAudioTrackBgColor, d.uiAudioTrackBgColor);
  NonEmptyStr(root, "uiMidiTrackBgColor", s.uiMidiTrackBgColor, d.uiMidiTrackBgColor);
  NonEmptyStr(root, "uiRmTrackBgColor", s.uiRmTrackBgColor, d.uiRmTrackBgColor);
}

void ReadWindowAndDiagnosticKeys(const json& root, SongSettings& s) {
  ClampedInt(root, "masterInspectorWidth", s.masterInspectorWidth, 140, 670);
  // The position has no limits, so negative coordinates are kept; only the size below is clamped.
  Int(root, "mainFramePosX", s.mainFramePosX);
  Int(root, "mainFramePosY", s.mainFramePosY);
  ClampedInt(root, "mainFrameWidth", s.mainFrameWidth, 800, 10000);
  ClampedInt(root, "mainFrameHeight", s.mainFrameHeight, 600, 10000);
  Bool(root, "mainFrameMaximized", s.mainFrameMaximized);
  Bool(root, "diagnosticLoggingEnabled", s.diagnosticLoggingEnabled);
  ClampedInt(root, "diagnosticLogLevel", s.diagnosticLogLevel, 1, 3);
  Int(root, "monMixCurve", s.monMixCurve);
  // Out of range means the default curve 1, not the nearest end: 7 gives 1, where ClampedInt would
  // give 2. WriteCommonPreferencesKeys repeats this rule.
  if (s.monMixCurve < 0 || s.monMixCurve > 2) s.monMixCurve = 1;
  Bool(root, "monitorAutoIndependentOfArm", s.monitorAutoIndependentOfArm);
  Bool(root, "returnTracksRequireFxToPassAudio", s.returnTracksRequireFxToPassAudio);
}

void ReadQuantizeModeKeys(const json& root, SongSettings& s) {
  if (const json* v = Find(root, "qModeColors"); v && v->is_array()) {
    try {
      // If an element is no string, get throws before the assignment and the colours already in
      // the record stay.
      s.qModeColors = v->get<std::vector<std::string>>();
    } catch (const std::exception&) {
    }
    if (s.qModeColors.size() > 4) {
      s.qModeColors.resize(4);
    } else if (s.qModeColors.size() < 4) {
      // A short list is padded to four with empty strings, and then the empty slots take the
      // default of the same position. Two colours in the file thus keep slots 0 and 1, and slots 2
      // and 3 get the defaults.
      s.qModeColors.resize(4);
      for (size_t i = 0; i < 4; ++i) {
        if (s.qModeColors[i].empty()) s.qModeColors[i] = DefaultQModeColors()[i];
      }
    }
  }
  // Unlike the two neighbouring lists, this one is not guarded: a non-array or a bad element
  // throws and ends the load.
  if (const json* v = Find(root, "quantize_modes")) s.quantize_modes = ToIntList(*v, "quantize_modes");
  if (const json* v = Find(root, "reverseSyncModeByQMode"); v && v->is_array() && v->size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      const json& e = (*v)[i];
      // Each number is compared in its own stored width and never narrowed, so 4294967297 gives 0
      // and not 1. Any integer but 1 becomes 0, and an element that is no integer leaves its slot
      // unchanged. The list is ignored unless it has exactly four elements.
      if (e.is_number_integer()) s.reverseSyncModeByQMode[i] = (e.is_number_unsigned() ? e.get<uint64_t>() == 1 : e.get<int64_t>() == 1) ? 1 : 0;
    }
  }
}

void ReadPluginKeys(const json& root, SongSettings& s) {
  if (const json* v = Find(root, "pluginDirectories")) {
    // A present key replaces the list, so an empty array removes the folders, while a missing key
    // keeps those in the record. Refused folders are logged and left out, and are therefore gone
    // from the file too after the next save of this record. The others keep their order.
    s.pluginDirectories.clear();
    // The program's own folders hold files the page sent: never a place to load code from.
    for (std::string& folder : v->get<std::vector<std::string>>()) {
      if (LiesInProgramFolders(folder)) {
        TW_LOG_AS("ReadPreferencesKeys", 1, 1) << "[DIAG] PluginDirectoryRefused path=" << folder << " reason=program_folder\n";
      } else {
        s.pluginDirectories.push_back(std::move(folder));
      }
    }
  }
  Bool(root, "openPluginGuiOnLoad", s.openPluginGuiOnLoad);
  Bool(root, "openProjectPluginGuisOnLoad", s.openProjectPluginGuisOnLoad);
  Bool(root, "preferVst3OverVst2", s.preferVst3OverVst2);
  ClampedInt(root, "importClipTempoOnEmpty", s.importClipTempoOnEmpty, 0, 2);
}
}  // namespace

// The order decides what survives a bad value, since a throw skips the rest. If totalScenes is a
// string, the metronome and track keys read before it are kept, while the later groups, down to
// the plug-in folders, stay at what s held on entry.
void ReadPreferencesKeys(const json& root, SongSettings& s) {
  if (!root.is_object()) throw std::invalid_argument(std::string("type must be object, but is ") + root.type_name());
  ReadMetronomeKeys(root, s);
  ReadTrackAndSceneCountKeys(root, s);
  ReadTemplateKeys(root, s);
  ReadRecordingAndCaptureKeys(root, s);
  ReadMasterBusKeys(root, s);
  ReadMonitorAndArmKeys(root, s);
  ReadSceneLaunchRecordingKeys(root, s);
  ReadLayerKeys(root, s);
  ReadMidiKeys(root, s);
  ReadAppearanceKeys(root, s);
  ReadWindowAndDiagnosticKeys(root, s);
  ReadQuantizeModeKeys(root, s);
  ReadPluginKeys(root, s);
}

// Assigns key by key and so leaves other members of r alone; r must be an object or null. A new
// key also needs a line in one of the readers above, or its value is back at the default after the
// next load.
void WriteCommonPreferencesKeys(const SongSettings& s, json& r) {
  r["metronomeOn"] = s.metronomeOn;
  r["metronomeSoundId"] = NormalizeMetronomeSoundId(s.metronomeSoundId);
  r["metronomeUserSampleName"] = s.metronomeUserSampleName;
  r["metronomeRouteToPfl"] = s.metronomeRouteToPfl;
  r["selectTrack"] = s.selectTrack;
  r["totalScenes"] = s.totalScenes;
  r["totalTracks"] = s.totalTracks;
  r["customAudioTrackCount"] = s.customAudioTrackCount;
  r["customMidiTrackCount"] = s.customMidiTrackCount;
  r["customRmTrackCount"] = s.customRmTrackCount;
  r["customTrackTypes"] = s.customTrackTypes;
  r["projectTemplates"] = s.projectTemplates;
  r["templateIncludeAudioClips"] = s.templateIncludeAudioClips;
  r["templateIncludeMidiClips"] = s.templateIncludeMidiClips;
  r["sessionRecordLocation"] = s.sessionRecordLocation;
  r["sessionRecordFixedDir"] = s.sessionRecordFixedDir;
  r["videoCaptureDirectory"] = s.videoCaptureDirectory;
  r["videoCaptureSize"] = s.videoCaptureSize;
  r["videoCaptureFps"] = s.videoCaptureFps;
  r["videoCaptureBitrateMbps"] = s.videoCaptureBitrateMbps;
  r["videoCaptureAudio"] = s.videoCaptureAudio;
  r["videoCaptureAudioKbps"] = s.videoCaptureAudioKbps;
  r["internalAudioSaveFormat"] = s.internalAudioSaveFormat == 1 ? "WAV_FLOAT_32" : "WAV_PCM_16";
  r["masterSoftLimiterEnabled"] = s.masterSoftLimiterEnabled;
  r["enablePdcByDefault"] = s.enablePdcByDefault;
  r["masterSoftLimiterThreshold"] = s.masterSoftLimiterThreshold;
  r["masterSoftLimiterCeiling"] = s.masterSoftLimiterCeiling;
  r["masterLoCutEnabled"] = s.masterLoCutEnabled;
  r["masterHiCutEnabled"] = s.masterHiCutEnabled;
  r["masterLowShelfGainDb"] = s.masterLowShelfGainDb;
  r["masterHighShelfGainDb"] = s.masterHighShelfGainDb;
  r["masterLoCutFreq"] = s.masterLoCutFreq;
  r["masterHiCutFreq"] = s.masterHiCutFreq;
  r["masterOutputChannels"] = s.masterOutputChannels;
  r["pflOutputChannels"] = s.pflOutputChannels;
  r["masterReturnFx1"] = s.masterReturnFx1;
  r["masterReturnFx2"] = s.masterReturnFx2;
  r["masterReturnFx3"] = s.masterReturnFx3;
  r["masterReturnFx4"] = s.masterReturnFx4;
  r["pflMutesTrack"] = s.pflMutesTrack;
  // Ranges are applied again for some keys because s can come from any caller, not only from
  // ReadPreferencesKeys.
  r["defaultTrackMonitorStyle"] = std::clamp(s.defaultTrackMonitorStyle, 0, 2);
  r["monMixCurve"] = (s.monMixCurve >= 0 && s.monMixCurve <= 2) ? s.monMixCurve : 1;
  r["monitorAutoIndependentOfArm"] = s.monitorAutoIndependentOfArm;
  r["returnTracksRequireFxToPassAudio"] = s.returnTracksRequireFxToPassAudio;
  // One mode is written in three keys. Mode 1 gives "EXCLUSIVE", true, true; mode 2 gives
  // "FOLLOW_SELECTION", false, true; any other gives "MANUAL", false, false. ReadMonitorAndArmKeys
  // recovers the same mode from the name or, without it, from the booleans.
  r["armBehavior"] = s.armBehavior == 1 ? "EXCLUSIVE" : s.armBehavior == 2 ? "FOLLOW_SELECTION" : "MANUAL";
  r["exclusiveArm"] = s.armBehavior == 1;
  r["armOnTrackSelection"] = s.armBehavior != 0;
  r["startRecordingOnSceneLaunch"] = s.startRecordingOnSceneLaunch;
  r["startRecordingOnSceneLaunchIfArmed"] = s.startRecordingOnSceneLaunchIfArmed;
  r["startRecordingOnSceneLaunchOnlyIfNextCellEmpty"] = s.startRecordingOnSceneLaunchOnlyIfNextCellEmpty;
  r["startRecordingOnSceneLaunchWhileRecording"] = s.startRecordingOnSceneLaunchWhileRecording;
  r["autoOverdubStartRecordingOnEnable"] = s.autoOverdubStartRecordingOnEnable;
  r["autoOverdubStopRecordingOnDisable"] = s.autoOverdubStopRecordingOnDisable;
  r["stopButtonPausesFirst"] = s.stopButtonPausesFirst;
  r["playLockRetriggerOnOwnSceneLaunch"] = s.playLockRetriggerOnOwnSceneLaunch;
  r["qRandomLayerSavePolicy"] = std::clamp(s.qRandomLayerSavePolicy, 0, 2);
  r["qRandomLayerSaveFeedbackThresholdPercent"] = std::clamp(s.qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
  r["layerFadeInDefaultMode"] = s.layerFadeInDefaultMode;
  r["layerFadeOutDefaultMode"] = s.layerFadeOutDefaultMode;
  r["layerFadeInMs"] = s.layerFadeInMs;
  r["layerFadeOutMs"] = s.layerFadeOutMs;
  r["layerFadeInPercent"] = s.layerFadeInPercent;
  r["layerFadeOutPercent"] = s.layerFadeOutPercent;
  r["layerFadeMsMax"] = s.layerFadeMsMax;
  r["midiInputRouting"] = RoutingJson(s.midiInputRouting);
  r["midiOutputRouting"] = RoutingJson(s.midiOutputRouting);
  r["defaultEmptyMidiLayerBars"] = s.defaultEmptyMidiLayerBars;
  r["defaultGlobalMidiSwingRatio"] = std::clamp(s.defaultGlobalMidiSwingRatio, 0.5f, 0.75f);
  r["defaultGlobalMidiSwingResolution"] = std::clamp(s.defaultGlobalMidiSwingResolution, 0, 2);
  r["midiPressHoldAccelerationEnabled"] = s.midiPressHoldAccelerationEnabled;
  r["bpmNoteMode"] = s.bpmNoteMode;
  r["bpmNoteRoot"] = s.bpmNoteRoot;
  r["bpmNoteChannel"] = s.bpmNoteChannel;
  r["defaultTrackLayersRandomPanning"] = s.defaultTrackLayersRandomPanning;
  r["allowMultipleAppInstances"] = s.allowMultipleAppInstances;
  r["uiLanguage"] = s.uiLanguage == "ES" ? "ES" : "EN";
  r["uiTrackTypeBgEnabled"] = s.uiTrackTypeBgEnabled;
  r["qModeColors"] = s.qModeColors;
  r["reverseSyncModeByQMode"] = s.reverseSyncModeByQMode;
  r["pluginDirectories"] = s.pluginDirectories;
  r["openPluginGuiOnLoad"] = s.openPluginGuiOnLoad;
  r["openProjectPluginGuisOnLoad"] = s.openProjectPluginGuisOnLoad;
  r["diagnosticLoggingEnabled"] = s.diagnosticLoggingEnabled;
  r["diagnosticLogLevel"] = std::clamp(s.diagnosticLogLevel, 1, 3);
}

// Adds the keys that belong to the file only. Moving a line from here to the common writer also
// puts that key into the page's message.
void WritePreferencesKeys(const SongSettings& s, json& r) {
  WriteCommonPreferencesKeys(s, r);
  r["initSongMode"] = s.initSongMode;
  r["default_song_path"] = s.default_song_path;
  r["templateBaseDir"] = s.templateBaseDir;
  r["defaultTrackMidiOutputMode"] = s.defaultTrackMidiOutputMode;
  r["midiPressHoldInitialDelayMs"] = std::clamp(s.midiPressHoldInitialDelayMs, 200, 1000);
  r["midiPressHoldRepeatIntervalMs"] = std::clamp(s.midiPressHoldRepeatIntervalMs, 75, 400);
  r["midiPressHoldAccelerationStartMs"] = std::clamp(s.midiPressHoldAccelerationStartMs, 750, 3000);
  r["midiPressHoldFastestRepeatMs"] = std::clamp(s.midiPressHoldFastestRepeatMs, 25, 150);
  r["uiZoomPercent"] = s.uiZoomPercent;
  r["uiTheme"] = s.uiTheme;
  r["chainDirection"] = s.chainDirection;
  r["cellControls"] = s.cellControls;
  r["uiAudioTrackBgColor"] = s.uiAudioTrackBgColor;
  r["uiMidiTrackBgColor"] = s.uiMidiTrackBgColor;
  r["uiRmTrackBgColor"] = s.uiRmTrackBgColor;
  r["quantize_modes"] = s.quantize_modes;
  r["preferVst3OverVst2"] = s.preferVst3OverVst2;
  r["importClipTempoOnEmpty"] = s.importClipTempoOnEmpty;
  r["masterInspectorWidth"] = s.masterInspectorWidth;
  r["mainFramePosX"] = s.mainFramePosX;
  r["mainFramePosY"] = s.mainFramePosY;
  r["mainFrameWidth"] = s.mainFrameWidth;
  r["mainFrameHeight"] = s.mainFrameHeight;
  r["mainFrameMaximized"] = s.mainFrameMaximized;
}

std::filesystem::path ResolvePreferencesFilePath(const std::string& fileName) {
  const std::filesystem::path p(fileName);
  // An absolute path comes back unchanged, so a name that was already resolved to one can pass
  // through here again, as happens when LoadSettingsPreferences hands a resolved path to
  // SavePreferencesFile.
  if (p.is_absolute()) return p;
  return ResolveSettingsFilePath(p);
}

bool RewriteSettingsFile(const std::filesystem::path& path, const std::function<void(json&)>& edit) {
  // Held from before the read until after the replacement; otherwise two writers could start from
  // the same content and the later one would undo the other's change. The lock is a separate file
  // beside the data file, which the replacement leaves alone.
  const platform::ScopedFileLock lock(path.string() + ".lock");
  json root = json::object();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    // Stays false both for text that does not parse and for valid JSON of another kind, such as
    // [1, 2]. A file that cannot be opened skips this part, and edit starts from the empty object.
    bool usable = false;
    try {
      root = ParseSettingsJson(in);
      usable = root.is_object();
    } catch (const std::exception&) {
    }
    // Closed before the file is renamed aside or replaced, which some systems refuse while it is
    // open.
    in.close();
    if (!usable) {
      const std::string copy = platform::KeepFileAside(path.string());
      if (copy.empty()) {
        // Rewriting would lose what the user had; the file stays as it is until it can be kept.
        TW_LOG(1, 1) << "[DIAG] SettingsFileRewriteRefused reason=damaged_file_not_kept_aside path="
                     << path.string() << '\n';
        return false;
      }
      TW_LOG(1, 1) << "[DIAG] SettingsFileKeptAside path=" << copy << '\n';
      // root may still hold the parsed non-object, for example an array, on which assigning by key
      // would throw.
      root = json::object();
    }
  }
  // Both edit and dump finish before the replacement starts, so an exception from either one
  // leaves without replacing the file.
  edit(root);
  return platform::ReplaceFileContents(path.string(), root.dump(4) + "\n", platform::kPrivateFileMode) ==
         platform::ReplaceFileResult::kOk;
}

void SavePreferencesFile(const SongSettings& s, const std::string& fileName) {
  const std::filesystem::path path = ResolvePreferencesFilePath(fileName);
  // Uses the level in the record being saved, not the published one, so switching to level 3
  // already shows in the log of the save that stores it.
  const bool verbose = s.diagnosticLogLevel >= 3;
  if (verbose) {
    TW_LOG(1, 1) << "Song::save_settings_preferences() filename(in): " << fileName << '\n';
    TW_LOG(1, 1) << "Song::save_settings_preferences() filename(resolved): " << path.string() << '\n';
  }
  if (!RewriteSettingsFile(path, [&](json& root) { WritePreferencesKeys(s, root); })) {
    TW_LOG(1, 1) << "[DIAG] PreferencesSaveError error=Failed to atomically write preferences file." << '\n';
  } else if (verbose) {
    TW_LOG(1, 1) << "Preferences saved successfully to: " << path.string() << '\n';
  }
  PublishPreferences(s);
}

void LoadSettingsPreferences(const std::string& fileName) {
  SongSettings s;
  std::filesystem::path path = ResolvePreferencesFilePath(fileName);
  bool migrate = false;
  std::error_code ec;
  // Only a relative name has a second place to look. The error_code overloads matter because this
  // stands outside the try block: a failed check then counts as false instead of ending the load
  // with an exception. The equivalent test keeps one file reached by two paths from being treated
  // as a move.
  if (!std::filesystem::path(fileName).is_absolute() && !std::filesystem::exists(path, ec)) {
    const std::filesystem::path old = GetAppBasePath() / fileName;
    if (std::filesystem::exists(old, ec) && !std::filesystem::equivalent(old, path, ec)) {
      path = old;
      migrate = true;
    }
  }
  // s still holds its defaults here, so the level comes from the record published earlier.
  const bool verbose = GetPreferencesSnapshot().diagnosticLogLevel >= 3;
  if (verbose) {
    TW_LOG(3, 3) << "Song::load_settings_preferences() file: " << fileName << '\n';
    TW_LOG(3, 3) << "Song::load_settings_preferences() app_base_path: " << GetAppBasePath().string() << '\n';
    TW_LOG(3, 3) << "Song::load_settings_preferences() filename: " << path.string() << '\n';
  }
  // Tells the handler below whether a file was there at all: a missing one also arrives as an
  // exception but leaves nothing to keep aside.
  bool present = false;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Preferences file not found");
    present = true;
    const json root = ParseSettingsJson(in);
    ReadPreferencesKeys(root, s);
    // Reached only after the whole file was read without a throw, so the library is not given a
    // list from a load that stopped halfway.
    PluginLibraryService::instance().setPluginDirectories(s.pluginDirectories);
    if (verbose) TW_LOG(3, 3) << "Loaded preferences file." << '\n';
    // Writes to the per-user place, so the next start finds the file there and does not look in
    // the application folder. The file in the application folder is left as it is.
    if (migrate) SavePreferencesFile(s, ResolvePreferencesFilePath(fileName).string());
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] PreferencesLoadError error=" << e.what() << '\n';
    // The repair below rewrites the file: keep what the user had, byte for byte, first.
    if (present && !migrate) {
      // The lock must end with this block: SavePreferencesFile below takes the same lock again
      // through RewriteSettingsFile. When migrating, the block is skipped because the save goes to
      // another path and the file that was read is not rewritten.
      const platform::ScopedFileLock lock(path.string() + ".lock");
      const std::string copy = platform::KeepFileAside(path.string());
      if (!copy.empty()) TW_LOG(1, 1) << "[DIAG] SettingsFileKeptAside path=" << copy << '\n';
    }
    // Saves the record as far as it was read, with defaults for the rest; when the file was
    // missing, this creates it with the defaults.
    SavePreferencesFile(s, migrate ? ResolvePreferencesFilePath(fileName).string() : fileName);
  }
  std::string clickMessage;
  const bool clickReady = PrepareActiveMetronomeClick(s, &clickMessage);
  // A message can come with success too; it is then logged as a warning, while a failed
  // preparation is logged as an error even when the message is empty.
  if (!clickReady || !clickMessage.empty()) {
    TW_LOG(1, 1) << "[DIAG] MetronomePreferencesSync status=" << (clickReady ? "warning" : "error")
                 << " message=" << clickMessage << '\n';
  }
  // A user sound needs its sample file. Without it the setting goes back to "ORIGINAL" and is
  // saved at once, so the next load does not meet the same missing file.
  if (s.metronomeSoundId == "USER") {
    const std::filesystem::path click = ResolveSettingsFilePath(std::filesystem::path("samples") / "MetronomeUser.wav");
    if (!std::filesystem::exists(click, ec) || ec) {
      s.metronomeSoundId = "ORIGINAL";
      s.metronomeUserSampleName.clear();
      SavePreferencesFile(s, fileName);
    }
  }
  // Needed for the ordinary load, in which nothing was saved and so nothing published yet. After
  // one of the saves above it publishes the same record once more.
  PublishPreferences(s);
}

}  // namespace tw
