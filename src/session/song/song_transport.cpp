// Tempo, transport resets and the song-level settings.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "engine/audio_config.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {
// Falls back to 120 with no metronome, or when its tempo is NaN, infinite, zero or negative. The
// callers here clamp the result to 1–999, so 0.5 is passed on and becomes 1 there.
double MetronomeTempoOr120(const Metro* metro) {
  if (!metro) return 120.0;
  const double t = metro->tempo.load();
  return (std::isfinite(t) && t > 0.0) ? t : 120.0;
}
}  // namespace

void Song::set_bpm(double bpm) {
  if (metro) metro->set_bpm(static_cast<float>(bpm), 999.0f);
  // The base tempo follows the new tempo only in mode 1 and while heldBpmNote is negative; during
  // a held note the base keeps its earlier value. The finite test is needed because std::clamp
  // passes NaN through.
  if (bpmNoteMode.load() == 1 && heldBpmNote.load() < 0 && std::isfinite(bpm)) {
    bpmNoteBaseTempo.store(std::clamp(bpm, 1.0, 999.0));
  }
}

// Unlike set_bpm, this overwrites the base tempo whatever the mode and whether or not a note is
// held.
void Song::sync_tempo_from_metronome() { bpmNoteBaseTempo.store(std::clamp(MetronomeTempoOr120(metro), 1.0, 999.0)); }

// Has to run before ZeroTransport: it returns at once unless playState is still kPlaying, so after
// the reset no track would be marked.
void Song::mark_tracks_resume_source_scene() {
  if (playState.load() != PlayState::kPlaying) return;
  for (Track* t : tracks) {
    if (!t || !t->isPlaying.load() || t->playLock) continue;
    if (currentScene == t->currentSceneIndex) continue;
    // The sign is tested before the cast, as -1 would turn into a huge index. A track may also
    // have fewer scenes than currentScene asks for.
    if (currentScene < 0 || static_cast<size_t>(currentScene) >= t->scenes.size()) continue;
    const Scene* cell = t->scenes[static_cast<size_t>(currentScene)];
    // The flag is only ever raised here; a missing cell, or one with its stop button enabled,
    // leaves it as it was.
    if (cell && !cell->StopButtonEnabled.load(std::memory_order_acquire)) t->resumeSourceSceneOnPlay = true;
  }
}

namespace {

bool IsMonitorTrack(const Track* t) { return t->is_record_monitor(); }

// Zeroes the transport figures and counts the reset (step shared by every reset).
void ZeroTransport(Song& song) {
  song.playState.store(PlayState::kStopped);
  song.transportCounters[0] = song.transportCounters[1] = song.transportCounters[2] = 0;
  song.transportPosition = 0.0;
  // The serial grows on each reset, so two resets in a row can be told apart even though the other
  // figures are zero both times.
  song.transportResetSerial.fetch_add(1);
}

void QueueAllNotesOff(Song& song) {
  if (!song.midiServer) return;
  // 0xB0 plus the channel is a MIDI control change status, 0xB0 to 0xBF for the 16 channels;
  // controller 123 is All Notes Off.
  for (uint8_t ch = 0; ch < 16; ++ch) song.midiServer->queueOutputMessage(static_cast<uint8_t>(0xB0 + ch), 123, 0, 1);
}

}  // namespace

// Moves only the scene index of playing, unlocked tracks; nothing is started or stopped. A track
// synced here then matches currentScene, so mark_tracks_resume_source_scene will pass over it.
void Song::sync_tracks_to_current_scene() {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (!t || !t->isPlaying.load() || t->playLock || t->currentSceneIndex == currentScene) continue;
    if (currentScene < 0 || static_cast<size_t>(currentScene) >= t->scenes.size()) continue;
    t->currentSceneIndex = currentScene;
  }
}

// Marks the tracks while the transport still counts as playing, then zeroes it, then silences MIDI
// and the tracks. Monitor tracks are not stopped, and queued launches stay queued.
void Song::reset_transport_and_silence_midi() {
  mark_tracks_resume_source_scene();
  ZeroTransport(*this);
  QueueAllNotesOff(*this);
  for (Track* t : tracks) {
    if (t && !IsMonitorTrack(t)) t->force_stop(false);
  }
  if (metro) metro->clear_playing();
}

// Goes further than reset_transport_and_silence_midi: it also drops the pending chain launch, the
// timed actions and the queued triggers, stops the metronome, resets the meters and publishes the
// scene state.
void Song::stop_transport_and_reset() {
  mark_tracks_resume_source_scene();
  ZeroTransport(*this);
  {
    std::lock_guard lock(structureMutex);
    for (Track* t : tracks) {
      // Monitor tracks are silenced here too, though the next loop does not stop them.
      if (t) t->all_notes_off();
    }
  }
  for (Track* t : tracks) {
    if (t && !IsMonitorTrack(t)) t->process_stop(true);
  }
  {
    // structureMutex is taken before timedActionMutex, here and in reset_empty_song_transport.
    // Code that needs both must keep this order, or two threads could deadlock.
    std::lock_guard structure(structureMutex);
    std::lock_guard queue(timedActionMutex);
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    pendingChainLaunch = false;
    clear_timed_actions_locked();
    clear_queued_launch_triggers_locked();
  }
  if (metro) metro->stop();
  if (master) master->reset_meters();
  // Comes last, after both locks are released, so the emitted state is the one left by the whole
  // reset.
  emit_scene_state_();
}

void Song::reset_empty_song_transport() {
  mark_tracks_resume_source_scene();
  ZeroTransport(*this);
  QueueAllNotesOff(*this);
  for (Track* t : tracks) {
    if (t && !IsMonitorTrack(t)) t->force_stop(false);
  }
  if (metro) metro->clear_playing();
  // Layers are reset in a second pass, once force_stop has been called on every non-monitor track
  // and the metronome's playing state is cleared.
  for (Track* t : tracks) {
    if (t && !IsMonitorTrack(t)) t->reset_all_layers(nullptr, nullptr);
  }
  {
    std::lock_guard structure(structureMutex);
    std::lock_guard queue(timedActionMutex);
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    pendingChainLaunch = false;
    clear_timed_actions_locked();
  }
  if (metro) metro->reset();
  emit_scene_state_();
}

// Touches neither playState, the tracks nor the queue. With publish false, the caller is left to
// emit the scene state.
void Song::reset_metronome(bool publish) {
  if (metro) metro->reset();
  if (publish) emit_scene_state_();
}

void Song::all_tracks_notes_off() {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (t) t->all_notes_off();
  }
}

void Song::send_all_notes_off_to_midi_out() {
  if (!midiServer) return;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    midiServer->queueOutputMessage(static_cast<uint8_t>(0xB0 + ch), 123, 0, 1);
    // Controller 120 is All Sound Off. It also cuts release tails and notes held by a sustain
    // pedal, which 123 may leave sounding.
    midiServer->queueOutputMessage(static_cast<uint8_t>(0xB0 + ch), 120, 0, 1);
  }
}

// Takes one snapshot of the preferences and pushes it to the metronome, the master and the song's
// own fields, so all of them come from the same set of values.
void Song::refresh_song_settings() {
  SongSettings prefs = GetPreferencesSnapshot();
  if (metro) metro->set_is_muted(!prefs.metronomeOn);
  metronomeToPfl = prefs.metronomeRouteToPfl;
  pflMutesTrack = prefs.pflMutesTrack;
  if (master) {
    master->set_soft_limiter_enabled(prefs.masterSoftLimiterEnabled);
    master->set_soft_limiter_threshold(prefs.masterSoftLimiterThreshold);
    master->set_soft_limiter_ceiling(prefs.masterSoftLimiterCeiling);
    master->set_cut_param(0, prefs.masterLoCutEnabled ? 1.0f : 0.0f);
    master->set_cut_param(1, prefs.masterHiCutEnabled ? 1.0f : 0.0f);
    master->set_cut_param(2, prefs.masterLowShelfGainDb);
    master->set_cut_param(3, prefs.masterHighShelfGainDb);
    master->set_cut_param(4, prefs.masterLoCutFreq);
    master->set_cut_param(5, prefs.masterHiCutFreq);
    // A list with fewer than two channels leaves the present outputs in place. The PFL list below
    // is cut to its first two entries, while the master list is passed whole.
    if (prefs.masterOutputChannels.size() >= 2) master->set_outChs(prefs.masterOutputChannels);
    if (prefs.pflOutputChannels.size() >= 2) {
      master->set_pfl_outChs({prefs.pflOutputChannels[0], prefs.pflOutputChannels[1]});
    }
    // Four zero return levels are treated as unset: all become 1.0 and are published, so the
    // stored preferences match what the master gets. Levels of 0, 0, 0.2, 0 are used as they are.
    if (prefs.masterReturnFx1 == 0.0f && prefs.masterReturnFx2 == 0.0f && prefs.masterReturnFx3 == 0.0f &&
        prefs.masterReturnFx4 == 0.0f) {
      prefs.masterReturnFx1 = prefs.masterReturnFx2 = prefs.masterReturnFx3 = prefs.masterReturnFx4 = 1.0f;
      PublishPreferences(prefs);
    }
    const float levels[4] = {prefs.masterReturnFx1, prefs.masterReturnFx2, prefs.masterReturnFx3, prefs.masterReturnFx4};
    for (int i = 0; i < 4; ++i) master->setReturnLevel(i, levels[i]);
  }
  bpmNoteMode = prefs.bpmNoteMode;
  bpmNoteRoot = std::clamp(prefs.bpmNoteRoot, 0, 127);
  // A root outside the range moves to the nearest note, but a channel outside it becomes -1: root
  // 130 gives 127, channel 16 gives -1, not 15.
  bpmNoteChannel = (prefs.bpmNoteChannel >= 0 && prefs.bpmNoteChannel <= 15) ? prefs.bpmNoteChannel : -1;
  const double baseTempo = bpmNoteBaseTempo.load();
  // set_bpm does not store a base tempo in mode 2, so one is taken from the metronome here if the
  // stored value is unusable. A usable base is kept.
  if (bpmNoteMode == 2 && !(std::isfinite(baseTempo) && baseTempo > 0.0)) {
    bpmNoteBaseTempo = std::clamp(MetronomeTempoOr120(metro), 1.0, 999.0);
  }
  selectTrackOnChange = prefs.selectTrack;
  sceneCount = prefs.totalScenes;
  if (IsLogLevelEnabled(3)) {
    LogLine line(3, "refresh_song_settings", static_cast<uint32_t>(__LINE__));
    line.stream() << "[SONG][SETTINGS]" << " metroOn=" << prefs.metronomeOn << " routeToPfl=" << prefs.metronomeRouteToPfl
                  << " pflMutesTrack=" << prefs.pflMutesTrack << " selectTrack=" << prefs.selectTrack
                  << " totalTracks=" << prefs.totalTracks << " totalScenes=" << prefs.totalScenes
                  << " bpmNoteMode=" << bpmNoteMode.load() << " bpmNoteRoot=" << bpmNoteRoot.load()
                  << " bpmNoteChannel=" << bpmNoteChannel.load() << " qmodes=[";
    for (size_t i = 0; i < prefs.quantize_modes.size(); ++i) line.stream() << (i ? "," : "") << prefs.quantize_modes[i];
    line.stream() << "]\n";
  }
}

float Song::get_global_midi_swing_ratio() const { return GlobalMidiSwingRatio.load(); }
int Song::get_global_midi_swing_resolution() const { return GlobalMidiSwingResolution.load(); }

void Song::set_global_midi_swing_ratio(float ratio) {
  if (!std::isfinite(ratio)) ratio = 0.5f;
  GlobalMidiSwingRatio.store(std::clamp(ratio, 0.5f, 0.75f));
}

void Song::set_global_midi_swing_resolution(int resolution) { GlobalMidiSwingResolution.store(std::clamp(resolution, 0, 2)); }

// Maps ratio 0.5 to 0 and two thirds to 1. Higher ratios, up to the 0.75 that the ratio setter
// allows, also read as 1.
float Song::get_global_midi_swing() const {
  return std::clamp((GlobalMidiSwingRatio.load() - 0.5f) * 6.0f, 0.0f, 1.0f);
}

void Song::set_global_midi_swing(float amount) {
  if (!std::isfinite(amount)) amount = 0.0f;
  amount = std::clamp(amount, 0.0f, 1.0f);
  // Inverse of the getter: 0.3 gives 0.55 and 1 gives about 0.667. Ratios above that can be set
  // only through set_global_midi_swing_ratio.
  float ratio = amount / 6.0f + 0.5f;
  if (!std::isfinite(ratio)) ratio = 0.5f;
  GlobalMidiSwingRatio.store(std::clamp(ratio, 0.5f, 0.75f));
  // Setting the swing as an amount also puts the resolution back to 0, so a resolution chosen
  // earlier has to be set again afterwards.
  GlobalMidiSwingResolution.store(0);
}

void Song::set_qrandom_layer_save_policy(int policy) {
  QRandomLayerSavePolicy.store(std::clamp(policy, 0, 2), std::memory_order_relaxed);
}
void Song::set_qrandom_layer_save_feedback_threshold_percent(int percent) {
  QRandomLayerSaveFeedbackThresholdPercent.store(std::clamp(percent, 0, 100), std::memory_order_relaxed);
}
int Song::get_qrandom_layer_save_policy() const {
  // Clamped on reading as well as on writing, so callers get 0 to 2 whatever the atomic holds.
  return std::clamp(QRandomLayerSavePolicy.load(std::memory_order_relaxed), 0, 2);
}
int Song::get_qrandom_layer_save_feedback_threshold_percent() const {
  return std::clamp(QRandomLayerSaveFeedbackThresholdPercent.load(std::memory_order_relaxed), 0, 100);
}

void Song::refresh_track_routing_after_device_change(int framesPerBuffer) {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (!t) continue;
    std::vector<int32_t> in, out;
    t->get_io_channels(in, out);
    // A negative frame count becomes 0 first; cast directly to uint64_t it would ask for an
    // enormous buffer.
    t->resizeBuffers(out.size(), static_cast<uint64_t>(std::max(framesPerBuffer, 0)));
  }
}

void Song::resize_all_track_buffers_if_ready() {
  // No audio configuration counts as 0 frames, and the method then returns before taking the lock,
  // leaving the buffers as they are.
  const int fpb = audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0;
  if (fpb <= 0) {
    if (IsLogLevelEnabled(3)) {
      LogLine(1, "resize_all_track_buffers_if_ready", static_cast<uint32_t>(__LINE__)).stream()
          << "[SONG] skip resize_all_track_buffers_if_ready: FPB=0\n";
    }
    return;
  }
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (!t) continue;
    std::vector<int32_t> in, out;
    t->get_io_channels(in, out);
    // Unlike refresh_track_routing_after_device_change, this also resets the input buffer before
    // resizing.
    t->resetInputBuffer();
    t->resizeBuffers(out.size(), static_cast<uint64_t>(fpb));
  }
  if (IsLogLevelEnabled(3)) {
    LogLine(1, "resize_all_track_buffers_if_ready", static_cast<uint32_t>(__LINE__)).stream()
        << "[SONG] resized all track buffers. FPB=" << fpb << '\n';
  }
}

void Song::set_midi_pedal_subscribed(bool subscribed) {
  midiPedalSubscribed.store(subscribed ? 1 : 0, std::memory_order_release);
}

bool Song::pop_midi_pedal_event(MidiPedalEvent& out) { return midiPedalRing.tryPop(out); }


}  // namespace tw
