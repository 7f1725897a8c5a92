// The random history test's edits of track creation, addition, deletion, duplication and MIDI-to-audio conversion.
#include <memory>

#include "bus/prepared_track_payload.h"
#include "core/history/history_random_drivers.h"
#include "records/session_modes.h"

namespace tw::test {
namespace {

// The session's track count stays between these, so the sequences neither run dry of targets
// nor grow without end.
constexpr size_t kFewestTracks = 2;
constexpr size_t kMostTracks = 7;

bool RoomForATrack(Song& song) { return TrackIds(song).size() < kMostTracks; }

// A track built ahead of the command as the page's add does it; now and then for another scene
// count or mode than the session's, which the core must refuse and replace with its own.
std::shared_ptr<ui_cmd::PreparedTrackPayload> PreparedTrack(Rng& rng, Song& song, int32_t id, int32_t mode) {
  if (Pick(rng, 0, 4) == 0) return nullptr;
  const bool stale = Pick(rng, 0, 4) == 0;
  auto payload = std::make_shared<ui_cmd::PreparedTrackPayload>();
  payload->track = new Track(id, song.sceneCount + (stale && Coin(rng) ? 1 : 0), stale ? (mode + 1) % 4 : mode);
  payload->track->engineActive.store(false);
  payload->destroy = [](Track* t) { delete t; };
  return payload;
}

std::vector<int32_t> MidiTrackIds(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::vector<int32_t> ids;
  for (Track* t : song.tracks) {
    if (t && t->type.load() == TrackType::kMidi) ids.push_back(t->id);
  }
  return ids;
}

}  // namespace

DriverGroup TrackStructureDrivers() {
  using namespace cmd;
  DriverGroup group;
  group.drivers = {
      // The page proposes the next id; now and then one that is taken, which the core refuses.
      OnSong<TrackCreate>("track create", [](Rng& r, Song& song, auto& p) {
        const std::vector<int32_t> ids = TrackIds(song);
        if (ids.empty() || !RoomForATrack(song)) return false;
        p.trackId = Pick(r, 0, 3) == 0 ? *Any(r, ids) : static_cast<int32_t>(ids.size());
        p.quantizeMode = Pick(r, 0, 3);
        return true;
      }),
      OnSong<TrackAdd>("track add", [](Rng& r, Song& song, auto& p) {
        const int32_t count = static_cast<int32_t>(TrackIds(song).size());
        p.trackId = Pick(r, 0, 4) == 0 ? -1 : count;
        p.quantizeMode = Pick(r, 0, 3);
        p.isRecordMonitor = Pick(r, 0, 3) == 0 ? 1 : 0;
        p.trackType = Pick(r, 0, 1);
        p.insertIndex = Pick(r, -1, count + 1);
        p.monitorStyle = Pick(r, 0, 2);
        if (auto prepared = PreparedTrack(r, song, p.trackId, p.quantizeMode)) {
          p.prepared = HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>>::make(std::move(prepared));
        }
        return RoomForATrack(song);
      }),
      OnSong<TrackDelete>("track delete", [](Rng& r, Song& song, auto& p) {
        const std::vector<int32_t> ids = TrackIds(song);
        p.trackId = *Any(r, ids);
        return ids.size() > kFewestTracks;
      }),
      // Several tracks in one command: each leaves its own undo step.
      OnSong<TrackDelete>("track delete batch", [](Rng& r, Song& song, auto& p) {
        std::vector<Track*> batch;
        {
          std::lock_guard lock(song.structureMutex);
          for (Track* t : song.tracks) {
            if (t && !t->is_return_track() && Coin(r)) batch.push_back(t);
          }
        }
        if (batch.empty() || TrackIds(song).size() - batch.size() < kFewestTracks) return false;
        p.trackId = -1;
        p.batch = HeapBox<std::vector<Track*>>::make(std::move(batch));
        p.sessionGeneration = song.projectSessionGeneration.load();
        return true;
      }),
      OnSong<TrackDuplicate>("track duplicate", [](Rng& r, Song& song, auto& p) {
        const std::vector<int32_t> ids = TrackIds(song);
        if (ids.empty() || !RoomForATrack(song)) return false;
        p.srcTrackId = *Any(r, ids);
        p.insertPosition = Coin(r) ? -1 : Pick(r, 0, static_cast<int>(ids.size()));
        return true;
      }),
      // Mostly a MIDI track; any other track is only republished.
      OnSong<ConvertMidiTrackToAudio>("convert MIDI track to audio", [](Rng& r, Song& song, auto& p) {
        const auto midi = Any(r, MidiTrackIds(song));
        const auto any = Any(r, TrackIds(song));
        if (!any) return false;
        p.trackId = midi && Pick(r, 0, 4) != 0 ? *midi : *any;
        return true;
      }),
  };
  return group;
}

}  // namespace tw::test
