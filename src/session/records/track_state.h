#pragma once
// The snapshot a track publishes after a change of its launch state or settings; the UI
// thread turns it into a "trackState" message. Built on the core or UI thread, copied
// into a UiEvent, read on the UI thread.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct TrackState {
  int32_t trackId = 0;
  std::string name;
  bool recording = false;
  bool playing = false;
  bool triggeredForRecording = false;
  bool triggeredForPlaying = false;
  int32_t pendingCellScene = -1;
  bool muted = false;
  bool solo = false;
  bool armed = false;
  bool reverse = false;
  int32_t reverseSyncMode = 0;
  bool autoSpread = false;
  bool layersRandomPanning = true;
  bool playLock = false;
  bool continuousOverdub = false;
  bool pfl = false;
  bool selected = false;
  int32_t quantizeMode = 0;
  int32_t monitorStyle = 2;
  int32_t monitorAutoBehavior = -1;
  float volume = 1.0f;
  float gain = 1.0f;
  float pan = 0.5f;
  float mon = 0.5f;
  float feedback = 1.0f;
  int32_t fadeIn = 100;
  int32_t fadeOut = 100;
  int32_t currentScene = 0;    // "currentScene"
  int32_t numLayers = 0;       // "numLayers": live layers of the current cell, 0 without one
  int32_t currentLayerId = -1; // "currentLayerId": Id of the last live layer in pool order
  int32_t reserved = 0;        // always 0
  float fx[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // "fx": send levels A..D, clamped to [0, 1]
  int32_t fxPreMask = 0;
  float eq[3] = {0.0f, 0.0f, 0.0f};
  std::vector<int32_t> inChannels;
  std::vector<int32_t> outChannels;  // {-2, -2} when the output target is "pfl"
  bool outToMaster = true;           // "outToMaster"
  bool isRecordMonitor = false;      // "isRecordMonitor"
  bool rmStartWithMaster = false;
  bool rmStartWithTransport = false;
  bool rmLinkStart = false;
  int32_t rmMaxRecordSeconds = 120;
  uint64_t rmCaptureWrittenFrames = 0;
  int32_t rmCaptureSampleRate = 44100;
  uint32_t rmCaptureDroppedFrames = 0;
  uint32_t rmCaptureIssueMask = 0;
  float rmsVolL = 0.0f;  // "rmsVolL"
  float rmsVolR = 0.0f;  // "rmsVolR"
  int32_t internalInputSourceTrackId = -1;  // source track id, -2 for the hardware mix, else -1
  int32_t internalInputTapPoint = 0;
};

}  // namespace tw
