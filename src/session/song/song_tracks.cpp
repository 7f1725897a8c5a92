// The Song's track list: creation, insertion, deletion and undo, moves, ids and default names,
// and the selection.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "runtime/log.h"
#include "queue/off_core_reclaimer.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "engine/audio_config.h"
#include "engine/metro.h"
#include "midimap_model/midi_mapping.h"
#include "session/tracks/scene.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// "<prefix><number>" as std::to_string writes the number, made in place.
class NumberedName {
 public:
  NumberedName(std::string_view prefix, int number) {
    const size_t head = std::min(prefix.size(), sizeof text_ - 12);
    std::copy_n(prefix.data(), head, text_);
    const auto written = std::to_chars(text_ + head, text_ + sizeof text_, number);
    size_ = static_cast<size_t>(written.ptr - text_);
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[32];
  size_t size_ = 0;
};

bool IsVisibleTrack(const Track* t) { return t && !t->is_record_monitor() && !t->is_return_track(); }

// Points a mapping at a new track position and re-attaches it to its action there.
void MoveMapping(Song& song, MidiMapping* m, int parentTrack) {
  m->ParentTrack = parentTrack;
  song.update_midi_control_name(m, m->getName());
}

}  // namespace

Track* Song::create_track(int id, int quantizeMode, bool prepareAudio) {
  Track* t = new Track(id, sceneCount, quantizeMode);
  attach_track(t, id);
  if (prepareAudio) {
    t->onAudioReady();
    t->engineActive.exchange(true);
  }
  return t;
}

void Song::attach_track(Track* t, int id) {
  if (!t) return;
  // The shared snapshot, not a copy of the record: attaching runs on the core thread.
  const std::shared_ptr<const SongSettings> prefs = SharedPreferencesSnapshot();
  t->midiOutputMode = prefs->defaultTrackMidiOutputMode;
  t->layersRandomPanning = prefs->defaultTrackLayersRandomPanning;
  t->song = this;
  // A track prepared for this song off the core brings cells that name it already: they are not
  // walked again here.
  if (t->scenes.empty() || !t->scenes.front() || t->scenes.front()->song != this) {
    for (Scene* s : t->scenes) {
      if (s) s->song = this;
    }
  }
  t->id = id;
  t->audioCfg_ = audioCfg_;
  t->engineActive.exchange(false);
}

Track* Song::add_track(int id, int /*ignored*/, int quantizeMode, bool prepareAudio) {
  Track* t = create_track(id, quantizeMode, prepareAudio);
  if (!t) return nullptr;
  if (IsLogLevelEnabled(1)) {
    LogLine(1, "add_track", static_cast<uint32_t>(__LINE__)).stream()
        << "[DIAG] TrackAdd id=" << id << " qmode=" << quantizeMode << " prepareAudio=" << (prepareAudio ? 1 : 0)
        << '\n';
  }
  insert_track(t, -1, true);
  return t;
}

void Song::insert_track(Track* t, int position, bool selectIfFirst) {
  if (!t) return;
  std::lock_guard lock(structureMutex);
  const size_t p = (position >= 0 && static_cast<size_t>(position) <= tracks.size()) ? static_cast<size_t>(position)
                                                                                     : tracks.size();
  tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(p), t);
  {
    // Track-scoped mappings refer to positions: everything at or after p moves up by one, and
    // mappings waiting for a visible track bind once it exists.
    std::lock_guard mappings(midiMappingMutex);
    bool changed = false;
    for (MidiMapping* m : midiMappings) {
      if (!m) continue;
      if (m->PendingVisibleTrack > 0) {
        int visible = 0;
        for (size_t j = 0; j < tracks.size(); ++j) {
          if (!IsVisibleTrack(tracks[j])) continue;
          if (++visible == m->PendingVisibleTrack) {
            m->PendingVisibleTrack = 0;
            MoveMapping(*this, m, static_cast<int>(j));
            changed = true;
            break;
          }
        }
      } else if (m->ParentTrack >= static_cast<int>(p)) {
        MoveMapping(*this, m, m->ParentTrack + 1);
        changed = true;
      }
    }
    if (changed) midi_mappings_changed();
  }
  trackCount = static_cast<int>(tracks.size());
  if (selectIfFirst && tracks.size() == 1) select_first_track();
  publish_track_snapshot();
}

void Song::delete_track(Track* t, std::vector<MidiMapping*>* removedMappings) {
  std::lock_guard lock(structureMutex);
  if (take_track_out(t, removedMappings)) removedTracks.push_back(t);
}

bool Song::take_track_out(Track* t, std::vector<MidiMapping*>* removedMappings) {
  auto log = [](const std::string& text) {
    if (IsLogLevelEnabled(3)) LogLine(1, "delete_track", static_cast<uint32_t>(__LINE__)).stream() << text << '\n';
  };
  if (!t) {
    log("Song::delete_track: track == nullptr");
    return false;
  }
  if (t->is_return_track()) {
    log("Song::delete_track: refusing to delete Return track " + std::to_string(t->id));
    return false;
  }
  std::lock_guard lock(structureMutex);
  const bool reselect = t->id == 0 || !selectedTrack || selectedTrack == t;
  t->engineActive.exchange(false);
  auto it = std::find(tracks.begin(), tracks.end(), t);
  if (it == tracks.end()) {
    log("Error: La pista no fue encontrada en el contenedor");
    return false;
  }
  const int p = static_cast<int>(it - tracks.begin());
  {
    std::lock_guard mappings(midiMappingMutex);
    bool changed = false;
    // In place: the list only shrinks.
    size_t kept = 0;
    for (MidiMapping* m : midiMappings) {
      if (m && m->ParentTrack == p) {
        if (removedMappings) {
          removedMappings->push_back(m);
        } else {
          delete m;
        }
        changed = true;
        continue;
      }
      if (m && m->ParentTrack > p) {
        m->ParentTrack = m->ParentTrack - 1;
        changed = true;
      }
      midiMappings[kept++] = m;
    }
    midiMappings.resize(kept);
    if (changed) {
      midi_mappings_changed();
      for (MidiMapping* m : midiMappings) {
        if (m && m->ParentTrack >= p) update_midi_control_name(m, m->getName());
      }
    }
  }
  tracks.erase(it);
  publish_track_snapshot();
  if (IsLogLevelEnabled(1)) {
    LogLine(1, "delete_track", static_cast<uint32_t>(__LINE__)).stream()
        << "[DIAG] TrackDelete id=" << t->id << " remainingTracks=" << tracks.size() << '\n';
  }
  trackCount = static_cast<int>(tracks.size());
  renumber_tracks_from(static_cast<size_t>(p));
  for (Track* other : tracks) {
    if (other) other->engineActive.exchange(true);
  }
  if (reselect) {
    if (tracks.empty()) {
      store_selected_track(nullptr);
    } else {
      if (selectTrackOnChange) set_selected_track(tracks.front(), true);
      store_selected_track(tracks.front());
    }
  }
  return true;
}

void Song::retain_removed_track(Track* t) {
  if (!t) return;
  t->engineActive.exchange(false);
  std::lock_guard lock(structureMutex);
  removedTracks.push_back(t);
}

bool Song::reclaim_removed_track(Track* t) {
  if (!t) return false;
  std::lock_guard lock(structureMutex);
  auto it = std::find(removedTracks.begin(), removedTracks.end(), t);
  if (it == removedTracks.end()) return false;
  removedTracks.erase(it);
  return true;
}

void Song::restore_deleted_track(Track* t, int position, std::vector<MidiMapping*>* removedMappings) {
  if (!t) return;
  // A track this song held keeps cells that name the song and the track: they are not walked again.
  const bool linked = t->song == this;
  t->song = this;
  t->audioCfg_ = audioCfg_;
  t->onAudioReady();
  t->engineActive.exchange(true);
  for (size_t i = 0; !linked && i < t->scenes.size(); ++i) {
    Scene* s = t->scenes[i];
    if (!s) continue;
    s->song = this;
    s->ownerTrack_ = t;
  }
  size_t place = 0;
  {
    std::lock_guard lock(structureMutex);
    place = position >= 0 && static_cast<size_t>(position) <= tracks.size() ? static_cast<size_t>(position)
                                                                             : tracks.size();
  }
  insert_track(t, position, true);
  if (removedMappings && !removedMappings->empty()) {
    std::lock_guard structure(structureMutex);
    const auto at = std::find(tracks.begin(), tracks.end(), t);
    const int p = at == tracks.end() ? -1 : static_cast<int>(at - tracks.begin());
    std::lock_guard mappings(midiMappingMutex);
    for (MidiMapping*& m : *removedMappings) {
      if (!m) continue;
      MoveMapping(*this, m, p);
      midiMappings.push_back(m);
      m = nullptr;
    }
    for (MidiMapping* left : *removedMappings) delete left;
    removedMappings->clear();
    midi_mappings_changed();
  }
  renumber_tracks_from(place);
  std::lock_guard lock(structureMutex);
  if (tracks.empty()) {
    store_selected_track(nullptr);
  } else {
    if (selectTrackOnChange) set_selected_track(tracks.front(), true);
    store_selected_track(tracks.front());
  }
}

void Song::reap_removed_tracks() {
  // While a stream runs nothing is reaped, and the core's pass must not queue behind a request
  // handler for the lock only to find that out.
  if (!IsAudioEngineIdle()) return;
  std::unique_lock lock(structureMutex, std::try_to_lock);
  if (!lock.owns_lock() || removedTracks.empty() || !IsAudioEngineIdle()) return;
  // Destroyed off this thread and outside the lock, by the reclaimer; the list keeps its room
  // for the tracks later edits park here.
  for (Track* t : removedTracks) RetireOrDelete(t);
  removedTracks.clear();
}

void Song::restart_takes_at_limit() {
  if (!takeRestartAsked.exchange(false, std::memory_order_acq_rel)) return;
  const std::shared_ptr<const TrackSnapshot> snapshot = get_track_snapshot();
  for (Track* t : *snapshot) {
    if (t) t->restart_take_at_limit();
  }
}

int Song::last_place_for_track(int from) const {
  const int size = static_cast<int>(tracks.size());
  if (from < 0 || from >= size) return -1;
  const Track* moving = tracks[static_cast<size_t>(from)];
  if (!moving || moving->is_return_track()) return -1;
  int last = -1;
  for (int i = 0; i < size; ++i) {
    const Track* t = tracks[static_cast<size_t>(i)];
    if (i != from && t && !t->is_return_track()) last = i;
  }
  if (from < last) return last;
  // Behind every other ordinary track: its own place would keep it behind any Returns standing
  // between them, so the first of those is the limit.
  for (int i = last + 1; i < from; ++i) {
    const Track* t = tracks[static_cast<size_t>(i)];
    if (t && t->is_return_track()) return i;
  }
  return from;
}

int Song::place_for_new_track(int position) const {
  const auto firstReturn =
      std::find_if(tracks.begin(), tracks.end(), [](const Track* t) { return t && t->is_return_track(); });
  const int limit = static_cast<int>(firstReturn - tracks.begin());
  return position >= 0 && position <= limit ? position : limit;
}

void Song::move_track(int from, int to) {
  std::lock_guard lock(structureMutex);
  const int size = static_cast<int>(tracks.size());
  if (size < 2 || from < 0 || from >= size || to < 0 || to >= size || from == to) return;
  Track* moving = tracks[static_cast<size_t>(from)];
  const int limit = last_place_for_track(from);
  if (limit < 0) return;
  int dest = std::min(to, limit);
  const Track* atDest = tracks[static_cast<size_t>(dest)];
  if (dest < limit && atDest && atDest->is_return_track()) dest = limit;
  if (dest == from) return;
  tracks.erase(tracks.begin() + from);
  tracks.insert(tracks.begin() + dest, moving);
  {
    std::lock_guard mappings(midiMappingMutex);
    bool changed = false;
    for (MidiMapping* m : midiMappings) {
      if (!m || m->ParentTrack < 0) continue;
      const int h = m->ParentTrack;
      int moved = h;
      if (h == from) {
        moved = dest;
      } else if (from < dest && h > from && h <= dest) {
        moved = h - 1;
      } else if (dest < from && h >= dest && h < from) {
        moved = h + 1;
      }
      if (moved != h) {
        MoveMapping(*this, m, moved);
        changed = true;
      }
    }
    if (changed) midi_mappings_changed();
  }
  renumber_tracks_from(static_cast<size_t>(std::min(from, dest)));
}

void Song::renumber_tracks() { renumber_tracks_from(0); }

void Song::renumber_tracks_from(size_t first) {
  std::lock_guard lock(structureMutex);
  int ordinary = 0, monitor = 0, returns = 0;
  // The places before `first` keep their ids and names: only counted, by kind.
  for (size_t i = 0; i < std::min(first, tracks.size()); ++i) {
    const Track* t = tracks[i];
    if (!t) continue;
    if (t->is_return_track()) {
      ++returns;
    } else if (t->is_record_monitor()) {
      ++monitor;
    } else {
      ++ordinary;
    }
  }
  for (size_t i = first; i < tracks.size(); ++i) {
    Track* t = tracks[i];
    if (!t) continue;
    const int old = t->id;
    // Compared where the name is kept, in one hold of its lock, against names made in place: the
    // default names are short, and a copy of a long name of the user's would allocate on the core
    // thread.
    if (t->is_return_track()) {
      const int n = ++returns;
      t->id = 1000 + (n - 1);
      const NumberedName now("Return FX", n);
      t->rename_if_named({"", NumberedName("Return FX", std::max(old - 999, 0)).view(), now.view()}, now.view());
    } else if (t->is_record_monitor()) {
      const int n = ++monitor;
      t->id = static_cast<int>(i);
      t->rename_if_named({NumberedName("RM Track ", old).view(), NumberedName("RM Track ", old + 1).view()},
                         NumberedName("RM Track ", n).view());
    } else {
      const int n = ++ordinary;
      t->id = static_cast<int>(i);
      t->rename_if_named({NumberedName("Track ", old).view(), NumberedName("Track ", old + 1).view()},
                         NumberedName("Track ", n).view());
    }
  }
  publish_track_snapshot();
}

void Song::select_first_track() {
  std::lock_guard lock(structureMutex);
  if (tracks.empty()) {
    store_selected_track(nullptr);
    return;
  }
  if (selectTrackOnChange) set_selected_track(tracks.front(), true);
  store_selected_track(tracks.front());
}

void Song::store_selected_track(Track* t) {
  std::lock_guard lock(structureMutex);
  selectedTrack = t;
}

void Song::set_selected_track(Track* target, bool flag) {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (!t) continue;
    if (t == target) {
      t->set_selected(flag);
      selectedTrack = t;
    } else {
      t->set_selected(false);
    }
  }
}

void Song::propagate_audio_config_to_tracks() {
  for (Track* t : tracks) {
    if (t) t->audioCfg_ = audioCfg_;
  }
  // Bars are counted in engine samples, so the metronome follows the configured rate.
  if (metro && audioCfg_) metro->set_sample_rate(audioCfg_->getSampleRate());
}

}  // namespace tw
