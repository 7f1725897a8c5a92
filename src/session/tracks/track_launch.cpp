// Launch logic of a track: fire, record, stop, overdub, undo and redo of the current cell. The
// track's quantize mode decides whether an action happens at once or waits in the Song's queue
// for the next bar. Everything here runs on the core thread.
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "bus/core_command.h"
#include "bus/scene_layers_changed.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_config.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/tracks/track_mixer.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_checks.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The track's own song, else the engine's (held in `hold` while used).
Song* SongOf(const Track* t, std::shared_ptr<Song>& hold) {
  if (t->song != nullptr) return t->song;
  // Can be null when the engine has no song, so callers test the result. The raw pointer is only
  // as good as `hold`, which must outlive its last use.
  hold = std::static_pointer_cast<Song>(AudioServer::instance()->getSong());
  return hold.get();
}

// A layer that holds something a rewind resets: a used slot, material, or a play or a take.
bool HoldsPlayback(const Layer* l) {
  // `l` must not be null: the tests after IsLive read its fields directly.
  return IsLive(l) || l->clip != nullptr || l->midi != nullptr || l->playing || l->recording;
}

// False when the record store is full: the action is refused (and logged), and the caller
// shows no trigger for it.
bool QueueAction(Song* song, int32_t type, int32_t trackId, int32_t scene, bool prearmed) {
  auto* action = new TimedAction(type, trackId, scene);
  if (action == nullptr) return false;
  // Set before the hand-over; the action is not touched here once the song's queue has the
  // pointer.
  action->prearmed = prearmed;
  song->queue_timed_action(action);
  return true;
}

// Plug-ins of occupied slots get their transport start or stop here on the core thread; what
// reaches the plug-in itself waits for its next block.
void RequestPluginsOfTrack(Track* t, bool start) {
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    if (t->pluginSlots[static_cast<size_t>(slot)] == nullptr) continue;
    if (start) {
      requestPluginStart(*t, slot);
    } else {
      requestPluginStop(*t, slot);
    }
  }
}

}  // namespace

void Track::set_last_fired_scene_id(int sceneId) {
  // A negative id means there was no current cell, and the last one really fired is kept.
  if (sceneId >= 0) lastFiredSceneId = sceneId;
}

// Switching off only clears the playing flag and leaves isStopped alone. Plug-ins are therefore
// asked to start only when the track leaves the stopped state under a running transport, not each
// time playback toggles.
void Track::set_playing(bool on) {
  const bool wasPlaying = isPlaying.exchange(on);
  if (!on) return;
  const bool wasStopped = isStopped;
  isStopped = false;
  if (!wasPlaying && wasStopped && song != nullptr && song->transportRunning.load()) RequestPluginsOfTrack(this, true);
}

// Unlike set_playing, this asks the plug-ins to start on each call with true, whatever the
// transport or the stopped flag says. Switching off zeroes the record meters so they do not freeze
// at the take's last level.
void Track::set_recording(bool on) {
  isRecording.store(on);
  if (on) {
    isStopped = false;
    RequestPluginsOfTrack(this, true);
  } else {
    recordRmsL.store(0.0f);
    recordRmsR.store(0.0f);
    recordPeakL.store(0.0f);
    recordPeakR.store(0.0f);
  }
}

// Stopped excludes playing and recording, so setting it clears both, along with the held-note
// counts and any running or requested effect tail. Passing false only lifts the flag and starts
// nothing.
void Track::set_stopped(bool on) {
  isStopped = on;
  if (!on) return;
  isPlaying.store(false);
  isRecording.store(false);
  instrumentNotes.fill(0);
  instrumentNoteCount = 0;
  instrumentHoldBlocks = 0;
  effectTailBlocks = 0;
  effectTailRequest.store(false);
  RequestPluginsOfTrack(this, false);
}

void Track::set_triggered_for_playing(bool on) {
  if (isTriggeredForPlaying == on) return;
  isTriggeredForPlaying = on;
  // The pending cell is shared by both triggers, so it is forgotten only when the record trigger
  // is off too.
  if (!on && !isTriggeredForRecording) pendingCellScene = -1;
  publish_state();
}

void Track::set_triggered_for_recording(bool on) {
  // An unchanged trigger returns early, which also saves a state publication.
  if (isTriggeredForRecording == on) return;
  isTriggeredForRecording = on;
  if (!on && !isTriggeredForPlaying) {
    pendingCellScene = -1;
    pendingRecordScene = -1;
  }
  publish_state();
}

// Rewinds the layers of all the track's cells. The choice of walk hangs on layerCount: with it,
// each existing pool slot is visited and counted, and without it only slots in use. A cell with 8
// slots of which 2 hold something adds 8 to layerCount and 2 to resetCount. Both counters are
// added to, not zeroed, so the caller sets their start values.
void Track::reset_all_layers(uint64_t* layerCount, uint64_t* resetCount) {
  if (layerCount == nullptr) {
    // Nothing counts the slots: only those a cell's index keeps can hold anything to reset, so
    // the walk follows the track's material, not its cells x pool.
    for (Scene* cell : scenes) {
      if (cell == nullptr) continue;
      cell->visit_slots_in_use([resetCount](Layer* l) {
        if (!HoldsPlayback(l)) return true;
        l->reset_playback();
        if (resetCount != nullptr) ++*resetCount;
        return true;
      });
    }
    return;
  }
  for (Scene* cell : scenes) {
    if (cell == nullptr) continue;
    for (Layer* l : cell->layers) {
      if (l == nullptr) continue;
      if (layerCount != nullptr) ++*layerCount;
      if (HoldsPlayback(l)) {
        l->reset_playback();
        if (resetCount != nullptr) ++*resetCount;
      }
    }
  }
}

// Gathers the cell's state once, then picks one path from it. Return and record-monitor tracks are
// settled before playOnly is looked at; for other tracks playOnly skips the master-clip and armed
// branches, so such a fire plays and does not record.
void Track::fire(bool playOnly) {
  TW_LOG(3, 1) << "Track::fire() START FIRE-----------------\n";
  if (is_return_track()) {
    TW_LOG(3, 1) << "Track::fire() ignored (return track id=" << id << ")\n";
    return;
  }
  if (type.load() == TrackType::kRecordMonitor) {
    fire_record_monitor_();
    return;
  }

  std::shared_ptr<Song> hold;
  Song* s = SongOf(this, hold);
  Scene* cell = get_current_scene();
  // The -1 for a missing cell is ignored later by set_last_fired_scene_id.
  const int sceneId = cell != nullptr ? cell->id : -1;
  int poolSize = 0;
  int activeLayers = 0;
  bool sceneHasMaterial = false;
  bool sceneHasRecording = false;
  if (cell != nullptr) {
    poolSize = static_cast<int>(cell->layers.size());
    for (const Layer* l : cell->layers) {
      if (l == nullptr) continue;
      const bool material = HasMaterial(l);
      // This count and the pool size feed only the log line; the branches below use
      // sceneHasMaterial and sceneHasRecording.
      if (material || (IsLive(l) && (l->recording || l->playing))) ++activeLayers;
      sceneHasMaterial |= material;
      sceneHasRecording |= l->recording;
    }
  }
  // A negative masterClipId means the song has no master clip yet. A missing song leaves this
  // false, and the null test below ends the call.
  const bool masterClipMissing = s != nullptr && s->masterClipId < 0;
  const bool songPlaying = s != nullptr && s->transportRunning.load();
  TW_LOG(3, 1) << "[FIRE-STATE] track=" << id << " scene=" << sceneId << " armed=" << (armed != 0 ? 1 : 0)
               << " stopped=" << (isStopped ? 1 : 0) << " trackPlaying=" << (isPlaying.load() ? 1 : 0)
               << " trackRecording=" << (isRecording.load() ? 1 : 0)
               << " trackTriggeredForPlaying=" << (isTriggeredForPlaying ? 1 : 0)
               << " trackTriggeredForRecording=" << (isTriggeredForRecording ? 1 : 0)
               << " songPlaying=" << (s != nullptr ? (songPlaying ? 1 : 0) : -1) << " layerPoolInScene=" << poolSize
               << " activeLayersInScene=" << activeLayers << " sceneHasMaterial=" << (sceneHasMaterial ? 1 : 0)
               << " sceneHasRecording=" << (sceneHasRecording ? 1 : 0)
               << " masterClipId=" << (s != nullptr ? s->masterClipId : -1)
               << " clips_pool=" << (s != nullptr ? static_cast<long long>(s->clipPool.size()) : -1LL) << '\n';
  if (s == nullptr) {
    TW_LOG(3, 1) << "[FIRE] song == nullptr; abort\n";
    set_last_fired_scene_id(sceneId);
    return;
  }
  if (cell == nullptr) {
    TW_LOG(3, 1) << "[FIRE] current scene unavailable; abort\n";
    return;
  }

  if (!playOnly) {
    // The song's very first take: track 0, scene 0, stopped, transport still, no master clip and
    // an empty cell. Both outcomes return here, so an unarmed press ends without reaching the
    // paths below.
    if (id == 0 && sceneId == 0 && isStopped && !songPlaying && masterClipMissing && !sceneHasMaterial &&
        !sceneHasRecording) {
      if (armed != 0) {
        TW_LOG(3, 3) << "Track::fire -> Condición MASTER CLIP detectada. Grabando.\n";
        record();
      } else {
        TW_LOG(3, 3) << "Track::fire -> MASTER CLIP: ignorado (track no armado para grabar).\n";
      }
      set_last_fired_scene_id(sceneId);
      return;
    }
    // An armed track is always settled inside this block, which splits on whether the transport
    // runs.
    if (armed != 0) {
      if (!songPlaying) {
        fire_armed_song_stopped_(s, sceneId, sceneHasRecording, masterClipMissing);
      } else {
        fire_armed_song_running_(s, cell, sceneId, sceneHasMaterial);
      }
      TW_LOG(3, 1) << "END FIRE-----------------\n";
      set_last_fired_scene_id(sceneId);
      return;
    }
  }

  // Reached by unarmed tracks, and by armed ones when playOnly is set.
  fire_unarmed_(s, cell, sceneId, sceneHasMaterial, songPlaying, playOnly);
  set_last_fired_scene_id(sceneId);
}

// Works as a toggle: a fire during a capture stops it, otherwise a new capture starts. The steps
// depend on each other: a rate, then the capture state prepared for it, then a path, then the
// writer. The active flag goes up only after the writer has started.
void Track::fire_record_monitor_() {
  if (rmCaptureActive.load() || isRecording.load()) {
    process_stop(false);
    return;
  }
  // Ends a writer left from an earlier capture before the capture state is prepared anew.
  stop_rm_capture_writer(true);
  const double engineRate = AudioServer::instance()->getSampleRate();
  // The rate comes from the engine, then the song's configuration, then 44100. An engine rate of 0
  // with a song rate of 48000 gives 48000. The finite test comes first because converting NaN or
  // infinity to int is undefined.
  int rate = std::isfinite(engineRate) ? static_cast<int>(engineRate) : 0;
  if (rate <= 0 && song != nullptr && song->audioCfg_ != nullptr) {
    const double songRate = song->audioCfg_->getSampleRate();
    rate = std::isfinite(songRate) ? static_cast<int>(songRate) : 0;
  }
  if (rate <= 0) rate = 44100;
  if (!prepare_rm_capture(rate)) {
    TW_LOG_AS("fire", 3, 1) << "[RM] Failed to prepare capture state for track " << id << '\n';
    rmTakePath.clear();
    rmCaptureActive.store(false);
  } else {
    rmTakePath = MakeRmTakePath(this);
    // An empty path short-circuits, so the writer is never started without a file. Either failure
    // goes to the branch that stops the writer and clears the path, leaving no half-started
    // capture.
    if (!rmTakePath.empty() && start_rm_capture_writer_nonrt(this, rmTakePath, rate)) {
      rmCaptureActive.store(true);
    } else {
      TW_LOG_AS("fire", 3, 1) << "[RM] Failed to start capture writer for track " << id << '\n';
      stop_rm_capture_writer(true);
      rmTakePath.clear();
      rmCaptureActive.store(false);
    }
  }
  // Takes the real outcome: after a failure this clears the recording flag and the meters instead
  // of showing a take.
  set_recording(rmCaptureActive.load());
  publish_state();
}

// Rewinds and marks each layer with material first and raises the track's own flag last, so the
// layers are ready once the track reads as playing. `cell` must not be null; fire() has returned
// by then if it is.
void Track::fire_play_now_(Scene* cell) {
  for (Layer* l : cell->layers) {
    if (!HasMaterial(l)) continue;
    l->reset_playback();
    l->playing = true;
  }
  set_playing(true);
}

// With the transport still there is no bar to wait for, so takes start and stop at once: one fire
// opens a take and the next closes it.
void Track::fire_armed_song_stopped_(Song* s, int sceneId, bool sceneHasRecording, bool masterClipMissing) {
  const int mode = quantizeMode;
  // The cell's flag also catches a layer still recording while the track's own flag is down.
  if (isRecording.load() || sceneHasRecording) {
    if (id == 0 && sceneId == 0 && masterClipMissing) {
      TW_LOG_AS("fire", 3, 1) << "Track::fire -> Deteniendo grabación del Master Clip.\n";
    } else {
      TW_LOG_AS("fire", 3, 1) << "Track::fire -> Song parada + track ARM con grabación activa. Deteniendo grabación.\n";
    }
    stop_recording();
    // Overdub opens the next take only after the old one is closed. Immediate mode just records
    // again; one-bar mode records again and also queues a StartRecording; the remaining modes open
    // nothing here.
    if (continuousOverdub) {
      if (mode == QuantizeMode::kImmediate) {
        record();
      } else if (mode == QuantizeMode::kOneBar) {
        record();
        QueueAction(s, TimedAction::StartRecording, id, sceneId, false);
      }
    }
    // The closed take may leave the track playing under a still transport, so PLAY is requested.
    // masterClipMissing dates from before the stop: for a first take it is true and this is
    // skipped, since stop_recording starts the metro itself. A new overdub take also skips it.
    if (!masterClipMissing && !s->transportRunning.load() && !isRecording.load() && isPlaying.load()) {
      cmd::TransportPlay play;
      play.fromLaunch = 1;
      CoreCommand command(play);
      if (!TryPostCoreCommand(command)) {
        // A command that could not be posted is still held here and has to be released.
        ReleaseCoreCommand(command);
        TW_LOG_AS("fire", 1, 1) << "[REC][TRANSPORT] Unable to queue PLAY after" << " stopped take trackId=" << id
                                << '\n';
      }
    }
  } else if (!isStopped && (isPlaying.load() || isRecording.load())) {
    // Already running: nothing to start.
  } else {
    TW_LOG_AS("fire", 3, 1) << "Track::fire -> Song parada + track ARM. Iniciando grabación inmediata.\n";
    record();
  }
}

// Under a running transport the cell's state picks the action: an empty idle cell records, a
// stopped one with material plays, a recording one closes its take, and a playing one gets a new
// take on top. The two bar modes queue the action, while the others act at once, except that
// closing a take waits in every mode but immediate.
void Track::fire_armed_song_running_(Song* s, Scene* cell, int sceneId, bool sceneHasMaterial) {
  const int mode = quantizeMode;
  const bool queuedModes = mode == QuantizeMode::kOneBar || mode == QuantizeMode::kBars;
  const bool playing = isPlaying.load();
  const bool recording = isRecording.load();
  // Both tests are needed: a track can be neither playing nor recording without its stopped flag
  // being set.
  if (!sceneHasMaterial && (isStopped || (!playing && !recording))) {
    if (queuedModes) {
      // Queued as prearmed, which protects it from toggle_overdub: switching overdub off removes
      // only starts that are not prearmed.
      if (QueueAction(s, TimedAction::StartRecording, id, sceneId, true)) set_triggered_for_recording(true);
    } else {
      record();
    }
  } else if (isStopped) {
    if (!queuedModes) {
      fire_play_now_(cell);
    } else if (id != 0) {
      // Track 0 (the master-clip track) gets no queued start here when armed and stopped.
      if (QueueAction(s, TimedAction::StartPlaying, id, sceneId, false)) set_triggered_for_playing(true);
    }
  } else if (recording) {
    // Tests for immediate mode rather than queuedModes, so any other mode queues the stop.
    if (mode == QuantizeMode::kImmediate) {
      stop_recording();
      if (continuousOverdub) record();
    } else {
      if (continuousOverdub) {
        const int32_t trackId = id;
        // Clears this track's queued record starts and stops in any scene before new ones go in.
        // Without it, a second press in kBars mode would leave two stops and two starts; with it
        // there is still one of each.
        s->remove_timed_actions([trackId](const TimedAction& a) {
          return a.trackId == trackId &&
                 (a.type == TimedAction::StartRecording || a.type == TimedAction::StopRecording);
        });
      }
      // The record trigger is also raised for a pending stop, so it means that a recording change
      // is waiting, not that a take is about to begin.
      if (QueueAction(s, TimedAction::StopRecording, id, sceneId, false)) set_triggered_for_recording(true);
      // The start goes in after the stop, so the old take's end precedes the new take in the
      // queue. One-bar mode queues no start at this point.
      if (continuousOverdub && mode == QuantizeMode::kBars) QueueAction(s, TimedAction::StartRecording, id, sceneId, false);
    }
  } else if (playing) {
    if (queuedModes) {
      if (QueueAction(s, TimedAction::StartRecording, id, sceneId, true)) set_triggered_for_recording(true);
    } else {
      record();
    }
  }
}

// The order of the tests matters. A pending start is checked before the playing state, so a second
// press cancels the first: in one-bar mode press one queues StartPlaying and press two removes it.
// A track already playing or recording ignores the press, so firing never stops it.
void Track::fire_unarmed_(Song* s, Scene* cell, int sceneId, bool sceneHasMaterial, bool songPlaying, bool playOnly) {
  const int mode = quantizeMode;
  const bool queuedModes = mode == QuantizeMode::kOneBar || mode == QuantizeMode::kBars;
  if (!sceneHasMaterial) {
    TW_LOG_AS("fire", 3, 1)
        << "[FIRE] Track no armado y escena sin material -> ignorado (no hay nada que reproducir).\n";
  } else if (isTriggeredForPlaying) {
    isTriggeredForPlaying = false;
    if (!isTriggeredForRecording) pendingCellScene = -1;
    publish_state();
    const int32_t trackId = id;
    // Removes only queued play starts; any queued takes or stops of the track stay.
    s->remove_timed_actions(
        [trackId](const TimedAction& a) { return a.trackId == trackId && a.type == TimedAction::StartPlaying; });
    TW_LOG_AS("fire", 3, 1) << "[FIRE] Track no armado: cancelado Start Playing pendiente.\n";
  } else if (isPlaying.load() || isRecording.load()) {
    TW_LOG_AS("fire", 3, 1)
        << "[FIRE] Track no armado ya reproduciendo/grabando -> ignorado (STOP solo en RM o botón Stop).\n";
  } else if (queuedModes && (!playOnly || songPlaying)) {
    if (QueueAction(s, TimedAction::StartPlaying, id, sceneId, false) && !isTriggeredForPlaying) {
      isTriggeredForPlaying = true;
      publish_state();
    }
    TW_LOG_AS("fire", 3, 1) << "END FIRE (no armado)-----------------\n";
  } else {
    fire_play_now_(cell);
    TW_LOG_AS("fire", 3, 1) << "END FIRE (no armado)-----------------\n";
  }
}

// Opens a new layer in the current cell and reports nothing to its caller: a missing song or cell,
// a refusal by the cell and any exception end in the log. Callers that need the outcome must look
// at the track's state afterwards.
void Track::record() {
  TW_LOG(3, 1) << "Track::record() AAA -----------------\n";
  if (IsLogLevelEnabled(3)) {
    // Read where they are, under their lock, which a log line never waits on: the level a user
    // sets must not make the take's start copy them.
    TW_LOG(3, 1) << "[REC] Track " << id << " inputChannels: \n";
    // Released at the end of this block, before the take is started.
    std::lock_guard lock(channelsMutex);
    for (int32_t ch : inChannels) TW_LOG(3, 3) << ch << " \n";
  }
  try {
    std::shared_ptr<Song> hold;
    Song* s = SongOf(this, hold);
    if (s == nullptr) {
      TW_LOG(3, 1) << "[REC] Song nullptr; abort\n";
      return;
    }
    Scene* cell = get_current_scene();
    if (cell == nullptr) {
      TW_LOG(3, 1) << "[REC] Scene nullptr; abort\n";
      return;
    }
    // Links that are missing are filled in before the recording starts; links already set are left
    // alone.
    if (cell->song == nullptr) cell->song = s;
    if (cell->ownerTrack_ == nullptr) cell->ownerTrack_ = this;
    TW_LOG(3, 1) << "[REC] Using Song=" << static_cast<const void*>(s) << " Track=" << static_cast<const void*>(this)
                 << " Scene=" << static_cast<const void*>(cell) << '\n';
    Layer* layer = cell->start_recording_new_layer();
    // A null layer means the cell refused the take, so neither the layers nor the track state is
    // published.
    if (layer == nullptr) {
      TW_LOG(3, 1) << "[REC] Scene devolvió nullptr (no se armó la grabación)\n";
      return;
    }
    PublishCellLayers(s, id, cell->id);
    publish_state();
    TW_LOG(3, 1) << "Track::record() EEE -----------------\n";
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[REC][EX] " << e.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[REC][EX] Excepción no estándar en record()\n";
  }
}

// Does nothing unless the track plays or records, so a start that is merely queued survives this
// call.
void Track::stop() {
  TW_LOG(3, 1) << "Track::stop\n";
  if (!isPlaying.load() && !isRecording.load()) return;
  if (quantizeMode == QuantizeMode::kOneBar || quantizeMode == QuantizeMode::kBars) {
    Scene* cell = get_current_scene();
    if (cell == nullptr) {
      TW_LOG(3, 1) << "[STOP] current scene unavailable; abort\n";
      return;
    }
    std::shared_ptr<Song> hold;
    Song* s = SongOf(this, hold);
    if (s == nullptr) {
      TW_LOG(3, 1) << "[FIRE] song == nullptr; abort\n";
      return;
    }
    // A queued stop waits for a bar, which a still transport will not bring; in that case the stop
    // is carried out now.
    if (s->transportRunning.load()) {
      QueueAction(s, TimedAction::StopPlaying, id, cell->id, false);
    } else {
      process_stop(true);
    }
    return;
  }
  process_stop(true);
}

// Closes every recording layer of the current cell. When the song has no master clip and the
// transport is still, closing the take also sets the song in motion: metro, track state, then the
// transport and tempo events.
void Track::stop_recording() {
  TW_LOG(3, 1) << "Track::stop_recording\n";
  std::shared_ptr<Song> hold;
  Song* s = SongOf(this, hold);
  if (s == nullptr) {
    TW_LOG(3, 1) << "[FIRE] song == nullptr; abort\n";
    return;
  }
  Scene* cell = get_current_scene();
  if (cell == nullptr) {
    TW_LOG(3, 1) << "[REC] current scene unavailable; abort stop_recording\n";
    return;
  }
  // Read once before any layer is closed, so whatever closing a take does to masterClipId cannot
  // change the branch below.
  const bool noMasterAtStart = s->masterClipId < 0;
  // A recording slot is in use: the walk follows what the cell holds, not its pool.
  cell->visit_slots_in_use([&](Layer* l) {
    if (!l->recording) return true;
    l->stop_recording();
    TW_LOG(3, 1) << "Track::stop_recording layer: " << l->Id << '\n';
    if (noMasterAtStart && !s->transportRunning.load()) {
      TW_LOG(3, 1) << "Starting metro....\n";
      // Started before set_playing, which asks a stopped track's plug-ins to start only if the
      // transport already runs by then.
      if (s->metro != nullptr) s->metro->start();
      set_playing(true);
      TransportChanged transport;
      transport.playing = true;
      transport.transportEpoch = s->transportResetSerial.load();
      PublishTransportChanged(transport);
      const double bpm = s->get_bpm();
      PublishTempoChanged(&bpm);
    }
    if (layersRandomPanning) {
      // The take's pan is read by the page's full refresh under the Song's lock, which the
      // take's stop above took as well.
      std::lock_guard structure(s->structureMutex);
      l->randomize_pan();
    }
    return true;
  });
}

void Track::restart_take_at_limit() {
  // The exchange consumes the request even when no take is running, so an old request cannot
  // restart a later take.
  if (!takeRestartAsked.exchange(false, std::memory_order_acq_rel) || !isRecording.load()) return;
  // Read before the stop, so the restart follows the setting the take had when it reached its
  // limit.
  const bool overdub = continuousOverdub;
  stop_recording();
  if (overdub) record();
}

// Stops at once in every quantize mode, without the queue. The take is closed while the track
// still counts as recording, and the state is published last, when all flags are final.
void Track::force_stop(bool resetLayers) {
  note_discontinuity();
  if (isRecording.load()) stop_recording();
  // Tested after stop_recording, which can itself set the track playing when it closes a song's
  // first take.
  if (isPlaying.load()) set_playing(false);
  if (type.load() == TrackType::kMidi) request_instrument_flush();
  request_effect_tail();
  // The flags are written directly because set_stopped would also clear the effect tail requested
  // just above and zero the held notes.
  isStopped = true;
  isPlaying.store(false);
  isRecording.store(false);
  if (type.load() == TrackType::kMidi) {
    if (Scene* cell = get_current_scene()) {
      for (Layer* l : cell->layers) {
        // Rewinds the MIDI layers of the current cell even when resetLayers is false.
        if (l != nullptr && l->midi != nullptr) l->rewind_midi_playback(false);
      }
    }
  }
  // Null counters select the shorter walk over the slots in use.
  if (resetLayers) reset_all_layers(nullptr, nullptr);
  publish_state();
}

// Withdraws a waiting take of the current cell only; starts queued for other scenes stay in the
// queue. Without a song or a cell it returns with the trigger still set, as the queued action
// could not be removed.
void Track::cancel_triggered_recording() {
  if (!isTriggeredForRecording) return;
  std::shared_ptr<Song> hold;
  Song* s = SongOf(this, hold);
  if (s == nullptr) {
    TW_LOG(3, 3) << "[cancel_triggered_recording] Song nullptr; abort\n";
    return;
  }
  Scene* cell = get_current_scene();
  if (cell == nullptr) {
    TW_LOG(3, 3) << "[cancel_triggered_recording] Scene nullptr; abort\n";
    return;
  }
  const int32_t trackId = id;
  const int32_t sceneId = cell->id;
  s->remove_timed_actions([trackId, sceneId](const TimedAction& a) {
    return a.trackId == trackId && a.type == TimedAction::StartRecording && a.scene == sceneId;
  });
  isTriggeredForRecording = false;
  // A play trigger still waiting keeps both pending scenes.
  if (!isTriggeredForPlaying) {
    pendingCellScene = -1;
    pendingRecordScene = -1;
  }
  publish_state();
}

void Track::toggle_overdub() {
  TW_LOG(3, 1) << "Track::toggle_overdub()\n";
  // The setting flips in all cases; the queue is touched only when a take is running now. From
  // here on the field holds the new value, so false means overdub was just switched off.
  continuousOverdub = !continuousOverdub;
  if (!isRecording.load()) return;
  std::shared_ptr<Song> hold;
  Song* s = SongOf(this, hold);
  if (s == nullptr) {
    TW_LOG(3, 1) << "[toggle_overdub] song == nullptr; abort\n";
    return;
  }
  Scene* cell = get_current_scene();
  if (cell == nullptr) {
    TW_LOG(3, 1) << "[toggle_overdub] current scene unavailable; abort\n";
    return;
  }
  const int mode = quantizeMode;
  // The chain's fields are read under the song's lock (the page changes them on its own thread).
  if (!continuousOverdub && mode == QuantizeMode::kBars && s->playState.load() == PlayState::kPlaying && s->get_scene_chain_enabled() &&
      s->get_scene_chain_auto_enabled() && !s->get_scene_chain_paused() && s->get_scene_chain_active_step() >= 0) {
    return;
  }
  const int32_t trackId = id;
  if (continuousOverdub) {
    // Switching on in one-bar mode queues the next take, unless a trigger already stands, which
    // avoids a duplicate start.
    if (mode == QuantizeMode::kOneBar && !isTriggeredForRecording) QueueAction(s, TimedAction::StartRecording, id, cell->id, false);
  } else if (mode == QuantizeMode::kOneBar) {
    s->remove_timed_actions([trackId](const TimedAction& a) {
      // Prearmed starts came from an explicit fire and are kept; only the starts that overdub
      // queued go away.
      return a.trackId == trackId && a.type == TimedAction::StartRecording && !a.prearmed;
    });
  } else if (mode == QuantizeMode::kBars) {
    // In kBars mode the running take needs its own queued stop. Immediate mode has no branch here,
    // since its overdub setting is read when the take is stopped.
    QueueAction(s, TimedAction::StopRecording, id, cell->id, false);
  }
}

// Releases the last live layer in slot order. With three live layers the third goes and the track
// carries on; with a single one the track stops as well and its layers are rewound.
void Track::undo_track() {
  std::shared_ptr<Song> hold;
  if (SongOf(this, hold) == nullptr) {
    TW_LOG(3, 3) << "[FIRE] song == nullptr; abort\n";
    return;
  }
  Scene* cell = get_current_scene();
  if (cell == nullptr) return;
  Layer* newest = nullptr;
  int live = 0;
  for (Layer* l : cell->layers) {
    if (!IsLive(l)) continue;
    newest = l;
    ++live;
  }
  if (newest == nullptr) return;
  cell->release_layer(newest, true);
  // The count was taken before the release, so 1 means the cell has no live layer left.
  if (live != 1) return;
  // The track stops with its last layer and rewinds the layers it holds. Undoing the release
  // gives back only that layer, so every layer keeps the start mode a rewind would derive afresh.
  force_stop(false);
  for (Scene* c : scenes) {
    if (c == nullptr) continue;
    for (Layer* l : c->layers) {
      if (l == nullptr || !HoldsPlayback(l)) continue;
      // Saved before reset_playback and written back after it, because the reset may replace it.
      const uint8_t mode = l->StartMode.load();
      l->reset_playback();
      l->StartMode.store(mode);
    }
  }
}

// Works on the current cell's own released slots, so changing scene changes what a redo brings
// back. False means there was no cell or nothing to restore.
bool Track::redo_track() {
  Scene* cell = get_current_scene();
  if (cell == nullptr || cell->releasedSlots.empty()) return false;
  return cell->restore_released_layer();
}

// Lengthens each layer being recorded by one bar at every bar, so a take's length follows the time
// it has run: 3.0 becomes 4.0. Only the two bar modes count this way.
void Track::bar_trigger() {
  Scene* cell = get_current_scene();
  if (cell == nullptr) {
    TW_LOG(3, 1) << "[BAR_TRIGGER] current scene unavailable; abort\n";
    return;
  }
  if (quantizeMode != QuantizeMode::kOneBar && quantizeMode != QuantizeMode::kBars) return;
  // Runs for every such track at every bar: the walk follows what the cell holds (a recording
  // slot is in use), not its pool.
  cell->visit_slots_in_use([](Layer* l) {
    if (!l->recording) return true;
    const double old = l->PlaybackBars.load();
    const double grown = old + 1.0;
    // The load and this exchange are separate steps, so the sum relies on no other thread changing
    // the length in between.
    l->PlaybackBars.exchange(grown);
    // Bumped after the new length is stored, so the revision never announces a length that is not
    // there yet.
    l->bump_phase_revision();
    TW_LOG(3, 3) << "LayerId: " << l->Id << " playback_bars: " << old << " -> " << grown << '\n';
    return true;
  });
}

}  // namespace tw
