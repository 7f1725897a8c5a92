#pragma once
// The snapshot of one track's launch state and settings that the page shows; the UI thread
// turns it into a "trackState" message. Built on the UI thread (from the notice that stands for
// it, or for the page's full refresh), or where the state of a track of no song changed. Each
// field name is its page key; the defaults are the values reported for a track that does not
// exist.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct TrackState {
  int32_t trackId = -1;
  std::string name;
  bool isRecording = false;
  bool isPlaying = false;
  bool isTriggeredForRecording = false;  // a quantised record start is pending
  bool isTriggeredForPlaying = false;    // a quantised play start is pending
  int32_t pendingCellScene = -1;
  bool muted = false;
  bool solo = false;
  bool armed = false;
  bool reverse = false;
  int32_t reverseSyncMode = 0;
  bool autoSpread = false;
  bool layersRandomPanning = false;
  bool playLock = false;
  bool continuousOverdub = false;
  bool pfl = false;
  bool selected = false;
  int32_t quantizeMode = 0;
  int32_t monitorStyle = 0;
  int32_t monitorAutoBehavior = -1;
  float volume = 1.0f;
  float gain = 1.0f;
  float pan = 0.0f;
  float mon = 0.0f;
  float feedback = 0.0f;
  int32_t fadeIn = 0;   // carried, not rendered to JSON
  int32_t fadeOut = 0;  // carried, not rendered to JSON
  int32_t currentScene = 0;
  int32_t numLayers = 0;        // live layers of the current cell, 0 without one
  int32_t currentLayerId = -1;  // Id of the last live layer in pool order
  bool canUndoLayer = false;    // numLayers > 0
  bool canRedoLayer = false;    // the current cell's release list is not empty
  float fx[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // send levels, each in [0, 1]
  uint32_t fxPreMask = 0;                  // bit i for send i
  float eq[3] = {0.0f, 0.0f, 0.0f};
  std::vector<int32_t> inChannels;
  std::vector<int32_t> outChannels;  // {-2, -2} when the output target is "pfl"
  bool outToMaster = true;
  bool isRecordMonitor = false;
  bool rmStartWithMaster = false;
  bool rmStartWithTransport = false;
  bool rmLinkStart = false;
  int32_t rmMaxRecordSeconds = 120;
  uint64_t rmCaptureWrittenFrames = 0;
  int32_t rmCaptureSampleRate = 44100;
  uint32_t rmCaptureDroppedFrames = 0;
  uint32_t rmCaptureIssueMask = 0;
  float rmsVolL = 0.0f;
  float rmsVolR = 0.0f;
  int32_t internalInputSourceTrackId = -1;  // source track id, -2 for the master bus, else -1
  int32_t internalInputTapPoint = 0;
};

}  // namespace tw
