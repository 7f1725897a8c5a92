/*
 * Produces the "sessionInit" message that gives the page the whole state of tracks, scenes and
 * scene chain. Live objects are first copied into plain snapshots under their locks, and the JSON
 * is then built from the copies, so the structure lock is not held during formatting. The
 * structure lock is taken first and the per-track locks inside it; other code that needs both must
 * keep this order to avoid a deadlock. A null Song still gives a message, built from the
 * snapshot's default values.
 */
#include "ui/publish/session_init.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"

namespace tw {
namespace {

// std::clamp lets a NaN through, and the JSON library writes non-finite numbers as null, so such
// levels become 0 first.
float CleanSendLevel(float v) {
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// Ids are one-based: index 0 is "sc1".
std::string SceneId(int index) { return "sc" + std::to_string(index + 1); }

}  // namespace

// Copies one track. Its mutexes are taken one after another, never two at once, and held just for
// the copy. CollectSessionInitSnapshot calls this with the Song's structure lock held, which keeps
// the track list unchanged meanwhile.
TrackInitSnapshot CaptureTrackInitSnapshot(Track* track, int index) {
  TrackInitSnapshot s;
  if (track == nullptr) return s;
  s.index = index;
  s.internalTrackId = track->id;
  s.id = FormatTrackPositionForUi(index);
  {
    std::lock_guard lock(track->nameMutex);
    s.name = track->name;
  }
  s.quantizeMode = track->quantizeMode;
  s.contentType = track->type.load(std::memory_order_relaxed);
  s.midiOutputMode = track->midiOutputMode.load();
  {
    std::lock_guard lock(track->midiInputMutex);
    s.midiInputDeviceName = track->midiInputDeviceName;
  }
  s.midiInputDeviceId = track->midiInputDeviceId;
  {
    std::lock_guard lock(track->channelsMutex);
    s.inputChannels = track->inChannels;
    s.outputChannels = track->outChannels;
  }
  // The target is copied out so that the routing lock is not held while the channel list is
  // extended.
  std::string route;
  {
    std::lock_guard lock(track->routingMutex);
    route = track->outputTarget;
  }
  // A PFL target is shown to the page as two extra channels of value -2, appended after the real
  // ones.
  if (route == "pfl") {
    s.outputChannels.push_back(-2);
    s.outputChannels.push_back(-2);
  }
  // The atomics are read one by one, so the values may stem from slightly different moments.
  s.volume = track->volume.load(std::memory_order_relaxed);
  s.gain = track->gain.load(std::memory_order_relaxed);
  s.pan = track->pan;
  s.mon = track->mon.load(std::memory_order_relaxed);
  s.feedback = track->feedback;
  s.muted = track->muted.load(std::memory_order_relaxed);
  s.solo = track->solo;
  s.armed = track->armed != 0;
  s.reverse = track->reverse;
  s.reverseSyncMode = track->reverseSyncMode;
  s.monitorStyle = track->monitorStyle.load(std::memory_order_relaxed);
  s.monitorAutoBehavior = track->monitorAutoBehavior;
  s.currentScene = track->currentSceneIndex;
  s.playLock = track->playLock;
  s.autoSpread = track->autoSpread;
  s.layersRandomPanning = track->layersRandomPanning;
  s.continuousOverdub = track->continuousOverdub;
  s.pfl = track->pfl.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(track->routingMutex);
    s.outToMaster = track->outputTarget == "master";
  }
  s.selected = track->selected;
  // Either the content type 2 or the separate flag makes the track count as a record monitor.
  s.isRecordMonitor = s.contentType == 2 || track->recordMonitorFlag;
  s.rmStartWithMaster = track->rmStartWithMaster;
  s.rmStartWithTransport = track->rmStartWithTransport;
  s.rmLinkStart = track->rmLinkStart;
  s.rmMaxRecordSeconds = track->rmMaxRecordSeconds;
  s.rmCaptureWrittenFrames = track->rmCaptureWrittenFrames.load(std::memory_order_relaxed);
  s.rmCaptureDroppedFrames = track->rmCaptureDroppedFrames.load(std::memory_order_relaxed);
  s.rmCaptureIssueMask = track->rmCaptureIssueMask.load(std::memory_order_relaxed);
  s.rmCaptureSampleRate = track->rmCaptureSampleRate;
  s.cellStopButtons.reserve(track->scenes.size());
  for (Scene* scene : track->scenes) {
    // An empty scene slot counts as having its stop button enabled, which keeps the list as long
    // as the scene list.
    s.cellStopButtons.push_back(scene == nullptr || scene->StopButtonEnabled.load(std::memory_order_acquire));
  }
  // Folds kind and id into one number: a track id for kind 1, -2 for kind 2, and -1 for no source.
  // BuildTrackInitJson depends on these values.
  switch (track->internalInputSourceKind) {
    case 1: s.internalInputSourceTrackId = track->internalInputSourceTrackId; break;
    case 2: s.internalInputSourceTrackId = -2; break;
    default: s.internalInputSourceTrackId = -1; break;
  }
  s.internalInputTapPoint = track->internalInputTapPoint;
  for (size_t i = 0; i < 4; ++i) s.fx[i] = CleanSendLevel(track->fx[i]);
  s.fxPreMask = track->fxPreMask;
  for (size_t i = 0; i < s.eq.size(); ++i) s.eq[i] = track->eq[i];
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    std::string name;
    bool missing = false;
    bool bypassed = false;
    PluginFactory* holder = track->pluginSlots[static_cast<size_t>(slot)];
    if (holder != nullptr && holder->hasPlugin()) {
      bypassed = holder->isBypassed();
      // The pointer is tested again although hasPlugin() said yes, so a null result leaves the
      // name empty and falls through to the recorded name.
      if (auto plugin = holder->getPlugin()) name = plugin->getName();
    }
    // A loaded plug-in's name wins. Without one, the name recorded for a missing plug-in is used
    // and flagged; with neither, the slot is sent as an empty name that is not missing.
    if (name.empty()) {
      std::string recorded;
      if (track->get_missing_plugin(slot, &recorded)) {
        name = recorded;
        missing = true;
      }
    }
    s.devices[static_cast<size_t>(slot)] = std::move(name);
    s.pluginMissing[static_cast<size_t>(slot)] = missing;
    s.pluginBypassed[static_cast<size_t>(slot)] = bypassed;
  }
  return s;
}

SessionInitSnapshot CollectSessionInitSnapshot(Song* song) {
  SessionInitSnapshot s;
  if (song == nullptr) return s;
  // These values are read before the structure lock is taken, so they may be slightly older than
  // the rest.
  s.globalMidiSwingRatio = song->get_global_midi_swing_ratio();
  s.globalMidiSwingResolution = song->get_global_midi_swing_resolution();
  s.globalTimeStretchEnabled = song->globalTimeStretchEnabled.load(std::memory_order_relaxed);
  s.transportEpoch = song->engine_transport_epoch();
  // Held until the function returns, so tracks, scenes and chain state match each other. The
  // getters below run under it; check for a second lock of the same mutex before changing one of
  // them.
  std::lock_guard lock(song->structureMutex);
  s.tracks.reserve(song->tracks.size());
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    // Empty slots are skipped, but the index stays the position in the Song: with slot 1 empty,
    // the tracks carry 0 and 2.
    if (song->tracks[i] != nullptr) s.tracks.push_back(CaptureTrackInitSnapshot(song->tracks[i], static_cast<int>(i)));
  }
  for (int i = 0; i < song->sceneCount; ++i) s.scenes.push_back({i, SceneId(i), song->get_scene_name(i)});
  s.sceneChainIds = song->get_scene_chain_ids();
  s.sceneChainEnabled = song->get_scene_chain_enabled();
  s.sceneChainAutoEnabled = song->get_scene_chain_auto_enabled();
  s.sceneChainPaused = song->get_scene_chain_paused();
  s.sceneChainLoopEnabled = song->get_scene_chain_loop_enabled();
  s.sceneChainRecordLoopEnabled = song->get_scene_chain_record_loop_enabled();
  s.sceneChainAutoMode = song->get_scene_chain_auto_mode();
  s.sceneChainCursor = song->get_scene_chain_cursor();
  s.sceneChainActiveStep = song->get_scene_chain_active_step();
  s.currentScene = song->currentScene;
  s.sceneRuntimeSerial = song->get_scene_runtime_serial();
  int pendingScene = -1;
  bool fromChain = false;
  s.hasPendingSceneChange = song->get_pending_scene_change(pendingScene, fromChain);
  // Without a pending change the two fields keep their defaults, and AppendSceneChainStateJson
  // checks the flag before reading them.
  if (s.hasPendingSceneChange) {
    s.pendingSceneIndex = pendingScene;
    s.pendingFromSceneChain = fromChain;
  }
  return s;
}

nlohmann::json BuildTrackInitJson(const TrackInitSnapshot& t) {
  // A negative index marks a snapshot without a track and gives JSON null instead of an object.
  if (t.index < 0) return nullptr;
  auto floats = [](const auto& values) {
    nlohmann::json array = nlohmann::json::array();
    for (float v : values) array.push_back(static_cast<double>(v));
    return array;
  };
  nlohmann::json j = {
      {"id", t.id},
      {"index", t.index},
      {"internalTrackId", t.internalTrackId},
      {"name", t.name},
      {"quantizeMode", t.quantizeMode},
      {"contentType", t.contentType},
      {"midiOutputMode", t.midiOutputMode},
      {"midiInputDeviceName", t.midiInputDeviceName},
      {"midiInputDeviceId", t.midiInputDeviceId},
      {"inputChannels", t.inputChannels},
      {"outputChannels", t.outputChannels},
      {"volume", static_cast<double>(t.volume)},
      {"gain", static_cast<double>(t.gain)},
      {"pan", static_cast<double>(t.pan)},
      {"mon", static_cast<double>(t.mon)},
      {"feedback", static_cast<double>(t.feedback)},
      {"muted", t.muted},
      {"solo", t.solo},
      {"armed", t.armed},
      {"reverse", t.reverse},
      {"reverseSyncMode", t.reverseSyncMode},
      {"monitorStyle", t.monitorStyle},
      {"monitorAutoBehavior", t.monitorAutoBehavior},
      {"currentScene", t.currentScene},
      {"playLock", t.playLock},
      {"autoSpread", t.autoSpread},
      {"layersRandomPanning", t.layersRandomPanning},
      {"continuousOverdub", t.continuousOverdub},
      {"pfl", t.pfl},
      {"outToMaster", t.outToMaster},
      {"selected", t.selected},
      {"isRecordMonitor", t.isRecordMonitor},
      {"rmStartWithMaster", t.rmStartWithMaster},
      {"rmStartWithTransport", t.rmStartWithTransport},
      {"rmLinkStart", t.rmLinkStart},
      {"rmMaxRecordSeconds", t.rmMaxRecordSeconds},
      {"rmCaptureWrittenFrames", t.rmCaptureWrittenFrames},
      {"rmCaptureSampleRate", t.rmCaptureSampleRate},
      {"rmCaptureDroppedFrames", t.rmCaptureDroppedFrames},
      {"rmCaptureIssueMask", t.rmCaptureIssueMask},
      {"internalInputTapPoint", t.internalInputTapPoint},
      {"fx", floats(t.fx)},
      {"fxPreMask", t.fxPreMask},
      {"eq", floats(t.eq)},
      {"devices", t.devices},
      {"pluginMissing", t.pluginMissing},
      {"pluginBypassed", t.pluginBypassed},
  };
  nlohmann::json stops = nlohmann::json::array();
  for (bool b : t.cellStopButtons) stops.push_back(b);
  j["cellStopButtons"] = std::move(stops);
  // The page gets three forms: a formatted id for a track, the number -2, or null for no source.
  // An id that cannot be formatted also becomes null.
  if (t.internalInputSourceTrackId >= 0) {
    const std::string visible = FormatUiTrackId(t.internalInputSourceTrackId);
    j["internalInputSourceTrackId"] = visible.empty() ? nlohmann::json(nullptr) : nlohmann::json(visible);
  } else if (t.internalInputSourceTrackId == -2) {
    j["internalInputSourceTrackId"] = -2;
  } else {
    j["internalInputSourceTrackId"] = nullptr;
  }
  return j;
}

// Writes the chain and scene fields into an existing object, replacing keys of the same name.
void AppendSceneChainStateJson(nlohmann::json& j, const SessionInitSnapshot& s) {
  j["sceneChainIds"] = s.sceneChainIds;
  j["sceneChainEnabled"] = s.sceneChainEnabled;
  j["sceneChainAutoEnabled"] = s.sceneChainAutoEnabled;
  j["sceneChainPaused"] = s.sceneChainPaused;
  j["sceneChainLoopEnabled"] = s.sceneChainLoopEnabled;
  j["sceneChainRecordLoopEnabled"] = s.sceneChainRecordLoopEnabled;
  j["sceneChainAutoMode"] = s.sceneChainAutoMode;
  j["sceneChainCursor"] = s.sceneChainCursor;
  j["sceneChainActiveStep"] = s.sceneChainActiveStep;
  j["currentScene"] = s.currentScene;
  j["currentSceneId"] = SceneId(s.currentScene);
  j["pendingSceneIndex"] = s.hasPendingSceneChange ? s.pendingSceneIndex : -1;
  j["pendingSceneId"] = s.hasPendingSceneChange && s.pendingSceneIndex >= 0 ? SceneId(s.pendingSceneIndex) : "";
  // "Launch" is true for any pending scene, "change" only when it differs from the current one.
  // With scene 2 current and 2 pending, launch is true and change is false.
  j["hasPendingSceneLaunch"] = s.hasPendingSceneChange;
  j["hasPendingSceneChange"] = s.hasPendingSceneChange && s.pendingSceneIndex != s.currentScene;
  j["pendingSceneChainAuto"] = s.hasPendingSceneChange && s.pendingFromSceneChain;
  j["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
}

nlohmann::json BuildSessionInitJson(Song* song, std::optional<bool> fullReset) {
  const SessionInitSnapshot s = CollectSessionInitSnapshot(song);
  nlohmann::json message = {{"type", "sessionInit"}};
  // Left out without a Song. "fullReset" likewise appears only when the caller gave a value, so a
  // missing key and false remain distinct.
  if (song != nullptr) message["projectSessionGeneration"] = song->projectSessionGeneration.load(std::memory_order_acquire);
  if (fullReset.has_value()) message["fullReset"] = *fullReset;
  nlohmann::json tracks = nlohmann::json::array();
  for (const auto& track : s.tracks) tracks.push_back(BuildTrackInitJson(track));
  message["tracks"] = std::move(tracks);
  nlohmann::json scenes = nlohmann::json::array();
  for (const auto& scene : s.scenes) scenes.push_back({{"id", scene.id}, {"index", scene.index}, {"name", scene.name}});
  message["scenes"] = std::move(scenes);
  message["globalMidiSwingRatio"] = static_cast<double>(s.globalMidiSwingRatio);
  message["globalMidiSwingResolution"] = s.globalMidiSwingResolution;
  message["globalTimeStretchEnabled"] = s.globalTimeStretchEnabled;
  message["transportEpoch"] = s.transportEpoch;
  // Maps the ratio to a 0 to 1 amount: 0.5 gives 0, 0.6 gives 0.6, and two thirds gives 1. Values
  // beyond either end are clamped, while the raw ratio is sent beside it.
  float swing = (s.globalMidiSwingRatio - 0.5f) * 6.0f;
  if (swing > 1.0f) {
    swing = 1.0f;
  } else if (swing < 0.0f) {
    swing = 0.0f;
  }
  message["globalMidiSwing"] = static_cast<double>(swing);
  AppendSceneChainStateJson(message, s);
  AttachUiBusStats(message);
  return message;
}

}  // namespace tw
