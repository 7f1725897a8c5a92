// The polled level meters ("trackMeters", "nativeMasteringMeters"), the engine load
// ("enginePerf") and the MIDI pedal messages ("midiPedalEvents"), each held to its own cadence
// so their rates never follow the engine's.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "runtime/preferences.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "plugins/plugin_factory.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/publish/ui_meter_rules.h"
#include "ui/publish/ui_pump_state.h"
#include "ui/publish/ui_pump_steps.h"

namespace tw {
namespace {

// Caps the work of one PumpMidiPedalEvents run; events beyond the 64th wait in the song's queue
// for a later run.
constexpr int kPedalMessagesPerRun = 64;
// The shortest gap between two meter runs, in the same milliseconds as `now`; 16 allows about 62
// runs a second.
constexpr int64_t kMeterPeriodMs = 16;
constexpr int64_t kMasteringPeriodMs = 120;
// Levels that have not changed are still posted again once this long has passed since the last
// "trackMeters" message.
constexpr int64_t kTrackMetersRepeatMs = 200;
constexpr int64_t kEnginePerfPeriodMs = 120;

// Holds copies of a plugin's readings, so that the JSON can be built after the structure lock is
// released.
struct MasteringMeterRecord {
  std::string trackKey;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  bool bypassed = false;
  MasteringMeters::Snapshot readings;
  bool loudnessResetPending = false;
};

void CollectMasteringMeters(const std::array<PluginFactory*, 32>& slots, const std::string& key,
                            std::vector<MasteringMeterRecord>& out) {
  for (int slot = 0; slot < 32; ++slot) {
    PluginFactory* holder = slots[static_cast<size_t>(slot)];
    if (holder == nullptr) {
      continue;
    }
    // The shared pointer keeps the plugin alive while the raw `mastering` pointer below is in use.
    // An empty holder needs no test of its own, since a `dynamic_cast` of null gives null and the
    // slot is skipped.
    std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    auto* mastering = dynamic_cast<NativeMasteringPlugin*>(plugin.get());
    if (mastering == nullptr) {
      continue;
    }
    // `slot` is the real slot index, gaps included: a mastering plugin alone in slot 5 is reported
    // as 5, not 0.
    out.push_back(MasteringMeterRecord{key, slot, mastering->getInstanceSerial(), holder->isBypassed(),
                                       mastering->meters().read(), mastering->meters().isLoudnessResetRequested()});
  }
}

// The four relaxed loads are independent, so one record can mix values from neighbouring updates.
// That is enough for a display, but not for exact arithmetic between them.
void ReadLevels(TrackMeterRecord& r, const Master::Meters& meters) {
  r.peakL = meters.peak[0].load(std::memory_order_relaxed);
  r.peakR = meters.peak[1].load(std::memory_order_relaxed);
  r.rmsL = meters.rms[0].load(std::memory_order_relaxed);
  r.rmsR = meters.rms[1].load(std::memory_order_relaxed);
}

// Compares with the levels last posted, found by id. A record that was never posted counts as
// changed, which gets its first values sent even if they are zero.
bool BusRecordChanged(const UiPumpState& state, const TrackMeterRecord& r) {
  auto it = state.meterCache.find(r.id);
  if (it == state.meterCache.end()) {
    return true;
  }
  const TrackMeterRecord& c = it->second;
  return MeterValueChanged(c.peakL, r.peakL) || MeterValueChanged(c.peakR, r.peakR) ||
         MeterValueChanged(c.rmsL, r.rmsL) || MeterValueChanged(c.rmsR, r.rmsR);
}

bool TrackRecordChanged(const UiPumpState& state, const TrackMeterRecord& r) {
  auto it = state.meterCache.find(r.id);
  // The key is compared as well as the levels: a track that moved to another position keeps its
  // id, and the page must get the new key even when its levels stand still.
  if (it == state.meterCache.end() || it->second.key != r.key) {
    return true;
  }
  const TrackMeterRecord& c = it->second;
  return BusRecordChanged(state, r) || MeterValueChanged(c.recordPeakL, r.recordPeakL) ||
         MeterValueChanged(c.recordPeakR, r.recordPeakR) || MeterValueChanged(c.recordRmsL, r.recordRmsL) ||
         MeterValueChanged(c.recordRmsR, r.recordRmsR);
}

nlohmann::json LevelJson(const TrackMeterRecord& r, bool withRecord) {
  nlohmann::json j{{"trackId", r.key},
                   {"peak", static_cast<double>(r.peakR > r.peakL ? r.peakR : r.peakL)},
                   {"rms", static_cast<double>((r.rmsL + r.rmsR) * 0.5f)},
                   {"peakL", static_cast<double>(r.peakL)},
                   {"peakR", static_cast<double>(r.peakR)},
                   {"rmsL", static_cast<double>(r.rmsL)},
                   {"rmsR", static_cast<double>(r.rmsR)}};
  if (withRecord) {
    j["recordPeakL"] = static_cast<double>(r.recordPeakL);
    j["recordPeakR"] = static_cast<double>(r.recordPeakR);
    j["recordRmsL"] = static_cast<double>(r.recordRmsL);
    j["recordRmsR"] = static_cast<double>(r.recordRmsR);
  }
  return j;
}

nlohmann::json MasteringJson(const MasteringMeterRecord& m) {
  return nlohmann::json{{"trackId", m.trackKey},
                        {"slot", m.slot},
                        {"instanceId", m.instanceId},
                        {"bypassed", m.bypassed},
                        {"sequence", m.readings.sequence},
                        {"peak", static_cast<double>(m.readings.peak)},
                        {"truePeak", static_cast<double>(m.readings.truePeak)},
                        {"rms", static_cast<double>(m.readings.rms)},
                        {"compressorGain", static_cast<double>(m.readings.compressorGain)},
                        {"limiterGain", static_cast<double>(m.readings.limiterGain)},
                        {"momentaryLufs", static_cast<double>(m.readings.momentaryLufs)},
                        {"shortTermLufs", static_cast<double>(m.readings.shortTermLufs)},
                        {"integratedLufs", static_cast<double>(m.readings.integratedLufs)},
                        {"loudnessResetPending", m.loudnessResetPending}};
}

}  // namespace

// Gathers the master's slots into the array type that CollectMasteringMeters takes. The pointers
// are borrowed, so the array must not be kept after the structure lock is released.
std::array<PluginFactory*, 32> MasterSlots(Master& master) {
  std::array<PluginFactory*, 32> slots{};
  for (int slot = 0; slot < 32; ++slot) {
    slots[static_cast<size_t>(slot)] = master.plugin_slot(slot);
  }
  return slots;
}

bool MeterValueChanged(float previous, float current) {
  const float p = std::isfinite(previous) ? previous : 0.0f;
  const float c = std::isfinite(current) ? current : 0.0f;
  // Without this test a fall from 0.0005 to 0 would be too small to count, and the meter would
  // keep showing a trace of signal after it stopped. The reverse, 0 to 0.0005, does not count.
  if (c == 0.0f && p != 0.0f) {
    return true;
  }
  return std::fabs(c - p) > 0.001f;
}

bool IsTrackMeterLive(const Track* track) {
  if (track == nullptr || !track->engineActive.load(std::memory_order_relaxed) || track->is_return_track()) {
    return false;
  }
  // Playing or recording settles it before the monitor style is looked at.
  if (track->isPlaying.load(std::memory_order_relaxed) || track->isRecording.load(std::memory_order_relaxed)) {
    return true;
  }
  const int32_t style = track->monitorStyle.load(std::memory_order_relaxed);
  if (style == MonitorStyle::kInputOnly) {
    return true;
  }
  // From here on the style is auto; any style other than input-only and auto shows nothing on a
  // track that neither plays nor records.
  if (style != MonitorStyle::kAuto) {
    return false;
  }
  if (track->is_armed()) {
    return true;
  }
  const int32_t kind = track->type.load(std::memory_order_relaxed);
  // An armed track of any kind has already passed. Unarmed, only audio and record-monitor tracks
  // can go on to the auto behaviour.
  if (kind != TrackType::kAudio && kind != TrackType::kRecordMonitor && !track->is_record_monitor()) {
    return false;
  }
  // The preference is asked only when the track defers to it; otherwise the track's own setting
  // decides, and just `kAlways` allows monitoring without arm.
  const bool allowed = track->monitorAutoBehavior == MonitorAutoBehavior::kByPreference
                           ? GetMonitorAutoIndependentOfArm()
                           : track->monitorAutoBehavior == MonitorAutoBehavior::kAlways;
  return allowed && track->mon.load(std::memory_order_relaxed) < 1.0f;
}

bool IsReturnTrackMeterLive(Song& song, const Track* track) {
  if (track == nullptr || !track->engineActive.load(std::memory_order_relaxed) || !track->is_return_track()) {
    return false;
  }
  if (song.transportRunning.load(std::memory_order_relaxed) || song.is_any_track_recording()) {
    return true;
  }
  // Turns the track id into a send index: 1002 reads send 2 of the other tracks. An id outside
  // 1000 to 1003 has no send to look up and counts as not live.
  const int32_t returnIndex = track->id - 1000;
  if (returnIndex < 0 || returnIndex > 3) {
    return false;
  }
  // Looks for one live source. Return tracks are skipped, so a return is not made live by another
  // return, and IsTrackMeterLive never leads back into this function.
  for (const Track* other : song.tracks) {
    if (other == nullptr || other == track || other->is_return_track() ||
        !other->engineActive.load(std::memory_order_relaxed)) {
      continue;
    }
    if (other->get_fx_send(returnIndex) > 0.000001f && IsTrackMeterLive(other)) {
      return true;
    }
  }
  return false;
}

// Each stage is loaded by itself, so a sum taken while the engine is updating them can combine
// stages of two blocks.
uint32_t EngineBlockStageMicros(const AudioServer& server) {
  const auto part = [](const std::atomic<int32_t>& micros) {
    return static_cast<uint32_t>(micros.load(std::memory_order_relaxed));
  };
  return part(server.blockSetupMicros) + part(server.blockMidiMicros) + part(server.blockTracksMicros) +
         part(server.blockHwMixMicros) + part(server.blockMasterMicros);
}

// Leaves `id` and `key` alone, so a silenced record can still be compared and posted, as zeros.
void ClearTrackMeterLevels(TrackMeterRecord& record) {
  record.peakL = record.peakR = record.rmsL = record.rmsR = 0.0f;
  record.recordPeakL = record.recordPeakR = record.recordRmsL = record.recordRmsR = 0.0f;
}

void PumpMidiPedalEvents(platform::WebView* webView, Song& song) {
  // The page's wish is read once and passed to the song on each run, so a change of subscription
  // takes effect at the next run.
  const bool subscribed = MidiPedalSubscribed.load(std::memory_order_acquire) != 0;
  song.set_midi_pedal_subscribed(subscribed);
  nlohmann::json events = nlohmann::json::array();
  MidiPedalEvent event;
  // The count is tested before the pop; the other way round, the 65th event would be taken from
  // the queue and lost. Events are popped even without a subscriber, so that old pedal moves do
  // not pile up and reach a page that subscribes later.
  for (int i = 0; i < kPedalMessagesPerRun && song.pop_midi_pedal_event(event); ++i) {
    if (subscribed && webView != nullptr) {
      events.push_back(nlohmann::json{{"status", event.status}, {"data1", event.data1}, {"data2", event.data2}});
    }
  }
  if (events.empty()) {
    return;
  }
  // The generation is read when the message is built, not when the events were queued.
  PostJsonToWebView(webView, nlohmann::json{{"type", "midiPedalEvents"},
                                            {"projectSessionGeneration",
                                             song.projectSessionGeneration.load(std::memory_order_acquire)},
                                            {"events", std::move(events)}});
}

namespace {

// What one meter run reads under the structure lock.
struct MeterReading {
  std::vector<TrackMeterRecord> tracks;
  std::vector<MasteringMeterRecord> mastering;
  // The buses share the meter cache with the tracks, so -1 and -2 must stay different from any
  // track id.
  TrackMeterRecord master{-1, "master"};
  TrackMeterRecord pfl{-2, "pfl"};
  bool liveToMaster = false;  // a live track sounds into the master bus
  bool liveToPfl = false;     // ... or into the PFL bus
};

// Every track's levels (zero where the meter is not live), and the mastering meters of its
// slots when they are due.
void ReadTrackMeters(Song& song, bool masteringDue, MeterReading& out) {
  for (size_t p = 0; p < song.tracks.size(); ++p) {
    Track* track = song.tracks[p];
    if (track == nullptr) {
      continue;
    }
    TrackMeterRecord r;
    r.id = track->id;
    // The key follows the position in `song.tracks`, where null entries count too, while the id
    // belongs to the track. The cache goes by id and the page by key.
    r.key = FormatTrackPositionForUi(p);
    r.peakL = track->get_peak_l();
    r.peakR = track->get_peak_r();
    r.rmsL = track->get_rms_vol_l();
    r.rmsR = track->get_rms_vol_r();
    r.recordPeakL = track->get_record_peak_l();
    r.recordPeakR = track->get_record_peak_r();
    r.recordRmsL = track->get_record_rms_l();
    r.recordRmsR = track->get_record_rms_r();
    const bool isReturn = track->type.load(std::memory_order_relaxed) == TrackType::kReturn;
    const bool live = isReturn ? IsReturnTrackMeterLive(song, track) : IsTrackMeterLive(track);
    // A track that is not live is kept with zeros instead of being left out. The comparison then
    // sees the fall to 0, and the page's meter drops.
    if (!live) {
      ClearTrackMeterLevels(r);
    } else {
      const std::string target = track->get_output_target();
      const bool pfl = track->pfl.load(std::memory_order_relaxed);
      // A non-return track with `pfl` set counts for the PFL bus whatever its target, and not for
      // the master. The flags only ever turn on in this loop, so one live track is enough for a
      // bus.
      out.liveToMaster = out.liveToMaster || (target == "master" && !pfl);
      out.liveToPfl = out.liveToPfl || target == "pfl" || (pfl && !isReturn);
    }
    out.tracks.push_back(std::move(r));
    if (masteringDue) {
      // Reads the key from the stored record because `r` has just been moved from, so the push
      // must come first. Mastering meters are collected whether or not the track is live.
      CollectMasteringMeters(track->pluginSlots, out.tracks.back().key, out.mastering);
    }
  }
}

// The master and PFL levels, zero unless a live track or the sounding click feeds that bus.
void ReadBusMeters(Song& song, bool masteringDue, MeterReading& out) {
  Master* master = song.master;
  if (master != nullptr && masteringDue) {
    CollectMasteringMeters(MasterSlots(*master), "master", out.mastering);
  }
  if (master != nullptr) {
    ReadLevels(out.master, master->masterMeters);
    ReadLevels(out.pfl, master->pflMeters);
  }
  // The click counts as a source only while the transport runs or a track records, and below only
  // if it is unmuted with a volume above 0.
  const bool clickCounts = song.transportRunning.load(std::memory_order_relaxed) || song.is_any_track_recording();
  bool clickToMaster = false;
  bool clickToPfl = false;
  if (master != nullptr && song.metro != nullptr && clickCounts && !song.metro->muted.load() &&
      static_cast<float>(song.metro->clickVolume.load()) > 0.0f) {
    // The click feeds one bus or the other, never both.
    const bool toPfl = song.metronomeToPfl.load(std::memory_order_acquire);
    clickToMaster = !toPfl;
    clickToPfl = toPfl;
  }
  // Needs the flags that ReadTrackMeters sets, so that has to run first. With no live track and
  // the click going to the master, the master keeps its levels and the PFL bus is zeroed.
  if (!out.liveToMaster && !clickToMaster) {
    ClearTrackMeterLevels(out.master);
  }
  if (!out.liveToPfl && !clickToPfl) {
    ClearTrackMeterLevels(out.pfl);
  }
}

// Must run before PostTrackMeters, which overwrites the cached values compared here.
bool MetersChanged(const UiPumpState& state, const MeterReading& reading) {
  bool changed = BusRecordChanged(state, reading.master) || BusRecordChanged(state, reading.pfl);
  for (const TrackMeterRecord& r : reading.tracks) {
    changed = changed || TrackRecordChanged(state, r);
  }
  return changed;
}

void PostMasteringMeters(platform::WebView* webView, const std::vector<MasteringMeterRecord>& mastering) {
  // Without a mastering plugin no message goes out at all, not even an empty list.
  if (mastering.empty()) {
    return;
  }
  nlohmann::json levels = nlohmann::json::array();
  for (const MasteringMeterRecord& m : mastering) {
    levels.push_back(MasteringJson(m));
  }
  PostJsonToWebView(webView, nlohmann::json{{"type", "nativeMasteringMeters"}, {"levels", std::move(levels)}});
}

// Posts every level and keeps them as the values the next run compares with.
void PostTrackMeters(platform::WebView* webView, UiPumpState& state, MeterReading& reading, int64_t now) {
  // One change sends the levels of all tracks, so each message is a complete picture and the page
  // need not merge partial ones.
  nlohmann::json levels = nlohmann::json::array();
  for (const TrackMeterRecord& r : reading.tracks) {
    levels.push_back(LevelJson(r, true));
  }
  levels.push_back(LevelJson(reading.master, false));
  levels.push_back(LevelJson(reading.pfl, false));
  PostJsonToWebView(webView, nlohmann::json{{"type", "trackMeters"}, {"levels", std::move(levels)}});
  // The buses join the list only after the JSON is built, since they are rendered without record
  // levels; here they just share the loop that fills the cache.
  reading.tracks.push_back(std::move(reading.master));
  reading.tracks.push_back(std::move(reading.pfl));
  for (TrackMeterRecord& r : reading.tracks) {
    // Only posted values are cached, so slow drift adds up: from 0.5000, a step to 0.5006 is not a
    // change, but 0.5012 is, as it lies 0.0012 from the value last sent.
    state.meterCache.insert_or_assign(r.id, std::move(r));
  }
  state.lastTrackMetersMs = now;
}

}  // namespace

// Takes a reading under the structure lock, compares it with the last posted one, then releases
// the lock and posts.
void RunMeters(platform::WebView* webView, Song* song, int64_t now) {
  UiPumpState& state = GetUiPumpState();
  if (song == nullptr || now - state.lastMeterRunMs < kMeterPeriodMs) {
    return;
  }
  const bool masteringDue = now - state.lastMasteringDueMs >= kMasteringPeriodMs;
  // Never waits: if another thread holds the lock, this run is dropped. `lastMeterRunMs` is still
  // the old time then, so the next call tries again without a new 16 ms wait.
  std::unique_lock lock(song->structureMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  state.lastMeterRunMs = now;
  MeterReading reading;
  ReadTrackMeters(*song, masteringDue, reading);
  ReadBusMeters(*song, masteringDue, reading);
  const bool changed = MetersChanged(state, reading);
  // Released before any JSON is built or posted, since the reading holds its own copies; whoever
  // changes the song's structure is not held up by the page.
  lock.unlock();

  if (masteringDue) {
    // Set even when no mastering plugin was found, so the slots are searched at most once per
    // period.
    state.lastMasteringDueMs = now;
    PostMasteringMeters(webView, reading.mastering);
  }
  // With steady levels last posted at 1000 ms, a run at 1100 stops here and one at 1200 posts
  // again.
  if (!changed && now - state.lastTrackMetersMs < kTrackMetersRepeatMs) {
    return;
  }
  PostTrackMeters(webView, state, reading, now);
}

void PostEnginePerf(platform::WebView* webView, Song* song, int64_t now) {
  UiPumpState& state = GetUiPumpState();
  if (now - state.lastEnginePerfMs < kEnginePerfPeriodMs) {
    return;
  }
  state.lastEnginePerfMs = now;
  AudioServer* server = AudioServer::instance();
  const double rate = server->getSampleRate();
  const int frames = server->getFramesPerBuffer();
  // The time one buffer lasts: 512 frames at 48000 Hz give about 10667 microseconds. An unknown
  // rate or frame count gives 0, which also makes the load 0 instead of dividing by zero.
  const double bufferUs = (rate > 0.0 && frames > 0) ? static_cast<double>(frames) * 1000000.0 / rate : 0.0;
  const double engineUs = static_cast<double>(EngineBlockStageMicros(*server));
  // The engine's share of the buffer time in percent: 5333 of 10667 microseconds is about 50.
  // Above 100 the block took longer than the buffer lasts; the cap is 999.
  const double cpuLoad = bufferUs > 0.0 ? std::clamp(engineUs * 100.0 / bufferUs, 0.0, 999.0) : 0.0;
  nlohmann::json message{{"type", "enginePerf"},
                         {"cpuLoad", cpuLoad},
                         {"cpuPeak", cpuLoad >= 90.0},
                         {"bufferDurationUs", bufferUs},
                         {"engineUs", engineUs}};
  // Without a song or MIDI server the two counters are left out, and the load is still sent.
  if (song != nullptr && song->midiServer != nullptr) {
    message["midiInActivityCounter"] = song->midiServer->midiInActivityCounter.load(std::memory_order_acquire);
    message["midiOutActivityCounter"] = song->midiServer->midiOutActivityCounter.load(std::memory_order_acquire);
  }
  PostJsonToWebView(webView, std::move(message));
}

}  // namespace tw
