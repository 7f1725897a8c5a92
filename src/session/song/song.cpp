#include "session/song/song.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/core_wait.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/song_settings.h"
#include "engine/audio_server.h"
#include "engine/linear_ramp.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "engine/metronome_click.h"
#include "engine/midi_server.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/take_clips.h"
#include "session/layers/take_space.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/session_reset_helpers.h"
#include "session/song/song_metro_host.h"
#include "session/tracks/track.h"

namespace tw {

Song::Song() {
  projectSessionGeneration.store(NextGlobalObjectId());
  SongName = "demo-testing";
  sampleRate = 44100;
  set_scene_count(12);
  transportRunning.store(false);
  playState.store(PlayState::kStopped);
  songTempo = 120.0;
  settingsAudioMidiFile = ResolveSettingsFilePath("SettingsAudioMidi.xml").string();
  settingsPreferencesFile = "SettingsPreferences.xml";
  midiMappingFile = "MidiMapping.xml";
  midiServer = new MidiServer(this);
  // The worker that readies takes' memory and clip records starts here, off the core thread, so
  // that the first take finds them ready, and finds room for its clip in the pool.
  TakeSpaces::instance();
  keep_clip_pool_room(TakeClips::kPoolRoom);
  // Metronome bootstrap: a click that cannot be prepared is logged and never stops construction.
  InstallMetronomeClickFileAccess();
  {
    SongSettings click;
    ReadEarlyMetronomePreferences(click.metronomeSoundId, click.metronomeUserSampleName);
    std::string message;
    const bool prepared = PrepareActiveMetronomeClick(click, &message);
    if (!prepared || !message.empty()) {
      TW_LOG(1, 1) << "[DIAG] MetronomeBootstrap status=" << (prepared ? "warning" : "error")
                   << " message=" << message << '\n';
    }
  }
  metroHost_ = std::make_unique<SongMetroHost>(*this);
  metro = new Metro(metroHost_.get(), 120.0f, false);
  master = new Master(this);
  trackCount = 0;
  currentScene = 0;
  publishedCurrentScene.store(0);
  masterClipId = -1;
  ramps[0] = new LinearRamp(44100);
  ramps[1] = new LinearRamp(44100);
  chainStepStops.reserve(kTrackListRoom);
  chainStepStarts.reserve(2 * kTrackListRoom);
}

Song::~Song() {
  try {
    finish_pending_project_save();
  } catch (...) {
    // Teardown goes on; the staged file of a save that could not be committed stays aside.
    TW_LOG(1, 1) << "[DIAG] ProjectSaveFinishError stage=teardown message=" << CurrentExceptionMessage() << '\n';
  }
  {
    std::lock_guard lock(structureMutex);
    trackLists_.publish(std::make_shared<const PublishedTrackLists>());
  }
  for (Track* t : tracks) delete t;
  tracks.clear();
  for (Track* t : removedTracks) delete t;
  removedTracks.clear();
  for (AudioClip* c : clipPool) {
    // A take's worker may still be putting the last frames of a take that just ended into its
    // clip, which it keeps pinned until then (a few milliseconds).
    while (c->is_pinned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete c;
  }
  clipPool.clear();
  delete ramps[0];
  delete ramps[1];
  delete master;
  delete metro;
  delete midiServer;
}

std::unique_lock<RecursivePiMutex> Song::lookup_lock_() {
  // The core thread is the one writer of the track list and the cells (every other writer runs
  // while it is stopped): its own lookups read them as they are, in the middle of its structure
  // edit too, and never wait for a page request that holds the lock.
  if (IsCoreWaitThread()) return {};
  return std::unique_lock(structureMutex);
}

Track* Song::get_track_by_id(int id) {
  const std::unique_lock lock = lookup_lock_();
  for (Track* t : tracks) {
    if (t && t->id == id) return t;
  }
  return nullptr;
}

Scene* Song::get_scene(int trackId, int sceneIndex) {
  const std::unique_lock lock = lookup_lock_();
  Track* t = get_track_by_id(trackId);
  if (!t) return nullptr;
  Scene* found = nullptr;
  if (sceneIndex >= 0 && static_cast<size_t>(sceneIndex) < t->scenes.size()) {
    Scene* s = t->scenes[static_cast<size_t>(sceneIndex)];
    if (s && s->id == sceneIndex) found = s;
  }
  if (!found) {
    for (Scene* s : t->scenes) {
      if (s && s->id == sceneIndex) {
        found = s;
        break;
      }
    }
  }
  if (found) {
    if (!found->ownerTrack_) found->ownerTrack_ = t;
    if (!found->song) found->song = this;
  }
  return found;
}

Layer* Song::get_layer(int trackId, int sceneIndex, int layerId) {
  const std::unique_lock lock = lookup_lock_();
  Scene* s = get_scene(trackId, sceneIndex);
  if (!s) return nullptr;
  for (Layer* l : s->layers) {
    if (l && l->Id == layerId) return l;
  }
  return nullptr;
}

std::shared_ptr<const TrackSnapshot> Song::get_track_snapshot() const {
  std::shared_ptr<const PublishedTrackLists> lists = trackLists_.load();
  const TrackSnapshot* tracks = &lists->tracks;
  return std::shared_ptr<const TrackSnapshot>(std::move(lists), tracks);
}

void Song::publish_track_snapshot() {
  // A publication of the pool's comes with room; only when every one is out is one made here.
  std::shared_ptr<PublishedTrackLists> fresh = trackListPool_.take();
  if (fresh) {
    fresh->tracks.clear();
    fresh->engine.clear();
  } else {
    fresh = std::make_shared<PublishedTrackLists>();
  }
  fresh->tracks.reserve(tracks.size());
  fresh->engine.reserve(tracks.size());
  for (Track* t : tracks) {
    if (!t) continue;
    fresh->tracks.push_back(t);
    fresh->engine.push_back(t);
  }
  trackLists_.publish(std::move(fresh));
  trackListGeneration.fetch_add(1, std::memory_order_acq_rel);
  // The engine's per-block track lists grow here, between blocks, never inside one.
  if (auto* server = dynamic_cast<AudioServer*>(audioCfg_)) server->reserveRenderLists(tracks.size());
}

Track* Song::get_selected_track() {
  std::lock_guard lock(structureMutex);
  return selectedTrack;
}

Track* Song::find_selected_track() {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (t && t->selected) return t;
  }
  return nullptr;
}

int Song::get_selected_track_id() {
  std::lock_guard lock(structureMutex);
  Track* t = find_selected_track();
  return t ? t->id : -1;
}

int Song::get_visible_track_number(int index) {
  std::lock_guard lock(structureMutex);
  if (index < 0 || static_cast<size_t>(index) >= tracks.size()) return -1;
  auto visible = [](const Track* t) { return t && !t->is_record_monitor() && !t->is_return_track(); };
  if (!visible(tracks[static_cast<size_t>(index)])) return -1;
  int before = 0;
  for (int i = 0; i < index; ++i) {
    if (visible(tracks[static_cast<size_t>(i)])) ++before;
  }
  return before + 1;
}

bool Song::is_any_track_recording() const {
  std::shared_ptr<const TrackSnapshot> snapshot = get_track_snapshot();
  for (const Track* t : *snapshot) {
    if (t->isRecording.load()) return true;
  }
  return false;
}

void Song::for_each_track(const std::function<void(Track*)>& fn) {
  if (!fn) return;
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (t) fn(t);
  }
}

double Song::get_bpm() const { return metro ? static_cast<double>(metro->tempo.load()) : 120.0; }

void Song::bump_edit_revision() {
  cellEditRevision.fetch_add(1);
  bump_edit_revision_outside_cells();
}

void Song::bump_edit_revision_outside_cells() {
  editRevision.fetch_add(1);
  dirty.store(true);
}

void Song::mark_cell_edited(Scene* cell) {
  if (!cell) {
    bump_edit_revision();
    return;
  }
  cell->mark_edited();
  bump_edit_revision_outside_cells();
}

void Song::mark_cell_edited(Track* track, int index) {
  const bool listed = track && index >= 0 && static_cast<size_t>(index) < track->scenes.size();
  mark_cell_edited(listed ? track->scenes[static_cast<size_t>(index)] : nullptr);
}

void Song::mark_track_cells_edited(Track* track, const Scene* unchanged) {
  if (!track) {
    bump_edit_revision();
    return;
  }
  for (Scene* cell : track->scenes) {
    if (cell && cell != unchanged) cell->mark_edited();
  }
  bump_edit_revision_outside_cells();
}

void Song::set_play_state(uint8_t state) { playState.store(state); }

void Song::set_scene_count(int n) {
  sceneCount = n;
  const size_t size = static_cast<size_t>(std::max(n, 0));
  sceneChainCycleBarsReference.resize(size, -1);
  sceneChainCycleBeatsReference.resize(size, -1);
}

uint64_t Song::next_scene_runtime_serial() { return sceneRuntimeSerial.fetch_add(1) + 1; }

ScopedSongBusyCounter::ScopedSongBusyCounter(Song* song) : song_(song) {
  if (song_) song_->sessionResetBusy.fetch_add(1);
}

ScopedSongBusyCounter::~ScopedSongBusyCounter() {
  if (song_) song_->sessionResetBusy.fetch_sub(1);
}

bool AnyNonReturnTrack(const std::vector<Track*>& list) {
  return std::any_of(list.begin(), list.end(), [](const Track* t) { return t && !t->is_return_track(); });
}

}  // namespace tw
