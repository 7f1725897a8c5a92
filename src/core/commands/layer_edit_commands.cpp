/*
 * Applies the page's layer edits. LayerEditHandlerFor maps a command to its handler; most handlers
 * check the payload and give EditLayer a lambda that changes the layer, asks for a warp render
 * where one is needed and records undo, all under the structure mutex. Commands with a deferred
 * param also leave an entry in pendingLayerPlaybackPhaseAcks, which
 * flushPendingLayerPlaybackPhaseAcks_ answers once the engine's snapshot matches the layer's phase
 * revision and the transport epoch, or at once when no snapshot is to be expected. Batch delete,
 * waveform and finalize requests resolve and lock on their own.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/layer_command_support.h"
#include "core/history/session_history.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/commands/warp_state_commands.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// Bounds of an explicit id list, both inclusive; a single deletion comes through the payload's
// layerId instead.
constexpr size_t kMinBatchDelete = 2;
constexpr size_t kMaxBatchDelete = 128;
// First capacity of the list of waiting answers, so that the usual few entries cause no repeated
// growth.
constexpr size_t kAckReserve = 64;

// One resolved layer edit: the target under the Song's structure mutex, and what the handler
// asks for once the value is in place.
struct LayerEdit {
  // A LayerEdit lives inside EditLayer's lock. Its reference and pointers must not be kept after
  // the lambda returns.
  CoreDispatchContext& ctx;
  LayerTarget target;
  int32_t trackId;
  int32_t sceneIndex;
  int32_t layerId;

  // Dereferences without a test: EditLayer has returned before this object is built when the
  // target has no layer.
  Layer& layer() const { return *target.layer; }
  SessionHistoryRecorder& recorder() const { return ctx.loop.recorder(); }
  SessionHistory& history() const { return ctx.loop.history(); }
  // 0 for a layer without clip. ClampLayerRange reads that as no upper limit, ClampLayerFadeLength
  // as no room for a fade.
  int64_t clipFrames() const { return target.layer->clip ? target.layer->clip->frames : 0; }
  void render() const { ctx.core.requestLayerWarpRender_(target.layer); }
};

// The edits the core answers itself when the page's request carried an id (the page hears of
// them only once the layer shows them): the param each answer names, one row per command; null
// for the edits answered at once by the UI thread.
template <class P>
constexpr const char* DeferredLayerParam() {
  if constexpr (std::is_same_v<P, cmd::LayerSetPlaybackBpm>) return "playbackBpm";
  if constexpr (std::is_same_v<P, cmd::LayerSetPlaybackBars>) return "playbackBars";
  if constexpr (std::is_same_v<P, cmd::LayerSetOriginalBars>) return "originalBars";
  if constexpr (std::is_same_v<P, cmd::LayerSetReverse>) return "reverse";
  if constexpr (std::is_same_v<P, cmd::LayerSetPlayMode>) return "playMode";
  if constexpr (std::is_same_v<P, cmd::LayerSetStartMode>) return "startMode";
  if constexpr (std::is_same_v<P, cmd::LayerSetTimeStretch>) return "timeStretchEnabled";
  if constexpr (std::is_same_v<P, cmd::LayerSetRegionEnabled>) return "regionEnabled";
  if constexpr (std::is_same_v<P, cmd::LayerSetStartPoint>) return "startPoint";
  if constexpr (std::is_same_v<P, cmd::LayerSetEndPoint>) return "endPoint";
  if constexpr (std::is_same_v<P, cmd::LayerSetPlayStartPoint>) return "playStartPoint";
  if constexpr (std::is_same_v<P, cmd::LayerSetRange>) return "range";
  return nullptr;
}

template <class P>
constexpr const char* DeferredLayerOp() {
  return std::is_same_v<P, cmd::LayerSetRange> ? "layer:setRange" : "layer:setParam";
}

// A deferred edit whose layer is gone by the time the core takes it is answered at once: its
// request waits for no other reply.
template <class P>
void AnswerUnresolvedLayerEdit(const P& p) {
  // The condition depends on P, so the body is not instantiated for payloads outside the table and
  // those need no requestId member.
  if constexpr (DeferredLayerParam<P>() != nullptr) {
    if (!p.requestId || p.requestId->empty()) return;
    LayerRequestResult result;
    result.requestId = *p.requestId;
    result.op = DeferredLayerOp<P>();
    result.param = DeferredLayerParam<P>();
    result.trackId = p.trackId;
    result.sceneId = p.sceneIndex;
    result.layerId = p.layerId;
    result.error = "layerTargetUnavailable";
    PublishLayerRequestResult(result);
  }
}

// Runs `edit` on the payload's layer under the structure mutex; a target that does not resolve
// changes and publishes nothing. After the edit the cell's layers are republished once per batch.
// A deferred edit (DeferredLayerParam) that carries a request id is answered either way: once
// the layer shows the value, or at once when its target does not resolve.
template <class P, class Fn>
void EditLayer(CoreDispatchContext& ctx, const P& p, Fn&& edit) {
  Song* song = ctx.song;
  if (!song) return AnswerUnresolvedLayerEdit(p);
  {
    // Resolving, editing and queueing the answer share one lock, so the layer cannot be freed or
    // changed by another holder of the mutex between these steps.
    std::lock_guard lock(song->structureMutex);
    LayerTarget target = ResolveLayerTarget(song, p.trackId, p.sceneIndex, p.layerId);
    if (!target.layer) return AnswerUnresolvedLayerEdit(p);
    LayerEdit e{ctx, target, p.trackId, p.sceneIndex, p.layerId};
    edit(e);
    if constexpr (DeferredLayerParam<P>() != nullptr) {
      // Queued after the edit because the entry stores the layer's phase revision at this moment.
      // Queued before it, an edit that bumps the revision would later be reported as corrected.
      // The entry is also made when the lambda decided to change nothing, so the page still gets
      // its answer.
      if (p.requestId) {
        ctx.core.queuePendingLayerPhaseAck_(*p.requestId, DeferredLayerOp<P>(), DeferredLayerParam<P>(), p.trackId,
                                            p.sceneIndex, p.layerId, target.layer);
      }
    }
  }
  // Reached whenever the target resolved, even if the edit left the value as it was.
  ctx.core.markSceneLayersDirty_(p.trackId, p.sceneIndex);
}

// A float request truncated toward zero into the int range; false for a non-finite one.
bool TruncatedFrames(float value, int32_t& out) {
  // 12.9 becomes 12, -3.7 becomes -3 and 1e12 becomes 2147483647. The clamp comes before the cast
  // because converting an out-of-range double to int is undefined.
  if (!std::isfinite(value)) return false;
  const double t = std::trunc(static_cast<double>(value));
  out = static_cast<int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
  return true;
}

// The last frame a region edit may name: the clip's last frame, else (for a MIDI layer with a
// length) the last sample of the MIDI loop; -1 when there is no limit.
float RegionLimit(const Layer& layer) {
  // A clip with frames decides first; the MIDI length counts only without one. A clip of 1000
  // frames gives 999.
  if (layer.clip && layer.clip->frames >= 1) return static_cast<float>(layer.clip->frames - 1);
  if (layer.midi) {
    const uint32_t length = layer.midi->lengthSamples;
    if (length > 0) return static_cast<float>(length - 1);
  }
  // No frame is negative, so callers can test for `limit >= 0`.
  return -1.0f;
}

// The end a region edit compares against: a negative end point stands for the last frame.
float EffectiveEnd(const Layer& layer) {
  // With an end point of -1 in a clip of 1000 frames this returns 999. Without any limit it
  // returns the start, which makes the region a single point for the comparison.
  if (layer.EndPoint >= 0.0f) return layer.EndPoint;
  const float limit = RegionLimit(layer);
  return limit >= 0.0f ? limit : layer.StartPoint;
}

// After a start or end edit, a selected audio layer keeps its playhead only inside the new
// selection; a MIDI layer follows the new region from its next block.
void FollowRegion(Layer& layer) {
  if (layer.clip) {
    // With the selection off the playhead may stand anywhere in the clip, so a region edit leaves
    // it alone.
    if (!layer.UseSelection) return;
    const LayerSelectionRange r = layer.selection_range();
    // The range is half open here: a playhead equal to r.end is already outside. An invalid or
    // empty range sends the playhead to the start point as well.
    if (!r.valid || r.start >= r.end || layer.playhead < r.start || layer.playhead >= r.end) {
      layer.seek(layer.StartPoint, 0.0f);
    }
  } else if (layer.midi) {
    realignMidiLayer(layer.track, &layer);
  }
}

// Note tails and overlap changes take effect from the loop start.
void RewindMidi(Layer& layer) {
  if (layer.midi && !layer.clip) layer.rewind_midi_playback(true);
}

// A MIDI layer without clip follows a new length: its region is derived again and its playhead
// put where the song position says.
void RederiveMidiRegion(Layer& layer) {
  if (!layer.midi || layer.clip) return;
  // Resizing comes first, so that the playhead is placed in the new length and not in the old one.
  resizeMidiLayerLength(&layer);
  realignMidiLayer(layer.track, &layer);
}

// The loop of a MIDI layer before an edit that may fit it again.
struct MidiLoop {
  uint32_t length = 0;
  LayerRegionValues region;
};
// Has to be taken before the edit writes anything, since RederiveMidiRegion replaces the length
// and the region.
MidiLoop CaptureMidiLoop(const Layer* layer) { return {midiLengthInForce(layer), CaptureLayerRegion(layer)}; }

// Kind 22 of an edit that may fit a MIDI layer's loop again: for such a layer the record also
// holds the loop's length and region before the edit, which undo gives back.
void RecordTimingWithLoop(const LayerEdit& e, int subKind, double old, double now, const MidiLoop& before) {
  // The callers pass sub-kind 1 for the playback tempo and 4 for the original bars. For an audio
  // layer `before` is ignored and the plain timing record is written.
  if (e.layer().midi && !e.layer().clip) {
    e.recorder().recordMidiLayerTiming(e.target.track, e.sceneIndex, e.target.layer, subKind, old, now, before.length,
                                       before.region.start, before.region.end);
  } else {
    e.recorder().recordLayerTimingValue(e.target.track, e.sceneIndex, e.target.layer, subKind, old, now);
  }
}

// An audio layer's playback bars follow from its original bars, its region and its warp map, as
// a reload derives them; undo derives them the same way, so the edit must too.
void FollowBars(const LayerEdit& e) { recomputeLayerPlaybackBars(e.target.track, e.target.layer); }

// Kind 24 from the region before the edit and the layer's region now.
void RecordRange(const LayerEdit& e, const LayerRegionValues& before) {
  // Reads the layer as it stands, so this must be the last step of an edit: a playhead move or a
  // bar count computed later would be missing from the record.
  const LayerRegionValues after = CaptureLayerRegion(e.target.layer);
  e.recorder().recordLayerRange(e.target.track, e.sceneIndex, e.target.layer, before.start, before.end, before.playhead,
                                before.playStart, before.playbackBars, after.start, after.end, after.playhead,
                                after.playStart, after.playbackBars);
}

// ---- Mix ----

R HandleSetVolume(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetVolume>();
  // A non-finite volume would reach the mix as NaN or infinity: it changes nothing.
  if (!p || !std::isfinite(p->volume)) return R::kDone;
  TW_LOG(2, 1) << "[UI->Core] LayerSetVolume track=" << p->trackId << " scene=" << p->sceneIndex
               << " layerIdx=" << p->layerId << " volume=" << p->volume << '\n';
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    // Read before the write, as the undo value. No range is enforced on the new volume beyond the
    // finite test above.
    const float old = e.layer().Volume;
    e.layer().Volume = p->volume;
    // The number names the mix value in the record: 0 volume, 1 pan, 2 gain, 3 fade-in, 4
    // fade-out. Undo has to read the same numbering.
    e.recorder().recordLayerMixValue(e.target.track, e.sceneIndex, e.target.layer, 0, old, e.layer().Volume);
  });
  return R::kDone;
}

R HandleSetPan(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetPan>();
  if (!p || !std::isfinite(p->pan01)) return R::kDone;
  TW_LOG(2, 1) << "[UI->Core] LayerSetPan track=" << p->trackId << " scene=" << p->sceneIndex
               << " layerIdx=" << p->layerId << " pan01=" << p->pan01 << '\n';
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const float old = e.layer().Pan;
    e.layer().set_pan(p->pan01);
    // Pan is read back from the layer, so the record holds what set_pan stored rather than the
    // pan01 of the request.
    e.recorder().recordLayerMixValue(e.target.track, e.sceneIndex, e.target.layer, 1, old, e.layer().Pan);
  });
  return R::kDone;
}

R HandleSetGain(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetGain>();
  if (!p || !std::isfinite(p->gain)) return R::kDone;
  TW_LOG(2, 1) << "[UI->Core] LayerSetGain track=" << p->trackId << " scene=" << p->sceneIndex
               << " layerIdx=" << p->layerId << " gain=" << p->gain << '\n';
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const float old = e.layer().Gain;
    // Gain is written as it comes, with no phase bump and no warp render, just like the volume.
    e.layer().Gain = p->gain;
    e.recorder().recordLayerMixValue(e.target.track, e.sceneIndex, e.target.layer, 2, old, e.layer().Gain);
  });
  return R::kDone;
}

template <class P, bool kFadeIn>
R HandleSetFade(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<P>();
  if (!p) return R::kDone;
  float value = 0.0f;
  // The flag picks the payload's field at compile time, since each of the two payload types is
  // read through its own field name.
  if constexpr (kFadeIn) {
    value = p->fadeIn;
  } else {
    value = p->fadeOut;
  }
  int32_t requested = 0;
  if (!TruncatedFrames(value, requested)) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    Layer& l = e.layer();
    // `fade` is a reference to the edited field, so assigning to it below changes the layer; `old`
    // has to be copied first.
    int32_t& fade = kFadeIn ? l.FadeIn : l.FadeOut;
    const int32_t other = kFadeIn ? l.FadeOut : l.FadeIn;
    const int32_t old = fade;
    // The two fades may not overlap. Asking for a fade-in of 300 on a selection of 0 to 999 with a
    // fade-out of 800 leaves 999 - 800 = 199, and 199 is stored. A layer without clip gets 0.
    fade = ClampLayerFadeLength(requested, l.StartPoint, l.EndPoint, e.clipFrames(), other);
    e.recorder().recordLayerMixValue(e.target.track, e.sceneIndex, e.target.layer, kFadeIn ? 3 : 4,
                                     static_cast<float>(old), static_cast<float>(fade));
  });
  return R::kDone;
}

// ---- Tempo and length ----

template <class P, bool kDouble>
R HandleScaleOriginalBpm(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<P>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const double old = e.layer().OriginalBpm;
    // Both calls change the layer and return the new tempo, which is why the old one is read on
    // the line before.
    const double now = kDouble ? e.layer().double_original_bpm() : e.layer().halve_original_bpm();
    // The bars are brought up to date before the render is requested and before the record is
    // written.
    FollowBars(e);
    e.render();
    e.recorder().recordLayerTimingValue(e.target.track, e.sceneIndex, e.target.layer, 0, old, now);
  });
  return R::kDone;
}

R HandleSetPlaybackBpm(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetPlaybackBpm>();
  // A non-finite tempo is no tempo the render could follow: it changes nothing.
  if (!p || !std::isfinite(p->bpm)) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const double old = e.layer().PlaybackBpm;
    // The old tempo, loop length and region are captured together before the first write; undo of
    // a MIDI layer needs all of them.
    const MidiLoop before = CaptureMidiLoop(e.target.layer);
    e.layer().PlaybackBpm = p->bpm;
    // The new revision is what the deferred answer waits for: a snapshot still carrying the
    // earlier one no longer counts.
    e.layer().bump_phase_revision();
    e.render();
    // Does nothing for a layer with a clip, so audio and MIDI layers can share this sequence.
    RederiveMidiRegion(e.layer());
    RecordTimingWithLoop(e, 1, old, p->bpm, before);
  });
  return R::kDone;
}

R HandleSetTune(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetTune>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const double old = e.layer().TuneSemitones;
    // The record takes the value the setter returns, which is the one in force and may differ from
    // the request.
    const double now = e.layer().set_tune_semitones(p->semitones);
    e.render();
    e.recorder().recordLayerTimingValue(e.target.track, e.sceneIndex, e.target.layer, 2, old, now);
  });
  return R::kDone;
}

R HandleSetPlaybackBars(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetPlaybackBars>();
  if (!p) return R::kDone;
  // On a layer with a clip the lambda changes and records nothing, yet a request with an id is
  // still answered, because EditLayer queues the answer either way.
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    // An audio clip's length in bars follows from its frames and tempo: it is not edited here.
    if (!e.layer().clip) {
      // Zero, negative and non-finite requests become 0.25 here. The clamp then turns 0.1 into
      // 0.25 and 2000 into 1024.
      double bars = (std::isfinite(p->bars) && p->bars > 0.0) ? p->bars : 0.25;
      bars = std::clamp(bars, 0.25, 1024.0);
      // Unlike set_tune_semitones, this setter returns the previous value. Swapping the two
      // meanings would record undo the wrong way round.
      const double old = e.layer().set_playback_bars(bars);
      e.recorder().recordLayerTimingValue(e.target.track, e.sceneIndex, e.target.layer, 3, old, bars);
      // The new length moves the point that matches the song position, so the MIDI playhead is
      // placed again.
      if (e.layer().midi) realignMidiLayer(e.target.track, e.target.layer);
    }
  });
  return R::kDone;
}

R HandleSetOriginalBars(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetOriginalBars>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    // A request that is not a positive finite number counts as one bar.
    double bars = (std::isfinite(p->bars) && p->bars > 0.0) ? p->bars : 1.0;
    // The lower limit depends on the material: 0.5 bars become 1 for an audio clip but stay 0.5
    // for a layer without clip.
    bars = std::clamp(bars, e.layer().clip ? 1.0 : 0.25, 1024.0);
    const double old = e.layer().OriginalBars;
    // Taken before set_original_bars, for the same reason as in the playback tempo edit: the MIDI
    // loop may be fitted again below.
    const MidiLoop before = CaptureMidiLoop(e.target.layer);
    e.layer().set_original_bars(bars);
    FollowBars(e);
    RederiveMidiRegion(e.layer());
    RecordTimingWithLoop(e, 4, old, bars, before);
  });
  return R::kDone;
}

// ---- Switches and modes ----

R HandleSetReverse(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetReverse>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const bool old = e.layer().Reverse;
    e.layer().Reverse = p->reverse;
    e.layer().bump_phase_revision();
    // The number names the setting in the record: 0 reverse, 1 play mode, 2 start mode, 3 time
    // stretch, 4 region switch, 5 note tails, 6 tail overlap.
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 0, old, p->reverse);
  });
  return R::kDone;
}

R HandleSetPlayMode(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetPlayMode>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const int32_t old = e.layer().PlayMode;
    e.layer().PlayMode = p->mode;
    e.layer().bump_phase_revision();
    // Play mode asks for a new warp render, which the reverse switch above does not.
    e.render();
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 1, old, p->mode);
  });
  return R::kDone;
}

R HandleSetStartMode(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetStartMode>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    // Clamped as an int before it is narrowed: 256 becomes 2, whereas narrowing first would wrap
    // it to 0.
    const auto mode = static_cast<uint8_t>(std::clamp(p->mode, 0, 2));
    // The exchange stores the new mode and yields the old one in a single atomic step. This
    // handler bumps no phase revision, so its answer waits for a snapshot of whatever revision the
    // layer already has.
    const int32_t old = e.layer().StartMode.exchange(mode);
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 2, old, mode);
  });
  return R::kDone;
}

R HandleSetTimeStretch(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetTimeStretch>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    // Read before the setter runs, as it is the value undo returns to.
    const bool old = e.layer().TimeStretchEnabled;
    e.layer().set_time_stretch_enabled(p->enabled);
    e.render();
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 3, old, p->enabled);
  });
  return R::kDone;
}

R HandleSetRegionEnabled(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetRegionEnabled>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const bool old = e.layer().UseSelection;
    e.layer().UseSelection = p->enabled;
    e.layer().bump_phase_revision();
    // Runs after the switch is set, because the playback bars depend on the region in use.
    FollowBars(e);
    // The switch changes which part of a MIDI layer loops, so its playhead is placed again; an
    // audio layer's playhead is not touched here.
    if (e.layer().midi) realignMidiLayer(e.target.track, e.target.layer);
    e.render();
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 4, old, p->enabled);
  });
  return R::kDone;
}

R HandleSetMidiNoteTails(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetMidiNoteTails>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const bool old = e.layer().AllowMidiNoteTailsAcrossLoop;
    e.layer().AllowMidiNoteTailsAcrossLoop = p->allow;
    // Rewinds even when the request repeats the value already in force.
    RewindMidi(e.layer());
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 5, old, p->allow);
  });
  return R::kDone;
}

R HandleSetMidiTailOverlapMode(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetMidiTailOverlapMode>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    const int32_t old = e.layer().MidiTailOverlapMode;
    // Only modes 0 and 1 exist; a larger value would not survive undo, a layer copy or a reload,
    // which all keep it within them.
    const auto mode = static_cast<uint8_t>(std::clamp(p->mode, 0, 1));
    e.layer().MidiTailOverlapMode = mode;
    RewindMidi(e.layer());
    e.recorder().recordLayerSetting(e.target.track, e.sceneIndex, e.target.layer, 6, old, mode);
  });
  return R::kDone;
}

R HandleSetReverseSyncMode(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetReverseSyncMode>();
  if (!p) return R::kDone;
  // Any mode other than 1 is stored as 0. This edit writes no undo record and bumps no phase
  // revision; the cell is still marked for republishing.
  EditLayer(ctx, *p, [&](LayerEdit& e) { e.layer().ReverseSyncMode.store(p->mode == 1 ? 1 : 0); });
  return R::kDone;
}

// ---- Region ----

template <class P, bool kStart>
R HandleSetRegionPoint(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<P>();
  if (!p || !std::isfinite(p->frame)) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    Layer& l = e.layer();
    // Captured before the first setter, since moving one end can also move the other end, the
    // playhead and the bars.
    const LayerRegionValues before = CaptureLayerRegion(&l);
    float value = std::max(p->frame, 0.0f);
    const float limit = RegionLimit(l);
    // A limit of -1 means there is none, so the value is then held only at 0 or above.
    if (limit >= 0.0f) value = std::min(value, limit);
    if (kStart) {
      l.set_start_point(value);
      // A start set beyond the end takes the end along: 100 to 200 with a start of 300 becomes 300
      // to 300. The comparison uses EffectiveEnd, so an end point of -1 in a clip of 1000 frames
      // counts as 999 and is not mistaken for an end before the start.
      if (l.StartPoint > EffectiveEnd(l)) l.set_end_point(l.StartPoint);
    } else {
      l.set_end_point(value);
      // The end point was just set to a value of at least 0, so it can be compared directly. With
      // 100 to 200, an end of 50 gives 50 to 50.
      if (l.StartPoint > l.EndPoint) l.set_start_point(l.EndPoint);
    }
    // Called once both ends have settled; a check between the two setters could judge the playhead
    // against a region that does not last.
    FollowRegion(l);
    FollowBars(e);
    e.render();
    RecordRange(e, before);
  });
  return R::kDone;
}

R HandleSetPlayStartPoint(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetPlayStartPoint>();
  if (!p || !std::isfinite(p->frame)) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    Layer& l = e.layer();
    const LayerRegionValues before = CaptureLayerRegion(&l);
    float value = std::max(p->frame, 0.0f);
    // The play start is limited by the clip, not by the selection, so it may lie outside the
    // region. Without a clip just the lower bound of 0 applies.
    if (e.clipFrames() >= 1) value = std::min(value, static_cast<float>(e.clipFrames() - 1));
    l.set_play_start(value);
    const float end = EffectiveEnd(l);
    auto outside = [&](float x) { return x < l.StartPoint || x > end; };
    // A render is requested only for a warped, selected clip whose old or new play start is
    // outside the selection. With 1000 to 2000 selected, moving from 1200 to 1500 asks for none,
    // while moving from 1200 to 500 or back does.
    if (l.clip && l.WarpEnabled && l.UseSelection && (outside(before.playStart) || outside(l.PlayStart))) e.render();
    RecordRange(e, before);
  });
  return R::kDone;
}

R HandleSetRange(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetRange>();
  if (!p || !std::isfinite(p->start) || !std::isfinite(p->end)) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    Layer& l = e.layer();
    const LayerRegionValues before = CaptureLayerRegion(&l);
    float start = p->start;
    float end = p->end;
    // Both ends are settled as local values first, so the layer never receives a start after its
    // end from this request.
    ClampLayerRange(start, end, e.clipFrames());
    // Worked out from the playhead as it stands before the setters run, and applied by the seek
    // after them.
    const float playhead = KeepPlayheadInRange(l.playhead, l.UseSelection, start, end, e.clipFrames());
    l.set_start_point(start);
    l.set_end_point(end);
    l.seek(playhead, 0.0f);
    FollowBars(e);
    e.render();
    RecordRange(e, before);
  });
  return R::kDone;
}

R HandleSetWaveformView(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSetWaveformView>();
  // Bypasses EditLayer on purpose of effect: the view gets no undo record, no layer republish and
  // no answer, just the song's dirty flag.
  if (!p || !ctx.song) return R::kDone;
  std::lock_guard lock(ctx.song->structureMutex);
  Layer* layer = ResolveLayerTarget(ctx.song, p->trackId, p->sceneIndex, p->layerId).layer;
  if (!layer) return R::kDone;
  // Non-finite input falls back to a zoom of 1 and a center of 0.5. Finite input is clamped, so a
  // zoom of 0.2 becomes 1 and 500 becomes 128.
  const double zoom = std::clamp(std::isfinite(p->zoomX) ? p->zoomX : 1.0, 1.0, 128.0);
  const double center = std::clamp(std::isfinite(p->viewCenter) ? p->viewCenter : 0.5, 0.0, 16.0);
  // A view equal to the stored one within a millionth returns here, so a page that repeats it does
  // not mark the song as changed.
  if (std::fabs(zoom - layer->WaveformZoomX) <= 1e-6 && std::fabs(center - layer->WaveformViewCenter) <= 1e-6) {
    return R::kDone;
  }
  layer->set_waveform_zoom_x(zoom);
  layer->set_waveform_view_center(center);
  ctx.song->dirty.store(true);
  return R::kDone;
}

// ---- Mute and solo ----

std::vector<LayerMuteSoloState> MuteSoloStates(const Scene& cell) {
  // Each packed word holds the layer id in its low 32 bits and one flag at bits 32, 40, 48 and 56.
  // The word 0x0000000100000007 is layer 7 with mute set and the other three flags clear.
  const std::vector<uint64_t> packed = cell.capture_layer_mute_solo();
  std::vector<LayerMuteSoloState> states;
  states.reserve(packed.size());
  for (uint64_t r : packed) {
    LayerMuteSoloState s;
    s.layerId = static_cast<int32_t>(static_cast<uint32_t>(r));
    s.mute = static_cast<uint8_t>((r >> 32) & 1);
    s.solo = static_cast<uint8_t>((r >> 40) & 1);
    s.hasMutedBeforeSolo = static_cast<uint8_t>((r >> 48) & 1);
    s.mutedBeforeSolo = static_cast<uint8_t>((r >> 56) & 1);
    states.push_back(s);
  }
  return states;
}

template <class P, bool kSolo>
R HandleToggleMuteSolo(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<P>();
  if (!p) return R::kDone;
  EditLayer(ctx, *p, [&](LayerEdit& e) {
    Layer& l = e.layer();
    // A request for the state already in force ends here without a record. The two cell calls
    // below take no wanted value, so this test is what ties them to the request.
    if ((kSolo ? l.Solo : l.Mute) == p->wanted) return;
    // Taken for the whole cell and before the change, because the stored state includes what each
    // layer's mute was before a solo, not just the two flags of the edited layer.
    std::vector<LayerMuteSoloState> before = MuteSoloStates(*e.target.cell);
    if (kSolo) {
      e.target.cell->solo_layer(&l);
    } else {
      e.target.cell->mute_layer(&l);
    }
    if (!e.target.track) return;
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::LayerMuteSolo;
    action.track = e.target.track;
    action.trackId = e.target.track->id;
    action.sceneIndex = e.sceneIndex;
    action.layer = &l;
    action.layerId = l.Id;
    action.oldLayerMuteSolo = std::move(before);
    // Read after the change, so the record holds both sides and undo or redo can set every layer
    // of the cell.
    action.newLayerMuteSolo = MuteSoloStates(*e.target.cell);
    e.history().recordEdit(std::move(action));
  });
  return R::kDone;
}

// ---- Batch delete ----

R HandleDeleteBatch(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerDeleteBatch>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  // Generation 0 and a generation other than the song's current one are refused, so a late request
  // cannot delete layers of a session opened since.
  if (p->sessionGeneration == 0 || p->sessionGeneration != song->projectSessionGeneration.load()) return R::kDone;
  std::vector<int32_t> ids;
  if (p->layerIds && !p->layerIds->empty()) {
    // A list of one id or of more than 128 is refused as a whole, not shortened.
    if (p->layerIds->size() < kMinBatchDelete || p->layerIds->size() > kMaxBatchDelete) return R::kDone;
    ids = *p->layerIds;
  } else {
    ids.push_back(p->layerId);
  }
  std::vector<SessionHistoryAction> entries;
  Scene* cell = nullptr;
  {
    // The engine is paused before the mutex is taken. The objects are destroyed in reverse, so the
    // mutex is released first and the engine resumes after it.
    ScopedAudioEnginePause pause(ctx.core.audioServer());
    std::lock_guard lock(song->structureMutex);
    cell = song->get_scene(p->trackId, p->sceneIndex);
    Track* track = song->get_track_by_id(p->trackId);
    std::vector<Layer*> layers;
    bool allResolved = cell && track;
    for (size_t i = 0; allResolved && i < ids.size(); ++i) {
      Layer* layer = cell->find_layer(ids[i]);
      // One id that is missing, free or repeated refuses the whole batch. Repeats are found by
      // layer pointer, not by id, because find_layer falls back to the slot at that position, so
      // two different ids can lead to the same layer.
      allResolved = layer && !layer->slotFree && std::find(layers.begin(), layers.end(), layer) == layers.end();
      if (allResolved) layers.push_back(layer);
    }
    // Nothing is released until every id has resolved, so a refused batch leaves the cell as it
    // was.
    if (allResolved) {
      entries.reserve(layers.size());
      for (Layer* layer : layers) {
        SessionHistoryAction action;
        action.kind = SessionHistoryKind::LayerRestore;
        action.track = track;
        action.trackId = track->id;
        action.sceneIndex = p->sceneIndex;
        action.layer = layer;
        // The id and the playing flag are read before release_layer gives the slot up.
        action.layerId = layer->Id;
        action.layerState = layer->playing ? 1 : 0;
        action.songBpm = song->get_bpm();
        action.songBaseTempo = song->songTempo;
        cell->release_layer(layer, false);
        // The undo record keeps a pointer to this slot. The flag stops CellHasFreeLayerSlot from
        // counting it as free for new material.
        layer->slotReserved = true;
        entries.push_back(std::move(action));
      }
    }
  }
  if (entries.empty()) return R::kDone;
  SessionHistory& history = ctx.loop.history();
  // Layers deleted together share one gesture id, which ties their separate records to each other;
  // a single deletion carries 0.
  const uint64_t gesture = entries.size() > 1 ? history.nextLayerBatchGestureId() : 0;
  // The redo steps were made against the cell as it was before this deletion, so they go before
  // the new records are pushed.
  history.clearRedoStack();
  for (SessionHistoryAction& action : entries) {
    action.gestureId = gesture;
    history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(action));
  }
  // `cell` is not null here, as entries are made only when the cell and the track were found.
  song->mark_cell_edited(cell);
  // Comes after the releases, and outside both the engine pause and the mutex scope.
  song->purge_unused_clips();
  ctx.core.markSceneLayersDirty_(p->trackId, p->sceneIndex);
  ctx.core.markTrackStateDirty_(p->trackId);
  MaterialEditMasterClipRepair(ctx.core, "layer-remove");
  return R::kDone;
}

// ---- Track-level and legacy rows ----

R HandleTrackSetReverseSyncMode(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::TrackSetReverseSyncMode>();
  if (!p || !ctx.song) return R::kDone;
  {
    std::lock_guard lock(ctx.song->structureMutex);
    Track* track = ctx.song->get_track_by_id(p->trackId);
    if (!track) return R::kDone;
    // Any mode other than 1 counts as 0, as for the layer's own reverse sync mode.
    track->reverseSyncMode = p->mode == 1 ? 1 : 0;
  }
  ctx.core.markTrackStateDirty_(p->trackId);
  return R::kDone;
}

// Sets no scene at all: the request is logged and answered with a fresh snapshot.
R HandleSceneSetCurrentLegacy(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::SceneSetCurrentLegacy>();
  if (!p) return R::kDone;
  TW_LOG(2, 1) << "[CoreThread] Ignoring legacy SetCurrentScene direct writer for scene " << p->scene << '\n';
  // The page learns the scene state actually in force instead.
  if (ctx.song) publishSessionSnapshot(ctx.song, ctx.core.audioServer());
  return R::kDone;
}

R HandleRequestLayerWaveform(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::RequestLayerWaveform>();
  if (!p || !ctx.song) return R::kDone;
  // The ids and the tag are echoed, so the page can match the answer to its request.
  LayerWaveform record;
  record.trackId = p->trackId;
  record.sceneId = p->sceneIndex;
  record.layerId = p->layerId;
  record.requestTag = p->requestTag;
  // Stays empty when there is no layer or clip, the point count is not positive or the peaks are
  // refused. The record is published all the same.
  auto peaks = std::make_shared<std::vector<float>>();
  {
    std::lock_guard lock(ctx.song->structureMutex);
    Layer* layer = ctx.song->get_layer(p->trackId, p->sceneIndex, p->layerId);
    AudioClip* clip = layer ? layer->clip : nullptr;
    std::vector<float> left;
    std::vector<float> right;
    if (clip && p->pointCount > 0 && clip->get_waveform_peaks(p->pointCount, left, right)) {
      // One value per point: the largest magnitude of either channel's (min, max) pair.
      const size_t points = left.size() / 2;
      peaks->resize(points);
      for (size_t i = 0; i < points; ++i) {
        // A left pair of -0.5 and 0.3 gives 0.5; a right pair of -0.2 and 0.8 then raises the
        // point to 0.8.
        float v = std::max(std::fabs(left[2 * i]), std::fabs(left[2 * i + 1]));
        // The right channel counts only when it has as many values as the left, so a result
        // without a right channel is read from the left alone.
        if (right.size() == left.size()) v = std::max({v, std::fabs(right[2 * i]), std::fabs(right[2 * i + 1])});
        (*peaks)[i] = v;
      }
      // The sample vector holds all channels, so 96000 samples in stereo are 48000 frames. A
      // channel count below 1 is taken as 1.
      const int64_t frames =
          static_cast<int64_t>(clip->samples.size() / static_cast<size_t>(std::max(clip->channels, 1)));
      record.samplesPerPoint = static_cast<int32_t>(std::max<int64_t>(1, (frames + points - 1) / points));
      // A clip without a positive rate is reported as 44100.
      record.sampleRate = clip->sampleRate > 0.0 ? static_cast<int32_t>(clip->sampleRate) : 44100;
    }
  }
  record.peaks = std::move(peaks);
  PublishLayerWaveform(record);
  return R::kDone;
}

// What a stopped recording's playability test counts: audio frames, or MIDI events or length.
bool TakeHasMaterial(const Layer& layer) {
  // A MIDI take without a single event still counts when it has a length.
  return (layer.clip && layer.clip->frames > 0) ||
         (layer.midi && (!layer.midi->events.empty() || layer.midi->lengthSamples > 0));
}

R HandleFinalizeRecordedLayer(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::FinalizeRecordedLayer>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  // The token is the session generation carried as a pointer value; it is compared and not
  // dereferenced. A take finished under another session is dropped here.
  const auto token = reinterpret_cast<const void*>(static_cast<uintptr_t>(song->projectSessionGeneration.load()));
  if (token != p->sessionToken) return R::kDone;
  bool emptyTakeGone = false;
  {
    std::lock_guard lock(song->structureMutex);
    Layer* layer = song->get_layer(p->trackId, p->sceneId, p->layerId);
    Track* track = song->get_track_by_id(p->trackId);
    if (layer) {
      // A layer that is still recording, or whose slot was freed meanwhile, gets neither an undo
      // step nor the empty-take removal below.
      if (p->recordHistory && !layer->slotFree && !layer->recording && track) {
        // A recorded take is a new edit, so the redo steps go before it is added to the history.
        ctx.loop.history().clearRedoStack();
        ctx.loop.recorder().recordLayerAdded(track, p->sceneId, layer);
        song->mark_cell_edited(layer->scene);
      } else if (!p->recordHistory && !layer->slotFree && !layer->recording && layer->scene &&
                 !TakeHasMaterial(*layer)) {
        // A take that caught nothing leaves nothing behind: its empty layer would stay in the
        // cell with no step to undo it, and its empty clip could be placed from the pool.
        TW_LOG(2, 2) << "[DIAG] EmptyTakeRemoved trackId=" << p->trackId << " sceneId=" << p->sceneId
                     << " layerId=" << p->layerId << '\n';
        // The layer must not be used after this call; the flag set next keeps the render request
        // below away from it.
        layer->scene->remove_layer(layer);
        emptyTakeGone = true;
      }
      if (!emptyTakeGone) ctx.core.requestLayerWarpRender_(layer);
    }
  }
  if (emptyTakeGone) {
    // Done after the mutex scope. The pool is published after the purge, so the page does not list
    // the removed take's clip.
    song->purge_unused_clips();
    PublishClipsPool();
  }
  // Sent even when the layer was not found, so that the page sees the track's present state after
  // a recording in any case.
  ctx.core.publishTrackState_(p->trackId);
  ctx.core.markSceneLayersDirty_(p->trackId, p->sceneId);
  return R::kDone;
}

// ---- Deferred acknowledgements ----

// The engine plays the layer now: its track is live on the entry's scene and the stream runs; a
// layer without clip also needs its track and itself playing.
bool AudibleNow(CoreThread& core, const PendingLayerPlaybackPhaseAck& entry, const Layer& layer) {
  const Track* track = layer.track;
  // A layer in another scene than its track's current one is not being rendered, so no snapshot is
  // waited for.
  if (!track || !track->engineActive.load() || track->currentSceneIndex != entry.sceneId) return false;
  const AudioServer* audio = core.audioServer();
  // A stopped engine or stream produces no new snapshot, and waiting for one would hold the answer
  // back until it runs again.
  if (!audio || audio->engineEnabled.load() == 0 || audio->streamActive.load() == 0) return false;
  // A layer with a clip is expected to deliver a snapshot even while its playing flags are off; a
  // MIDI layer is not.
  return layer.clip || (track->isPlaying.load() && layer.playing);
}

void PublishAck(const PendingLayerPlaybackPhaseAck& entry, bool ok, const char* error, uint64_t revision,
                uint64_t epoch, bool ready, bool corrected) {
  LayerRequestResult result;
  result.requestId = entry.requestId;
  result.op = entry.requestType;
  result.param = entry.detail;
  result.trackId = entry.trackId;
  result.sceneId = entry.sceneId;
  result.layerId = entry.layerId;
  result.ok = ok;
  result.error = error;
  result.phaseRevision = revision;
  result.transportEpoch = epoch;
  result.phaseSnapshotReady = ready;
  result.corrected = corrected;
  PublishLayerRequestResult(result);
}

}  // namespace

void CoreThread::queuePendingLayerPhaseAck_(const std::string& requestId, const char* op, const char* param,
                                            int32_t trackId, int32_t sceneId, int32_t layerId, const Layer* layer) {
  // An empty id has nobody to answer, so no entry is made.
  if (requestId.empty()) return;
  if (pendingLayerPlaybackPhaseAcks.capacity() < kAckReserve) pendingLayerPlaybackPhaseAcks.reserve(kAckReserve);
  PendingLayerPlaybackPhaseAck entry;
  entry.requestId = requestId;
  entry.requestType = op && *op ? op : "layer:setParam";
  entry.detail = param ? param : "";
  entry.trackId = trackId;
  // The track comes from the layer when there is one, else from a lookup by id.
  entry.track = layer ? layer->track : (song_ ? song_->get_track_by_id(trackId) : nullptr);
  entry.sceneId = sceneId;
  entry.layerId = layerId;
  // The revision and epoch at queue time are kept to tell later whether something else changed the
  // layer or the transport before the answer went out.
  entry.phaseRevision = layer ? layer->get_phase_revision() : 0;
  entry.transportEpoch = song_ ? song_->engine_transport_epoch() : 0;
  pendingLayerPlaybackPhaseAcks.push_back(std::move(entry));
}

void CoreThread::flushPendingLayerPlaybackPhaseAcks_() {
  if (!song_ || pendingLayerPlaybackPhaseAcks.empty()) return;
  Song& song = *song_;
  // Entries that still wait are moved to the front while the list is walked. If only the second of
  // three waits, it moves to index 0 and the list is cut to one entry. An entry already in its
  // place is not moved onto itself.
  size_t kept = 0;
  for (size_t i = 0; i < pendingLayerPlaybackPhaseAcks.size(); ++i) {
    PendingLayerPlaybackPhaseAck& entry = pendingLayerPlaybackPhaseAcks[i];
    // An entry whose track is gone is not looked up by id; it is answered as unavailable.
    Layer* layer = entry.trackGone ? nullptr : song.get_layer(entry.trackId, entry.sceneId, entry.layerId);
    // A slot freed since the request (deleted layer) no longer holds what was edited.
    if (!layer || layer->slotFree) {
      PublishAck(entry, false, "layerTargetUnavailable", 0, 0, false, false);
      continue;
    }
    // Read anew on each pass, so an entry waits for the layer's latest revision and not for the
    // one it was queued with.
    const uint64_t revision = layer->get_phase_revision();
    const uint64_t epoch = song.engine_transport_epoch();
    const bool material = layer->clip || layer->midi;
    const bool audible = AudibleNow(*this, entry, *layer);
    bool valid = false;
    uint64_t snapRevision = 0;
    uint64_t snapEpoch = 0;
    if (layer->clip) {
      LayerPlaybackSnapshot snap;
      // The snapshot must carry both the current revision and the current epoch. One taken before
      // the edit, or before the transport changed, does not confirm anything.
      valid =
          layer->read_audio_playback_snapshot(snap) && snap.phaseRevision == revision && snap.transportEpoch == epoch;
      snapRevision = snap.phaseRevision;
      snapEpoch = snap.transportEpoch;
    } else if (layer->midi) {
      LayerMidiPlaybackSnapshot snap;
      valid =
          layer->read_midi_playback_snapshot(snap) && snap.phaseRevision == revision && snap.transportEpoch == epoch;
      snapRevision = snap.phaseRevision;
      snapEpoch = snap.transportEpoch;
    }
    // Waiting takes all three: something to play, an engine that plays it and no matching snapshot
    // yet. An empty or silent layer is answered in this pass.
    if (material && audible && !valid) {
      // Still waiting for the engine to show the change.
      if (kept != i) pendingLayerPlaybackPhaseAcks[kept] = std::move(entry);
      ++kept;
      continue;
    }
    // The layers notice goes out before the answer for the same layer.
    PublishSceneLayersNotice(entry.trackId, entry.sceneId, false);
    // An entry queued at revision 12 whose layer is now at 14 was overtaken by another change, so
    // the answer is marked as corrected.
    const bool corrected = revision != entry.phaseRevision || epoch != entry.transportEpoch;
    // The ready flag is true only with a matching snapshot of an audible layer. For the others the
    // answer carries the layer's own revision and the song's epoch.
    PublishAck(entry, true, "", valid ? snapRevision : revision, valid ? snapEpoch : epoch, audible && valid,
               corrected);
  }
  // Cuts off the answered entries, whose places at the end are no longer needed.
  pendingLayerPlaybackPhaseAcks.resize(kept);
}

// Returns null for a command that belongs to another family, so the caller has to test the result.
CoreCommandHandler LayerEditHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::LayerSetVolume>:
      return &HandleSetVolume;
    case kCoreCommandAlternative<cmd::LayerSetPan>:
      return &HandleSetPan;
    case kCoreCommandAlternative<cmd::LayerSetGain>:
      return &HandleSetGain;
    case kCoreCommandAlternative<cmd::LayerSetFadeIn>:
      return &HandleSetFade<cmd::LayerSetFadeIn, true>;
    case kCoreCommandAlternative<cmd::LayerSetFadeOut>:
      return &HandleSetFade<cmd::LayerSetFadeOut, false>;
    case kCoreCommandAlternative<cmd::LayerDoubleOriginalBpm>:
      return &HandleScaleOriginalBpm<cmd::LayerDoubleOriginalBpm, true>;
    case kCoreCommandAlternative<cmd::LayerHalveOriginalBpm>:
      return &HandleScaleOriginalBpm<cmd::LayerHalveOriginalBpm, false>;
    case kCoreCommandAlternative<cmd::LayerSetPlaybackBpm>:
      return &HandleSetPlaybackBpm;
    case kCoreCommandAlternative<cmd::LayerSetTune>:
      return &HandleSetTune;
    case kCoreCommandAlternative<cmd::LayerSetPlaybackBars>:
      return &HandleSetPlaybackBars;
    case kCoreCommandAlternative<cmd::LayerSetOriginalBars>:
      return &HandleSetOriginalBars;
    case kCoreCommandAlternative<cmd::LayerSetReverse>:
      return &HandleSetReverse;
    case kCoreCommandAlternative<cmd::LayerSetPlayMode>:
      return &HandleSetPlayMode;
    case kCoreCommandAlternative<cmd::LayerSetStartMode>:
      return &HandleSetStartMode;
    case kCoreCommandAlternative<cmd::LayerSetTimeStretch>:
      return &HandleSetTimeStretch;
    case kCoreCommandAlternative<cmd::LayerSetRegionEnabled>:
      return &HandleSetRegionEnabled;
    case kCoreCommandAlternative<cmd::LayerSetMidiNoteTails>:
      return &HandleSetMidiNoteTails;
    case kCoreCommandAlternative<cmd::LayerSetMidiTailOverlapMode>:
      return &HandleSetMidiTailOverlapMode;
    case kCoreCommandAlternative<cmd::LayerSetStartPoint>:
      // Start and end payloads both have a `frame`, so a wrong flag in these two rows would
      // compile and move the other end.
      return &HandleSetRegionPoint<cmd::LayerSetStartPoint, true>;
    case kCoreCommandAlternative<cmd::LayerSetEndPoint>:
      return &HandleSetRegionPoint<cmd::LayerSetEndPoint, false>;
    case kCoreCommandAlternative<cmd::LayerSetPlayStartPoint>:
      return &HandleSetPlayStartPoint;
    case kCoreCommandAlternative<cmd::LayerSetRange>:
      return &HandleSetRange;
    case kCoreCommandAlternative<cmd::LayerSetReverseSyncMode>:
      return &HandleSetReverseSyncMode;
    case kCoreCommandAlternative<cmd::LayerSetWaveformView>:
      return &HandleSetWaveformView;
    case kCoreCommandAlternative<cmd::LayerToggleMute>:
      // The same holds for mute and solo, which share the field `wanted`: the flag alone decides
      // which of the two the command switches.
      return &HandleToggleMuteSolo<cmd::LayerToggleMute, false>;
    case kCoreCommandAlternative<cmd::LayerToggleSolo>:
      return &HandleToggleMuteSolo<cmd::LayerToggleSolo, true>;
    case kCoreCommandAlternative<cmd::LayerDeleteBatch>:
      return &HandleDeleteBatch;
    case kCoreCommandAlternative<cmd::TrackSetReverseSyncMode>:
      return &HandleTrackSetReverseSyncMode;
    case kCoreCommandAlternative<cmd::SceneSetCurrentLegacy>:
      return &HandleSceneSetCurrentLegacy;
    case kCoreCommandAlternative<cmd::RequestLayerWaveform>:
      return &HandleRequestLayerWaveform;
    case kCoreCommandAlternative<cmd::FinalizeRecordedLayer>:
      return &HandleFinalizeRecordedLayer;
    default:
      return nullptr;
  }
}

}  // namespace tw
