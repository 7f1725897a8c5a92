#pragma once
// The event pump's process-wide memory between runs: last-send times, caches and flags of the
// messages it builds itself. One set per process; it survives web-view sessions and project
// loads. UI thread only.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tw {

struct TrackMeterRecord {
  int32_t id = 0;  // a track's internal id; -1 the master bus, -2 the PFL bus
  std::string key;
  float peakL = 0.0f, peakR = 0.0f, rmsL = 0.0f, rmsR = 0.0f;
  float recordPeakL = 0.0f, recordPeakR = 0.0f, recordRmsL = 0.0f, recordRmsR = 0.0f;
};

struct UiPumpState {
  int64_t lastTransportMs = 0;

  int64_t lastMeterRunMs = 0;
  int64_t lastTrackMetersMs = 0;
  int64_t lastMasteringDueMs = 0;
  int64_t lastEnginePerfMs = 0;
  std::unordered_map<int32_t, TrackMeterRecord> meterCache;  // what "trackMeters" last sent

  uint64_t lastCaptureVersion = UINT64_MAX;
  uint64_t lastCaptureSecond = UINT64_MAX;

  int64_t lastRecordStateMs = 0;
  bool lastRecording = false;
  bool lastPaused = false;
  bool recordStateSentOnce = false;
  bool recordClockRunning = false;
  int64_t recordClockStartMs = 0;
  int64_t recordClockAccumulatedMs = 0;

  // Input blocks lost while a take recorded, as far as the page was told (UINT64_MAX: not read
  // yet), and when it was last told (none yet: false).
  uint64_t recordInputLostTold = UINT64_MAX;
  bool recordInputLossToldOnce = false;
  int64_t lastRecordInputLossMs = 0;

  int64_t lastLatencyReportMs = 0;
  bool latencyReportBusy = false;
  // The last "pluginLatencyReport" posted, as text, and the web-view session it went to; empty
  // until one is posted and after a full refresh, so that the next report goes out again.
  std::string lastSentLatencyReport;
  uint64_t lastSentLatencyReportSession = 0;
  uint64_t lastLoggedPdcGeneration = 0;
  std::string lastLoggedPdcStatus;
  std::string lastLoggedPdcMode;
};

UiPumpState& GetUiPumpState();

}  // namespace tw
