/*
 * Takes the page's preference requests, turning loose JSON into a checked SongSettings and
 * spreading the result to the core, the settings file, the page and the web view's zoom. A save
 * starts from a snapshot of the current preferences, lets the readers overwrite it member by
 * member, posts one runtime command, and then stores and publishes the copy. A reader that meets a
 * member of the wrong type throws, and the handler's catch ends the request, so reading must
 * finish before anything is posted or stored. The smaller handlers send the preferences, preview a
 * zoom and keep the inspector width, using the same snapshot and clamping helpers.
 */
#include "ui/requests/preferences_requests.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "engine/master.h"
#include "engine/metro.h"
#include "engine/metronome_click.h"
#include "plugins/plugin_library_service.h"
#include "records/audio_midi_settings.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/folder_pickers.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/preferences_state.h"
#include "ui/requests/audio_midi_device_requests.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// True for a member that is present with whatever type, null included; the type is judged later by
// the typed reads.
bool Has(const json& request, const char* name) { return request.contains(name); }

// The reads of this request stop it at the first member of the wrong type, whose name the
// reply then gives. Numbers take a boolean as 1 or 0; integers cut a fraction and saturate.
[[noreturn]] void WrongType(const char* name) {
  // The text, with the member's name, reaches the log through the handler's catch; the
  // setPreferences reply carries just the code of the step that failed.
  throw std::invalid_argument(std::string("member ") + name + " has the wrong type");
}
// The by-value `fallback` doubles as the output: the reader overwrites it when the member is
// usable, so an absent member returns what the caller passed in.
bool Bool(const json& request, const char* name, bool fallback) {
  if (ReadBoolMember(request, name, fallback) == MemberRead::kWrongType) WrongType(name);
  return fallback;
}
std::string String(const json& request, const char* name, std::string fallback = {}) {
  if (ReadStringMember(request, name, fallback) == MemberRead::kWrongType) WrongType(name);
  return fallback;
}
double Number(const json& request, const char* name, double fallback) {
  if (ReadDoubleMember(request, name, true, fallback) == MemberRead::kWrongType) WrongType(name);
  return fallback;
}
// Goes through an int32_t because the reader writes that exact type; a fraction is cut and a huge
// number saturates before any caller clamps it.
int Int(const json& request, const char* name, int fallback) {
  int32_t value = fallback;
  if (ReadInt32Member(request, name, IntegerForm::kNumberOrBoolean, value) == MemberRead::kWrongType) WrongType(name);
  return value;
}
// A list element already known to be a number.
int IntOf(const json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values: a number
  // above the int64 range would otherwise be read as signed and could turn negative. Here
  // 3000000000 becomes 2147483647.
  if (value.is_number_unsigned()) return SaturateToInt32(value.get<uint64_t>());
  if (value.is_number_integer()) return SaturateToInt32(value.get<int64_t>());
  return SaturateToInt32(value.get<double>());
}

// The field is its own fallback, so an absent member leaves the stored preference as it was.
void ReadBool(const json& request, const char* name, bool& field) { field = Bool(request, name, field); }
void ReadString(const json& request, const char* name, std::string& field) {
  field = String(request, name, field);
}

// A number rule: absent keeps the field; a value that is not finite keeps it too.
void ReadFinite(const json& request, const char* name, double low, double high, double& field) {
  // Returning before the clamp leaves an absent member's field exactly as stored, even if it lies
  // outside the range.
  if (!Has(request, name)) return;
  const double value = Number(request, name, field);
  if (std::isfinite(value)) field = std::clamp(value, low, high);
}
// Widens field and bounds to double and reuses the rule above. The bounds start as floats, so a
// clamped result converts back to exactly the float bound.
void ReadFinite(const json& request, const char* name, float low, float high, float& field) {
  double value = field;
  ReadFinite(request, name, static_cast<double>(low), static_cast<double>(high), value);
  field = static_cast<float>(value);
}
// Int has already saturated the value, so an enormous number ends at `high` instead of wrapping:
// 1e12 for a 0..127 field gives 127.
void ReadClampedInt(const json& request, const char* name, int low, int high, int& field) {
  if (Has(request, name)) field = std::clamp(Int(request, name, field), low, high);
}
// An integer kept only when it is one of `allowed`, else `otherwise`.
void ReadChoiceInt(const json& request, const char* name, std::initializer_list<int> allowed, int otherwise,
                   int& field) {
  if (!Has(request, name)) return;
  const int value = Int(request, name, field);
  // An unlisted value gives `otherwise`, not the stored one. Callers use this to leave the default
  // out of the list: with {60} and 30, a request for 30 is "not allowed" and still yields 30.
  field = std::find(allowed.begin(), allowed.end(), value) != allowed.end() ? value : otherwise;
}
void ReadChoiceString(const json& request, const char* name, std::initializer_list<const char*> allowed,
                      const char* otherwise, std::string& field) {
  if (!Has(request, name)) return;
  const std::string value = String(request, name, field);
  // Starts from the default and replaces it only on an exact, case-sensitive match, so "es" for a
  // choice of "ES" gives the default.
  field = otherwise;
  for (const char* choice : allowed) {
    if (value == choice) field = value;
  }
}

// Builds a fresh list in the order sent. Elements that are not objects or have no name are
// skipped, absent flags count as off, and a member of the wrong type still stops the whole
// request.
std::vector<MidiPortRouting> ReadRouting(const json& array) {
  std::vector<MidiPortRouting> out;
  for (const json& element : array) {
    if (!element.is_object()) continue;
    MidiPortRouting entry;
    entry.name = String(element, "name");
    entry.track = Bool(element, "track", false);
    entry.sync = Bool(element, "sync", false);
    entry.remote = Bool(element, "remote", false);
    if (!entry.name.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Must run after ReadFlagsAndTexts, which fills metronomeUserSampleName: this step may clear that
// name again.
void ReadMetronomeSound(const json& request, SongSettings& s) {
  if (!Has(request, "metronomeSoundId")) return;
  s.metronomeSoundId = NormalizeMetronomeSoundId(String(request, "metronomeSoundId"));
  if (s.metronomeSoundId != "USER") return;
  std::error_code ec;
  // "USER" holds only while the user's click file can be found. A failed lookup counts as missing,
  // and the sample name goes too, so the settings do not name a sample that is not in use.
  if (!std::filesystem::exists(GetUserMetronomeClickPath(), ec) || ec) {
    s.metronomeSoundId = "ORIGINAL";
    s.metronomeUserSampleName.clear();
  }
}

// The text member decides first. When it is absent or unknown, the two boolean members are
// consulted, exclusiveArm before armOnTrackSelection. With none of them given the result is 0, so
// the stored behaviour is not kept.
void ReadArmBehavior(const json& request, SongSettings& s) {
  std::string arm = Has(request, "armBehavior") ? String(request, "armBehavior") : std::string();
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(arm.begin(), arm.end(), arm.begin(), [](unsigned char c) { return std::toupper(c); });
  if (arm == "MANUAL") {
    s.armBehavior = 0;
  } else if (arm == "EXCLUSIVE") {
    s.armBehavior = 1;
  } else if (arm == "FOLLOW_SELECTION") {
    s.armBehavior = 2;
  } else if (Bool(request, "exclusiveArm", false)) {
    s.armBehavior = 1;
  } else if (Bool(request, "armOnTrackSelection", false)) {
    s.armBehavior = 2;
  } else {
    s.armBehavior = 0;
  }
}

// Takes the first four strings of the array and skips other elements, so later colours move up. A
// shorter list is filled from the defaults: ["#111111"] becomes "#111111", "#22C55E", "#3B82F6",
// "#E879F9".
void ReadQModeColors(const json& request, SongSettings& s) {
  static const std::array<const char*, 4> kDefaults = {"#F97316", "#22C55E", "#3B82F6", "#E879F9"};
  auto it = request.find("qModeColors");
  if (it != request.end() && it->is_array()) {
    std::vector<std::string> colors;
    for (const json& value : *it) {
      if (colors.size() == 4) break;
      if (value.is_string()) colors.push_back(value.get<std::string>());
    }
    if (colors.size() < 4) {
      colors.resize(4);
      for (size_t i = 0; i < 4; ++i) {
        if (colors[i].empty()) colors[i] = kDefaults[i];
      }
    }
    s.qModeColors = std::move(colors);
  }
  // Runs without a list in the request as well, which trims a stored list that is longer than
  // four.
  if (s.qModeColors.size() > 4) s.qModeColors.resize(4);
}

// Settles the track counts in two passes: first from the three count members, limited to 64 tracks
// together, then from customTrackTypes, which overrides them when it holds at least one entry.
void ReadCustomLayout(const json& request, SongSettings& s) {
  // Read before the counts because the new totalTracks is the fallback for customAudioTrackCount.
  s.totalTracks = std::max(Int(request, "totalTracks", s.totalTracks), 1);
  const int scenes = Int(request, "totalScenes", s.totalScenes);
  int audio = std::max(Int(request, "customAudioTrackCount", s.totalTracks), 0);
  int midi = std::max(Int(request, "customMidiTrackCount", s.customMidiTrackCount), 0);
  int rm = std::max(Int(request, "customRmTrackCount", s.customRmTrackCount), 0);
  // Audio is served first, then MIDI, then rm, each from what is left of the 64. A request for 40,
  // 30 and 10 becomes 40, 24 and 0. Since audio is at most 64 and midi at most 64 - audio, the
  // remainders never go negative.
  audio = std::min(audio, 64);
  midi = std::min(midi, 64 - audio);
  rm = std::min(rm, 64 - audio - midi);
  s.totalTracks = std::max(audio + midi + rm, 1);
  s.totalScenes = std::max(scenes, 1);
  s.customTrackTypes.clear();
  if (auto types = request.find("customTrackTypes"); types != request.end() && types->is_array()) {
    for (const json& value : *types) {
      if (s.customTrackTypes.size() >= 64) break;
      // A non-number becomes 0 instead of being skipped, so the types after it keep their
      // positions. Numbers are clamped: 7 becomes 2.
      s.customTrackTypes.push_back(value.is_number() ? std::clamp(IntOf(value), 0, 2) : 0);
    }
  }
  // An explicit type list replaces the counts worked out above: they are recounted from it, and
  // the total becomes its length, so the counts and the list agree.
  if (!s.customTrackTypes.empty()) {
    audio = midi = rm = 0;
    for (int type : s.customTrackTypes) {
      if (type == TrackType::kMidi) {
        ++midi;
      } else if (type == TrackType::kRecordMonitor) {
        ++rm;
      } else {
        ++audio;
      }
    }
    s.totalTracks = std::max(static_cast<int>(s.customTrackTypes.size()), 1);
  }
  s.customAudioTrackCount = audio;
  s.customMidiTrackCount = midi;
  s.customRmTrackCount = rm;
  // Rebuilt on each custom layout, so a request without the array leaves the list empty. As with
  // the track types, a non-number becomes 0 to hold its position.
  s.quantize_modes.clear();
  if (auto modes = request.find("quantizeModes"); modes != request.end() && modes->is_array()) {
    for (const json& value : *modes) {
      s.quantize_modes.push_back(value.is_number() ? std::clamp(IntOf(value), 0, 3) : 0);
    }
  }
}

// An absent or unknown mode text keeps the stored mode, and the branches below then act on that
// one. The layout members are therefore read even when the request does not name a mode.
void ReadStartMode(const json& request, SongSettings& s) {
  if (auto mode = request.find("initSongMode"); mode != request.end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "EMPTY") {
      s.initSongMode = 0;
    } else if (text == "TEMPLATE" || text == "LOAD") {
      s.initSongMode = 1;
    } else if (text == "CUSTOM") {
      s.initSongMode = 2;
    }
  }
  if (s.initSongMode == 0) {
    // The fallback is 3, not the stored scene count: an empty-song request without emptySongScenes
    // resets it.
    s.totalScenes = std::max(Int(request, "emptySongScenes", 3), 1);
    s.totalTracks = 0;
  } else if (s.initSongMode == 1) {
    ReadString(request, "templatePath", s.default_song_path);
  } else if (s.initSongMode == 2) {
    ReadCustomLayout(request, s);
  }
}

void ReadFlagsAndTexts(const json& request, SongSettings& s) {
  // The array size is written out, so a new row needs it raised as well. More rows than the size
  // do not compile, while a size larger than the rows leaves null entries that the loop below
  // would use.
  static const std::array<std::pair<const char*, bool SongSettings::*>, 26> kBools = {{
      {"metronomeOn", &SongSettings::metronomeOn},
      {"metronomeRouteToPfl", &SongSettings::metronomeRouteToPfl},
      {"selectTrack", &SongSettings::selectTrack},
      {"startRecordingOnSceneLaunch", &SongSettings::startRecordingOnSceneLaunch},
      {"startRecordingOnSceneLaunchIfArmed", &SongSettings::startRecordingOnSceneLaunchIfArmed},
      {"startRecordingOnSceneLaunchOnlyIfNextCellEmpty", &SongSettings::startRecordingOnSceneLaunchOnlyIfNextCellEmpty},
      {"startRecordingOnSceneLaunchWhileRecording", &SongSettings::startRecordingOnSceneLaunchWhileRecording},
      {"autoOverdubStartRecordingOnEnable", &SongSettings::autoOverdubStartRecordingOnEnable},
      {"autoOverdubStopRecordingOnDisable", &SongSettings::autoOverdubStopRecordingOnDisable},
      {"stopButtonPausesFirst", &SongSettings::stopButtonPausesFirst},
      {"playLockRetriggerOnOwnSceneLaunch", &SongSettings::playLockRetriggerOnOwnSceneLaunch},
      {"defaultTrackLayersRandomPanning", &SongSettings::defaultTrackLayersRandomPanning},
      {"midiPressHoldAccelerationEnabled", &SongSettings::midiPressHoldAccelerationEnabled},
      {"videoCaptureAudio", &SongSettings::videoCaptureAudio},
      {"masterSoftLimiterEnabled", &SongSettings::masterSoftLimiterEnabled},
      {"enablePdcByDefault", &SongSettings::enablePdcByDefault},
      {"pflMutesTrack", &SongSettings::pflMutesTrack},
      {"monitorAutoIndependentOfArm", &SongSettings::monitorAutoIndependentOfArm},
      {"returnTracksRequireFxToPassAudio", &SongSettings::returnTracksRequireFxToPassAudio},
      {"allowMultipleAppInstances", &SongSettings::allowMultipleAppInstances},
      {"uiTrackTypeBgEnabled", &SongSettings::uiTrackTypeBgEnabled},
      {"templateIncludeAudioClips", &SongSettings::templateIncludeAudioClips},
      {"templateIncludeMidiClips", &SongSettings::templateIncludeMidiClips},
      {"openPluginGuiOnLoad", &SongSettings::openPluginGuiOnLoad},
      {"openProjectPluginGuisOnLoad", &SongSettings::openProjectPluginGuisOnLoad},
      {"diagnosticLoggingEnabled", &SongSettings::diagnosticLoggingEnabled},
  }};
  static const std::array<std::pair<const char*, std::string SongSettings::*>, 4> kStrings = {{
      {"metronomeUserSampleName", &SongSettings::metronomeUserSampleName},
      {"sessionRecordLocation", &SongSettings::sessionRecordLocation},
      {"sessionRecordFixedDir", &SongSettings::sessionRecordFixedDir},
      {"videoCaptureDirectory", &SongSettings::videoCaptureDirectory},
  }};
  // Each absent member keeps its stored value. The table order also decides which member of the
  // wrong type is met first and so named in the log.
  for (const auto& [name, field] : kBools) ReadBool(request, name, s.*field);
  for (const auto& [name, field] : kStrings) ReadString(request, name, s.*field);
}

// Ranges apply to values in the request; absent members stay as stored. A repeat interval of 20 ms
// becomes 75, for example.
void ReadLaunchAndMidiControl(const json& request, SongSettings& s) {
  ReadClampedInt(request, "qRandomLayerSavePolicy", 0, 2, s.qRandomLayerSavePolicy);
  ReadClampedInt(request, "qRandomLayerSaveFeedbackThresholdPercent", 0, 100,
                 s.qRandomLayerSaveFeedbackThresholdPercent);
  ReadClampedInt(request, "midiPressHoldInitialDelayMs", 200, 1000, s.midiPressHoldInitialDelayMs);
  ReadClampedInt(request, "midiPressHoldRepeatIntervalMs", 75, 400, s.midiPressHoldRepeatIntervalMs);
  ReadClampedInt(request, "midiPressHoldAccelerationStartMs", 750, 3000, s.midiPressHoldAccelerationStartMs);
  ReadClampedInt(request, "midiPressHoldFastestRepeatMs", 25, 150, s.midiPressHoldFastestRepeatMs);
  ReadChoiceInt(request, "bpmNoteMode", {0, 1, 2}, 0, s.bpmNoteMode);
  ReadClampedInt(request, "bpmNoteRoot", 0, 127, s.bpmNoteRoot);
  if (Has(request, "bpmNoteChannel")) {
    const int channel = Int(request, "bpmNoteChannel", s.bpmNoteChannel);
    // A channel outside 0..15 becomes -1 rather than the nearest channel, so 16 does not silently
    // turn into 15. The runtime command applies the same rule.
    s.bpmNoteChannel = channel >= 0 && channel <= 15 ? channel : -1;
  }
  ReadFinite(request, "defaultEmptyMidiLayerBars", 1.0, 128.0, s.defaultEmptyMidiLayerBars);
  if (Has(request, "defaultGlobalMidiSwingRatio")) {
    const double ratio = Number(request, "defaultGlobalMidiSwingRatio", 0.5);
    // Differs from ReadFinite in that a value that is not finite resets the ratio to 0.5 instead
    // of keeping the stored one. A ratio of 0.9 becomes 0.75.
    s.defaultGlobalMidiSwingRatio = std::isfinite(ratio) ? static_cast<float>(std::clamp(ratio, 0.5, 0.75)) : 0.5f;
  }
  ReadClampedInt(request, "defaultGlobalMidiSwingResolution", 0, 2, s.defaultGlobalMidiSwingResolution);
}

void ReadCaptureAndOutput(const json& request, SongSettings& s) {
  ReadClampedInt(request, "videoCaptureSize", 0, 2, s.videoCaptureSize);
  ReadChoiceInt(request, "videoCaptureFps", {60}, 30, s.videoCaptureFps);
  ReadChoiceInt(request, "videoCaptureBitrateMbps", {8, 32}, 16, s.videoCaptureBitrateMbps);
  ReadChoiceInt(request, "videoCaptureAudioKbps", {128, 256}, 192, s.videoCaptureAudioKbps);
  if (Has(request, "internalAudioSaveFormat")) {
    const std::string format = String(request, "internalAudioSaveFormat");
    // An unknown format name matches neither test and leaves the stored format.
    if (format == "WAV_FLOAT_32") s.internalAudioSaveFormat = 1;
    if (format == "WAV_PCM_16") s.internalAudioSaveFormat = 0;
  }
  ReadFinite(request, "masterSoftLimiterThreshold", 0.0f, 0.9999f, s.masterSoftLimiterThreshold);
  ReadFinite(request, "masterSoftLimiterCeiling", 0.0f, 0.9999f, s.masterSoftLimiterCeiling);
  // The ceiling is moved above the threshold, never the threshold down: 0.9 with a ceiling of 0.5
  // gives a ceiling of 0.901. The 0.9999 cap still holds, so the gap shrinks near the top. The
  // check also covers a request that changes just one of the two.
  if (s.masterSoftLimiterThreshold >= s.masterSoftLimiterCeiling) {
    s.masterSoftLimiterCeiling = std::min(s.masterSoftLimiterThreshold + 0.001f, 0.9999f);
  }
}

void ReadMonitoringAndFades(const json& request, SongSettings& s) {
  ReadClampedInt(request, "defaultTrackMonitorStyle", 0, 2, s.defaultTrackMonitorStyle);
  ReadChoiceInt(request, "monMixCurve", {0, 1, 2}, 1, s.monMixCurve);
  ReadChoiceString(request, "layerFadeInDefaultMode", {"PERCENT"}, "MS", s.layerFadeInDefaultMode);
  ReadChoiceString(request, "layerFadeOutDefaultMode", {"PERCENT"}, "MS", s.layerFadeOutDefaultMode);
  // Must come before the two fade lengths, because ClampLayerFadeMs limits them by the maximum now
  // in `s`. With a new maximum of 200, a fade of 500 in the same request becomes 200.
  ReadFinite(request, "layerFadeMsMax", 0.1, 1000.0, s.layerFadeMsMax);
  if (Has(request, "layerFadeInMs")) {
    s.layerFadeInMs = ClampLayerFadeMs(s, Number(request, "layerFadeInMs", 0), s.layerFadeInMs);
  }
  if (Has(request, "layerFadeOutMs")) {
    s.layerFadeOutMs = ClampLayerFadeMs(s, Number(request, "layerFadeOutMs", 0), s.layerFadeOutMs);
  }
  if (Has(request, "layerFadeInPercent")) s.layerFadeInPercent = ClampPercent(Int(request, "layerFadeInPercent", 0));
  if (Has(request, "layerFadeOutPercent")) {
    s.layerFadeOutPercent = ClampPercent(Int(request, "layerFadeOutPercent", 0));
  }
}

// Unknown names for language, theme, direction and cell controls fall back to the defaults given
// here instead of keeping the stored choice.
void ReadAppearance(const json& request, SongSettings& s) {
  ReadClampedInt(request, "uiZoomPercent", 50, 200, s.uiZoomPercent);
  ReadChoiceString(request, "uiLanguage", {"ES"}, "EN", s.uiLanguage);
  ReadChoiceString(request, "uiTheme",
                   {"CLASSIC_DARK", "BLUE_STEEL", "WARM_GRAPHITE", "FOREST_NIGHT", "MIDNIGHT_VIOLET", "CRIMSON_CARBON",
                    "SLATE_TEAL", "ARCTIC_STONE"},
                   "CLASSIC_DARK", s.uiTheme);
  ReadChoiceString(request, "chainDirection", {"RTL"}, "LTR", s.chainDirection);
  ReadChoiceString(request, "cellControls", {"DUAL", "EXTENDED"}, "SINGLE", s.cellControls);
  const std::array<std::tuple<const char*, std::string SongSettings::*, const char*>, 3> kColors = {{
      {"uiAudioTrackBgColor", &SongSettings::uiAudioTrackBgColor, "#0F0F12"},
      {"uiMidiTrackBgColor", &SongSettings::uiMidiTrackBgColor, "#0F1724"},
      {"uiRmTrackBgColor", &SongSettings::uiRmTrackBgColor, "#132018"},
  }};
  for (const auto& [name, field, fallback] : kColors) {
    ReadString(request, name, s.*field);
    // An empty colour, whether sent or already stored, is replaced by the default, so the field is
    // not left empty.
    if ((s.*field).empty()) s.*field = fallback;
  }
  ReadQModeColors(request, s);
}

// Accepts just an array of exactly four; another length changes nothing. Within it, 1 sets the
// mode, other numbers clear it, and an element that is not a number (true included) keeps its
// stored value.
void ReadReverseSyncModes(const json& request, SongSettings& s) {
  if (auto reverse = request.find("reverseSyncModeByQMode"); reverse != request.end() && reverse->is_array() &&
                                                           reverse->size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      const json& flag = (*reverse)[i];
      if (flag.is_number()) s.reverseSyncModeByQMode[i] = flag.get<double>() == 1.0 ? 1 : 0;
    }
  }
}

// True when the request gave either routing list.
bool ReadMidiRouting(const json& request, SongSettings& s) {
  // An empty array counts as given, which lets the page clear a routing list; an absent or
  // non-array member leaves the stored list alone.
  bool routingGiven = false;
  if (auto in = request.find("midiInputRouting"); in != request.end() && in->is_array()) {
    s.midiInputRouting = ReadRouting(*in);
    routingGiven = true;
  }
  if (auto out = request.find("midiOutputRouting"); out != request.end() && out->is_array()) {
    s.midiOutputRouting = ReadRouting(*out);
    routingGiven = true;
  }
  return routingGiven;
}

// Every member the request holds, under its rule, in the order the rules depend on (and in
// which a member of the wrong type is met first).
bool ReadPreferences(const json& request, SongSettings& s) {
  // Writes to the caller's copy, so a throw halfway leaves the current preferences untouched.
  // Flags and texts come first because the metronome step may undo one of them.
  ReadFlagsAndTexts(request, s);
  ReadMetronomeSound(request, s);
  ReadArmBehavior(request, s);
  ReadLaunchAndMidiControl(request, s);
  ReadCaptureAndOutput(request, s);
  ReadMonitoringAndFades(request, s);
  ReadAppearance(request, s);
  ReadStartMode(request, s);
  ReadReverseSyncModes(request, s);
  s.preferVst3OverVst2 = false;
  ReadClampedInt(request, "diagnosticLogLevel", 1, 3, s.diagnosticLogLevel);
  return ReadMidiRouting(request, s);
}

// The plug-in folders a request leaves: a plug-in folder is where code gets loaded from, so the
// page may keep, reorder or drop the stored folders but add only a folder the performer chose in
// the folder dialog, and never one of the program's own folders (where the page's uploads lie).
// Anything else is dropped with a log line.
std::vector<std::string> ReadPluginDirectories(const json& request, const std::vector<std::string>& stored) {
  // The result replaces the stored list, so a request without the array leaves no folders; the
  // page has to send those it wants to keep.
  std::vector<std::string> out;
  const auto dirs = request.find("pluginDirectories");
  if (dirs == request.end() || !dirs->is_array()) return out;
  for (const json& dir : *dirs) {
    if (!dir.is_string()) continue;
    const std::string folder = dir.get<std::string>();
    const char* refusal = nullptr;
    // Comparison with the stored list is by exact text. A folder that passes here, stored ones
    // included, must still lie outside the program's folders to be kept.
    if (std::find(stored.begin(), stored.end(), folder) == stored.end() && !WasPluginDirectoryChosen(folder)) {
      refusal = "not_chosen_in_dialog";
    } else if (LiesInProgramFolders(folder)) {
      refusal = "program_folder";
    }
    if (refusal != nullptr) {
      TW_LOG(1, 1) << "[DIAG] PluginDirectoryRefused path=" << folder << " reason=" << refusal << '\n';
    } else {
      out.push_back(folder);
    }
  }
  return out;
}

// The path identifies an entry when there is one, and the name is used only without it. An entry
// with neither is skipped, and a missing "enabled" means enabled.
void UpdatePluginLibrary(const json& request) {
  auto plugins = request.find("plugins");
  PluginLibraryService* library = GetRuntimePluginLibraryService();
  if (plugins == request.end() || !plugins->is_array() || library == nullptr) return;
  for (const json& entry : *plugins) {
    if (!entry.is_object()) continue;
    const std::string name = String(entry, "name");
    const std::string path = String(entry, "path");
    const bool enabled = Bool(entry, "enabled", true);
    if (!path.empty()) {
      library->setPluginEnabledByPath(path, enabled);
    } else if (!name.empty()) {
      library->setPluginEnabled(name, enabled);
    }
  }
  // Saved once after the loop, so a long list does not cause a write for each entry.
  library->saveMetadata("");
}

// Starts from a fresh AudioMidiSettings, not from the stored choice: names the page leaves out
// become empty, and the sample rate and buffer size become 0. The page has to send the whole
// choice.
void SaveDeviceChoice(Song& song, const json& audioMidi) {
  AudioMidiSettings choice;
  choice.hostApiName = String(audioMidi, "host");
  choice.inputDeviceName = String(audioMidi, "inputDevice");
  choice.outputDeviceName = String(audioMidi, "outputDevice");
  choice.midiInputDeviceName = String(audioMidi, "midiInput");
  choice.midiOutputDeviceName = String(audioMidi, "midiOutput");
  choice.sampleRate = Number(audioMidi, "sampleRate", 0.0);
  choice.framesPerBuffer = Int(audioMidi, "framesPerBuffer", 0);
  ReadChannelPairList(audioMidi, "enabledInputMonoPairs", choice.enabledInputMonoPairs);
  ReadChannelPairList(audioMidi, "enabledInputStereoPairs", choice.enabledInputStereoPairs);
  ReadChannelPairList(audioMidi, "enabledOutputMonoPairs", choice.enabledOutputMonoPairs);
  ReadChannelPairList(audioMidi, "enabledOutputStereoPairs", choice.enabledOutputStereoPairs);
  song.save_settings_audiomidi(choice);
}

// Two steps, the second depending on the first: the click is prepared from the preferences, then a
// running metronome reloads it. Failures are logged and do not fail the request. A step that
// succeeds but leaves a message is logged as a warning.
void SyncMetronome(Song& song, const SongSettings& prefs) {
  std::string message;
  const bool prepared = PrepareActiveMetronomeClick(prefs, &message);
  if (!prepared || !message.empty()) {
    TW_LOG(1, 1) << "[DIAG] SetPreferencesMetronomeSync status=" << (prepared ? "warning" : "error")
                 << " message=" << message << '\n';
  }
  // Without a prepared click there is nothing new to load, so the metronome keeps the sound it
  // has.
  if (song.metro == nullptr || !prepared) return;
  std::string reload;
  const bool reloaded = song.metro->reload_sound(reload);
  if (!reloaded || !reload.empty()) {
    TW_LOG(1, 1) << "[DIAG] SetPreferencesMetronomeReload status=" << (reloaded ? "warning" : "error")
                 << " message=" << reload << '\n';
  }
}

// Whether a member that names a folder or file holds a path longer than the system takes: such
// a path could only fail where it is used, and would be kept and shown back whole.
bool NamesOverlongPath(const json& request) {
  // A new preference that holds a path must be added to this list, or its length goes unchecked.
  for (const char* name : {"templatePath", "sessionRecordFixedDir", "videoCaptureDirectory"}) {
    if (MemberPathTooLong(request, name)) return true;
  }
  if (const json* dirs = FindMember(request, "pluginDirectories"); dirs != nullptr && dirs->is_array()) {
    if (std::any_of(dirs->begin(), dirs->end(), IsOverlongPath)) return true;
  }
  if (const json* plugins = FindMember(request, "plugins"); plugins != nullptr && plugins->is_array()) {
    for (const json& entry : *plugins) {
      if (MemberPathTooLong(entry, "path")) return true;
    }
  }
  return false;
}

void SetZoom(platform::WebView* controller, int percent) {
  // Dividing by 100.0 keeps the fraction: 150 gives 1.5, where integer division would give 1. A
  // null controller is accepted and ignored.
  if (controller != nullptr) controller->SetZoom(std::clamp(percent / 100.0, 0.5, 2.0));
}

}  // namespace

// A value that is not finite yields `current`; others are held between 0 and
// settings.layerFadeMsMax, so the maximum must be up to date before the call. With a maximum of
// 500, 750 gives 500 and -5 gives 0.
double ClampLayerFadeMs(const SongSettings& settings, double value, double current) {
  if (!std::isfinite(value)) return current;
  return std::min(std::max(0.0, value), settings.layerFadeMsMax);
}

int ClampPercent(int value) { return std::min(std::max(0, value), 100); }

// Copies the values the core needs out of the settings, so the command does not refer to `s` after
// this returns. The note root and channel are limited again here, because the settings passed in
// need not have come from the request readers.
CoreCommand BuildPreferencesRuntimeCommand(const SongSettings& s, bool routingGiven) {
  cmd::PreferencesRuntimeApply apply;
  apply.metronomeRouteToPfl = s.metronomeRouteToPfl ? 1 : 0;
  apply.pflMutesTrack = s.pflMutesTrack ? 1 : 0;
  apply.bpmNoteMode = s.bpmNoteMode;
  apply.bpmNoteRoot = std::clamp(s.bpmNoteRoot, 0, 127);
  apply.bpmNoteChannel = s.bpmNoteChannel >= 0 && s.bpmNoteChannel <= 15 ? s.bpmNoteChannel : -1;
  apply.masterSoftLimiterEnabled = s.masterSoftLimiterEnabled ? 1 : 0;
  apply.threshold = s.masterSoftLimiterThreshold;
  apply.ceiling = s.masterSoftLimiterCeiling;
  apply.qRandomLayerSavePolicy = s.qRandomLayerSavePolicy;
  apply.qRandomLayerSaveFeedbackThresholdPercent = s.qRandomLayerSaveFeedbackThresholdPercent;
  apply.hasMidiRouting = routingGiven ? 1 : 0;
  // Both lists are sent when either one was given; the direction the request left out goes along
  // with its stored routing. Without routing, the boxes stay unmade and hasMidiRouting is 0, which
  // the receiver must check first.
  if (routingGiven) {
    apply.midiInputRouting = HeapBox<std::vector<MidiRoutingEntry>>::make();
    apply.midiOutputRouting = HeapBox<std::vector<MidiRoutingEntry>>::make();
    for (const MidiPortRouting& r : s.midiInputRouting) apply.midiInputRouting->push_back({r.name, r.track, r.sync, r.remote});
    for (const MidiPortRouting& r : s.midiOutputRouting) {
      apply.midiOutputRouting->push_back({r.name, r.track, r.sync, r.remote});
    }
  }
  return CoreCommand(std::move(apply));
}

// Publishing comes first and does not depend on a song; saving needs one, since the song supplies
// the settings file's name.
void PublishAndSavePreferences(const SongSettings& settings) {
  PublishPreferences(settings);
  if (Song* song = GetRuntimeSong()) {
    song->save_settings_preferences(settings, ResolveSettingsFilePath(song->settingsPreferencesFile).string());
  }
}

void ExecuteSetPreferencesRequest(platform::WebView* webView, platform::WebView* controller, const json& request) {
  const char* op = "setPreferences";
  // Checked before the snapshot and the command, so a refused request changes nothing.
  if (NamesOverlongPath(request)) {
    TW_LOG(1, 1) << "[DIAG] SetPreferencesRefused reason=" << kPathTooLongError << '\n';
    PostWebAckReply(webView, op, {{"ok", false}, {"error", kPathTooLongError}});
    return;
  }
  // The reply names the step that failed, never an exception's text.
  const char* failure = "invalidPreferences";
  try {
    SongSettings prefs = GetPreferencesSnapshot();
    // Taken before ReadPreferences overwrites the copy; it is needed below to tell a real change
    // from a repeated value.
    const bool pdcBefore = prefs.enablePdcByDefault;
    const bool routingGiven = ReadPreferences(request, prefs);
    // Posted before the save and the publication: when the queue does not take the command, the
    // request ends with nothing stored or shown that the core never received.
    if (!TryPostRequestCommand(BuildPreferencesRuntimeCommand(prefs, routingGiven))) {
      ReplyQueueUnavailable(webView, op, {{"failedStep", "ApplyPreferencesRuntime"}});
      return;
    }
    // From here on the command is already queued, so an exception no longer means that nothing
    // happened; the code in the reply changes to say so.
    failure = "preferencesApplyFailed";
    // The old list is passed in as the set of folders the page may keep, and is replaced only once
    // the new one has been built.
    prefs.pluginDirectories = ReadPluginDirectories(request, prefs.pluginDirectories);
    UpdatePluginLibrary(request);
    if (Song* song = GetRuntimeSong()) {
      song->save_settings_preferences(prefs, ResolveSettingsFilePath(song->settingsPreferencesFile).string());
      // The mode is set only when the request names it and the value differs, so saving other
      // preferences does not touch it. The call carries the current project session generation.
      if (Has(request, "enablePdcByDefault") && prefs.enablePdcByDefault != pdcBefore && song->master != nullptr) {
        song->master->set_pdc_mode(song->projectSessionGeneration.load(), prefs.enablePdcByDefault ? 1u : 0u);
      }
      SyncMetronome(*song, prefs);
      if (auto audioMidi = request.find("audioMidi"); audioMidi != request.end() && audioMidi->is_object()) {
        SaveDeviceChoice(*song, *audioMidi);
      }
    }
    PublishPreferences(prefs);
    SetZoom(controller, prefs.uiZoomPercent);
    // "applied" is false because the command has only been queued at this point; "accepted" says
    // that it was taken.
    PostWebAckReply(webView, op, {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}});
    TW_LOG(3, 1) << "[WV2] setPreferences aplicado y guardado\n";
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=setPreferences message=" << error.what() << '\n';
    std::fputs("[WV2] ERROR en setPreferences\n", stderr);
    PostWebAckReply(webView, op, {{"ok", false}, {"error", failure}});
  }
}

void ExecuteGetPreferencesRequest(platform::WebView* webView, const json& request) {
  try {
    // The lambda holds its own copy of the request, because a deferred run can happen after this
    // handler has returned and the caller's object is gone.
    auto run = [request](platform::WebView* view) { SendPreferencesStateToWebView(view, request); };
    WebViewPtr main = GetMainShellWebView();
    // Only the main shell's view can be deferred. When the request is deferred the handler returns
    // at once, since running it here too would answer twice; other views are answered immediately.
    if (main && main.get() == webView &&
        DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(main, "getPreferences", run)) {
      return;
    }
    run(webView);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=getPreferences message=" << error.what() << '\n';
    std::fputs("[WV2] ERROR en getPreferences\n", stderr);
  }
}

// Changes the zoom on screen without publishing or saving, so the stored percentage remains until
// setPreferences sends a new one. A request without the member shows the stored zoom.
void ExecutePreviewUiZoomRequest(platform::WebView* controller, const json& request) {
  try {
    const SongSettings prefs = GetPreferencesSnapshot();
    SetZoom(controller, std::clamp(Int(request, "uiZoomPercent", prefs.uiZoomPercent), 50, 200));
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=previewUiZoom message=" << error.what() << '\n';
  }
}

void ExecuteSetUiLayoutStateRequest(platform::WebView* webView, const json& request) {
  try {
    SongSettings prefs = GetPreferencesSnapshot();
    // The stored width is the fallback and passes through the clamp too, so the reply gives a
    // width from 140 to 670. A request for 900 gives 670.
    const int width = std::clamp(Int(request, "masterInspectorWidth", prefs.masterInspectorWidth), 140, 670);
    const bool changed = width != prefs.masterInspectorWidth;
    // An unchanged width skips the publication and the file write, which matters when the page
    // repeats the same value; "persisted" in the reply tells the two cases apart.
    if (changed) {
      prefs.masterInspectorWidth = width;
      PublishAndSavePreferences(prefs);
    }
    PostWebAckReply(webView, "setUiLayoutState", {{"ok", true}, {"masterInspectorWidth", width}, {"persisted", changed}});
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=setUiLayoutState message=" << error.what() << '\n';
  }
}

}  // namespace tw
