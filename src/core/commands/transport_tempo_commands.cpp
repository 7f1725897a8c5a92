// Transport, tempo and runtime preference commands.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_family_handlers.h"
#include "core/commands/core_handler_support.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/warp_state_commands.h"
#include "core/commands/midi_routing_live_apply.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/tap_tempo.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// The limits ApplyTempo holds every requested tempo to: halving 1.5 asks for 0.75 and lands on 1,
// doubling 600 asks for 1200 and lands on 999.
constexpr double kMinBpm = 1.0;
constexpr double kMaxBpm = 999.0;
constexpr double kTempoThreshold = 0.001;

// Tells the recorder which of three values an entry is about: the playing tempo, the BPM-note base
// tempo, or songTempo, which HandleTempoReset goes back to.
enum TempoParam : int32_t { kTempoParamTempo = 0, kTempoParamBpmNoteBase = 1, kTempoParamResetTempo = 2 };

void RecordTempoValue(CoreLoop& loop, int32_t param, double oldValue, double newValue, bool continuous) {
  loop.recorder().recordTempoValue(param, oldValue, newValue, continuous);
}

// Flags and integers exactly, the base tempo and the two limiter floats beyond 1e-6.
bool PreferencesRuntimeStatesDiffer(const PreferencesRuntimeState& a, const PreferencesRuntimeState& b) {
  constexpr double kTolerance = 1e-6;
  return a.metronomeRouteToPfl != b.metronomeRouteToPfl || a.pflMutesTrack != b.pflMutesTrack ||
         a.bpmNoteMode != b.bpmNoteMode || a.bpmNoteRoot != b.bpmNoteRoot || a.bpmNoteChannel != b.bpmNoteChannel ||
         std::fabs(a.bpmNoteBaseTempo - b.bpmNoteBaseTempo) > kTolerance ||
         a.masterSoftLimiterEnabled != b.masterSoftLimiterEnabled ||
         std::fabs(a.masterSoftLimiterThreshold - b.masterSoftLimiterThreshold) > kTolerance ||
         std::fabs(a.masterSoftLimiterCeiling - b.masterSoftLimiterCeiling) > kTolerance ||
         a.qRandomLayerSavePolicy != b.qRandomLayerSavePolicy ||
         a.qRandomLayerSaveFeedbackThresholdPercent != b.qRandomLayerSaveFeedbackThresholdPercent;
}

// The tempo edit every tempo command ends in: clamp, ignore a change of 0.001 BPM or less, then
// set, ask for the warp renders of the new tempo, record and publish.
void ApplyTempo(CoreDispatchContext& ctx, double requested, bool continuous) {
  // The handlers have tested ctx.song before they call this; it is not tested again.
  Song& song = *ctx.song;
  const double target = std::clamp(requested, kMinBpm, kMaxBpm);
  const double current = song.get_bpm();
  // Written as a negated greater-than so that a NaN difference, which compares false, also returns
  // here. From 120, a request for 120.0005 is dropped and one for 120.01 goes through.
  if (!(std::fabs(target - current) > kTempoThreshold)) return;
  song.set_bpm(target);
  ctx.core.requestWarpRendersAfterTempoChange_();
  // The new value is read back from the song, so the record and the published tempo hold what the
  // song kept, not what was asked for.
  RecordTempoValue(ctx.loop, kTempoParamTempo, current, song.get_bpm(), continuous);
  const double now = song.get_bpm();
  PublishTempoChanged(&now);
}

// A layer without a publication, or with one still at generation 0, counts as having no render.
// HandleGlobalTimeStretchSet then requests one even when the switch changes nothing for that
// layer.
bool HasWarpRender(const Layer& layer) {
  const std::shared_ptr<warp::LayerWarpRenderPublication> publication = layer.get_warp_publication();
  return publication && publication->publishedGeneration() > 0;
}

// Material a resumed track plays: any audio clip, whatever its length, or MIDI with content.
bool CellHoldsMaterial(const Scene* cell) {
  if (!cell) return false;
  for (const Layer* l : cell->layers) {
    // The free flag decides before the pointers do: a free slot does not count even if it still
    // points at a clip or MIDI.
    if (!l || l->slotFree) continue;
    if (l->clip) return true;
    // MIDI without a single event still counts when it has a length, so an empty but sized clip
    // keeps its track playing on resume.
    if (l->midi && (!l->midi->events.empty() || l->midi->lengthSamples > 0)) return true;
  }
  return false;
}

// The way back from a pause: tracks whose current cell holds material play again and the others
// are stopped, then the plug-ins and the metronome are started, and the play state changes last.
void ResumeTracksFromPause(CoreDispatchContext& ctx) {
  Song& song = *ctx.song;
  {
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) {
      if (!t) continue;
      // Done before the material test, so that a track with an empty cell does not keep a trigger
      // either.
      t->set_triggered_for_playing(false);
      Scene* cell = t->get_current_scene();
      if (!CellHoldsMaterial(cell)) {
        t->set_playing(false);
        continue;
      }
      t->set_playing(true);
      for (Layer* l : cell->layers) {
        // Looser than CellHoldsMaterial: once one layer has qualified the cell, a MIDI layer with
        // neither events nor length is set playing along with it.
        if (!l || l->slotFree || (!l->clip && !l->midi)) continue;
        l->playing = true;
        if (l->playhead < 0.0f) l->stop_playback();
      }
    }
  }
  if (Metro* metro = song.metro) {
    // The snapshot lets the plug-ins be called without the structure mutex; each track's own mutex
    // is enough to keep its slots still during the walk.
    const std::shared_ptr<const TrackSnapshot> snapshot = song.get_track_snapshot();
    for (Track* t : *snapshot) {
      if (!t) continue;
      std::lock_guard slots(t->trackMutex);
      for (PluginFactory* holder : t->pluginSlots) {
        if (!holder) continue;
        if (const std::shared_ptr<IPlugin> plugin = holder->getPlugin()) plugin->transportPlay();
      }
    }
    metro->set_playing(true);
  }
  // Stored with release after all the changes above, so a thread that reads kPlaying with acquire
  // also sees the tracks and layers as they were set here.
  song.playState.store(PlayState::kPlaying, std::memory_order_release);
}

// A queued scene change, or an auto chain with an active step while stopped, starts with the
// transport instead of one bar later.
bool LaunchPendingSceneNow(Song& song) {
  // True when a scene was launched here; HandleTransportPlay hands that on to fire_pending_tracks.
  // A queued scene change comes first, and the chain is looked at only when there is none.
  int scene = -1;
  bool fromChain = false;
  if (song.get_pending_scene_change(scene, fromChain)) {
    song.drain_timed_actions();
    return true;
  }
  // The chain starts only from a full stop. A paused transport is in kStopping and goes through
  // ResumeTracksFromPause instead.
  if (song.playState.load(std::memory_order_acquire) != PlayState::kStopped) return false;
  if (!song.get_scene_chain_enabled() || !song.get_scene_chain_auto_enabled() || song.get_scene_chain_paused() ||
      song.get_scene_chain_active_step() < 0) {
    return false;
  }
  const int cursor = song.get_scene_chain_cursor();
  const int entry = song.get_scene_chain_entry_scene(cursor);
  // A negative entry means the cursor names no scene: leave before the active step is touched, and
  // let the play go on as an ordinary start.
  if (entry < 0) return false;
  song.set_scene_chain_active_step(cursor, entry);
  song.fire_scene(entry, true, true);
  song.drain_timed_actions();
  return true;
}

// Starts or resumes the transport. From kStopping the tracks carry on through
// ResumeTracksFromPause; from a stop, a pending scene is launched first and then the pending
// tracks are fired. Both ways then share the plug-in start, the dirty marks and the publishing.
R HandleTransportPlay(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TransportPlay>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  AudioServer* audio = ctx.core.audioServer();
  const uint8_t state = song.playState.load(std::memory_order_acquire);
  // A play while playing only publishes the state again; no track is fired a second time.
  if (state == PlayState::kPlaying) {
    PublishTransportFromSong(song, audio, true);
    return R::kDone;
  }
  // kStopping is the state PauseTransport leaves behind, which is how a play after a pause is told
  // from a fresh start.
  const bool resuming = state == PlayState::kStopping;
  // A command that already comes from a launch counts as launched, so no pending scene is looked
  // for on top of it.
  bool launched = p->fromLaunch != 0;
  if (!resuming && !launched) launched = LaunchPendingSceneNow(song);
  if (audio) {
    // The silence goes in ahead of the resume or the firing of pending tracks below; keep it
    // before them.
    const std::shared_ptr<const EngineTrackList> live = song.engine_track_snapshot();
    RenderPacer::PrimeTransportStartEdgeWithSilence_(audio, &song, live.get());
  }
  if (resuming) {
    ResumeTracksFromPause(ctx);
  } else {
    song.fire_pending_tracks(launched);
  }
  if (song.master) song.master->start_plugins();
  MarkCurrentCellsLayersDirty(ctx.core, song);
  PublishTransportFromSong(song, audio, true);
  PublishEveryTrackState(ctx.core, song);
  // Asked for last, when the tracks and plug-ins have been started and the layers marked, so the
  // prefill request follows the complete new state.
  ctx.core.renderPacer_.requestTransportStartPrefill();
  return R::kDone;
}

// Shared by the pause command and by a stop that pauses first. It stops the tracks, drops every
// queued launch and leaves kStopping for the next play to resume from. Unlike the full stop, it
// does not zero the transport counters or position itself.
void PauseTransport(CoreDispatchContext& ctx) {
  Song& song = *ctx.song;
  song.sync_tracks_to_current_scene();
  if (song.metro) song.metro->clear_playing();
  {
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) {
      if (!t) continue;
      t->set_playing(false);
      t->set_stopped(true);
      // Only MIDI tracks are asked to let go of held notes, so that those do not sound on through
      // the pause.
      if (t->type.load() == TrackType::kMidi) t->release_held_notes();
    }
  }
  {
    // The structure mutex is taken before the timed-action mutex; code that needs both must keep
    // this order or risk a deadlock. The two calls ending in _locked rely on the caller's locks.
    std::lock_guard structure(song.structureMutex);
    std::lock_guard queue(song.timedActionMutex);
    // A chain step waiting to launch is forgotten with the rest of the queue; -1 stands for no
    // step and no scene.
    song.pendingChainLaunchStep = -1;
    song.pendingChainLaunchScene = -1;
    song.pendingChainLaunch = false;
    song.clear_timed_actions_locked();
    song.clear_queued_launch_triggers_locked();
  }
  song.playState.store(PlayState::kStopping, std::memory_order_release);
  song.publish_scene_state();
  PublishTransportFromSong(song, ctx.core.audioServer(), false);
  PublishEveryTrackState(ctx.core, song);
}

R HandleTransportPause(CoreDispatchContext& ctx, CoreCommand&) {
  if (ctx.song) PauseTransport(ctx);
  return R::kDone;
}

// A paused transport does not count as playing, since its state is kStopping. The toggle therefore
// resumes it, and a stop does not pause it again.
bool TransportPlaying(Song& song) { return song.playState.load(std::memory_order_acquire) == PlayState::kPlaying; }

// With the pauses-first preference on, the first stop while playing only pauses. The second finds
// kStopping, not kPlaying, and so begins the deferred stop. With the preference off, the first
// stop already does.
R HandleTransportStop(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return R::kDone;
  // The shared record, not a copy: a stop copies none of the preferences' strings on the core.
  if (TransportPlaying(*ctx.song) && SharedPreferencesSnapshot()->stopButtonPausesFirst) {
    PauseTransport(ctx);
  } else {
    ctx.core.beginDeferredTransportStop_();
  }
  return R::kDone;
}

// Stops at once instead of through the deferred stop, and does not look at the play state: a
// playing, paused or stopped transport gets the same reset.
R HandleTransportFullStop(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return R::kDone;
  Song& song = *ctx.song;
  AudioServer* audio = ctx.core.audioServer();
  // The callback reads the flag: it stays off while the ring is cleared, then returns to what it
  // was.
  const uint8_t enabled = audio ? audio->engineEnabled.exchange(0, std::memory_order_seq_cst) : 0;
  // The song, plug-ins and metronome are stopped and the position zeroed while the engine flag is
  // still off; only then is the ring cleared and the flag put back.
  song.stop_transport_and_reset();
  if (song.master) song.master->stop_plugins();
  if (song.metro) song.metro->stop();
  song.transportCounters[0] = 0;
  song.transportCounters[1] = 0;
  song.transportCounters[2] = 0;
  song.transportPosition = 0.0;
  if (audio) {
    audio->clearOutputRing();
    audio->engineEnabled.store(enabled, std::memory_order_seq_cst);
  }
  MarkCurrentCellsLayersDirty(ctx.core, song);
  PublishTransportFromSong(song, audio, false);
  PublishEveryTrackState(ctx.core, song);
  return R::kDone;
}

// Something a stop would end: the transport running, a track playing, or a track other than a
// record-monitor one recording.
bool AnythingToStop(Song& song) {
  if (song.transportRunning.load()) return true;
  const std::shared_ptr<const TrackSnapshot> tracks = song.get_track_snapshot();
  for (const Track* t : *tracks) {
    if (t == nullptr) continue;
    // A record-monitor track that merely records does not count, whether known by its type or by
    // its flag, but one that is playing does.
    const bool recordingNonMonitor =
        t->isRecording.load() && t->type.load() != TrackType::kRecordMonitor && !t->recordMonitorFlag;
    if (t->isPlaying.load() || recordingNonMonitor) return true;
  }
  return false;
}

// Decided here, on what the commands before it left, so that every press of the toggle counts.
R HandleTransportToggle(CoreDispatchContext& ctx, CoreCommand& command) {
  // The pointer leads into the command that is overwritten below, so it must not be read after any
  // of the assignments.
  const auto* p = command.getIf<cmd::TransportToggle>();
  if (p && p->stop) {
    // The stop form chooses between stop and play by what is still active, tracks included, while
    // the plain form chooses between pause and play by the play state alone.
    if (ctx.song && AnythingToStop(*ctx.song)) {
      command = CoreCommand(cmd::TransportStop{});
    } else {
      command = CoreCommand(cmd::TransportPlay{0});
    }
  } else if (ctx.song && TransportPlaying(*ctx.song)) {
    command = CoreCommand(cmd::TransportPause{});
  } else {
    command = CoreCommand(cmd::TransportPlay{});
  }
  // Nothing has been carried out yet: the result says that the command now holds its replacement,
  // which still has to be handled.
  return R::kRewritten;
}

R HandleTransportResetPosition(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TransportResetPosition>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  if (song.metro && p->value <= 0.0) {
    song.transportResetSerial.fetch_add(1, std::memory_order_acq_rel);
    song.metro->reset();
  }
  song.transportCounters[0] = 0;
  song.transportCounters[1] = 0;
  song.transportCounters[2] = 0;
  song.transportPosition = 0.0;
  MarkCurrentCellsLayersDirty(ctx.core, song);
  PublishTransportFromSong(song, ctx.core.audioServer(), false);
  return R::kDone;
}

// Reaches every track whatever its type and leaves the play state alone, so a running transport
// keeps running. The notice goes out after the structure mutex is released.
R HandleMidiPanic(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return R::kDone;
  {
    std::lock_guard lock(ctx.song->structureMutex);
    for (Track* t : ctx.song->tracks) {
      if (t) t->all_notes_off();
    }
  }
  PublishMidiPanicDone();
  return R::kDone;
}

R HandleTempoSet(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TempoSet>();
  // A relative value is added to the current tempo: at 120, -2.5 gives 117.5. NaN is dropped here,
  // while an infinite value passes and ends at one of the tempo limits.
  if (p && ctx.song && !std::isnan(p->bpm)) {
    ApplyTempo(ctx, p->relative ? ctx.song->get_bpm() + p->bpm : p->bpm, p->continuous != 0);
  }
  return R::kDone;
}

R HandleTempoReset(CoreDispatchContext& ctx, CoreCommand&) {
  // songTempo is the value HandleTempoSetBase stores. The reset goes through ApplyTempo, so it is
  // clamped and recorded like any other tempo change.
  if (ctx.song && std::isfinite(ctx.song->songTempo)) ApplyTempo(ctx, ctx.song->songTempo, false);
  return R::kDone;
}

R HandleTempoHalve(CoreDispatchContext& ctx, CoreCommand&) {
  if (ctx.song) ApplyTempo(ctx, ctx.song->get_bpm() * 0.5, false);
  return R::kDone;
}

R HandleTempoDouble(CoreDispatchContext& ctx, CoreCommand&) {
  if (ctx.song) ApplyTempo(ctx, ctx.song->get_bpm() * 2.0, false);
  return R::kDone;
}

R HandleTempoTap(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return R::kDone;
  double bpm = 0.0;
  // The value is used only when TapTempo reports one; a tap that yields no tempo leaves the song
  // as it was.
  if (TapTempo(ctx.core.clock(), bpm)) ApplyTempo(ctx, bpm, false);
  return R::kDone;
}

R HandleTempoSetBase(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TempoSetBase>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  const double old = song.songTempo;
  // Only the reset tempo changes here, not the playing one. The 1 to 999 limits are not applied
  // until a reset: a base of 0.5 is stored as it is and plays as 1.
  if (!std::isfinite(p->bpm) || p->bpm <= 0.0 || !(std::fabs(p->bpm - old) > 1e-6)) return R::kDone;
  song.songTempo = p->bpm;
  RecordTempoValue(ctx.loop, kTempoParamResetTempo, old, p->bpm, false);
  return R::kDone;
}

R HandleBpmNoteCaptureBase(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return R::kDone;
  Song& song = *ctx.song;
  // Read before the sync, which may move the base tempo; the record needs both the old and the new
  // value.
  const double old = song.bpmNoteBaseTempo.load();
  song.sync_tempo_from_metronome();
  const double base = song.bpmNoteBaseTempo.load();
  RecordTempoValue(ctx.loop, kTempoParamBpmNoteBase, old, base, false);
  PublishBpmNoteBaseCaptured(&base);
  return R::kDone;
}

R HandleGlobalTimeStretchSet(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::GlobalTimeStretchSet>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  const bool enabled = p->enabled != 0;
  // Without a change no layer is walked and no render is requested.
  if (enabled == song.globalTimeStretchEnabled.load(std::memory_order_acquire)) return R::kDone;
  // Held to the end of the function, so the tracks cannot change between the walk, the store of
  // the new setting and its notice.
  std::lock_guard lock(song.structureMutex);
  for (Track* t : song.tracks) {
    if (!t) continue;
    const int32_t type = t->type.load();
    if (type != TrackType::kAudio && type != TrackType::kRecordMonitor) continue;
    for (size_t s = 0; s < t->scenes.size(); ++s) {
      Scene* cell = t->scenes[s];
      if (!cell) continue;
      for (Layer* l : cell->layers) {
        if (!l) continue;
        // A layer with its own stretch on is active before and after, so it needs a render only if
        // it has none. A layer without it flips with the global switch and is rendered anew. Free
        // slots take the flag too, but request nothing.
        const bool activeBefore = l->TimeStretchEnabled || l->globalTimeStretch;
        l->set_global_time_stretch(enabled);
        const bool activeAfter = l->TimeStretchEnabled || l->globalTimeStretch;
        if (!l->slotFree && l->clip && (!HasWarpRender(*l) || activeBefore != activeAfter)) {
          RequestLayerWarpRender(ctx.core, t, static_cast<int32_t>(s), l);
        }
      }
    }
  }
  // Stored after the walk, so whoever reads the new setting with acquire also sees the flags
  // already set on the layers.
  song.globalTimeStretchEnabled.store(enabled, std::memory_order_release);
  GlobalTimeStretchChanged record;
  record.enabled = enabled;
  PublishPlainRecord(record);
  return R::kDone;
}

R HandleGlobalMidiSwingSet(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::GlobalMidiSwingSet>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  // A ratio that is not finite becomes 0.5, the lower limit; a finite one is clamped, so 0.8
  // becomes 0.75.
  const float ratio = std::isfinite(p->ratio) ? std::clamp(p->ratio, 0.5f, 0.75f) : 0.5f;
  const int resolution = std::clamp(p->resolution, 0, 2);
  // Compared after clamping: asking for 0.9 when the ratio is already 0.75 changes nothing, and
  // neither the edit revision nor a notice goes out.
  if (!(std::fabs(ratio - song.get_global_midi_swing_ratio()) > 1e-5f) &&
      resolution == song.get_global_midi_swing_resolution()) {
    return R::kDone;
  }
  song.set_global_midi_swing_ratio(ratio);
  song.set_global_midi_swing_resolution(resolution);
  song.bump_edit_revision();
  GlobalMidiSwingChanged record;
  record.ratio = ratio;
  record.resolution = resolution;
  PublishPlainRecord(record);
  return R::kDone;
}

R HandlePreferencesRuntimeApply(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::PreferencesRuntimeApply>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  // MIDI routing is applied before the comparison starts, so it takes effect even when no runtime
  // preference differs, and it is not part of the undo record made below.
  applyMidiRoutingLive(ctx.core, *p);
  const PreferencesRuntimeState before = CapturePreferencesRuntimeState(&song);
  PreferencesRuntimeState wanted;
  wanted.metronomeRouteToPfl = p->metronomeRouteToPfl != 0;
  wanted.pflMutesTrack = p->pflMutesTrack != 0;
  // Mode and channel fall back instead of clamping: mode 5 becomes 0 and channel 16 becomes -1.
  // The root note is clamped, so 200 becomes 127.
  wanted.bpmNoteMode = (p->bpmNoteMode >= 0 && p->bpmNoteMode <= 2) ? p->bpmNoteMode : 0;
  wanted.bpmNoteRoot = std::clamp(p->bpmNoteRoot, 0, 127);
  wanted.bpmNoteChannel = (p->bpmNoteChannel >= 0 && p->bpmNoteChannel <= 15) ? p->bpmNoteChannel : -1;
  // Carried over from the song, so that applying the other preferences does not disturb the base
  // tempo.
  wanted.bpmNoteBaseTempo = before.bpmNoteBaseTempo;
  wanted.masterSoftLimiterEnabled = p->masterSoftLimiterEnabled != 0;
  wanted.masterSoftLimiterThreshold = p->threshold;
  wanted.masterSoftLimiterCeiling = p->ceiling;
  wanted.qRandomLayerSavePolicy = std::clamp(p->qRandomLayerSavePolicy, 0, 2);
  wanted.qRandomLayerSaveFeedbackThresholdPercent = std::clamp(p->qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
  std::vector<int32_t> changedTracks;
  ApplyPreferencesRuntimeState(&song, wanted, changedTracks);
  for (int32_t id : changedTracks) ctx.core.markTrackStateDirty_(id);
  // Syncs only when a different nonzero mode comes in: 0 to 1 or 1 to 2, but not 1 to 1 or 1 to 0.
  if (wanted.bpmNoteMode != 0 && wanted.bpmNoteMode != before.bpmNoteMode) song.sync_tempo_from_metronome();
  // Captured again instead of using the wanted state, because the sync above may have moved the
  // base tempo, and redo must get the state the song ended up with.
  PreferencesRuntimeState after = CapturePreferencesRuntimeState(&song);
  if (!PreferencesRuntimeStatesDiffer(before, after)) return R::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::PreferencesRuntime;
  action.newPreferences = after;
  action.oldPreferences = before;
  ctx.loop.history().recordEdit(std::move(action));
  return R::kDone;
}

}  // namespace

// Only looks the handler up and runs nothing. Null means the command is not one of this family's.
CoreCommandHandler TransportTempoHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TransportPlay>:
      return &HandleTransportPlay;
    case kCoreCommandAlternative<cmd::TransportStop>:
      return &HandleTransportStop;
    case kCoreCommandAlternative<cmd::TransportFullStop>:
      return &HandleTransportFullStop;
    case kCoreCommandAlternative<cmd::TransportPause>:
      return &HandleTransportPause;
    case kCoreCommandAlternative<cmd::TransportToggle>:
      return &HandleTransportToggle;
    case kCoreCommandAlternative<cmd::MidiPanic>:
      return &HandleMidiPanic;
    case kCoreCommandAlternative<cmd::BpmNoteCaptureBase>:
      return &HandleBpmNoteCaptureBase;
    case kCoreCommandAlternative<cmd::TransportResetPosition>:
      return &HandleTransportResetPosition;
    case kCoreCommandAlternative<cmd::TempoSet>:
      return &HandleTempoSet;
    case kCoreCommandAlternative<cmd::GlobalTimeStretchSet>:
      return &HandleGlobalTimeStretchSet;
    case kCoreCommandAlternative<cmd::GlobalMidiSwingSet>:
      return &HandleGlobalMidiSwingSet;
    case kCoreCommandAlternative<cmd::TempoReset>:
      return &HandleTempoReset;
    case kCoreCommandAlternative<cmd::TempoTap>:
      return &HandleTempoTap;
    case kCoreCommandAlternative<cmd::PreferencesRuntimeApply>:
      return &HandlePreferencesRuntimeApply;
    case kCoreCommandAlternative<cmd::TempoHalve>:
      return &HandleTempoHalve;
    case kCoreCommandAlternative<cmd::TempoDouble>:
      return &HandleTempoDouble;
    case kCoreCommandAlternative<cmd::TempoSetBase>:
      return &HandleTempoSetBase;
    default:
      return nullptr;
  }
}

}  // namespace tw
