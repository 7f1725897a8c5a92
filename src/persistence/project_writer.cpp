// The project writer, Song::save_project: the document of the live session, its assets and the
// staged write, all or nothing. Declared with the Song, defined here with the rest of the save's
// steps (project_save.cpp); the Song's own half keeps only the UI-thread rules.
#include "persistence/project_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_config.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "midimap_model/midi_map_stored_entry.h"
#include "midimap_model/midi_mapping.h"
#include "persistence/project_assets.h"
#include "persistence/project_save_records.h"
#include "platform/file_system.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/pending_project_save.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

using nlohmann::json;

namespace {

// The budget is 67,108,864 bytes, or 16,777,216 float samples. The test in save_project is a
// strict "greater than", so exactly that many samples still count as deferrable and one more does
// not.
constexpr uint64_t kDeferredAudioBudget = 64ull << 20;
constexpr int kQuantizeRandom = 3;
constexpr int kTrackKindMidi = 1;
constexpr int kTrackKindReturn = 3;
// Doubles as the value written for "InternalInputSourceTrackId" when the input source is the
// master, so it must stay distinct from -1, which is written when the source is neither a track
// nor the master.
constexpr int kMasterTrackId = -2;

// The layer filter of the writer (clip references and "Layers").
bool LayerIsWritten(const Track& track, const Layer& layer, int policy, float threshold) {
  if (layer.slotFree.load()) return false;
  // A layer whose clip has faded to a feedback gain of 0.0001 or less is dropped. A layer without
  // a clip passes here whatever its gain, because its material may be MIDI.
  if (layer.clip && layer.feedbackGain <= 0.0001f) return false;
  // The save policy concerns only tracks in this quantize mode; on other tracks the two tests
  // above decide alone.
  if (track.quantizeMode != kQuantizeRandom) return true;
  if (policy == 2) return false;
  // Compares the track's feedback, not the layer's gain, so the layers of a track pass or fail
  // this test together. The small addend keeps a feedback that equals the threshold from failing
  // through float rounding: 0.7 against a threshold of 70 percent is kept.
  if (policy == 1) return track.feedback + 0.000001f >= threshold;
  return true;
}

// Fills the caller's buffers and tells whether there is anything to store. They are cleared first
// because save_project reuses one vector for all layers, and events of the previous layer would
// otherwise leak into this one. A non-zero length without events counts as material, so an empty
// MIDI loop keeps its length.
bool HasMidiMaterial(Layer& layer, std::vector<MidiEvent>& events, uint32_t& length) {
  events.clear();
  length = 0;
  if (!layer.midi) return false;
  MidiClip::get_events(layer.midi, events, length);
  return length != 0 || !events.empty();
}

// The MIDI data comes in as arguments because the caller has already fetched it to decide whether
// the layer is written at all. "Midi" is added only with hasMidi, so a layer without material has
// no such key.
json LayerEntry(Layer& l, const std::vector<MidiEvent>& events, uint32_t midiLength, bool hasMidi) {
  json e = json::object();
  e["Id"] = l.Id.load();
  // Refers to an "Id" in "AudioClips"; -1 marks a layer without a clip.
  e["ClipId"] = l.clip ? l.clip->id : -1;
  e["Solo"] = l.Solo;
  e["Mute"] = l.Mute;
  e["Volume"] = l.Volume;
  e["Gain"] = l.Gain;
  e["Pan"] = l.Pan;
  e["OriginalBpm"] = l.OriginalBpm;
  e["PlaybackBpm"] = l.PlaybackBpm;
  e["OriginalBars"] = l.OriginalBars;
  e["PlaybackBars"] = l.PlaybackBars.load();
  e["Reverse"] = l.Reverse;
  e["ReverseSyncMode"] = l.ReverseSyncMode.load();
  e["PlayMode"] = l.PlayMode;
  e["TimeStretchEnabled"] = l.TimeStretchEnabled;
  e["TuneSemitones"] = l.TuneSemitones;
  e["FadeIn"] = l.FadeIn;
  e["FadeOut"] = l.FadeOut;
  e["StartPoint"] = l.StartPoint;
  e["EndPoint"] = l.EndPoint;
  e["UseSelection"] = l.UseSelection;
  e["AllowMidiNoteTailsAcrossLoop"] = l.AllowMidiNoteTailsAcrossLoop;
  e["MidiTailOverlapMode"] = static_cast<int>(l.MidiTailOverlapMode);
  e["PlayStart"] = l.PlayStart;
  e["StartMode"] = static_cast<int>(l.StartMode.load());
  e["WaveformZoomX"] = l.WaveformZoomX;
  e["WaveformViewCenter"] = l.WaveformViewCenter;
  e["WarpEnabled"] = l.WarpEnabled;
  e["FeedbackCounter"] = l.FeedbackCounter;
  json markers = json::array();
  for (const WarpMarker& m : l.WarpMarkers) markers.push_back({{"SourceFrame", m.SourceFrame}, {"TargetBeat", m.TargetBeat}});
  e["WarpMarkers"] = std::move(markers);
  if (hasMidi) {
    json list = json::array();
    for (const MidiEvent& ev : events) {
      list.push_back({{"status", static_cast<int>(ev.status)},
                      {"data1", static_cast<int>(ev.data1)},
                      {"data2", static_cast<int>(ev.data2)},
                      {"sampleOffset", ev.sampleOffset}});
    }
    e["Midi"] = {{"LengthSamples", midiLength}, {"Events", std::move(list)}};
  }
  return e;
}

// True for an unlocked track that plays, or is flagged to resume, a scene other than the song's
// current one. With the song on scene 2 and a playing track still on scene 0, the result is true
// if that cell exists and its stop button is off; once the track is on scene 2 it is false. The
// index is range-checked before it reaches the scene list.
bool ResumeSourceSceneOnPlay(const Song& song, Track& t) {
  if (t.playLock || !(t.isPlaying.load() || t.resumeSourceSceneOnPlay)) return false;
  const int index = t.currentSceneIndex;
  if (song.currentScene == index || index < 0 || index >= static_cast<int>(t.scenes.size())) return false;
  const Scene* cell = t.scenes[static_cast<size_t>(index)];
  return cell && !cell->StopButtonEnabled.load();
}

json TrackMembers(Song& song, Track& t, CoreThread* core) {
  json o = json::object();
  o["Id"] = t.id;
  o["Name"] = t.get_name();
  o["Volume"] = t.volume.load();
  o["QuantizeMode"] = t.quantizeMode.load();
  o["ReverseSyncMode"] = t.reverseSyncMode.load();
  o["ContentType"] = t.type.load();
  o["Gain"] = t.gain.load();
  o["Pan"] = t.pan.load();
  o["MidiOutputMode"] = t.midiOutputMode.load();
  o["MidiInputDeviceName"] = t.get_midi_input_device_name();
  o["MidiInputDeviceId"] = t.midiInputDeviceId.load();
  o["FadeIn"] = t.fadeIn.load();
  o["FadeOut"] = t.fadeOut.load();
  o["Feedback"] = t.feedback.load();
  o["AutoSpread"] = t.autoSpread.load();
  o["LayersRandomPanning"] = t.layersRandomPanning.load();
  o["PlayLock"] = t.playLock.load();
  o["CurrentSceneIndex"] = t.currentSceneIndex.load();
  o["ResumeSourceSceneOnPlay"] = ResumeSourceSceneOnPlay(song, t);
  o["Overdub"] = t.continuousOverdub.load();
  o["Reverse"] = t.reverse.load();
  o["Mon"] = t.mon.load();
  o["MonitorStyle"] = t.monitorStyle.load();
  o["MonitorAutoBehavior"] = t.monitorAutoBehavior.load();
  o["Pfl"] = t.pfl.load();
  o["Muted"] = t.muted.load();
  o["MutedBeforeSolo"] = t.get_muted_before_solo();
  o["Solo"] = t.solo.load();
  const bool armed = t.armed != 0;
  // With a core thread the value to store is its decision, given the track id and the live flag;
  // without one the live flag is written as it is.
  o["Armed"] = core ? core->armStateToPersist(t.id, armed) : armed;
  // The flag alone: the kind is written as "ContentType", and a record-monitor kind written as
  // the flag too would come back as a track that stays record-monitor whatever its kind.
  o["IsRecordMonitor"] = t.recordMonitorFlag.load();
  o["RmStartWithMaster"] = t.rmStartWithMaster.load();
  o["RmStartWithTransport"] = t.rmStartWithTransport.load();
  o["RmLinkStart"] = t.rmLinkStart.load();
  o["RmMaxRecordSeconds"] = t.rmMaxRecordSeconds.load();
  // Packs the source kind and the track id into one number: the id itself for a track, -2 for the
  // master, -1 otherwise. An id left over from an earlier track source is therefore not written
  // once the kind has changed.
  o["InternalInputSourceTrackId"] = t.internalInputSourceKind == InternalInputSource::kFromTrack
                                        ? t.internalInputSourceTrackId.load()
                                    : t.internalInputSourceKind == InternalInputSource::kFromMaster ? kMasterTrackId
                                                                                                    : -1;
  o["InternalInputTapPoint"] = t.internalInputTapPoint.load();
  o["Eq"] = json::array({t.eq[0].load(), t.eq[1].load(), t.eq[2].load()});
  o["Fx"] = json::array({t.get_fx_send(0), t.get_fx_send(1), t.get_fx_send(2), t.get_fx_send(3)});
  o["FxPreMask"] = static_cast<uint32_t>(t.fxPreMask);
  std::vector<int32_t> in, out;
  t.get_io_channels(in, out);
  if (!in.empty()) o["AudioInputChannels"] = in;
  // "AudioOutputChannels" holds one of two kinds: the string "master" or "pfl", or else an array
  // of channel numbers. A reader has to test the kind before using it.
  const std::string target = t.get_output_target();
  if (target == "master" || target == "pfl") {
    o["AudioOutputChannels"] = target;
  } else {
    o["AudioOutputChannels"] = out;
  }
  if (!t.rmTakeClipIds.empty()) o["RmTakeClipIds"] = t.rmTakeClipIds;
  // The clamp comes before the cast, because a counter of -1 would otherwise be written as
  // 4294967295.
  o["RmTakeCounter"] = static_cast<uint32_t>(std::max(t.rmTakeCounter, 0));
  return o;
}

// The slots of one bus ("master" or a track): false fails the save.
bool WriteSlots(PluginSnapshotContext& ctx, bool master, int32_t trackId,
                const std::function<PluginFactory*(int)>& holderAt, json& owner) {
  // "Id" in each entry is the slot number, not the position in the list, so gaps survive: plug-ins
  // in slots 0 and 2 give two entries with the Ids 0 and 2.
  for (int n = 0; n < Track::kPluginSlotCount; ++n) {
    PluginFactory* holder = holderAt(n);
    if (!holder) continue;
    const std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    if (!plugin) {
      if (!master) TW_LOG(3, 3) << "Warning: Null plugin encountered in vstPluginsChain at slot " << n << '\n';
      continue;
    }
    // A plug-in that is not loaded is treated like one without a path. Both fail the whole save,
    // since an entry without a path could not name the plug-in to bring back.
    const std::string path = plugin->isLoaded() ? plugin->getPath() : std::string();
    if (path.empty()) {
      if (master) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=plugin_uninitialized scope=master slot=" << n << '\n';
      } else {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=plugin_uninitialized scope=track trackId=" << trackId
                     << " slot=" << n << '\n';
      }
      return false;
    }
    json entry = {{"Id", n}, {"Path", path}, {"Bypassed", holder->isBypassed()}};
    const std::string slotName = master ? "Master_VstSlot_" + std::to_string(n) + ".fxb"
                                        : "Track_" + std::to_string(trackId) + "_VstSlot_" + std::to_string(n) + ".fxb";
    // The state is captured before the entry joins the list, so a failed snapshot leaves no entry
    // behind. The shared ctx is passed for each slot, and save_project later takes the pending
    // state files from it.
    if (!SavePluginStateSnapshot(ctx, plugin, path, slotName, master, trackId, n, entry)) return false;
    // The first push creates the array, so a bus without plug-ins has no "VSTPlugins" key.
    owner["VSTPlugins"].push_back(std::move(entry));
  }
  return true;
}

// Writes the WAV straight from the clip (no copy) when the audio is not deferred.
bool WriteClipNow(const AudioClip& clip, int32_t sampleRate, int32_t format, const std::string& path) {
  // The record carries only the clip's id and format; the samples are passed beside it.
  ClipAssetRecord shell;
  shell.clipId = clip.id;
  shell.channels = clip.channels;
  shell.sampleRate = sampleRate;
  shell.format = format;
  return WriteClipAssetSamples(shell, clip.samples, path);
}

// The files a killed save left in the assets folder: named by no project there, by neither of
// this save's name sets nor by a clip of the session. A save in another instance of the program
// writes its files before the document that names them, so only files unchanged for an hour
// before this save began are taken.
std::vector<std::string> StrayAssetsOf(Song& song, const std::string& assetsDir, const std::set<std::string>& states,
                                       const std::set<std::string>& clips,
                                       std::filesystem::file_time_type startedAt) {
  std::set<std::string> keep = states;
  keep.insert(clips.begin(), clips.end());
  {
    // The lock covers only the walk over the clip pool and is released before the folder is
    // scanned. Clip paths are reduced to their file names, the form in which the two name sets
    // hold their entries.
    std::lock_guard lock(song.structureMutex);
    for (const AudioClip* c : song.clipPool) {
      if (c && !c->filePath.empty()) keep.insert(std::filesystem::path(c->filePath).filename().string());
    }
  }
  std::vector<std::string> stray = CollectStrayProjectAssets(assetsDir, keep, startedAt - std::chrono::hours(1));
  if (!stray.empty()) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveStrayAssets count=" << stray.size() << " folder=" << assetsDir << '\n';
  }
  return stray;
}

}  // namespace

std::string MakeProjectSaveToken() {
  // The counter separates two saves that read the same clock value: at 5000 nanoseconds they get
  // "5000_0" and "5000_1". Being atomic, it gives each call its own number even when threads call
  // at once.
  static std::atomic<uint64_t> counter{0};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return std::to_string(nanos) + "_" + std::to_string(counter.fetch_add(1));
}

// With the strict handler a name that is not valid UTF-8 raises an exception instead of being
// replaced by other characters. In save_project the call sits inside the try block, so the save
// fails there.
std::string SerializeProjectJson(const json& doc) { return doc.dump(4, ' ', false, json::error_handler_t::strict); }

// Builds the whole document from the live session first, then finishes in one of two ways. With
// deferrable audio, an earlyRelease and a deferredSave, the remaining file writes are packed into
// *deferredSave and true means only that they are ready to run. Otherwise the files are written
// here and true means the document was staged successfully. retiredAssets is filled only in the
// second case; the files in it are listed, not deleted.
bool Song::save_project(std::string path, std::vector<std::string>& retiredAssets, const json& previousProject,
                        const std::vector<std::string>& previousAssets, const std::function<void()>& earlyRelease,
                        std::shared_ptr<PendingProjectSave>* deferredSave) {
  TW_LOG(3, 3) << "Inicio de save_project. Archivo: " << path << '\n';
  // Read before anything is collected, so that an edit made while the save runs still counts as
  // unsaved at the end.
  const uint64_t generation = editRevision.load();
  const std::filesystem::file_time_type startedAt = std::filesystem::file_time_type::clock::now();
  ScopedProjectPathUpdate update(*this);
  // Copied before update_project_paths below, after which assetsDir belongs to the new path. The
  // plug-in snapshots are given this old folder through ctx.
  const std::string previousAssetsDir = assetsDir;
  bool sameFile = false;
  if (!update.previousProjectPath().empty()) {
    std::error_code ec;
    // Compares the files themselves rather than the spelling of the paths, so two routes to one
    // file count as the same. An error, such as a target that does not exist yet, gives false.
    sameFile = std::filesystem::equivalent(update.previousProjectPath(), path, ec) && !ec;
  }
  // One token marks everything this save creates: the WAV files, the plug-in snapshots through
  // ctx, and the temporary document.
  const std::string token = MakeProjectSaveToken();
  update_project_paths(path.c_str());
  {
    std::error_code ec;
    std::filesystem::create_directories(assetsDir, ec);
    if (ec && !std::filesystem::is_directory(assetsDir)) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=files_dir_create_failed path=" << assetsDir
                   << " winError=" << ec.value() << '\n';
    }
  }

  json doc = json::object();
  // Has to run before SceneNames is read a few lines below.
  refresh_scene_names();
  // Return tracks are left out of this count, while "AudioTracks" gets an entry for every non-null
  // track. With four normal and four Return tracks, "TotalTracks" is 4 and the list has eight
  // entries.
  doc["TotalTracks"] = static_cast<int>(std::count_if(tracks.begin(), tracks.end(), [](Track* t) {
    return t && t->type.load() != kTrackKindReturn;
  }));
  doc["TotalScenes"] = sceneCount;
  doc["SceneNames"] = SceneNames;
  doc["sceneChainIds"] = get_scene_chain_ids();
  {
    std::lock_guard lock(structureMutex);
    // Works on copies, so fitting them to the scene count does not alter the session. With three
    // scenes, {4} is written as {4, -1, -1}; entries beyond the scene count are cut off.
    std::vector<int> bars = sceneChainCycleBarsReference;
    std::vector<int> beats = sceneChainCycleBeatsReference;
    const size_t n = static_cast<size_t>(std::max(sceneCount, 0));
    bars.resize(n, -1);
    beats.resize(n, -1);
    doc["sceneChainCycleBarsReference"] = bars;
    doc["sceneChainCycleBeatsReference"] = beats;
  }
  doc["sceneChainEnabled"] = get_scene_chain_enabled();
  doc["sceneChainAutoEnabled"] = get_scene_chain_auto_enabled();
  doc["sceneChainLoopEnabled"] = get_scene_chain_loop_enabled();
  doc["sceneChainRecordLoopEnabled"] = get_scene_chain_record_loop_enabled();
  doc["sceneChainAutoMode"] = get_scene_chain_auto_mode();
  doc["sceneChainCursor"] = get_scene_chain_cursor();
  // The inner max keeps the upper bound at 0 when there are no scenes; clamp needs a bound that is
  // not below its lower one.
  doc["currentScene"] = std::clamp(currentScene, 0, std::max(sceneCount - 1, 0));
  doc["MetroSpeedRatio"] = metro ? metro->speedRatio.load() : 1.0f;
  doc["MetroBPM"] = static_cast<float>(get_bpm());
  const float swingRatio = GlobalMidiSwingRatio.load();
  // Maps the ratio from 0.5..2/3 onto 0..1: 0.5 gives 0, 0.58 gives 0.48, and 2/3 or more gives 1.
  // The ratio is loaded once, so both keys describe the same moment, and the second keeps it
  // unclamped.
  doc["GlobalMidiSwing"] = std::clamp((swingRatio - 0.5f) * 6.0f, 0.0f, 1.0f);
  doc["GlobalMidiSwingRatio"] = swingRatio;
  doc["GlobalMidiSwingResolution"] = GlobalMidiSwingResolution.load();
  doc["SongName"] = SongName;
  doc["SelectedTrackId"] = get_selected_track_id();
  const int policy = get_qrandom_layer_save_policy();
  const int thresholdPercent = get_qrandom_layer_save_feedback_threshold_percent();
  doc["QRandomLayerSavePolicy"] = policy;
  doc["QRandomLayerSaveFeedbackThresholdPercent"] = thresholdPercent;
  const float threshold = static_cast<float>(thresholdPercent) / 100.0f;

  // One context serves the master and all tracks. It gathers the pending state files, the snapshot
  // names to keep and the warnings, which are used after the last track is done. It points at the
  // local path update and at the caller's previousProject, so it must not outlive this call.
  PluginSnapshotContext ctx;
  ctx.token = token;
  ctx.song = this;
  ctx.pathUpdate = &update;
  ctx.earlyRelease = earlyRelease;
  ctx.previousProject = &previousProject;
  ctx.newProjectPath = path;
  ctx.previousAssetsDir = previousAssetsDir;

  json masterObject = json::object();
  if (master) {
    masterObject["Volume"] = master->masterVolume.load();
    masterObject["AudioOutputChannels"] = master->get_outChs();
    masterObject["SoftLimiterEnabled"] = master->softLimiterEnabled.load() != 0;
    masterObject["SoftLimiterThreshold"] = master->softLimiterThreshold.load();
    masterObject["SoftLimiterCeiling"] = master->softLimiterCeiling.load();
    masterObject["ReturnLevels"] = json::array(
        {master->getReturnLevel(0), master->getReturnLevel(1), master->getReturnLevel(2), master->getReturnLevel(3)});
    if (!WriteSlots(ctx, true, kMasterTrackId, [this](int n) { return master->plugin_slot(n); }, masterObject)) {
      return false;
    }
  }
  doc["Master"] = std::move(masterObject);

  // Clip ids that need a file: those of written layers, of record-monitor takes, and of clips kept
  // in the pool. The layer test is the one used for "Layers" below; if the two differed, a saved
  // layer could name a clip that has no "AudioClips" entry.
  std::set<int32_t> referenced;
  for (Track* t : tracks) {
    if (!t) continue;
    for (Scene* cell : t->scenes) {
      if (!cell) continue;
      for (Layer* l : cell->layers) {
        if (l && l->clip && LayerIsWritten(*t, *l, policy, threshold)) referenced.insert(l->clip->id);
      }
    }
    for (int32_t id : t->rmTakeClipIds) {
      if (id >= 0) referenced.insert(id);
    }
  }
  for (AudioClip* c : clipPool) {
    if (c && c->keepInPool) referenced.insert(c->id);
  }
  // The choice covers all clips together: once their sum passes the budget, none is queued. It
  // also rules out the deferredSave branch further down, so a large session is written to the end
  // within this call.
  bool deferAudio = true;
  uint64_t audioBytes = 0;
  for (AudioClip* c : clipPool) {
    if (!c || referenced.count(c->id) == 0) continue;
    audioBytes += c->samples.size() * sizeof(float);
    if (audioBytes > kDeferredAudioBudget) {
      deferAudio = false;
      break;
    }
  }

  TW_LOG(3, 3) << "Procesando clips de audio...\n";
  // Any preference value other than 1 falls back to format 0.
  const int32_t format = GetPreferencesSnapshot().internalAudioSaveFormat == 1 ? 1 : 0;
  // assetNames holds every WAV the document names, writtenNames only those already on disk. The
  // difference matters when clip paths are updated, because queued clips are written later.
  std::set<std::string> assetNames;
  std::set<std::string> writtenNames;
  std::vector<PendingAudioWrite> audioQueue;
  for (AudioClip* c : clipPool) {
    if (!c || referenced.count(c->id) == 0) continue;
    // Tested inside the loop, so a session without clips to write can be saved without an audio
    // configuration.
    if (!audioCfg_) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=audio_config_missing\n";
      return false;
    }
    const int32_t rate = static_cast<int32_t>(audioCfg_->getSampleRate());
    // Clip 7 with the token "5000_0" becomes "7_tw_5000_0.wav". The same expression is rebuilt
    // near the end to find the written clips, so both must change together.
    const std::string name = std::to_string(c->id) + "_tw_" + token + ".wav";
    const std::string full = JoinPath(assetsDir, name);
    std::error_code ec;
    // assetNames catches two pool clips with the same id even while the first is only queued and
    // has no file yet. symlink_status looks at the link itself, so a link whose target is missing
    // also counts as taken.
    if (assetNames.count(name) != 0 || std::filesystem::exists(std::filesystem::symlink_status(full, ec))) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=duplicate_or_existing_audio_asset path=" << full << '\n';
      return false;
    }
    assetNames.insert(name);
    // Listed before the write begins, so a file left half-written by a failure is on the list too.
    update.createdFiles.push_back(full);
    doc["AudioClips"].push_back({{"Id", c->id}, {"Filename", name}, {"Name", c->name}, {"KeepInPool", c->keepInPool}});
    // A copy is only worth its memory when the write can wait for the early release; without
    // one (a checkpoint, a paused save) the clip is written from its own samples.
    if (deferAudio && earlyRelease) {
      audioQueue.push_back({MakeClipAssetRecord(*c, rate, format), full});
    } else {
      if (!WriteClipNow(*c, rate, format, full)) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=audio_write_failed path=" << full << '\n';
        return false;
      }
      writtenNames.insert(name);
    }
  }

  TW_LOG(3, 3) << "Procesando pistas de audio...\n";
  // Null when the runtime's core thread is of another type; TrackMembers then uses the track's own
  // armed flag.
  CoreThread* core = dynamic_cast<CoreThread*>(GetRuntimeCoreThread());
  json trackList = json::array();  // written even without tracks, so the document always loads
  std::vector<MidiEvent> events;
  for (Track* t : tracks) {
    if (!t) continue;
    json o = TrackMembers(*this, *t, core);
    TW_LOG(3, 3) << "Procesando plugins VST...\n";
    if (!WriteSlots(ctx, false, t->id, [t](int n) { return t->pluginSlots[static_cast<size_t>(n)]; }, o)) return false;
    TW_LOG(3, 3) << "Procesando escenas...\n";
    json scenes = json::array();
    for (Scene* cell : t->scenes) {
      if (!cell) continue;
      json c = json::object();
      c["Id"] = cell->id;
      c["Status"] = cell->id;
      c["IsReversed"] = false;
      c["StopButtonEnabled"] = cell->StopButtonEnabled.load();
      json layers = json::array();
      int lastLayer = -1;
      for (Layer* l : cell->layers) {
        if (!l || !LayerIsWritten(*t, *l, policy, threshold)) continue;
        uint32_t midiLength = 0;
        const bool hasMidi = HasMidiMaterial(*l, events, midiLength);
        // On a MIDI track a layer without MIDI material is left out. On other kinds it stays,
        // since its content may be audio.
        if (t->type.load() == kTrackKindMidi && !hasMidi) continue;
        layers.push_back(LayerEntry(*l, events, midiLength, hasMidi));
        // "LastLayer" is the highest layer Id written, not a position: layers with the Ids 1 and 4
        // give "LastLayer" 4 and "TotalLayers" 2. A cell without written layers keeps -1.
        lastLayer = std::max(lastLayer, l->Id.load());
      }
      c["LastLayer"] = lastLayer;
      c["TotalLayers"] = static_cast<int>(layers.size());
      c["Layers"] = std::move(layers);
      scenes.push_back(std::move(c));
    }
    o["Scenes"] = std::move(scenes);
    trackList.push_back(std::move(o));
  }
  doc["AudioTracks"] = std::move(trackList);

  TW_LOG(3, 3) << "Procesando MidiMapping...\n";
  {
    MidiMappingLock lock(*this);
    for (const MidiMapping* m : midiMappings) {
      if (m) doc["MidiMap"].push_back(BuildMidiMapStoredEntryJson(*m));
    }
  }

  const std::string tempPath = path + ".tmp_" + token;
  {
    std::error_code ec;
    // Tested before tempPath joins createdFiles, so a file that was already there is never listed
    // as one of this save's own.
    if (std::filesystem::exists(std::filesystem::symlink_status(tempPath, ec))) return false;
  }
  update.createdFiles.push_back(tempPath);
  bool staged = false;
  try {
    // The text is made before earlyRelease and before any queued file is written, so a string that
    // cannot be serialized stops the save at this point.
    std::string text = SerializeProjectJson(doc);
    if (deferAudio && earlyRelease && deferredSave) {
      // The record takes everything the later writes need: the finished text, copied audio and
      // captured plug-in states. It carries the revision read at the start, not the current one,
      // so edits made meanwhile are not mistaken for saved.
      auto record = std::make_shared<PendingProjectSave>();
      record->sessionGeneration = projectSessionGeneration.load();
      record->dirtyGeneration = generation;
      record->previousProjectPath = update.previousProjectPath();
      record->finalPath = path;
      record->stagedPath = tempPath;
      record->token = token;
      record->jsonText = std::move(text);
      record->sameFile = sameFile;
      record->stateWarning = ctx.stateNotCaptured;
      record->leftOutStatesWarning =
          LeftOutPluginStatesWarning(ctx.statesLeftOut, GetPreferencesSnapshot().uiLanguage == "ES");
      record->newAssetNames = assetNames;
      record->keptNames = ctx.snapshotNames;
      record->nativeStateWrites = std::move(ctx.nativeStates);
      record->vst3StateWrites = std::move(ctx.vst3States);
      record->audioAssetWrites = std::move(audioQueue);
      record->createdFiles = std::move(update.createdFiles);
      // The files now belong to the record. A vector that has been moved from may hold anything,
      // so it is cleared to make certain that rollback below finds no files listed.
      update.createdFiles.clear();
      // Old assets are handed over only when the same file is being replaced; after a save to
      // another path the earlier project still needs them.
      if (sameFile) record->previousAssets = previousAssets;
      // Collected before rollback, while assetsDir is still the folder of this save.
      record->strayAssets = StrayAssetsOf(*this, assetsDir, ctx.snapshotNames, assetNames, startedAt);
      update.silent = true;
      update.rollback();
      // Called once the record is complete, because the session may change as soon as it returns.
      // Neither the saved revision, the dirty flag nor the clip paths are touched on this branch,
      // as the document is not on disk yet.
      earlyRelease();
      *deferredSave = std::move(record);
      return true;
    }
    // From here the states and queued clips are written from copies, so the caller can resume
    // before the slow disk work. Without deferral the clips have already been written from their
    // live samples.
    if (deferAudio && earlyRelease) earlyRelease();
    for (const PendingStateFile& f : ctx.vst3States) {
      if (!WriteStateFile(f)) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=vst3_state_write_failed path=" << f.path << '\n';
        return false;
      }
    }
    for (const PendingStateFile& f : ctx.nativeStates) {
      if (!WriteStateFile(f)) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=native_state_write_failed path=" << f.path << '\n';
        return false;
      }
    }
    if (deferAudio && earlyRelease && !ctx.nativeStates.empty()) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveNativeStateFiles count=" << ctx.nativeStates.size()
                   << " writtenAfterAudioResume=1\n";
    }
    for (const PendingAudioWrite& w : audioQueue) {
      if (!WriteClipAsset(w.record, w.path)) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=audio_write_failed path=" << w.path << '\n';
        return false;
      }
    }
    // The queue is on disk now, so queued clips also qualify for their new path below.
    writtenNames.insert(assetNames.begin(), assetNames.end());
    // The new asset names must be durable before the document that names them replaces the old.
    if (update.createdFiles.size() > 1) {
      // tempPath is always one entry of createdFiles, so a count above one means that this save
      // also created assets. Without any, the folder need not be synced.
      const int error = platform::CurrentFileSystem().fsyncFolder(assetsDir);
      if (error != 0) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=assets_dir_sync_failed path=" << assetsDir
                     << " winError=" << error << '\n';
        return false;
      }
    }
    // Comes last: each state and WAV the document names has been written by now, and any failure
    // above returns before the document is touched.
    staged = WriteStagedProjectJson_(text, path, tempPath);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=json_write_exception path=" << path << " error=" << e.what() << '\n';
    staged = false;
  }
  if (!staged) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=json_write_failed path=" << path << '\n';
    return false;
  }

  // Set only after the document has been staged; every failing return above leaves it unset.
  update.committed = true;
  {
    std::lock_guard lock(structureMutex);
    for (AudioClip* c : clipPool) {
      if (!c) continue;
      const std::string name = std::to_string(c->id) + "_tw_" + token + ".wav";
      // Only clips written under this save's token get a new path. One that was not referenced
      // keeps the path it had.
      if (writtenNames.count(name) != 0) c->set_file_path(JoinPath(assetsDir, name).c_str());
    }
  }
  if (sameFile) {
    for (const std::string& file : previousAssets) {
      const std::string name = std::filesystem::path(file).filename().string();
      // snapshotNames is checked as well as assetNames, so an earlier file whose name this save
      // keeps is not retired.
      if (ctx.snapshotNames.count(name) == 0 && assetNames.count(name) == 0) retiredAssets.push_back(file);
    }
  }
  for (std::string& file : StrayAssetsOf(*this, assetsDir, ctx.snapshotNames, assetNames, startedAt)) {
    // A file can be both a previous asset and a stray one; the search keeps it from being listed
    // twice.
    if (std::find(retiredAssets.begin(), retiredAssets.end(), file) == retiredAssets.end()) {
      retiredAssets.push_back(std::move(file));
    }
  }
  savedRevision = generation;
  // Compares again instead of storing false: if the save began at revision 41 and an edit has
  // since made it 42, the session stays dirty.
  dirty.store(editRevision.load() != savedRevision);
  TW_LOG(3, 3) << "Archivo JSON guardado correctamente en: " << path << '\n';
  // This warning and the next do not change the result, which is still true. They are held back
  // during a recovery save, which would otherwise repeat them to the user.
  if (ctx.stateNotCaptured && recoverySaveInProgress.load() == 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=massive_x_state_not_captured path=" << path << '\n';
    InfoMessage info{-1, 0,
                     "Massive X: current plugin parameters were NOT saved. Save a preset inside Massive X "
                     "separately."};
    PublishInfoMessage(info);
  }
  if (!ctx.statesLeftOut.empty() && recoverySaveInProgress.load() == 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_states_left_out count=" << ctx.statesLeftOut.size()
                 << " path=" << path << '\n';
    InfoMessage info{-1, 0, LeftOutPluginStatesWarning(ctx.statesLeftOut, GetPreferencesSnapshot().uiLanguage == "ES")};
    PublishInfoMessage(info);
  }
  return true;
}

}  // namespace tw
