#pragma once
// The "sessionInit" snapshot: the whole session in one message. Built in two phases: a plain
// copy taken under the Song's lock and the tracks' own locks, then JSON built with every lock
// released. UI thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

class Song;
class Track;

// Posts the snapshot of the Song to the view; the optional flag is the snapshot's "fullReset".
using SessionInitCallback = std::function<void(platform::WebView* webView, Song* song, std::optional<bool> fullReset)>;

struct SceneInitEntry {
  int32_t index = 0;
  std::string id;
  std::string name;
};

struct TrackInitSnapshot {
  int32_t index = -1;
  int32_t internalTrackId = 0;
  std::string id;
  std::string name;
  int32_t quantizeMode = 0;
  int32_t contentType = 0;
  int32_t midiOutputMode = 0;
  std::string midiInputDeviceName;
  int32_t midiInputDeviceId = -1;
  std::vector<int32_t> inputChannels;
  std::vector<int32_t> outputChannels;
  float volume = 0, gain = 0, pan = 0, mon = 0, feedback = 0;
  bool muted = false, solo = false, armed = false, reverse = false;
  int32_t reverseSyncMode = 0, monitorStyle = 0, monitorAutoBehavior = 0, currentScene = 0;
  bool playLock = false, autoSpread = false, layersRandomPanning = false, continuousOverdub = false;
  bool pfl = false, outToMaster = false, selected = false, isRecordMonitor = false;
  bool rmStartWithMaster = false, rmStartWithTransport = false, rmLinkStart = false;
  int32_t rmMaxRecordSeconds = 0;
  uint64_t rmCaptureWrittenFrames = 0;
  int32_t rmCaptureSampleRate = 0;
  uint32_t rmCaptureDroppedFrames = 0;
  uint32_t rmCaptureIssueMask = 0;
  std::array<float, 4> fx{};
  int32_t fxPreMask = 0;
  std::array<float, 3> eq{};
  std::array<std::string, 32> devices;
  std::array<bool, 32> pluginMissing{};
  std::array<bool, 32> pluginBypassed{};
  int32_t internalInputSourceTrackId = -1;
  int32_t internalInputTapPoint = 0;
  std::vector<bool> cellStopButtons;
};

struct SessionInitSnapshot {
  std::vector<TrackInitSnapshot> tracks;
  std::vector<SceneInitEntry> scenes;
  std::vector<std::string> sceneChainIds;
  bool sceneChainEnabled = false;
  bool sceneChainAutoEnabled = false;
  bool sceneChainPaused = false;
  bool sceneChainLoopEnabled = false;
  bool sceneChainRecordLoopEnabled = false;
  std::string sceneChainAutoMode = "SceneCycleBar";
  int32_t sceneChainCursor = 0;
  int32_t sceneChainActiveStep = -1;
  int32_t currentScene = 0;
  int32_t pendingSceneIndex = -1;
  bool hasPendingSceneChange = false;
  bool pendingFromSceneChain = false;
  uint64_t sceneRuntimeSerial = 0;
  float globalMidiSwingRatio = 0.5f;
  int32_t globalMidiSwingResolution = 0;
  bool globalTimeStretchEnabled = false;
  uint64_t transportEpoch = 0;
};

// Phase one: the copy (defaults without a Song).
SessionInitSnapshot CollectSessionInitSnapshot(Song* song);
// One track's copy; `index` is its position in the track list.
TrackInitSnapshot CaptureTrackInitSnapshot(Track* track, int index);
// The track object; null for a negative index.
nlohmann::json BuildTrackInitJson(const TrackInitSnapshot& track);
// Adds the scene-chain members to `message`.
void AppendSceneChainStateJson(nlohmann::json& message, const SessionInitSnapshot& snapshot);
// The complete "sessionInit" object ("projectSessionGeneration" only with a Song, "fullReset"
// only when given).
nlohmann::json BuildSessionInitJson(Song* song, std::optional<bool> fullReset = std::nullopt);

}  // namespace tw
