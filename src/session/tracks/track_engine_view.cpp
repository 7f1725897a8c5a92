// The track as the engine sees it: lock-free reads for the block render, the master bus and the
// MIDI input, and the routing fields they read without the track's mutexes.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/preferences.h"
#include "session/tracks/track.h"
#include "session/tracks/track_process.h"
#include "session/tracks/track_process_internal.h"

namespace tw {

namespace {

// Matches whole, case-sensitive names; any other text, the empty string included, gives kOther.
// Turning the name into an enum here lets the render compare a value instead of a string that may
// be changing.
EngineOutputRoute RouteOf(std::string_view target) {
  if (target == "master") return EngineOutputRoute::kMaster;
  if (target == "pfl") return EngineOutputRoute::kPfl;
  return EngineOutputRoute::kOther;
}

}  // namespace

namespace {

// Copies a plain channel list into a fixed array of atomics that readers scan without a lock. The
// order of the count and entry stores is what keeps a reader inside valid entries.
template <class Live>
void PublishChannels(const std::vector<int32_t>& channels, Live& live, std::atomic<int32_t>& count) {
  // A list longer than the live array is cut to the array's size, so the published count never
  // exceeds the slots that exist.
  const size_t n = std::min<size_t>(channels.size(), live.size());
  // A reader between these stores sees at most the shorter of the two lists with entries of
  // either; every entry it sees is a channel number it checks against the device anyway.
  if (static_cast<size_t>(count.load(std::memory_order_relaxed)) > n) {
    // Shrinking lowers the count before entries are overwritten: going from 4 channels to 2 stores
    // count 2, then entries 0 and 1, then 2 again. Growing from 2 to 4 skips this store and raises
    // the count last.
    count.store(static_cast<int32_t>(n), std::memory_order_release);
  }
  for (size_t j = 0; j < n; ++j) live[j].store(channels[j], std::memory_order_relaxed);
  // The release store pairs with the acquire loads in engine_output_channel_count and
  // engine_output_channel: a reader that sees the grown count also sees the entries stored before
  // it.
  count.store(static_cast<int32_t>(n), std::memory_order_release);
}

}  // namespace

void Track::publish_out_channels_() { PublishChannels(outChannels, outChannelsLive, outChannelsLiveCount); }
void Track::publish_in_channels_() { PublishChannels(inChannels, inChannelsLive, inChannelsLiveCount); }

// Name and route must change together, so set the target through here. The name is a plain string
// that needs the caller's lock; engine_output_route reads only the atomic beside it.
void Track::set_output_target_locked_(std::string_view target) {
  outputTarget = target;
  outputRoute.store(RouteOf(target), std::memory_order_release);
}

int Track::engine_track_id() const { return id; }
int Track::engine_track_type() const { return type.load(std::memory_order_relaxed); }
bool Track::engine_is_active() const { return engineActive.load(std::memory_order_acquire); }
bool Track::engine_is_recording() const { return isRecording.load(std::memory_order_relaxed); }
bool Track::engine_is_triggered_for_recording() const {
  return isTriggeredForRecording.load();
}
bool Track::engine_is_armed() const { return armed != 0; }
bool Track::engine_is_selected() const { return selected; }
bool Track::engine_is_pfl() const { return pfl.load(std::memory_order_relaxed); }

int Track::engine_monitor_style() const { return monitorStyle.load(std::memory_order_relaxed); }
int Track::engine_monitor_auto_behavior() const { return monitorAutoBehavior; }
// Takes the first of the two gains that the pan law gives for the monitor mix, with the curve
// looked up again on each call.
float Track::engine_monitor_input_gain() const {
  return ComputePanGains(mon.load(std::memory_order_relaxed), GetMonMixCurve()).first;
}

// Sends run from 0 to 3; any other bus reads as silence instead of indexing past the array.
float Track::engine_send_level(int bus) const {
  if (bus < 0 || bus > 3) return 0.0f;
  return fx[static_cast<size_t>(bus)];
}
uint32_t Track::engine_send_pre_fader_mask() const { return static_cast<uint32_t>(fxPreMask); }

EngineOutputRoute Track::engine_output_route() const { return outputRoute.load(std::memory_order_acquire); }
int Track::engine_output_channel_count() const { return outChannelsLiveCount.load(std::memory_order_acquire); }
// The count is loaded again on each call, so an index taken from an earlier count can return -1
// once the list has shrunk. Callers must handle -1 even inside a loop bounded by
// engine_output_channel_count.
int Track::engine_output_channel(int j) const {
  if (j < 0 || j >= outChannelsLiveCount.load(std::memory_order_acquire)) return -1;
  return outChannelsLive[static_cast<size_t>(j)].load(std::memory_order_relaxed);
}

int Track::engine_internal_input_mode() const { return internalInputSourceKind; }
int Track::engine_internal_input_source_track_id() const { return internalInputSourceTrackId; }
int Track::engine_internal_input_tap_point() const { return internalInputTapPoint; }

// The pre-fader tap and the PFL tap are the same buffer, and only the post-fader tap differs. All
// three return references, so a caller sees whatever the buffer holds at the time of reading.
const EngineBufferSet& Track::engine_pre_fader_buffers() const { return outputBuffer; }
const EngineBufferSet& Track::engine_post_fader_buffers() const { return processBuffer; }
const EngineBufferSet& Track::engine_pfl_tap_buffers() const { return outputBuffer; }

int Track::engine_midi_input_device_id() const { return midiInputDeviceId; }

// Works on the published slot array, not on the slots being edited. No array yet counts as no
// instrument, and empty slots are skipped by the null test.
bool Track::engine_has_loaded_instrument() const {
  const PluginSlotArray_* slots = pluginSlotArrays_.published();
  if (!slots) return false;
  return std::any_of(slots->owner.begin(), slots->owner.end(), [](const std::shared_ptr<IPlugin>& p) {
    return p && p->isLoaded() && p->isInstrument();
  });
}

int Track::engine_last_process_micros() const { return lastProcessMicros.load(std::memory_order_relaxed); }
int Track::engine_heaviest_plugin_micros() const { return maxPluginMicrosThisBlock; }
int Track::engine_heaviest_plugin_slot() const { return slowestPluginSlotThisBlock; }
int64_t Track::engine_chain_latency() const { return chainLatency.load(std::memory_order_relaxed); }
// True while input is monitored or a take runs. The two flags are loaded one after the other, so
// the answer is not a single snapshot of both.
bool Track::engine_carries_live_input() const {
  return inputMonitored.load(std::memory_order_relaxed) || recordingActive.load(std::memory_order_relaxed);
}

// Walks each span in 64-byte steps, so 256 floats, or 1024 bytes, take 16 prefetches. A prefetch
// is only a hint and changes no data.
void Track::engine_prefetch_block() const {
  for (size_t k = 0; k < prefetchSpanCount; ++k) {
    const char* p = reinterpret_cast<const char*>(prefetchSpans[k].begin);
    const char* end = p + prefetchSpans[k].count * sizeof(float);
    for (; p < end; p += 64) __builtin_prefetch(p);
  }
}

// The two stores are independent and relaxed, so on their own they do not give a reader on another
// thread a matched pair of tempo and phase.
void Track::engine_set_tempo_and_bar_phase(double bpm, double barPhase) {
  blockTempo.store(bpm, std::memory_order_relaxed);
  blockBarPhase.store(barPhase, std::memory_order_relaxed);
}

}  // namespace tw
