/*
 * Builds a fixed-size picture of the session's routing and latencies on the core thread and passes
 * it to a reader through pdcSnapshotState. takePdcRouteSnapshot moves the state from 0 to 1 to ask
 * for a picture; fillPdcRouteSnapshot_ works only in state 1, assembles the picture in a local,
 * stores it and sets 2; the next take copies it out and sets 1, which asks for another. The song
 * and track locks are only tried, so a busy one drops the attempt with the state still at 1, and a
 * later fill starts over.
 */
#include "core/commands/pdc_route_snapshot.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/loop/core_thread.h"
#include "records/session_modes.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr float kSendThreshold = 1e-6f;
constexpr int32_t kFirstReturnTrackId = 1000;

// Fills one track's entry; false when a lock of the track is busy (the fill is retried). The
// track's lists are read in place under their locks: the core thread fills it, and copying
// them would allocate.
bool FillTrackEntry(Track& track, uint64_t sampleRate, PdcTrackEntry& entry, bool& complete) {
  {
    std::unique_lock routing(track.routingMutex, std::try_to_lock);
    if (!routing.owns_lock()) return false;
    entry.routedToMaster = track.outputTarget == "master" ? 1 : 0;
    entry.routedToPfl = track.outputTarget == "pfl" ? 1 : 0;
  }
  size_t outputCount = 0;
  {
    std::unique_lock channels(track.channelsMutex, std::try_to_lock);
    if (!channels.owns_lock()) return false;
    const std::vector<int32_t>& outputs = track.outChannels;
    outputCount = outputs.size();
    const size_t kept = std::min(outputCount, size_t{PdcTrackEntry::kMaxOutputChannels});
    std::copy_n(outputs.begin(), kept, entry.outputChannels.begin());
  }
  entry.trackId = track.id;
  entry.internalInputSourceTrackId = track.internalInputSourceTrackId;
  const int32_t returnIndex = track.id - kFirstReturnTrackId;
  // Id 1002 of a return track gives 2; id 1004, or a track of another type, gives -1.
  entry.returnIndex = track.type.load() == TrackType::kReturn && returnIndex >= 0 && returnIndex < 4 ? returnIndex : -1;
  entry.buffersReady = track.is_audio_engine_ready() ? 1 : 0;
  entry.pflEnabled = track.pfl ? 1 : 0;
  entry.internalInputFromMaster = track.internalInputSourceKind == InternalInputSource::kFromMaster ? 1 : 0;
  entry.internalInputFromTrack = track.internalInputSourceKind == InternalInputSource::kFromTrack ? 1 : 0;
  for (int n = 0; n < 4; ++n) {
    const float level = track.fx[static_cast<size_t>(n)];
    // level == level fails only for NaN, which std::clamp would let through, so a NaN level counts
    // as no send. Sends 0 and 2 above the threshold give the mask 1 + 4 = 5.
    const float clamped = level == level ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
    if (clamped > kSendThreshold) entry.sendMask |= 1 << n;
  }
  if (outputCount > static_cast<size_t>(PdcTrackEntry::kMaxOutputChannels)) complete = false;
  // Also bounded by the track's output buffers: 80 listed channels with 2 buffers give a count of
  // 2, while the 80 clears `complete` above.
  entry.outputChannelCount =
      std::min({outputCount, track.outputBuffer.size(), size_t{PdcTrackEntry::kMaxOutputChannels}});
  entry.pluginLatency = SummarizeSlotLatency(track.pluginSlots, sampleRate);
  return true;
}

}  // namespace

PdcLatencySummary SummarizeSlotLatency(const std::array<PluginFactory*, 32>& slots, uint64_t sampleRate) {
  PdcLatencySummary summary;
  for (PluginFactory* slot : slots) {
    if (!slot || !slot->hasPlugin() || slot->isBypassed()) continue;
    const std::shared_ptr<IPlugin> plugin = slot->getPlugin();
    if (!plugin) continue;
    const int64_t latency = plugin->getLatencySamples();
    if (latency < 0) {
      summary.latencyKnown = 0;
    } else if (sampleRate != 0 && static_cast<uint64_t>(plugin->getSampleRate()) == sampleRate) {
      summary.latencySamples += static_cast<uint64_t>(latency);
    } else {
      // A session rate of 0 also ends here, as samples counted at different rates cannot be added.
      // Latencies of 64 and 128 at the session's rate plus one plug-in at another rate leave the
      // sum at 192, marked unknown.
      summary.latencyKnown = 0;
    }
    if (plugin->isLatencyRefreshPending()) summary.refreshPending = 1;
  }
  return summary;
}

void CoreThread::fillPdcRouteSnapshot_() {
  if (pdcSnapshotState.load(std::memory_order_acquire) != 1 || !song_) return;
  std::unique_lock songLock(song_->structureMutex, std::try_to_lock);
  if (!songLock.owns_lock()) return;

  PdcRouteSnapshot snapshot;
  snapshot.projectSessionGeneration = song_->projectSessionGeneration.load();
  const double rate = audioServer_ ? audioServer_->sampleRate.load() : 0.0;
  snapshot.sampleRate = rate > 0.0 ? static_cast<uint64_t>(rate) : 0;
  const size_t trackTotal = song_->tracks.size();
  snapshot.trackCount = std::min(trackTotal, size_t{PdcRouteSnapshot::kMaxTracks});
  const uint64_t deviceOutputs = audioServer_ ? audioServer_->streamOutputChannels.load() : 0;
  snapshot.outputChannelCount = std::min<uint64_t>(deviceOutputs, PdcRouteSnapshot::kMaxDeviceOutputs);
  if (audioServer_) {
    const int64_t engineOutputs = static_cast<int64_t>(audioServer_->engineOutputChannels.load());
    const std::vector<int>& map = audioServer_->outputChannelMap;
    for (uint64_t i = 0; i < snapshot.outputChannelCount; ++i) {
      // An empty map sends each output to itself. With the map {2, 3}, output 1 gives 3 and output
      // 2, past its end, gives -1; so does a channel the engine does not have.
      const int64_t carried = map.empty() ? static_cast<int64_t>(i) : (i < map.size() ? map[i] : -1);
      snapshot.outputChannelMap[i] = carried < 0 || carried >= engineOutputs ? -1 : static_cast<int32_t>(carried);
    }
  }
  bool complete = trackTotal <= static_cast<size_t>(PdcRouteSnapshot::kMaxTracks) &&
                  deviceOutputs <= static_cast<uint64_t>(PdcRouteSnapshot::kMaxDeviceOutputs);

  for (size_t i = 0; i < snapshot.trackCount; ++i) {
    Track* track = song_->tracks[i];
    // A null track keeps its default entry with trackId -1, so later entries stay at their song
    // index.
    if (!track) continue;
    if (!FillTrackEntry(*track, snapshot.sampleRate, snapshot.tracks[i], complete)) return;
  }
  if (const Master* master = song_->master) {
    snapshot.masterReady = 1;
    snapshot.masterOutputChannels = {master->master_out_channel(0), master->master_out_channel(1)};
    snapshot.pflOutputChannels = {master->pfl_out_channel(0), master->pfl_out_channel(1)};
    for (size_t n = 0; n < 4; ++n) snapshot.returnActive[n] = master->returnLevels[n].load() > 0.0f ? 1 : 0;
  }
  snapshot.metronomePresent = song_->metro ? 1 : 0;
  snapshot.metronomeRouteToPfl = song_->metronomeToPfl ? 1 : 0;
  snapshot.complete = complete ? 1 : 0;
  // The picture is complete in the local by now, so the song is free while it is copied.
  songLock.unlock();

  // Must be written before the release store of 2, which is what lets the reader look at
  // pdcSnapshot.
  pdcSnapshot = snapshot;
  pdcSnapshotState.store(2, std::memory_order_release);
}

bool CoreThread::takePdcRouteSnapshot(PdcRouteSnapshot& out) {
  int32_t state = pdcSnapshotState.load(std::memory_order_acquire);
  if (state == 2) {
    out = pdcSnapshot;
    // Only after the copy: state 1 lets the core thread overwrite pdcSnapshot.
    pdcSnapshotState.store(1, std::memory_order_release);
    return true;
  }
  if (state == 0) pdcSnapshotState.compare_exchange_strong(state, 1, std::memory_order_acq_rel);
  return false;
}

}  // namespace tw
