#pragma once
// A fixed-size picture of the session's routing and plug-in latencies for the UI's delay
// compensation report, filled by the core thread from the Song so that the UI event pump never
// walks the live session. Room for 69 tracks and 64 device output channels; a bigger session
// is marked incomplete.
#include <array>
#include <cstdint>
#include <type_traits>

namespace tw {

class PluginFactory;

struct PdcLatencySummary {
  uint64_t latencySamples = 0;
  uint8_t latencyKnown = 1;
  uint8_t refreshPending = 0;
};

struct PdcTrackEntry {
  static constexpr int kMaxOutputChannels = 64;

  int32_t trackId = -1;
  int32_t internalInputSourceTrackId = -1;
  int32_t returnIndex = -1;  // 0..3 for return tracks 1000..1003
  uint8_t buffersReady = 0;
  uint8_t routedToMaster = 0;
  uint8_t routedToPfl = 0;
  uint8_t pflEnabled = 0;
  uint8_t internalInputFromMaster = 0;
  uint8_t internalInputFromTrack = 0;
  int32_t sendMask = 0;  // bit n: send n above 1e-6
  std::array<int32_t, kMaxOutputChannels> outputChannels{};
  uint64_t outputChannelCount = 0;
  PdcLatencySummary pluginLatency;
};

struct PdcRouteSnapshot {
  static constexpr int kMaxTracks = 69;
  static constexpr int kMaxDeviceOutputs = 64;

  uint64_t projectSessionGeneration = 0;
  uint64_t sampleRate = 0;
  uint64_t trackCount = 0;
  uint64_t outputChannelCount = 0;
  std::array<int32_t, kMaxDeviceOutputs> outputChannelMap{};
  uint8_t masterReady = 0;
  uint8_t metronomePresent = 0;
  uint8_t metronomeRouteToPfl = 0;
  uint8_t complete = 1;
  PdcLatencySummary masterPluginLatency;
  std::array<int32_t, 2> masterOutputChannels{-1, -1};
  std::array<int32_t, 2> pflOutputChannels{-1, -1};
  std::array<uint8_t, 4> returnActive{1, 1, 1, 1};
  std::array<PdcTrackEntry, kMaxTracks> tracks{};
};

static_assert(std::is_trivially_copyable_v<PdcRouteSnapshot>);

// The latency summary of 32 plug-in slots: the sum over loaded, unbypassed plug-ins running at
// `sampleRate`; unknown when one reports a negative latency or runs at another rate. Core thread.
PdcLatencySummary SummarizeSlotLatency(const std::array<PluginFactory*, 32>& slots, uint64_t sampleRate);

}  // namespace tw
