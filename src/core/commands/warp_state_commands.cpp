/*
 * Applies warp edits to layers, answers requests for a layer's warp state, and sends layers to the
 * warp render service. An edit is made under the Song's structure mutex and returns its old and
 * new values; the handler then records the undo step, marks the cell dirty, asks for a render and
 * publishes the resulting state. A render request gathers the layer, clip and tempo values into
 * one job, so the worker gets its settings with the job. A tempo change sends the layers that
 * follow the song through the same request. The last part picks a new master clip, or resets an
 * empty song's transport, after material was edited.
 */
#include "core/commands/warp_state_commands.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/session_modes.h"
#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/layer_command_support.h"
#include "core/history/session_history.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "dsp/warp/layer_warp_render_service.h"
#include "dsp/warp/warp_map.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/used_slot_walk.h"

namespace tw {

namespace {

// Guards the tempos and rates used as divisors or targets: zero, negative, infinite and NaN values
// all fail.
bool Positive(double v) { return std::isfinite(v) && v > 0.0; }

bool TuneActive(const Layer& layer) {
  // The small threshold treats rounding residue around zero as no tuning.
  return std::isfinite(layer.TuneSemitones) && std::fabs(layer.TuneSemitones) > 1e-12;
}

// Stretching can be asked for by the layer's own flag or by the song's switch; a layer without a
// track has only its own flag.
bool SongStretch(const Layer& layer) {
  const Song* song = layer.track ? layer.track->song : nullptr;
  return layer.globalTimeStretch || (song && song->globalTimeStretchEnabled.load());
}

// Any one of warp, stretch or tuning means that the clip's plain samples are not enough.
bool NeedsRender(const Layer& layer) {
  return layer.WarpEnabled || layer.TimeStretchEnabled || SongStretch(layer) || TuneActive(layer);
}

// Checks what a render job relies on: a track that is not recording and has a known quantize mode,
// and a clip with one or two channels. A layer without a track skips the track checks.
bool CanRender(const Layer& layer) {
  if (const Track* track = layer.track) {
    if (track->quantizeMode < QuantizeMode::kImmediate || track->quantizeMode > QuantizeMode::kRandomLength ||
        track->isRecording.load()) {
      return false;
    }
  }
  const AudioClip* clip = layer.clip;
  if (!clip || clip->samples.empty() || clip->channels < 1 || clip->channels > 2) return false;
  // At least one whole frame is needed: a single sample in a two-channel clip divides to 0 frames
  // and is refused.
  return clip->samples.size() / static_cast<size_t>(clip->channels) >= 1;
}

// The tempo the render must play at, from the layer, its track and the song.
double TargetBpm(const Layer& layer, bool stretch, double songBpm, double playbackBpm, double originalBpm) {
  double target = 0.0;
  if (!layer.WarpEnabled && !stretch && TuneActive(layer)) {
    target = originalBpm;
  } else if (layer.track && layer.track->quantizeMode == QuantizeMode::kRandomLength) {
    // Random-length mode uses the inverse tempo ratio of the stretch case below. With song 120,
    // original 100 and playback 50 it gives 240, while the stretch case gives 60.
    target = songBpm * originalBpm / playbackBpm;
  } else if (stretch) {
    target = songBpm * playbackBpm / originalBpm;
  } else {
    target = playbackBpm;
  }
  // A ratio that came out unusable falls back to the clip's own tempo.
  return Positive(target) ? target : originalBpm;
}

// Copies the markers into the record, so it no longer depends on the layer once built. With no
// layer the id is -1 and the state keeps its defaults.
LayerWarpStateChanged MakeWarpState(int32_t trackId, int32_t sceneId, const Layer* layer) {
  LayerWarpStateChanged record;
  record.trackId = trackId;
  record.sceneId = sceneId;
  record.layerId = layer ? layer->Id.load() : -1;
  if (!layer) return record;
  record.enabled = layer->WarpEnabled;
  record.markers.reserve(layer->WarpMarkers.size());
  for (const WarpMarker& m : layer->WarpMarkers) record.markers.push_back({m.SourceFrame, m.TargetBeat});
  return record;
}

void PublishWarpStateRequestError(const cmd::LayerSetWarpState& p, const char* error) {
  // Without a request id there is no request to match an answer to, so nothing is sent.
  if (!p.requestId || p.requestId->empty()) return;
  LayerRequestResult result;
  result.requestId = *p.requestId;
  result.op = "layer:setWarpState";
  result.param = "warp";
  result.trackId = p.trackId;
  result.sceneId = p.sceneIndex;
  result.layerId = p.layerId;
  result.ok = false;
  result.error = error;
  PublishLayerRequestResult(result);
}

// The region of a layer that a warp edit may move.
struct WarpRegion {
  float start = 0.0f;
  float end = 0.0f;
  float playhead = 0.0f;
  float playStart = 0.0f;
  bool operator==(const WarpRegion&) const = default;
};

WarpRegion RegionOf(const Layer& layer) { return {layer.StartPoint, layer.EndPoint, layer.playhead, layer.PlayStart}; }

// Whether the engine is following this forward-playing layer's warp render right now, so that
// moving its playhead would make it jump.
bool FollowingWarpRender(const Layer& layer, uint64_t epoch) {
  if (layer.Reverse) return false;
  LayerPlaybackSnapshot snap;
  // The snapshot must match the layer's phase revision and the transport epoch; one from an
  // earlier run says nothing about what plays now.
  return layer.read_audio_playback_snapshot(snap) && snap.phaseRevision == layer.get_phase_revision() &&
         snap.warpTargetValid && snap.warpGeneration != 0 && snap.transportEpoch == epoch;
}

// The region after a marker edit that keeps the selection on the same beats: the selection's
// edges (and a play start inside it) move to the frames the new markers put on their old beats.
// False when either map cannot be built; `out` then stays as it is.
bool RegionOnTheSameBeats(const Layer& layer, const std::vector<WarpMarker>& oldMarkers, uint64_t epoch,
                          WarpRegion& out) {
  // Needs a clip on the layer, and needs the new markers to be set already, since the new map is
  // built from the layer itself.
  const AudioClip& clip = *layer.clip;
  const int64_t frames = clip.frames;
  warp::WarpMap oldMap;
  warp::WarpMap newMap;
  if (!BuildWarpMapFromMarkers(frames, clip.sampleRate, layer.OriginalBpm, oldMarkers, oldMap) ||
      !BuildWarpMapFromMarkers(frames, clip.sampleRate, layer.OriginalBpm, layer.WarpMarkers, newMap)) {
    return false;
  }
  const LayerSelectionRange r = layer.selection_range();
  // Goes from frame to beat on the old map and back to a frame on the new one. If beat 4 lay at
  // frame 96000 and the new markers put it at 100000, an edge at 96000 moves to 100000.
  auto moved = [&](double frame) { return std::llround(newMap.sourceFrameAtBeat(oldMap.beatAtSourceFrame(frame))); };
  const int64_t newStart = std::clamp<int64_t>(moved(r.start), 0, frames - 1);
  // The end is kept at least one frame past the start, so the selection cannot collapse. The
  // start's limit of frames - 1 leaves room for that.
  const int64_t newEndFrame = std::clamp<int64_t>(moved(r.end), newStart + 1, frames);
  float start = static_cast<float>(newStart);
  // The mapped end is one past the last frame, while the end point is the last frame itself: 48000
  // is stored as 47999.
  float end = static_cast<float>(newEndFrame - 1);
  float playStart = layer.PlayStart;
  // A play start outside the old selection was not tied to its beats and stays where it is.
  if (playStart >= r.start && playStart < r.end) {
    playStart = static_cast<float>(std::clamp<int64_t>(moved(playStart), newStart, newEndFrame - 1));
  }
  ClampLayerRange(start, end, frames);
  float playhead = layer.playhead;
  // While the engine follows the render the playhead is left alone, even if the selection moved;
  // otherwise it is brought into the new range.
  if (!FollowingWarpRender(layer, epoch)) {
    playhead = KeepPlayheadInRange(layer.playhead, layer.UseSelection, start, end, frames);
  }
  out = {start, end, playhead, playStart};
  return true;
}

// What applying a warp state did to its layer, and the values before it.
struct WarpEdit {
  enum class Outcome { kNoTarget, kRefused, kAccepted } outcome = Outcome::kNoTarget;
  LayerTarget target;
  bool changed = false;
  bool oldEnabled = false;
  std::vector<WarpMarker> oldMarkers;
  bool regionChanged = false;
  WarpRegion oldRegion;
  WarpRegion newRegion;
  double oldPlaybackBars = 0.0;
};

// Under the structure lock: sets the layer's warp state and, when asked to keep the musical
// selection, moves the region onto the beats it had; the bars follow the new map and region,
// as undo and a reload derive them.
WarpEdit ApplyWarpState(Song& song, const cmd::LayerSetWarpState& p) {
  WarpEdit edit;
  std::lock_guard lock(song.structureMutex);
  edit.target = ResolveLayerTarget(&song, p.trackId, p.sceneIndex, p.layerId);
  Layer* layer = edit.target.layer;
  // Returns with kNoTarget still in place: warp needs a used slot with an audio clip.
  if (!edit.target.track || !layer || layer->slotFree || !layer->clip) return edit;
  // The old values must be taken before set_warp_state, because the undo step and the mapping of
  // the selection both start from them.
  edit.oldEnabled = layer->WarpEnabled;
  edit.oldMarkers = layer->WarpMarkers;
  edit.oldRegion = RegionOf(*layer);
  edit.oldPlaybackBars = layer->PlaybackBars.load();
  // A command without markers sets an empty list.
  std::vector<WarpMarker> markers = p.markers ? *p.markers : std::vector<WarpMarker>{};
  if (!layer->set_warp_state(p.enabled, std::move(markers))) {
    edit.outcome = WarpEdit::Outcome::kRefused;
    return edit;
  }
  edit.outcome = WarpEdit::Outcome::kAccepted;
  // Compares with what the layer holds now, not with what was asked, so a command that repeats the
  // present state is accepted but counts as no change.
  edit.changed = edit.oldEnabled != layer->WarpEnabled || !SameMarkers(edit.oldMarkers, layer->WarpMarkers);
  const AudioClip& clip = *layer->clip;
  // Keeping the beats needs warp on both before and after, a selection to keep, and a clip whose
  // frames, rate and tempo can build a map.
  const bool keepBeats = p.preserveMusicalSelection && edit.oldEnabled && layer->WarpEnabled && layer->UseSelection &&
                         clip.frames >= 2 && Positive(clip.sampleRate) && Positive(layer->OriginalBpm);
  WarpRegion region = edit.oldRegion;
  // The order matters: the region is mapped only for a real change, and the comparison then sees
  // the mapped values. A failed mapping leaves the region as it was.
  if (edit.changed && keepBeats &&
      RegionOnTheSameBeats(*layer, edit.oldMarkers, song.engine_transport_epoch(), region) &&
      !(region == edit.oldRegion)) {
    edit.regionChanged = true;
    edit.newRegion = region;
    // Only the values that moved are set, so an unmoved playhead gets no seek.
    if (region.start != edit.oldRegion.start) layer->set_start_point(region.start);
    if (region.end != edit.oldRegion.end) layer->set_end_point(region.end);
    if (region.playhead != edit.oldRegion.playhead) layer->seek(region.playhead, 0.0f);
    if (region.playStart != edit.oldRegion.playStart) layer->set_play_start(region.playStart);
  }
  // Comes after the region is set, because the bars depend on both the markers and the region.
  if (edit.changed) recomputeLayerPlaybackBars(edit.target.track, layer);
  return edit;
}

// The undo step of a changed warp state: with the region it moved when it moved one.
void RecordWarpEdit(CoreDispatchContext& ctx, const cmd::LayerSetWarpState& p, const WarpEdit& edit) {
  Layer* layer = edit.target.layer;
  // With no region moved, the recorder's plain warp step is enough. The longer form below also
  // carries the region, so that one undo puts back markers and selection together.
  if (!edit.regionChanged) {
    ctx.loop.recorder().recordLayerWarp(edit.target.track, p.sceneIndex, layer, edit.oldEnabled, edit.oldMarkers,
                                        layer->WarpEnabled, layer->WarpMarkers);
    return;
  }
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::LayerWarp;
  action.track = edit.target.track;
  action.trackId = edit.target.track->id;
  action.sceneIndex = p.sceneIndex;
  action.layer = layer;
  action.layerId = layer->Id;
  action.newWarpEnabled = layer->WarpEnabled ? 1 : 0;
  action.oldWarpEnabled = edit.oldEnabled ? 1 : 0;
  action.newWarpMarkers = layer->WarpMarkers;
  action.oldWarpMarkers = edit.oldMarkers;
  // Marks the step as carrying the start, end, playhead and play start set below.
  action.warpIncludesRange = true;
  action.newStart = edit.newRegion.start;
  action.oldStart = edit.oldRegion.start;
  action.newEnd = edit.newRegion.end;
  action.oldEnd = edit.oldRegion.end;
  action.newPlayhead = edit.newRegion.playhead;
  action.oldPlayhead = edit.oldRegion.playhead;
  action.newPlayStart = edit.newRegion.playStart;
  action.oldPlayStart = edit.oldRegion.playStart;
  // For this action the two generic number fields hold the playback bars after and before the
  // edit.
  action.newDouble = layer->PlaybackBars.load();
  action.oldDouble = edit.oldPlaybackBars;
  ctx.loop.history().recordEdit(std::move(action));
}

// Carries one edit from the command to its answer. Failures are answered at once, while a success
// goes through the pending acknowledgement at the end.
CoreDispatchResult HandleLayerSetWarpState(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::LayerSetWarpState>();
  if (!p || !ctx.song) return CoreDispatchResult::kDone;
  const WarpEdit edit = ApplyWarpState(*ctx.song, *p);
  if (edit.outcome == WarpEdit::Outcome::kNoTarget) {
    PublishWarpStateRequestError(*p, "invalidLayerTarget");
    TW_LOG(1, 1) << "[WARP] LayerSetWarpState ignored: invalid/non-audio target track=" << p->trackId
                 << " scene=" << p->sceneIndex << " layer=" << p->layerId << '\n';
    return CoreDispatchResult::kDone;
  }
  Layer* layer = edit.target.layer;
  if (edit.outcome == WarpEdit::Outcome::kRefused) {
    PublishWarpStateRequestError(*p, "invalidWarpMarkers");
    TW_LOG(1, 1) << "[WARP] LayerSetWarpState rejected invalid marker state: track=" << p->trackId
                 << " scene=" << p->sceneIndex << " layer=" << p->layerId << '\n';
    // The page is sent the layer's actual state along with the error, so it can show that instead
    // of the markers that were refused.
    LayerWarpStateChanged state = MakeWarpState(p->trackId, p->sceneIndex, layer);
    PublishLayerWarpStateChanged(state);
    return CoreDispatchResult::kDone;
  }
  // An unchanged state adds no undo step and starts no render, but it is still published and
  // acknowledged below.
  if (edit.changed) {
    RecordWarpEdit(ctx, *p, edit);
    ctx.core.markSceneLayersDirty_(p->trackId, p->sceneIndex);
    ctx.core.requestLayerWarpRender_(layer);
  }
  LayerWarpStateChanged state = MakeWarpState(p->trackId, p->sceneIndex, layer);
  PublishLayerWarpStateChanged(state);
  if (p->requestId) {
    // The success answer is queued with the layer rather than sent here.
    ctx.core.queuePendingLayerPhaseAck_(*p->requestId, "layer:setWarpState", "warp", p->trackId, p->sceneIndex,
                                        p->layerId, layer);
  }
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleRequestLayerWarpState(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::RequestLayerWarpState>();
  if (!p || !ctx.song) return CoreDispatchResult::kDone;
  LayerWarpStateChanged state;
  {
    std::lock_guard lock(ctx.song->structureMutex);
    const LayerTarget target = ResolveLayerTarget(ctx.song, p->trackId, p->sceneIndex, p->layerId);
    state = MakeWarpState(p->trackId, p->sceneIndex, target.layer);
  }
  PublishLayerWarpStateChanged(state);
  return CoreDispatchResult::kDone;
}

}  // namespace

// One bpm serves both tempo arguments, so the two maps in RegionOnTheSameBeats differ only by
// their markers.
bool BuildWarpMapFromMarkers(int64_t frames, double sampleRate, double bpm, const std::vector<WarpMarker>& markers,
                             warp::WarpMap& out) {
  return out.build(markers, frames, sampleRate, bpm, bpm);
}

void RequestLayerWarpRender(CoreThread& core, Track*, int32_t, Layer* layer) { core.requestLayerWarpRender_(layer); }

// Collects everything a render needs into one job and submits it. It ends early for a layer
// without a publication, one that needs no render or cannot have one, and one whose request gives
// no generation or no samples.
void CoreThread::requestLayerWarpRender_(Layer* layer) {
  if (!layer) return;
  std::shared_ptr<warp::LayerWarpRenderPublication> publication = layer->get_warp_publication();
  if (!publication) return;
  if (!NeedsRender(*layer) || !CanRender(*layer)) {
    // Jobs asked for earlier are called off, since the layer no longer wants their result or can
    // no longer be rendered.
    warpRenderService_->cancelJobsFor(publication);
    return;
  }
  // The generation travels with the job and ties it to this request; 0 means there is no request
  // to serve.
  const uint64_t generation = layer->request_warp_render();
  if (generation == 0) return;
  AudioClip& clip = *layer->clip;
  const uint64_t sourceKey = layer->warpSourceGeneration.load();
  // The worker reads the clip's own samples: a long take is neither copied nor freed here.
  std::shared_ptr<const float> source = clip.samples.share();
  if (!source) return;

  // Each tempo has a fallback, so the ratios in TargetBpm divide by positive values: the original
  // falls back to 120, and playback and song fall back to the original.
  const double originalBpm = Positive(layer->OriginalBpm) ? layer->OriginalBpm : 120.0;
  const double playbackBpm = Positive(layer->PlaybackBpm) ? layer->PlaybackBpm : originalBpm;
  const Song* song = layer->track ? layer->track->song : song_;
  const double songBpm = song && Positive(song->get_bpm()) ? song->get_bpm() : originalBpm;
  const int32_t channels = clip.channels;
  // Samples are interleaved across channels: 96000 samples in two channels are 48000 frames.
  // CanRender has already ruled out a channel count of 0.
  const auto frames = static_cast<int64_t>(clip.samples.size() / static_cast<size_t>(channels));
  const bool stretch = layer->TimeStretchEnabled || SongStretch(*layer) || !layer->WarpEnabled;
  const double engineRate = audioServer_ && Positive(audioServer_->sampleRate.load()) ? audioServer_->sampleRate.load()
                                                                                      : 44100.0;

  warp::LayerWarpRenderJob job;
  job.publication = publication;
  job.generation = generation;
  job.clipIdentity = &clip;
  job.sourceKey = sourceKey;
  job.sourceSamples = std::move(source);
  job.sourceSampleCount = clip.samples.size();
  job.playbackTempo = playbackBpm;
  job.songTempo = songBpm;
  warp::LayerWarpRenderRequest& r = job.request;
  r.frames = frames;
  r.channels = channels;
  r.sourceSampleRate = Positive(clip.sampleRate) ? clip.sampleRate : 44100.0;
  r.warpEnabled = layer->WarpEnabled;
  r.stretchEnabled = stretch;
  r.markers = layer->WarpMarkers;
  // A selection limits the render to its range, rounded to whole frames; otherwise the whole clip
  // is rendered.
  if (layer->UseSelection) {
    const LayerSelectionRange range = layer->selection_range();
    r.rangeEnabled = true;
    r.rangeStart = static_cast<int64_t>(std::llround(range.start));
    r.rangeEnd = static_cast<int64_t>(std::llround(range.end));
  } else {
    r.rangeStart = 0;
    r.rangeEnd = frames;
  }
  r.sourceTempo = originalBpm;
  r.targetTempo = TargetBpm(*layer, stretch, songBpm, playbackBpm, originalBpm);
  r.outputSampleRate = engineRate;
  // Tuning is held within 24 semitones either way, and a value that is not finite becomes 0.
  r.tune = std::clamp(std::isfinite(layer->TuneSemitones) ? layer->TuneSemitones : 0.0, -24.0, 24.0);
  r.loopContext = layer->PlayMode != 0;
  // A warped selection may start playing outside itself, and that stretch is asked for as a
  // lead-in. With a selection from 48000 to 96000, a play start of 24000 asks for 24000 to 48000.
  if (layer->WarpEnabled && layer->UseSelection) {
    const LayerSelectionRange range = layer->selection_range();
    const double playStart = layer->PlayStart;
    if (playStart < range.start) {
      job.leadInWanted = true;
      job.leadInStart = std::llround(playStart);
      job.leadInEnd = std::llround(range.start);
    } else if (playStart >= range.end - 1.0 && playStart < static_cast<double>(frames)) {
      job.leadInWanted = true;
      job.leadInStart = std::llround(playStart);
      job.leadInEnd = frames;
    }
  }
  // The job is moved away here, so nothing may read it afterwards.
  warpRenderService_->submit(std::move(job));
}

void CoreThread::requestWarpRendersAfterTempoChange_() {
  const double bpm = song_ ? song_->get_bpm() : 0.0;
  // A missing song gives tempo 0 and ends here as well, which is why song_ can be used without a
  // check below.
  if (!std::isfinite(bpm) || bpm <= 0.0) return;
  // The new tempo is noted as both seen and applied, with the time, before the renders are
  // requested.
  lastSeenTempo = bpm;
  lastAppliedTempo = bpm;
  tempoChangedAt = clock_.nowNs();
  std::lock_guard lock(song_->structureMutex);
  const bool songStretch = song_->globalTimeStretchEnabled.load();
  // Free slots hold nothing to render: only the used ones are visited.
  ForEachUsedSlot(song_->tracks, [&](const SlotLocation& at) {
    Layer* layer = at.layer;
    if (!layer->clip) return true;
    // A warped layer without stretch normally plays at its own playback tempo, so the song's tempo
    // does not reach it. In random-length mode the target includes the song's tempo, so that layer
    // has to be rendered again.
    const bool followsSong = layer->TimeStretchEnabled || songStretch || layer->globalTimeStretch ||
                             (at.track->quantizeMode == QuantizeMode::kRandomLength && layer->WarpEnabled);
    if (followsSong) requestLayerWarpRender_(layer);
    return true;
  });
}

// Keeps the song's master clip pointing at existing material. If the old master is gone, the first
// material found takes its place; if no material is left, the master is cleared and the transport
// goes back to its start.
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason) {
  Song* song = core.song();
  if (!song) return;
  const char* why = reason && *reason ? reason : "unknown";
  const int32_t oldMaster = song->masterClipId;
  MaterialCensus census;
  {
    std::lock_guard lock(song->structureMutex);
    // One walk answers every question below: whether the old master still exists, what could
    // replace it, and whether anything plays or records.
    census = song->take_material_census(oldMaster);
    if (census.anyMaterial) {
      // The old master is still in use, so nothing changes and nothing is published.
      if (census.soughtFound) return;
      song->masterClipId = census.firstMaterial;
      song->masterMaterialSeenAt = census.firstAt;
    }
  }
  if (census.anyMaterial) {
    const int32_t master = census.firstMaterial;
    // Published after the lock is released, from a copy of the census result.
    PublishMasterClipChanged(&master);
    TW_LOG(2, 2) << "[DIAG] MaterialEditMasterClipRepair reason=" << why << " old=" << oldMaster << " new=" << master
                 << '\n';
    return;
  }
  const bool active =
      song->transportRunning.load() || (song->metro && song->metro->playing.load()) || census.anyPlaying;
  const bool hadMaster = oldMaster >= 0;
  if (hadMaster) {
    song->masterClipId = -1;
    const int32_t none = -1;
    PublishMasterClipChanged(&none);
  } else if (!active) {
    // No master to clear and nothing running: the empty song is already at rest.
    return;
  }
  // A take in progress keeps its transport and tempo; only the master clip has been cleared by
  // this point.
  if (census.anyRecording) return;
  if (active) song->reset_empty_song_transport();
  song->transportCounters[0] = 0;
  song->transportCounters[1] = 0;
  song->transportCounters[2] = 0;
  song->transportPosition = 0.0;
  // The tempo goes back to 120 only when a master clip was lost. A song that had none keeps the
  // tempo it was set to.
  if (hadMaster) {
    song->set_bpm(120.0);
    song->songTempo = 120.0;
    const double bpm = 120.0;
    PublishTempoChanged(&bpm);
  }
  TW_LOG(2, 2) << "[DIAG] MaterialEditEmptySongTransportRepair reason=" << why << '\n';
}

// Maps a command's alternative number to its handler; nullptr means the command is not one of the
// two handled here.
CoreCommandHandler WarpStateHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::LayerSetWarpState>:
      return &HandleLayerSetWarpState;
    case kCoreCommandAlternative<cmd::RequestLayerWarpState>:
      return &HandleRequestLayerWarpState;
    default:
      return nullptr;
  }
}

}  // namespace tw
