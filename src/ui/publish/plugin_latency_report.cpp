/*
 * Builds the plug-in latency report for the page and posts it only when it differs from the last
 * one sent. RunPluginLatencyReport drives it: it has the VST3 plug-ins refresh their latency
 * without the song's structure lock, takes a routing snapshot, then reads all chains under that
 * lock and turns the reading into JSON. Because plug-in calls run unlocked, the song and session
 * generations taken at the start are compared again before the results are used. Timing, the busy
 * flag and the last texts sent or logged live in the shared UiPumpState.
 */
#include "ui/publish/plugin_latency_report.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/publish/plugin_slot_snapshots.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_pump_state.h"
#include "ui/publish/ui_pump_steps.h"
#include "ui/host/request_ids.h"

namespace tw {
namespace {

constexpr int64_t kReportPeriodMs = 500;
// A song with this many tracks or more gets no report, so the largest one reported has 68 tracks,
// which with the master makes 69 chains.
constexpr size_t kMaxReportTracks = 69;

// While empty, TakeRouteSnapshot asks the core thread instead.
std::function<bool(PdcRouteSnapshot&)> g_snapshotSource;

struct LatencySlot {
  int32_t slot = 0;
  // A negative value counts as unknown: it is reported as it stands but never added to the chain's
  // sum.
  int64_t samples = 0;
  uint64_t sampleRate = 0;
  bool bypassed = false;
  bool pendingReactivation = false;
};

struct LatencyChain {
  uint64_t index = 0;  // 0 the master bus, else the track's 1-based place
  // Sum over the slots that are not bypassed and whose latency is usable at the device rate; a
  // lower bound of the chain's delay when complete is false.
  uint64_t knownSamples = 0;
  bool complete = true;
  // Set when a slot that is not bypassed still has a latency refresh pending, so the sum may yet
  // change.
  bool provisional = false;
  std::vector<LatencySlot> slots;
};

// Appends to out, so one vector gathers the plug-ins of all chains. The shared pointers keep each
// plug-in alive after the caller drops the structure lock.
void CollectVst3PluginsForLatencyRefresh(std::vector<std::shared_ptr<IPlugin>>& out,
                                         const std::array<PluginFactory*, 32>& slots) {
  for (PluginFactory* holder : slots) {
    if (holder == nullptr) {
      continue;
    }
    std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    if (plugin && plugin->getPluginType() == PluginType::VST3) {
      out.push_back(std::move(plugin));
    }
  }
}

// Appends one chain, even when all its slots are empty; it then reads as 0 samples and complete.
// With a device rate of 48000, plug-ins of 64 and 128 samples at 48000 give 192 and complete; if
// the second one runs at 44100, the sum stays 64 and complete turns false.
void CollectChainLatency(std::vector<LatencyChain>& chains, const std::array<PluginFactory*, 32>& slots,
                         uint64_t index, uint64_t deviceRate) {
  LatencyChain chain;
  chain.index = index;
  for (int slot = 0; slot < 32; ++slot) {
    PluginFactory* holder = slots[static_cast<size_t>(slot)];
    std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
    if (!plugin) {
      continue;
    }
    LatencySlot s{slot, plugin->getLatencySamples(), static_cast<uint64_t>(plugin->getSampleRate()),
                  holder->isBypassed(), plugin->isLatencyRefreshPending()};
    chain.slots.push_back(s);
    // A bypassed plug-in is listed for the page but adds no delay, and its unknown or pending
    // latency doesn't taint the chain.
    if (s.bypassed) {
      continue;
    }
    // Sample counts can only be added at one common rate. A device rate of 0 makes each active
    // plug-in unknown.
    if (s.samples >= 0 && deviceRate != 0 && s.sampleRate == deviceRate) {
      chain.knownSamples += static_cast<uint64_t>(s.samples);
    } else {
      chain.complete = false;
    }
    chain.provisional = chain.provisional || s.pendingReactivation;
  }
  chains.push_back(std::move(chain));
}

bool SameDelay(const PdcLatencySummary& delay, const LatencyChain& chain) {
  return delay.latencySamples == chain.knownSamples && (delay.latencyKnown != 0) == chain.complete &&
         (delay.refreshPending != 0) == chain.provisional;
}

// The snapshot and the song are read at different moments, so the route texts are used only if
// both agree on device rate, track order and each chain's delay. The caller must hold the
// structure lock, since the live track list is walked here.
bool RouteTextsApply(const PdcRouteSnapshot& snapshot, uint64_t deviceRate, const std::vector<Track*>& tracks,
                     const std::vector<LatencyChain>& chains) {
  // Equal counts are what makes indexing snapshot.tracks by the song's track positions valid
  // below.
  if (snapshot.sampleRate != deviceRate || snapshot.trackCount != tracks.size()) {
    return false;
  }
  for (size_t p = 0; p < tracks.size(); ++p) {
    // An empty track place is expected to carry the id -1 in the snapshot.
    const int32_t id = tracks[p] != nullptr ? tracks[p]->id : -1;
    if (snapshot.tracks[p].trackId != id) {
      return false;
    }
  }
  for (const LatencyChain& chain : chains) {
    const PdcLatencySummary& delay =
        chain.index == 0 ? snapshot.masterPluginLatency : snapshot.tracks[chain.index - 1].pluginLatency;
    if (!SameDelay(delay, chain)) {
      return false;
    }
  }
  return true;
}

nlohmann::json ChainJson(const LatencyChain& chain, uint64_t deviceRate) {
  nlohmann::json slots = nlohmann::json::array();
  for (const LatencySlot& s : chain.slots) {
    slots.push_back(nlohmann::json{{"slot", s.slot},
                                   {"samples", s.samples},
                                   {"sampleRate", s.sampleRate},
                                   {"bypassed", s.bypassed},
                                   {"pendingReactivation", s.pendingReactivation}});
  }
  return nlohmann::json{{"slots", std::move(slots)},
                        {"knownSamples", chain.knownSamples},
                        {"complete", chain.complete},
                        {"provisional", chain.provisional},
                        {"sampleRate", deviceRate}};
}

// Codes 7 and 18 are absent because FormatPdcStatusText handles them itself, as their texts carry
// a sample count; here they would fall through to "OFF".
const char* PdcStatusCodeText(uint64_t code) {
  switch (code) {
    case 0:
      return "Waiting for Engine block";
    case 1:
      return "Waiting for playback";
    case 2:
      return "Suspended: live input or capture required";
    case 3:
      return "Suspended: missing independent audio paths to Master";
    case 4:
      return "Suspended: uncertain processing latency";
    case 5:
      return "Suspended: capacity exceeded (8192 samples / 64 audio tracks)";
    case 6:
      return "Warming / crossfading";
    case 8:
      return "Suspended: unsupported Return routing or duplicate AUX slot";
    case 9:
      return "Suspended: invalid send audio buffer";
    case 10:
      return "Partial: AUX inputs aligned where possible; Master suspended (uncertain Return latency)";
    case 11:
      return "Partial: AUX inputs aligned where possible; Master suspended (route exceeds capacity)";
    case 12:
      return "Suspended: non-AUDIO or record-monitor track";
    case 13:
      return "Suspended: PFL enabled";
    case 14:
      return "Suspended: internal track routing";
    case 15:
      return "Suspended: track not routed to Master";
    case 16:
      return "Suspended: live input monitoring";
    case 17:
      return "Suspended: recording or pending recording";
    case 19:
      return "Partial LIVE: warming playback paths; monitored tracks/mixed Returns bypass PDC";
    default:
      return "OFF";
  }
}

bool TakeRouteSnapshot(PdcRouteSnapshot& out) {
  if (g_snapshotSource) {
    return g_snapshotSource(out);
  }
  auto* core = dynamic_cast<CoreThread*>(GetRuntimeCoreThread());
  return core != nullptr && core->takePdcRouteSnapshot(out);
}

// Holds the report's busy flag for the length of one report, on every way out.
struct BusyReport {
  // The flag is set without being tested, so the caller must check it first: a nested guard would
  // clear it while the outer report is still running.
  explicit BusyReport(UiPumpState& s) : state(s) { state.latencyReportBusy = true; }
  ~BusyReport() { state.latencyReportBusy = false; }
  UiPumpState& state;
};

// Asks every VST3 plug-in of the song to read its latency again, outside the structure lock
// (the call may reach into the plug-in); stops when the web view session changes. False when
// the lock was busy or the song too large for a report.
bool RefreshVst3Latencies(Song& song, uint64_t token) {
  std::vector<std::shared_ptr<IPlugin>> refresh;
  {
    // Only tries the lock, so the calling thread never waits for whoever is changing the song; a
    // busy lock costs one report.
    std::unique_lock lock(song.structureMutex, std::try_to_lock);
    if (!lock.owns_lock() || song.tracks.size() >= kMaxReportTracks) {
      return false;
    }
    // Room for 68 tracks plus the master at 32 slots each, 2208 entries, so the vector needn't
    // grow while the lock is held.
    refresh.reserve(kMaxReportTracks * 32);
    for (Track* track : song.tracks) {
      if (track != nullptr) {
        CollectVst3PluginsForLatencyRefresh(refresh, track->pluginSlots);
      }
    }
    if (song.master != nullptr) {
      CollectVst3PluginsForLatencyRefresh(refresh, MasterSlots(*song.master));
    }
  }
  for (const std::shared_ptr<IPlugin>& plugin : refresh) {
    // Checked before each plug-in, as the session may change during a refresh. The function still
    // returns true after the break; the caller compares the token again and drops the report.
    if (GetMainShellSessionGeneration() != token) {
      break;
    }
    plugin->refreshLatency();
  }
  return true;
}

// What one report reads under the structure lock.
struct LatencyReading {
  std::vector<LatencyChain> chains;
  int mode = 0;
  uint64_t word = 0;
  bool routeTexts = false;
};

// Every chain's latency, the master's compensation mode and status word, and whether the
// route texts of `snapshot` describe these chains. False when the lock was busy or the song
// too large for a report.
bool ReadLatencyChains(Song& song, const PdcRouteSnapshot& snapshot, bool usable, uint64_t deviceRate,
                       LatencyReading& out) {
  // A second, separate lock: the track list may have changed since the refresh, so nothing found
  // there is reused here.
  std::unique_lock lock(song.structureMutex, std::try_to_lock);
  if (!lock.owns_lock() || song.tracks.size() >= kMaxReportTracks) {
    return false;
  }
  // Empty track places produce no chain but still use up their number, so the index stays the
  // track's position in the song.
  for (size_t p = 0; p < song.tracks.size(); ++p) {
    if (song.tracks[p] != nullptr) {
      CollectChainLatency(out.chains, song.tracks[p]->pluginSlots, p + 1, deviceRate);
    }
  }
  // Without a master, mode and word keep their zeros and no chain with index 0 exists, so the
  // report carries no compensation status.
  if (song.master != nullptr) {
    CollectChainLatency(out.chains, MasterSlots(*song.master), 0, deviceRate);
    out.mode = song.master->get_pdc_mode();
    out.word = song.master->pdc_status();
  }
  // Decided while the lock is still held, because the comparison reads the live tracks; an
  // unusable snapshot is never looked into.
  out.routeTexts = usable && RouteTextsApply(snapshot, deviceRate, song.tracks, out.chains);
  return true;
}

// Keys the chains by place: index 0 becomes "master", index 3 becomes "t3". AddRouteTexts looks up
// the route texts under the same keys.
nlohmann::json ChainsJson(const std::vector<LatencyChain>& chains, uint64_t deviceRate) {
  nlohmann::json chainsJson = nlohmann::json::object();
  for (const LatencyChain& chain : chains) {
    std::string key = "master";
    if (chain.index != 0) {
      key = "t";
      key += std::to_string(chain.index);
    }
    chainsJson[key] = ChainJson(chain, deviceRate);
  }
  return chainsJson;
}

// The master chain's compensation request, mode and status text; a status that changed is
// logged once.
void AddMasterPdcStatus(nlohmann::json& master, UiPumpState& state, uint64_t gen, const LatencyReading& reading,
                        AudioServer& server, Song& song) {
  const bool requested = reading.mode != 0;
  // Mode 0 reads "off", 2 reads "full", and any other value reads "live".
  const std::string modeText = reading.mode == 2 ? "full" : (requested ? "live" : "off");
  const std::string status =
      FormatPdcStatusText(requested, reading.mode, server.isAudioReady(),
                          song.playState.load(std::memory_order_acquire) == 1, reading.word);
  // Runs for each report built, whether or not it is sent, so the log follows status changes even
  // without a web view. A new session generation logs again even if the text is the same.
  if (gen != state.lastLoggedPdcGeneration || status != state.lastLoggedPdcStatus ||
      modeText != state.lastLoggedPdcMode) {
    if (IsLogLevelEnabled(2)) {
      LogLine(2, "PumpMainShellSpaEvents", __LINE__).stream() << "[DIAG][PDC] session=" << gen << " requested="
                                                              << (requested ? 1 : 0) << " mode=" << modeText
                                                              << " status=" << status << '\n';
    }
    state.lastLoggedPdcGeneration = gen;
    state.lastLoggedPdcStatus = status;
    state.lastLoggedPdcMode = modeText;
  }
  master["pdcRequested"] = requested;
  master["pdcMode"] = modeText;
  master["pdcStatus"] = status;
}

// Each chain's route summary, and the master's route details, from the engine's snapshot.
void AddRouteTexts(nlohmann::json& chainsJson, const PdcRouteSnapshot& snapshot) {
  const RouteSummaryMap routes = BuildRouteSummaryText(snapshot);
  // The chain is a reference into chainsJson, so the summary is written in place. A chain with no
  // route under its key gets no summary.
  for (auto& [key, chain] : chainsJson.items()) {
    auto route = routes.find(key);
    if (route != routes.end()) {
      chain["routeSummary"] = FormatLatencySamplesText(route->second.range);
    }
  }
  // Tested first because operator[] on a JSON object would otherwise create a "master" entry that
  // has no slots.
  if (chainsJson.contains("master") && routes.count("master") != 0) {
    chainsJson["master"]["routeDetails"] = BuildRouteDetailsText(routes);
  }
}

}  // namespace

void ForgetSentPluginLatencyReport() {
  UiPumpState& state = GetUiPumpState();
  // The dumped report is never empty, so an empty text differs from whatever comes next. The
  // report timer isn't reset, so the resend can still take up to one period.
  state.lastSentLatencyReport.clear();
  state.lastSentLatencyReportSession = 0;
}

void SetPdcRouteSnapshotSourceForTesting(std::function<bool(PdcRouteSnapshot&)> source) {
  g_snapshotSource = std::move(source);
}

// Reads the word as bits 0-7 code, 8-23 sample count, 24-25 mode, and 32 upwards a track id plus
// one, with 0 for no track. With mode 2, code 7 and count 480 the text is "Active (Master input
// paths: 480 samples)". The tests run from the outermost condition inwards, so the code is only
// read once device, playback and mode agree.
std::string FormatPdcStatusText(bool requested, int mode, bool deviceReady, bool playing, uint64_t word) {
  if (!requested) {
    return "OFF";
  }
  std::string text;
  if (!deviceReady) {
    text = "Waiting for audio device";
  } else if (!playing) {
    text = "Waiting for playback";
  } else if (static_cast<int>((word >> 24) & 0x3) != mode) {
    text = "Waiting for Engine block";
  } else {
    const uint64_t code = word & 0xFF;
    const std::string count = std::to_string((word >> 8) & 0xFFFF);
    if (code == 7) {
      text = "Active (Master input paths: " + count + " samples)";
    } else if (code == 18) {
      text = "Partial LIVE (playback target: " + count + " samples; monitored tracks/mixed Returns bypass PDC)";
    } else {
      text = PdcStatusCodeText(code);
    }
  }
  const uint64_t trackBits = word >> 32;
  // Only suspended or partial states name a track. High bits of 6 with code 13 give "Suspended:
  // PFL enabled [Engine track ID 5]".
  if (trackBits != 0 &&
      (text.find("Suspended") != std::string::npos || text.find("Partial") != std::string::npos)) {
    text += " [Engine track ID " + std::to_string(trackBits - 1) + "]";
  }
  return text;
}

void PostPluginSlotsChangedIfNew(platform::WebView* webView, const PluginSlotsChanged& slots) {
  // This call both compares and stores, so make it once per event: a second call with the same
  // slots would return false.
  if (!StorePluginSlotsSnapshotIfChanged(slots)) {
    return;
  }
  if (IsLogLevelEnabled(2)) {
    LogLine(2, "PumpMainShellSpaEvents", __LINE__).stream()
        << "[DIAG] WebViewSignal type=pluginSlotsChanged trackId=" << slots.trackId << '\n';
  }
  // -2 is the master bus's target id and has a fixed page name; other ids go through
  // FormatUiTrackId.
  const std::string pageId = slots.trackId == -2 ? std::string("master") : FormatUiTrackId(slots.trackId);
  if (pageId.empty()) {
    if (IsLogLevelEnabled(3)) {
      LogLine(3, "PumpMainShellSpaEvents", __LINE__).stream()
          << "[WV2][WARN] pluginSlotsChanged skipped unresolved trackNumericId=" << slots.trackId << '\n';
    }
    return;
  }
  PostJsonToWebView(webView, BuildPluginSlotsChangedJson(slots, pageId, false));
}

// Returns false only when the song or session was found changed right after the refresh. Skipped,
// unchanged and sent reports all return true, so true doesn't mean that something was posted.
bool RunPluginLatencyReport(platform::WebView* webView, int64_t now) {
  UiPumpState& state = GetUiPumpState();
  if (now - state.lastLatencyReportMs < kReportPeriodMs || state.latencyReportBusy) {
    return true;
  }
  BusyReport busy(state);
  // Stamped before the work, so a busy lock or a missing song waits a full period instead of
  // retrying on the next call.
  state.lastLatencyReportMs = now;
  Song* song = GetEngineRenderedSong();
  if (song == nullptr) {
    return true;
  }
  const uint64_t gen = song->projectSessionGeneration.load(std::memory_order_acquire);
  const uint64_t token = GetMainShellSessionGeneration();

  if (!RefreshVst3Latencies(*song, token)) {
    return true;
  }
  // The pointer is compared first, so a song that is no longer the rendered one isn't
  // dereferenced.
  if (GetEngineRenderedSong() != song || song->projectSessionGeneration.load(std::memory_order_acquire) != gen ||
      GetMainShellSessionGeneration() != token) {
    return false;
  }
  PdcRouteSnapshot snapshot;
  // A snapshot from another project session is ignored; the report then goes out without route
  // texts.
  const bool usable = TakeRouteSnapshot(snapshot) && snapshot.projectSessionGeneration == gen;
  AudioServer* server = AudioServer::instance();
  const auto deviceRate = static_cast<uint64_t>(server->getSampleRate());

  LatencyReading reading;
  if (!ReadLatencyChains(*song, snapshot, usable, deviceRate, reading)) {
    return true;
  }
  if (song->projectSessionGeneration.load(std::memory_order_acquire) != gen) {
    return true;
  }

  nlohmann::json chainsJson = ChainsJson(reading.chains, deviceRate);
  if (chainsJson.contains("master")) {
    AddMasterPdcStatus(chainsJson["master"], state, gen, reading, *server, *song);
  }
  if (reading.routeTexts) {
    AddRouteTexts(chainsJson, snapshot);
  }
  nlohmann::json report{{"type", "pluginLatencyReport"}, {"sessionGeneration", gen}, {"chains", std::move(chainsJson)}};
  // The latencies are polled, but the page only hears of them when something changed: an idle
  // session would otherwise get the same report twice a second.
  std::string text = report.dump();
  // Without a web view the last sent text stays as it was, so the report isn't mistaken for one
  // the page has. A new session token resends even an identical text.
  if (webView == nullptr ||
      (token == state.lastSentLatencyReportSession && text == state.lastSentLatencyReport)) {
    return true;
  }
  PostJsonToWebView(webView, std::move(report));
  state.lastSentLatencyReport = std::move(text);
  state.lastSentLatencyReportSession = token;
  return true;
}

}  // namespace tw
