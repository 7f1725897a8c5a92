// The project loader: the frame, the song-wide keys, the clip pool, the tracks, the mute, solo
// and arm pass, the master bus, the MIDI mappings, the master clip and the selected track.
#include "persistence/project_load.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/midi_device_lookup.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_map_stored_entry.h"
#include "midimap_model/midi_mapping_rules.h"
#include "persistence/project_json_reads.h"
#include "persistence/project_load_reads.h"
#include "persistence/project_restore_cells.h"
#include "persistence/project_restore_plugins.h"
#include "persistence/project_validation.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/port_midi_device_lookup.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/session_memory_fit.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using nlohmann::json;

// Keeps the engine from rendering while the session is rebuilt: the audio-ready flag is
// cleared and the output ring emptied, and both are put back on every way out.
class ScopedAudioReadySuspend {
 public:
  // Without an AudioServer instance nothing is suspended. Otherwise the flag goes down before the
  // ring is emptied, so that the ring is not cleared while the engine still counts as ready.
  ScopedAudioReadySuspend() : server_(AudioServer::instance()) {
    if (!server_) return;
    wasReady_ = server_->isAudioReady();
    server_->set_audio_ready(false);
    server_->clearOutputRing();
  }
  // Mirrors the constructor in reverse. The ring is emptied while the flag is still down, so
  // nothing left in it from the rebuild is played. The flag returns to what it was, not to true:
  // if the caller had already cleared it, it stays cleared.
  ~ScopedAudioReadySuspend() {
    if (!server_) return;
    server_->clearOutputRing();
    server_->set_audio_ready(wasReady_);
  }
  // A copy would run the destructor a second time and could put the flag back while the first
  // guard still needs it down.
  ScopedAudioReadySuspend(const ScopedAudioReadySuspend&) = delete;
  ScopedAudioReadySuspend& operator=(const ScopedAudioReadySuspend&) = delete;

 private:
  // Null when no server exists; constructor and destructor both test it and then do nothing.
  AudioServer* server_;
  bool wasReady_ = false;
};

// One track's mute, solo and arm state, set aside by LoadTrack until the whole track list exists.
// ApplyTrackFlags needs it that way, because a track's mute depends on whether another track of
// its group is soloed.
struct ProjectTrackFlags {
  int32_t trackId = -1;
  bool muted = false;
  bool solo = false;
  bool armed = false;
  bool mutedBeforeSolo = false;
  // True when the file held MutedBeforeSolo as a real boolean, which tells a stored false from a
  // missing member.
  bool hasMutedBeforeSolo = false;
};

// "camel then Pascal": the older spelling first, the current one wins when both are there.
bool BoolThen(const json& o, const char* first, const char* second, bool current) {
  // The inner read supplies the fallback of the outer one. With first=true and second missing or
  // of the wrong kind the result is true; with neither readable it is `current`, so the track
  // keeps what it had.
  return LoadBool(o, second, LoadBool(o, first, current));
}
// Same nesting for numbers: "mon" 0.3 with "Mon" 0.8 gives 0.8, and "mon" 0.3 alone gives 0.3.
double NumberThen(const json& o, const char* first, const char* second, double current) {
  return LoadNumber(o, second, LoadNumber(o, first, current));
}
int32_t IntThen(const json& o, const char* first, const char* second, int32_t current) {
  return LoadInt(o, second, LoadInt(o, first, current));
}
// Here the order is the other way round from the Then helpers: `a` wins when both are arrays. A
// key that holds something other than an array is passed over, so `b` still gets its turn.
const json* ArrayEither(const json& o, const char* a, const char* b) {
  for (const char* key : {a, b}) {
    const json* v = FindMember(o, key);
    if (v && v->is_array()) return v;
  }
  return nullptr;
}
// An element that JsonValueToInt32 turns down is dropped rather than replaced, so the later ones
// move up and positions in the result need not match those in the file.
std::vector<int32_t> IntList(const json& list) {
  std::vector<int32_t> out;
  for (const json& e : list) {
    int32_t v = 0;
    if (JsonValueToInt32(e, v)) out.push_back(v);
  }
  return out;
}

// Expects an index of 0 or more, which ApplyMidiInput checks first; only the upper end is tested
// here. The answer stays false when the index is past the device count, when the device has no
// info, or when the callback is not run.
bool IsPortMidiInput(int index) {
  bool input = false;
  WithPortMidiDevices([&](IPortMidiDevices& devices) {
    if (index >= devices.countDevices()) return;
    const PmDeviceInfo* info = devices.deviceInfo(index);
    input = info && info->input != 0;
  });
  return input;
}

// A file with GlobalMidiSwingRatio is taken at its word. Without that key the swing amount
// GlobalMidiSwing is converted to a ratio and the resolution is set to 0. The save policy and its
// threshold fall back to the user's preferences, not to fixed defaults.
void ApplySongKeys(Song& song, const json& root, const SongSettings& prefs) {
  song.set_bpm(LoadNumber(root, "MetroBPM", 120.0));
  if (root.contains("GlobalMidiSwingRatio")) {
    song.set_global_midi_swing_ratio(ToFloatSaturated(LoadNumber(root, "GlobalMidiSwingRatio", 0.5)));
    song.set_global_midi_swing_resolution(LoadInt(root, "GlobalMidiSwingResolution", 0));
  } else {
    double a = LoadNumber(root, "GlobalMidiSwing", 0.0);
    // The finite test has to come first, since std::clamp would let a not-a-number through.
    a = std::isfinite(a) ? std::clamp(a, 0.0, 1.0) : 0.0;
    // Maps an amount of 0..1 onto a ratio of 0.5..0.667: 0 gives 0.5, 0.6 gives 0.6 and 1 gives
    // about 0.667.
    song.set_global_midi_swing_ratio(static_cast<float>(0.5 + a / 6.0));
    song.set_global_midi_swing_resolution(0);
  }
  TW_LOG(3, 3) << "LOADED BPM: " << song.get_bpm() << " GlobalMidiSwingRatio: " << song.get_global_midi_swing_ratio()
               << " GlobalMidiSwingResolution: " << song.get_global_midi_swing_resolution() << '\n';
  song.set_qrandom_layer_save_policy(LoadInt(root, "QRandomLayerSavePolicy", prefs.qRandomLayerSavePolicy));
  song.set_qrandom_layer_save_feedback_threshold_percent(
      LoadInt(root, "QRandomLayerSaveFeedbackThresholdPercent", prefs.qRandomLayerSaveFeedbackThresholdPercent));
}

// Four beats to a bar: a pair whose halves disagree is made consistent (see the chain's cycle).
void ConsistentCyclePair(int64_t& bars, int64_t& beats) {
  // With no bar count the beats decide: 5 beats give (5 + 3) / 4 = 2 bars, that is, rounded up.
  // With neither half usable both become -1, the mark for no reference.
  if (bars < 1) {
    if (beats < 1) {
      bars = beats = -1;
    } else {
      bars = (beats + 3) / 4;
    }
    return;
  }
  // From this many bars on, 4 * bars reaches 2147483648, one more than a 32-bit int can hold, so
  // the pair is given up.
  if (bars >= 536870912) {
    bars = beats = -1;
    return;
  }
  // The beats that round up to `bars` run from 4 * bars - 3 to 4 * bars. For 3 bars that is 9 to
  // 12: 10 is kept, while 7 or 20 becomes 12.
  if (beats < 4 * bars - 3 || beats > 4 * bars) beats = 4 * bars;
}

// Sets the scene count first, since the cycle references further down are matched against
// sceneCount. The structure mutex is taken in short scopes around the direct writes to the song's
// lists.
void ApplyScenes(Song& song, const json& root, int32_t totalScenes) {
  // A missing, zero or negative TotalScenes still gives one scene.
  song.set_scene_count(std::max(totalScenes, 1));
  {
    std::lock_guard lock(song.structureMutex);
    song.SceneNames.clear();
    if (const json* names = FindMember(root, "SceneNames"); names && names->is_array()) {
      // Entries that are not strings are skipped, so the names after them move up by one scene.
      for (const json& n : *names) {
        // A name longer than a scene may hold is cut, so the project still loads.
        if (n.is_string()) song.SceneNames.push_back(LimitName(n.get_ref<const std::string&>(), NameKind::kScene));
      }
    }
  }
  song.clear_scene_chain_ids();
  if (const json* ids = FindMember(root, "sceneChainIds"); ids && ids->is_array()) {
    std::vector<std::string> list;
    for (const json& id : *ids) {
      if (id.is_string()) list.push_back(id.get<std::string>());
    }
    song.set_scene_chain_ids(list);
  }
  // The paused state is not read from the file: a loaded chain starts unpaused.
  song.set_scene_chain_paused(false);
  song.set_scene_chain_enabled(LoadBool(root, "sceneChainEnabled", false));
  song.set_scene_chain_auto_enabled(LoadBool(root, "sceneChainAutoEnabled", false));
  song.set_scene_chain_loop_enabled(LoadBool(root, "sceneChainLoopEnabled", false));
  song.set_scene_chain_record_loop_enabled(LoadBool(root, "sceneChainRecordLoopEnabled", false));
  song.set_scene_chain_auto_mode(LoadString(root, "sceneChainAutoMode", "NextBar"));
  song.set_scene_chain_cursor(LoadInt(root, "sceneChainCursor", 0));
  const json* barsRef = FindMember(root, "sceneChainCycleBarsReference");
  const json* beatsRef = FindMember(root, "sceneChainCycleBeatsReference");
  if (barsRef && beatsRef && barsRef->is_array() && beatsRef->is_array()) {
    std::lock_guard lock(song.structureMutex);
    const size_t count = static_cast<size_t>(std::max(song.sceneCount, 0));
    // The smallest of the three sizes bounds the loop, so a file with more references than scenes,
    // or with lists of unequal length, cannot index past an end.
    const size_t n = std::min({barsRef->size(), beatsRef->size(), count});
    // The loop writes by index into both lists, so each must hold one entry per scene before it
    // starts.
    if (song.sceneChainCycleBarsReference.size() != count || song.sceneChainCycleBeatsReference.size() != count) {
      song.reset_scene_cycle_references();
    }
    for (size_t i = 0; i < n; ++i) {
      int64_t bars = -1;
      int64_t beats = -1;
      // An unreadable half counts as -1, which lets ConsistentCyclePair work it out from the other
      // half where it can.
      if (!JsonValueToInt64((*barsRef)[i], bars)) bars = -1;
      if (!JsonValueToInt64((*beatsRef)[i], beats)) beats = -1;
      ConsistentCyclePair(bars, beats);
      // The clamp guards the narrowing to int: when the bars are missing, the beats come through
      // ConsistentCyclePair at their stored size, which can exceed 32 bits.
      song.sceneChainCycleBarsReference[i] = static_cast<int>(std::clamp<int64_t>(bars, -1, INT32_MAX));
      song.sceneChainCycleBeatsReference[i] = static_cast<int>(std::clamp<int64_t>(beats, -1, INT32_MAX));
    }
  }
  int32_t current = 0;
  // The first spelling that holds an integer wins and ends the search. One with another kind of
  // value, such as 2.0, is passed over in favour of the next.
  for (const char* key : {"currentScene", "CurrentScene", "currentSceneIndex"}) {
    const json* v = FindMember(root, key);
    int32_t value = 0;
    if (v && v->is_number_integer() && JsonValueToInt32(*v, value)) {
      current = value;
      break;
    }
  }
  song.currentScene = std::max(current, 0);
  // The published copy is stored straight after the plain field, so both hold the same scene
  // index.
  song.publishedCurrentScene.store(song.currentScene);
  song.refresh_scene_names();
}

// Tries SongName, then Name, then "Unnamed Project". A Name stored as an empty string passes
// LoadString as it is, and the song then keeps the name it had. The two totals are used for the
// log line alone.
void ApplyName(Song& song, const json& root, int32_t totalTracks, int32_t totalScenes) {
  std::string name = LoadString(root, "SongName", {});
  if (name.empty()) name = LoadString(root, "Name", "Unnamed Project");
  if (!name.empty()) song.SongName = name;
  TW_LOG(2, 2) << "[DIAG] ProjectSummary name=\"" << name << "\" tracks=" << totalTracks << " scenes=" << totalScenes
               << '\n';
}

// One bad entry does not stop the pool: an entry without a file name is skipped silently, one that
// cannot be resolved or imported is logged, and the loop goes on with the next.
void LoadClipPool(Song& song, const json& root, const std::string& path) {
  const json* clips = FindMember(root, "AudioClips");
  if (!clips || !clips->is_array()) return;
  for (const json& entry : *clips) {
    if (!entry.is_object()) continue;
    const int32_t id = LoadInt(entry, "Id", -1);
    const std::string name = LoadString(entry, "Filename", {});
    if (name.empty()) continue;
    std::string file;
    AudioClip* clip = nullptr;
    // A name that leaves the project folder now, links followed, counts as a missing file.
    if (ResolveProjectAssetPath(path, name, file)) clip = song.import_AudioClip(file.c_str(), id);
    if (!clip) {
      TW_LOG(1, 1) << "Failed to load AudioClip with ID: " << id << '\n';
      continue;
    }
    // Puts the stored id on the clip, whatever import gave it. The id ceiling is recomputed once
    // after the loop for that reason.
    clip->set_id(id);
    clip->keepInPool = LoadBool(entry, "KeepInPool", false);
    const std::string shown = LoadString(entry, "Name", {});
    // With no stored name the clip keeps the one it has from import.
    if (!shown.empty()) clip->set_name(shown);
  }
  // A clip stored without an id was given one on import and then the stored -1.
  std::lock_guard lock(song.structureMutex);
  song.refresh_clip_id_ceiling();
}

// Turns the stored source number into the three fields the track holds. 0 or more names a source
// track and keeps the stored tap point; -2 on a record-monitor track gives kind 2 with a fixed tap
// point of 1; everything else means no internal input. Relies on the track's type and
// record-monitor flag being set already, so LoadTrack calls it after both.
void ApplyInternalInput(Track& t, int32_t source, int32_t tap) {
  int kind = 0;
  int id = -1;
  int point = 0;
  if (source >= 0) {
    kind = 1;
    id = source;
    point = tap;
  } else if (source == -2 && (t.type.load() == TrackType::kRecordMonitor || t.is_record_monitor())) {
    kind = 2;
    id = -2;
    point = 1;
  }
  t.set_internal_input_source_kind(kind);
  t.set_internal_input_source_track_id(id);
  t.set_internal_input_tap_point(point);
}

// Inputs are accepted as a list of channel numbers; outputs either as such a list or as a string
// naming a bus. An exception from a setter ends here with a log line, so a list the track refuses
// costs its routing and not the rest of the load.
void ApplyRouting(Track& t, const json& entry) {
  if (const json* in = FindMember(entry, "AudioInputChannels"); in && in->is_array()) {
    try {
      t.set_inChs(IntList(*in));
    } catch (const std::exception& e) {
      TW_LOG(1, 1) << "Invalid AudioInputChannels while loading project: trackId=" << t.id << ", error=" << e.what()
                   << '\n';
    }
  }
  if (const json* out = FindMember(entry, "AudioOutputChannels")) {
    try {
      if (out->is_string()) {
        t.set_output_bus(out->get<std::string>());
      } else if (out->is_array()) {
        t.set_outChs(IntList(*out));
      }
    } catch (const std::exception& e) {
      TW_LOG(1, 1) << "Invalid AudioOutputChannels while loading project: trackId=" << t.id << ", error=" << e.what()
                   << '\n';
    }
  }
}

void ApplySends(Track& t, const json& entry) {
  // Up to three bands, matched by position. An element that is not a number leaves its own band
  // alone without shifting the others, unlike in IntList.
  if (const json* eq = ArrayEither(entry, "Eq", "eq")) {
    for (size_t i = 0; i < std::min<size_t>(eq->size(), 3); ++i) {
      const json& v = (*eq)[i];
      if (!v.is_number()) continue;
      // Maps -18..18 onto 0..1: 0 gives 0.5, 9 gives 0.75, and 30 gives 1.33, which is then
      // clamped to 1.
      const double band = (v.get<double>() + 18.0) / 36.0;
      t.set_eq_band(static_cast<int>(i), static_cast<float>(std::isfinite(band) ? std::clamp(band, 0.0, 1.0) : 0.5));
    }
  }
  if (const json* fx = ArrayEither(entry, "Fx", "fx")) {
    for (size_t i = 0; i < std::min<size_t>(fx->size(), 4); ++i) {
      const json& v = (*fx)[i];
      if (v.is_number()) t.set_fx_send(static_cast<int>(i), static_cast<float>(std::clamp(v.get<double>(), 0.0, 1.0)));
    }
  }
  // The first spelling that holds a readable integer is used. A failed attempt puts the mask back
  // to 0, so nothing it left behind carries over to the next key.
  int64_t mask = 0;
  for (const char* key : {"FxPreMask", "fxPreMask"}) {
    const json* v = FindMember(entry, key);
    if (v && v->is_number_integer() && JsonValueToInt64(*v, mask)) break;
    mask = 0;
  }
  // Without this a stored -1 would set all four low bits in the line below.
  if (mask < 0) mask = 0;
  // Replaces the low four bits and keeps the higher ones the track already had: a stored 0x13
  // contributes 0x3.
  t.fxPreMask = (t.fxPreMask & ~0xF) | static_cast<int32_t>(mask & 0xF);
}

// The saved device number is kept if it belongs to an input device now. Otherwise the device is
// looked up by name, and -1 stands for not found. The name is handed to the track in each case, so
// it is not lost while the device is absent.
void ApplyMidiInput(Track& t, const json& entry) {
  const std::string name = LoadString(entry, "MidiInputDeviceName", {});
  const int32_t saved = LoadInt(entry, "MidiInputDeviceId", -1);
  int id = -1;
  if (saved >= 0 && IsPortMidiInput(saved)) {
    id = saved;
  } else if (!name.empty()) {
    id = FindPortMidiDeviceByName(name, true).value_or(-1);
  }
  t.set_midi_input_device(name, id);
}

// Reads one track entry, creates the track and applies its settings, then its plug-ins and cells.
// Mute, solo and arm are not applied here but appended to `flags`. Needs the scenes to be in
// place, because the track's own scene index defaults to the song's current scene.
Track* LoadTrack(Song& song, const json& entry, const SongSettings& prefs, const std::string& path, bool openEditors,
                 std::vector<ProjectTrackFlags>& flags) {
  const int32_t id = LoadInt(entry, "Id", -1);
  const int32_t quantize = std::clamp(LoadInt(entry, "QuantizeMode", 0), 0, 3);
  const std::string name = LoadString(entry, "Name", "Unnamed Track");
  const double volume = LoadNumber(entry, "Volume", 0.75);
  const double gain = LoadNumber(entry, "Gain", 1.0);
  const double pan = LoadNumber(entry, "Pan", 0.5);
  const double feedback = LoadNumber(entry, "Feedback", 1.0);
  const int32_t fadeIn = LoadInt(entry, "FadeIn", 1);
  const int32_t fadeOut = LoadInt(entry, "FadeOut", 1);
  const bool reverse = LoadBool(entry, "Reverse", false);
  std::vector<int32_t> takes;
  if (const json* ids = FindMember(entry, "RmTakeClipIds"); ids && ids->is_array()) {
    for (const json& v : *ids) {
      int32_t clipId = 0;
      // Negative and non-integer ids are dropped here, before the list length is used as the
      // default for the take counter.
      if (v.is_number_integer() && JsonValueToInt32(v, clipId) && clipId >= 0) takes.push_back(clipId);
    }
  }
  const uint32_t counter = LoadUint(entry, "RmTakeCounter", static_cast<uint32_t>(takes.size()));

  Track* t = song.add_track(id, 0, quantize, false);
  // A track the song refuses is left out with no entry in `flags`, so the later pass does not look
  // for it.
  if (!t) return nullptr;
  const int32_t kind = LoadInt(entry, "ContentType", 0);
  // A content type outside the range kAudio to kReturn is loaded as an audio track.
  t->set_type(kind >= TrackType::kAudio && kind <= TrackType::kReturn ? kind : TrackType::kAudio);
  t->set_name(name);
  t->set_volume(ToFloatSaturated(volume));
  t->set_gain(ToFloatSaturated(gain));
  t->set_pan(ToFloatSaturated(pan));
  t->set_feedback(ToFloatSaturated(feedback));
  t->set_fade_in(fadeIn);
  t->set_fade_out(fadeOut);
  t->set_reverse(reverse);
  t->set_reverse_sync_mode(LoadInt(entry, "ReverseSyncMode", 0));
  t->set_autospread(LoadBool(entry, "AutoSpread", t->autoSpread));
  t->set_play_lock(LoadBool(entry, "PlayLock", t->playLock));
  const json* resume = FindMember(entry, "ResumeSourceSceneOnPlay");
  // Counts as true for a stored JSON true alone; a value of another kind reads as false without
  // the log line LoadBool would write.
  t->set_resume_source_scene_on_play(resume && resume->is_boolean() && resume->get<bool>());
  const int32_t cells = static_cast<int32_t>(t->scenes.size());
  // Keeps the index inside the track's cells: with 8 cells a stored 12 becomes 7. The separate
  // case for no cells is needed because std::clamp must not be given an upper bound below its
  // lower one.
  t->currentSceneIndex = cells > 0 ? std::clamp(LoadInt(entry, "CurrentSceneIndex", song.currentScene), 0, cells - 1) : 0;
  t->set_continuous_overdub(LoadBool(entry, "Overdub", t->continuousOverdub));
  t->set_monitor_level(ToFloatSaturated(NumberThen(entry, "mon", "Mon", t->mon.load())));
  t->set_monitor_style(IntThen(entry, "monitorStyle", "MonitorStyle", t->monitorStyle.load()));
  t->set_monitor_auto_behavior(LoadInt(entry, "MonitorAutoBehavior", -1));
  t->set_pfl(BoolThen(entry, "pfl", "Pfl", t->pfl.load()));
  t->set_is_record_monitor(BoolThen(entry, "isRecordMonitor", "IsRecordMonitor", t->recordMonitorFlag));
  t->set_rm_start_with_master(BoolThen(entry, "rmStartWithMaster", "RmStartWithMaster", t->rmStartWithMaster));
  t->set_rm_start_with_transport(
      BoolThen(entry, "rmStartWithTransport", "RmStartWithTransport", t->rmStartWithTransport));
  t->set_rm_link_start(BoolThen(entry, "rmLinkStart", "RmLinkStart", t->rmLinkStart));
  t->set_rm_max_record_seconds(IntThen(entry, "rmMaxRecordSeconds", "RmMaxRecordSeconds", t->rmMaxRecordSeconds));
  // Has to follow set_type and set_is_record_monitor, which ApplyInternalInput consults for a
  // source of -2.
  ApplyInternalInput(*t, LoadInt(entry, "InternalInputSourceTrackId", -1), LoadInt(entry, "InternalInputTapPoint", 0));
  ApplySends(*t, entry);
  ApplyRouting(*t, entry);
  t->set_midi_output_mode(LoadInt(entry, "MidiOutputMode", prefs.defaultTrackMidiOutputMode));
  ApplyMidiInput(*t, entry);
  t->set_layers_random_panning(LoadBool(entry, "LayersRandomPanning", prefs.defaultTrackLayersRandomPanning));
  // The counter is unsigned in the file and signed in the track, so values above INT32_MAX are
  // capped before the cast instead of turning negative.
  t->restore_rm_takes(takes, static_cast<int32_t>(std::min<uint32_t>(counter, INT32_MAX)));

  ProjectTrackFlags f;
  // Takes the id from the track rather than from the file, so the entry matches even where the
  // file had no id and `id` is -1.
  f.trackId = t->id;
  const char* mutedKey = FirstPresentKey(entry, {"Muted", "muted"});
  // The first spelling present decides by itself: if "Muted" holds a wrong kind of value the
  // result is false, and "muted" is not consulted.
  f.muted = mutedKey ? LoadBool(entry, mutedKey, false) : false;
  const char* soloKey = FirstPresentKey(entry, {"Solo", "solo"});
  f.solo = soloKey ? LoadBool(entry, soloKey, false) : false;
  f.armed = entry.contains("Armed") ? LoadBool(entry, "Armed", false)
                                    : LoadBool(entry, "armed", LoadBool(entry, "IsArmedForRecord", false));
  if (const json* before = FindMember(entry, "MutedBeforeSolo"); before && before->is_boolean()) {
    f.mutedBeforeSolo = before->get<bool>();
    f.hasMutedBeforeSolo = true;
  }
  flags.push_back(f);

  if (const json* plugins = FindMember(entry, "VSTPlugins")) RestoreProjectPlugins(song, t, *plugins, path, openEditors);
  if (const json* scenes = FindMember(entry, "Scenes")) RestoreProjectCells(*t, *scenes);
  return t;
}

// Works in three passes: find which group has a solo, set mutes and arms, then switch the solos
// on. Return tracks and the other tracks form separate groups, so a soloed return does not change
// how the mutes of ordinary tracks are restored.
void ApplyTrackFlags(Song& song, const std::vector<ProjectTrackFlags>& flags) {
  bool returnSolo = false;
  bool otherSolo = false;
  for (const ProjectTrackFlags& f : flags) {
    Track* t = song.get_track_by_id(f.trackId);
    if (!t || !f.solo) continue;
    (t->is_return_track() ? returnSolo : otherSolo) = true;
  }
  for (const ProjectTrackFlags& f : flags) {
    Track* t = song.get_track_by_id(f.trackId);
    if (!t) continue;
    const bool groupSoloed = t->is_return_track() ? returnSolo : otherSolo;
    // In a group with a solo the stored mute gives way to the one from before the solo, or to
    // unmuted if none was stored. With track 1 soloed, a track 2 stored as Muted=true and
    // MutedBeforeSolo=false is set unmuted here. In a group without a solo the stored mute applies
    // directly.
    t->set_muted(groupSoloed ? (f.hasMutedBeforeSolo && f.mutedBeforeSolo) : f.muted);
    t->set_armed(f.armed);
  }
  // Solos come last, so that set_is_solo finds the restored mutes in place. A track that is
  // already soloed by then is left alone.
  for (const ProjectTrackFlags& f : flags) {
    Track* t = song.get_track_by_id(f.trackId);
    if (t && f.solo && !t->solo) t->set_is_solo(true);
  }
}

// Settings that are absent or unreadable leave the master as it is, except the volume, which falls
// back to 1.0. That is why the limiter members are read with the ReadJson functions and not with
// the Load ones, which would need a default.
void LoadMaster(Song& song, const json& m, const std::string& path, bool openEditors) {
  Master* master = song.master;
  if (!master || !m.is_object()) return;
  const double volume = LoadNumber(m, "Volume", 1.0);
  if (std::isfinite(volume)) master->masterVolume.store(volume);
  if (const json* out = FindMember(m, "AudioOutputChannels"); out && out->is_array()) {
    try {
      master->set_outChs(IntList(*out));
    } catch (const std::exception& e) {
      TW_LOG(1, 1) << "Invalid master output channels while loading project: " << e.what() << '\n';
    }
  }
  bool limiter = false;
  if (ReadJsonBool(m, "SoftLimiterEnabled", limiter) == JsonRead::kOk) master->set_soft_limiter_enabled(limiter);
  double level = 0;
  if (ReadJsonDouble(m, "SoftLimiterThreshold", level, true) == JsonRead::kOk) {
    master->set_soft_limiter_threshold(ToFloatSaturated(level));
  }
  if (ReadJsonDouble(m, "SoftLimiterCeiling", level, true) == JsonRead::kOk) {
    master->set_soft_limiter_ceiling(ToFloatSaturated(level));
  }
  if (const json* levels = FindMember(m, "ReturnLevels"); levels && levels->is_array()) {
    // Up to four levels, matched by position; an element that is not a number leaves its level
    // unchanged.
    for (size_t i = 0; i < std::min<size_t>(levels->size(), 4); ++i) {
      if ((*levels)[i].is_number()) {
        master->setReturnLevel(static_cast<int>(i), ToFloatSaturated((*levels)[i].get<double>()));
      }
    }
  }
  // Null goes where LoadTrack passes its track, because the master's plug-ins belong to no track.
  if (const json* plugins = FindMember(m, "VSTPlugins")) RestoreProjectPlugins(song, nullptr, *plugins, path, openEditors);
}

void LoadMappings(Song& song, const json& root) {
  const json* list = FindMember(root, "MidiMap");
  if (!list || !list->is_array()) return;
  for (const json& e : *list) {
    if (!e.is_object()) continue;
    auto m = std::make_unique<MidiMapping>();
    ReadMidiMapStoredEntry(e, *m);
    // Until here the unique_ptr frees the mapping if reading the entry throws. After release()
    // this function no longer owns it and must not delete it.
    MidiMapping* loaded = m.release();
    song.midi_learn_process(loaded, loaded->ParentTrack, loaded->Name, loaded->CtrlType, loaded->MsgType, loaded->Note,
                            loaded->Channel, false);
  }
}

// Picks the first layer with content, going by track, then cell, then layer, and stores its id as
// the master clip. Free slots and empty layers are passed over, and -1 is stored when nothing has
// content. The lock is held for the whole walk, so the lists cannot be changed under it by code
// that takes the same mutex.
void RestoreMasterClip(Song& song) {
  int id = -1;
  std::lock_guard lock(song.structureMutex);
  for (Track* t : song.tracks) {
    if (!t) continue;
    for (Scene* cell : t->scenes) {
      if (!cell) continue;
      for (Layer* l : cell->layers) {
        if (!l || l->slotFree) continue;
        if (l->clip && l->clip->frames > 0) {
          // The clip's own id is preferred. A clip with id -1 on a layer with Id 7 gives 7, and a
          // negative layer Id is raised to 0, so a found clip is not mistaken for the -1 that
          // means none.
          id = l->clip->id >= 0 ? l->clip->id : std::max(l->Id.load(), 0);
        } else if (l->midi && (l->midi->lengthSamples != 0 || !l->midi->events.empty())) {
          id = std::max(l->Id.load(), 0);
        } else {
          continue;
        }
        song.masterClipId = id;
        TW_LOG(2, 2) << "[DIAG] ProjectMasterClipRestored id=" << id << " afterLoad=1\n";
        return;
      }
    }
  }
  song.masterClipId = -1;
  TW_LOG(2, 2) << "[DIAG] ProjectMasterClipRestored id=-1 afterLoad=1\n";
}

// A negative id means the file named no selected track, and the selection is left alone. The mutex
// is held for the search and released before set_selected_track is called.
void RestoreSelectedTrack(Song& song, int32_t selectedId) {
  if (selectedId < 0) return;
  Track* chosen = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) {
      if (t && t->id == selectedId) {
        chosen = t;
        break;
      }
    }
  }
  if (!chosen) {
    TW_LOG(1, 1) << "[DIAG] ProjectSelectedTrackRestoreSkipped trackId=" << selectedId << " reason=not_found\n";
    return;
  }
  song.set_selected_track(chosen, true);
  TW_LOG(1, 1) << "[DIAG] ProjectSelectedTrackRestored trackId=" << selectedId << '\n';
}

// Reads the file when the caller has no checked document; the checks follow.
bool ReadChecked(const std::string& path, json& out, std::string& error) {
  if (ReadProjectDocument(path, out, error)) return true;
  TW_LOG(1, 1) << "[DIAG] ProjectLoadError code=" << error << " path=" << path << '\n';
  return false;
}

}  // namespace

bool LoadProjectIntoSong(Song& song, const std::string& path, const json* document) {
  // Declared first, so it is destroyed last and also covers the early returns below.
  ScopedAudioReadySuspend suspend;
  TW_LOG(3, 3) << "MyFrame::ImportJSON file: " << path << '\n';
  // Lives as long as the function, because `document` may be pointed at it and `root` refers to it
  // until the end.
  json parsed;
  std::string error;
  if (!document) {
    if (!ReadChecked(path, parsed, error)) {
      song.lastProjectLoadError = error;
      return false;
    }
    document = &parsed;
  }
  const json& root = *document;
  // These checks run in turn and stop at the first failure, whose text is left in `error`. They
  // stand before the first change to the session, which is what lets a refused file leave the
  // song's content as it was.
  if (!ValidateProjectJsonSemantics(root, &error) || !ValidateProjectAssetPaths(root, path, &error) ||
      !ValidateProjectSceneMemory(root, SessionMemoryBudgetBytes(), &error)) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadError code=semantic_validation_failed path=" << path << " error=" << error
                 << '\n';
    song.lastProjectLoadError = error;
    return false;
  }

  song.update_project_paths(path.c_str());
  const SongSettings prefs = GetPreferencesSnapshot();
  const bool openEditors = prefs.openProjectPluginGuisOnLoad;
  ApplySongKeys(song, root, prefs);
  const int32_t totalTracks = LoadInt(root, "TotalTracks", -1);
  const int32_t selectedId = LoadInt(root, "SelectedTrackId", -1);
  const int32_t totalScenes = LoadInt(root, "TotalScenes", -1);
  // Scenes go before tracks, since LoadTrack reads the song's current scene.
  ApplyScenes(song, root, totalScenes);
  ApplyName(song, root, totalTracks, totalScenes);
  LoadClipPool(song, root, path);

  std::vector<ProjectTrackFlags> flags;
  if (const json* tracks = FindMember(root, "AudioTracks"); tracks && tracks->is_array()) {
    flags.reserve(tracks->size());
    for (const json& entry : *tracks) {
      // Elements that are not objects are skipped, and the tracks after them still load.
      if (entry.is_object()) LoadTrack(song, entry, prefs, path, openEditors, flags);
    }
  }
  // Waits until the last track exists, because the solo groups are judged over the full list.
  ApplyTrackFlags(song, flags);
  if (const json* master = FindMember(root, "Master")) LoadMaster(song, *master, path, openEditors);
  LoadMappings(song, root);
  RestoreMasterClip(song);
  RestoreSelectedTrack(song, selectedId);

  TW_LOG(1, 1) << "[DIAG] ProjectLoaded success=1\n";
  // Stands at the end so that revisions counted by the setters above are included. The recovery
  // tick treats equal revisions as a session with nothing unsaved.
  song.savedRevision = song.editRevision.load();
  song.dirty.store(false);
  return true;
}

}  // namespace tw
