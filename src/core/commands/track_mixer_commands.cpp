/*
 * Carries out the track commands for switches, mixer values, selection, names and routing.
 * TrackMixerRoutingHandlerFor maps a command's alternative to a handler, which finds the track,
 * notes the old value, sets the new one, reads back what the track took and passes both to the
 * recorder or the history. On/off settings share ApplySwitch with a SwitchRule, and float values
 * share ApplyMix; edits of text, lists or several fields build a SessionHistoryAction when
 * something changed. A missing payload or an unknown track also ends in kDone. The song's
 * structureMutex is held where layers, cell slots or the selection change.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_recorder.h"
#include "core/history/session_history.h"
#include "core/commands/track_monitoring_sync.h"
#include "core/commands/session_edit_kits.h"
#include "core/commands/track_mixer_operations.h"
#include "core/history/session_history_operations.h"
#include "engine/master.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;
using Mix = TrackMixParam;
using Setting = TrackSettingParam;

void MarkDirty(CoreDispatchContext& ctx, const Track* track) { ctx.core.markTrackStateDirty_(track->id); }

void MarkEveryTrackDirty(CoreDispatchContext& ctx) {
  for (Track* t : *ctx.song->get_track_snapshot()) {
    if (t) ctx.core.markTrackStateDirty_(t->id);
  }
}

// The position in scenes doubles as the scene index that is marked. Empty cells are passed over,
// as they have no layers to publish.
void MarkExistingCellsDirty(CoreDispatchContext& ctx, const Track* track) {
  for (size_t i = 0; i < track->scenes.size(); ++i) {
    if (track->scenes[i]) ctx.core.markSceneLayersDirty_(track->id, static_cast<int32_t>(i));
  }
}

// ---- Switches: read the old value, set, record setting `param`, mark dirty ----

// What one switch of the table does. `notOnReturn`: a Return track is only marked dirty.
struct SwitchRule {
  Setting param;
  bool notOnReturn;
  // On a track that is not a record monitor the switch is only marked dirty, like notOnReturn on a
  // Return track.
  bool onlyRecordMonitor;
  // Called twice per switch, before and after set, so it must read the track's current value and
  // have no effect of its own.
  bool (*get)(const Track&);
  // Gets the context because some switches reach beyond the track: solo marks the other tracks,
  // reverse locks the song, and play lock reads the song's current scene.
  void (*set)(CoreDispatchContext&, Track&, bool);
};

// `flip`: the switch takes the opposite of the value it has now, and `value` is not read.
void ApplySwitch(CoreDispatchContext& ctx, int32_t trackId, bool value, bool flip, const SwitchRule& rule) {
  Track* track = FindTrack(ctx, trackId);
  if (!track) return;
  // The two conditions are independent, and either one is enough to skip the change.
  const bool skip = (rule.notOnReturn && track->is_return_track()) ||
                    (rule.onlyRecordMonitor && !track->is_record_monitor());
  if (!skip) {
    const bool before = rule.get(*track);
    rule.set(ctx, *track, flip ? !before : value);
    // The new value is read back, not taken from the request, so the record holds what the track
    // accepted. A flip on a muted track reads 1, sets false and records 1 to 0. The -1 is the
    // index, which the pre-fader switch fills with its send, and the final 0 means that no gesture
    // is shared with other records.
    ctx.loop.recorder().recordTrackToggle(track, rule.param, before ? 1 : 0, rule.get(*track) ? 1 : 0, -1, 0);
  }
  // Marked even when the switch was skipped, so the track's real state is published again after a
  // request that changed nothing.
  MarkDirty(ctx, track);
}

// The rules are objects at namespace scope because the handler templates take them by reference as
// template arguments, which requires static storage duration.
const SwitchRule kMute{Setting::kMute, false, false, [](const Track& t) { return t.muted.load(); },
                       [](CoreDispatchContext&, Track& t, bool v) { t.set_muted(v); }};
const SwitchRule kSolo{Setting::kSolo, false, false, [](const Track& t) { return t.solo.load(); },
                       [](CoreDispatchContext& ctx, Track& t, bool v) {
                         t.set_is_solo(v);
                         // Solo changes the audible state of the other tracks of its group.
                         MarkEveryTrackDirty(ctx);
                       }};
const SwitchRule kInvertingReverse{Setting::kReverseLayers, false, false,
                                   [](const Track& t) { return t.reverse.load(); },
                                   [](CoreDispatchContext& ctx, Track& t, bool v) {
                                     // The layers follow a change of the track's flag; asking for
                                     // the value it has changes nothing, and so records nothing.
                                     if (t.reverse == v) return;
                                     t.set_reverse(v);
                                     {
                                       // The page's full refresh reads the layers under this lock.
                                       std::lock_guard lock(ctx.song->structureMutex);
                                       // Each layer's flag is inverted rather than set, so layers
                                       // that differ keep differing: false, true become true,
                                       // false, and switching again brings back false, true.
                                       // ApplyUniformReverse is the way that makes them all alike.
                                       for (Scene* cell : t.scenes) {
                                         if (!cell) continue;
                                         for (Layer* l : cell->layers) {
                                           if (l) l->Reverse = !l->Reverse;
                                         }
                                       }
                                     }
                                     // Marks the cells whose layers were just inverted.
                                     // ApplySwitch itself marks only the track.
                                     MarkExistingCellsDirty(ctx, &t);
                                   }};
const SwitchRule kPfl{Setting::kPfl, false, false, [](const Track& t) { return t.pfl.load(); },
                      [](CoreDispatchContext&, Track& t, bool v) { setTrackPflWithMuteRule(&t, v); }};
const SwitchRule kPlayLock{Setting::kPlayLock, true, false, [](const Track& t) { return t.playLock.load(); },
                           [](CoreDispatchContext& ctx, Track& t, bool v) {
                             t.set_play_lock(v);
                             // Unlocking brings the track back to the song's current scene,
                             // limited to the cells the track has: with currentScene 7 and four
                             // cells it lands on 3. A track without cells is left out, because
                             // last would be -1 and std::clamp needs a lower bound that is not
                             // above the upper one.
                             if (!v && !t.scenes.empty()) {
                               const int last = static_cast<int>(t.scenes.size()) - 1;
                               t.currentSceneIndex = std::clamp(ctx.song->currentScene, 0, last);
                             }
                           }};
const SwitchRule kRandomPanning{Setting::kRandomPanning, true, false,
                                [](const Track& t) { return t.layersRandomPanning.load(); },
                                [](CoreDispatchContext&, Track& t, bool v) { t.set_layers_random_panning(v); }};
const SwitchRule kOverdub{Setting::kContinuousOverdub, true, false,
                          [](const Track& t) { return t.continuousOverdub.load(); },
                          [](CoreDispatchContext&, Track& t, bool v) {
                            // The track offers a toggle here and not a setter, so it is called
                            // only when the value differs. Otherwise asking for on would switch a
                            // running overdub off.
                            if (t.continuousOverdub != v) t.toggle_overdub();
                          }};
const SwitchRule kRmStartWithMaster{Setting::kRmStartWithMaster, false, true,
                                    [](const Track& t) { return t.rmStartWithMaster.load(); },
                                    [](CoreDispatchContext&, Track& t, bool v) { t.set_rm_start_with_master(v); }};
const SwitchRule kRmStartWithTransport{Setting::kRmStartWithTransport, false, true,
                                       [](const Track& t) { return t.rmStartWithTransport.load(); },
                                       [](CoreDispatchContext&, Track& t, bool v) {
                                         t.set_rm_start_with_transport(v);
                                       }};
const SwitchRule kRmLinkStart{Setting::kRmLinkStart, false, true, [](const Track& t) { return t.rmLinkStart.load(); },
                              [](CoreDispatchContext&, Track& t, bool v) { t.set_rm_link_start(v); }};

// One handler per alternative: the payload's track id and value, or the opposite of the track's
// value for a flip (or the fixed value of the on and off variants).
template <class P, const SwitchRule& Rule>
R SwitchSet(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<P>()) {
    // The payloads name their value differently, so the requires tests pick the field that P has
    // while compiling: muted, solo, pfl, or else on. For a flip the value is still read, but
    // ApplySwitch ignores it.
    bool value = false;
    if constexpr (requires { p->muted; }) value = p->muted != 0;
    else if constexpr (requires { p->solo; }) value = p->solo != 0;
    else if constexpr (requires { p->pfl; }) value = p->pfl != 0;
    else value = p->on != 0;
    ApplySwitch(ctx, p->trackId, value, p->flip != 0, Rule);
  }
  return R::kDone;
}

// Rule and Value are template arguments, so each on or off command gets a function of its own with
// the plain handler signature, and the payload needs to carry only the track id.
template <class P, const SwitchRule& Rule, bool Value>
R SwitchFixed(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<P>()) ApplySwitch(ctx, p->trackId, Value, false, Rule);
  return R::kDone;
}

// Auto spread (not on Return tracks): switched on, it spreads the current cell into the others,
// and its record notes each layer that added, so that its undo takes back those layers and its
// redo puts the same ones back. The note's room comes with the command, made for the cell as the
// request found it; when the cell gained layers since, so that the room is short, the switch is
// refused rather than the room grown here. A switch asked for the value it has does nothing.
void ApplyAutoSpread(CoreDispatchContext& ctx, int32_t trackId, bool value, bool flip, AutoSpreadKit* kit) {
  Track* track = FindTrack(ctx, trackId);
  if (!track) return;
  const bool before = track->autoSpread.load();
  const bool on = flip ? !before : value;
  // Auto spread does not go through ApplySwitch, because its record needs the notes of the added
  // layers. Comparing first keeps a repeated "on" from spreading the cell a second time.
  if (!track->is_return_track() && on != before) {
    std::vector<SpreadLayerNote> added;
    if (on) {
      // The other cells' slots are filled under this lock, which the page's full refresh reads
      // them under.
      std::lock_guard lock(ctx.song->structureMutex);
      // Counted under the same lock as the spread below, so the room that is checked is the room
      // that will be used. If the kit has room for 6 notes and the cell now needs 8, the command
      // is refused.
      const size_t needed = track->autospread_layer_count();
      if (kit && kit->layers.capacity() < needed) {
        RefuseStaleSessionEdit("toggleTrackAutoSpread", "room-outgrown");
        // Leaves before the flag is touched: the track stays switched off and nothing is recorded,
        // but it is published again.
        MarkDirty(ctx, track);
        return;
      }
      if (kit) {
        // The swap takes over the reserved buffer without allocating, and the kit is left with the
        // empty one.
        added.swap(kit->layers);
      } else {
        // Taken by the plain on command, which brings no kit. The room is then reserved here,
        // before any layer is added.
        added.reserve(needed);
      }
      track->autoSpread = true;
      track->spread_current_cell(&added);
    } else {
      // Switching off clears the flag only. Layers that an earlier spread put into other cells are
      // not removed here.
      track->autoSpread = false;
    }
    // Has to run before the next statement, which moves the notes into the record. When switching
    // off, the list is empty and only the track is marked.
    for (const SpreadLayerNote& note : added) ctx.core.markSceneLayersDirty_(track->id, note.sceneIndex);
    ctx.loop.recorder().recordAutoSpread(track, before, on, std::move(added));
  }
  MarkDirty(ctx, track);
}

R TrackSetAutoSpread(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::TrackSetAutoSpread>()) {
    ApplyAutoSpread(ctx, p->trackId, p->on != 0, p->flip != 0, p->prepared.as<AutoSpreadKit>());
  }
  return R::kDone;
}

template <class P, bool Value>
R AutoSpreadFixed(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<P>()) ApplyAutoSpread(ctx, p->trackId, Value, false, nullptr);
  return R::kDone;
}

// The uniform reverse overwrites every layer's own flag, so its record keeps them all; it is
// recorded even when only layers change.
void ApplyUniformReverse(CoreDispatchContext& ctx, int32_t trackId, bool value) {
  Track* track = FindTrack(ctx, trackId);
  if (!track) return;
  const bool before = track->reverse;
  // Taken before the overwrite, since the old flags cannot be worked out afterwards: true, false
  // set to true becomes true, true, and nothing then shows which layer was false.
  std::vector<LayerReverseState> layersBefore = CaptureLayerReverse(*track);
  {
    // The page's full refresh reads the layers under this lock.
    std::lock_guard lock(ctx.song->structureMutex);
    ApplyTrackReverseToLayers(track, value);
  }
  MarkExistingCellsDirty(ctx, track);
  // The layers are captured a second time after the change, so the record has the complete flags
  // of both sides. The track's own value is read back as well.
  ctx.loop.recorder().recordTrackReverse(track, before, track->reverse, std::move(layersBefore),
                                         CaptureLayerReverse(*track));
  MarkDirty(ctx, track);
}

template <class P, bool Value>
R UniformReverseFixed(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<P>()) ApplyUniformReverse(ctx, p->trackId, Value);
  return R::kDone;
}

R TrackSetReverse(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::TrackSetReverse>()) {
    bool value = p->reversed != 0;
    // The flip is settled here because both ways below are given a definite value; ApplySwitch is
    // therefore called with flip false.
    if (p->flip) {
      const Track* track = FindTrack(ctx, p->trackId);
      if (!track) return R::kDone;
      value = !track->reverse;
    }
    // The two ways differ when layers disagree. Switching the track on with layers at false, true
    // gives true, true by the uniform way and true, false by the inverting one.
    if (p->uniform) {
      ApplyUniformReverse(ctx, p->trackId, value);
    } else {
      ApplySwitch(ctx, p->trackId, value, false, kInvertingReverse);
    }
  }
  return R::kDone;
}

R TrackSetArmed(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetArmed>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  // A Return track is never armed and changes nothing, not even its published state.
  if (!track || track->is_return_track()) return R::kDone;
  const bool before = track->is_armed();
  SetTrackArmed(ctx.song, track, p->flip ? !before : p->armed != 0);
  // Read back after SetTrackArmed, which receives the whole song and has the last word on the
  // result. The record and the plug-in sync below both use this value and not the requested one.
  const bool now = track->is_armed();
  ctx.loop.recorder().recordTrackToggle(track, Setting::kArm, before ? 1 : 0, now ? 1 : 0, -1, 0);
  // The last argument is 256 when the track ended up disarmed and 257 when armed. The monitoring
  // handlers below pass 0.
  SyncTrackPluginsToMonitoring(ctx.song, track, static_cast<uint16_t>(256 + (now ? 1 : 0)));
  ctx.core.noteManualArmOfFollowedTrack_(track);
  MarkDirty(ctx, track);
  return R::kDone;
}

R TrackSetMidiOutputMode(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetMidiOutputMode>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // The old mode decides where a step leads: 0, 1 and 2 go to the next one, while 3, or any value
  // outside the range, goes to 0. Without a step the requested mode goes to the setter as it is,
  // and the record keeps what the track holds afterwards.
  const int32_t before = track->midiOutputMode;
  // A step goes round the four modes.
  track->set_midi_output_mode(p->step ? (before >= 0 && before < 3 ? before + 1 : 0) : p->mode);
  ctx.loop.recorder().recordTrackToggle(track, Setting::kMidiOutputMode, before, track->midiOutputMode, -1, 0);
  MarkDirty(ctx, track);
  return R::kDone;
}

// Bit `send` of the pre-fader send mask; other indices only republish the track.
R TrackSetFxSendEnabled(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetFxSendEnabled>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  if (p->send >= 0 && p->send <= 3) {
    const bool before = track->is_send_enabled(p->send);
    // With a mask of 0101, enabling send 1 gives bit 0010 and the mask 0111, while disabling send
    // 2 clears bit 0100 and leaves 0001. The range test above also keeps the shift within the four
    // bits.
    const int32_t bit = 1 << p->send;
    track->fxPreMask = p->enabled ? (track->fxPreMask | bit) : (track->fxPreMask & ~bit);
    ctx.loop.recorder().recordTrackToggle(track, Setting::kFxPreFader, before ? 1 : 0, p->enabled ? 1 : 0, p->send, 0);
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R RmSetMaxRecordSeconds(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::RmSetMaxRecordSeconds>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // Other tracks are only published again. For a record monitor the record takes the seconds from
  // the track after the setter, so a value the setter changed is recorded as it was stored.
  if (track->is_record_monitor()) {
    const int32_t before = track->rmMaxRecordSeconds;
    track->set_rm_max_record_seconds(p->seconds);
    ctx.loop.recorder().recordTrackToggle(track, Setting::kRmMaxRecordSeconds, before, track->rmMaxRecordSeconds, -1,
                                          0);
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

// ---- Mixer values ----

// Sets one mixer value and records it as mix `param`; a refused value (not finite) records
// nothing and leaves the track as it was. The track is republished either way.
template <class Get, class Set>
void ApplyMix(CoreDispatchContext& ctx, Track* track, Mix param, int32_t index, bool continuous, Get get, Set set) {
  // Read before set runs, as the old value is gone afterwards. The index is -1 for single values;
  // the equalizer passes its band there and the effect sends their send number.
  const float before = get(*track);
  if (set(*track)) ctx.loop.recorder().recordTrackMixValue(track, param, before, get(*track), index, continuous);
  MarkDirty(ctx, track);
}

R TrackSetVolume(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetVolume>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  ApplyMix(ctx, track, Mix::kVolume, -1, p->continuous != 0, [](const Track& t) { return t.volume.load(); },
           [p](Track& t) { return t.set_volume(p->volume); });
  return R::kDone;
}

R TrackSetPan(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetPan>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  ApplyMix(ctx, track, Mix::kPan, -1, p->continuous != 0, [](const Track& t) { return t.pan; },
           [p](Track& t) { return t.set_pan(p->pan); });
  return R::kDone;
}

R TrackSetGain(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetGain>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  ApplyMix(ctx, track, Mix::kGain, -1, p->continuous != 0, [](const Track& t) { return t.gain.load(); },
           [p](Track& t) { return t.set_gain(p->gain); });
  return R::kDone;
}

R TrackSetFeedback(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetFeedback>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  ApplyMix(ctx, track, Mix::kFeedback, -1, false, [](const Track& t) { return t.feedback; },
           [p](Track& t) { return t.set_feedback(p->feedback); });
  return R::kDone;
}

R TrackSetMonitorLevel(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetMonitorLevel>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // A Return track's monitor level cannot be changed by this command, and its plug-ins are not
  // synchronised either.
  if (track->is_return_track()) {
    MarkDirty(ctx, track);
    return R::kDone;
  }
  ApplyMix(ctx, track, Mix::kMonitorLevel, -1, false, [](const Track& t) { return t.mon.load(); },
           [p](Track& t) { return t.set_monitor_level(p->level); });
  // Follows ApplyMix, so the synchronisation works from the level the track now holds. It also
  // runs when the setter refused the value.
  SyncTrackPluginsToMonitoring(ctx.song, track, 0);
  return R::kDone;
}

R TrackSetFadeIn(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetFadeIn>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // The fade is converted to float because ApplyMix handles every mixer value as one. The setter
  // reports no refusal, so the lambda returns true and the value read back always goes to the
  // recorder.
  ApplyMix(ctx, track, Mix::kFadeIn, -1, false, [](const Track& t) { return static_cast<float>(t.fadeIn); },
           [p](Track& t) {
             t.set_fade_in(p->value);
             return true;
           });
  return R::kDone;
}

R TrackSetFadeOut(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetFadeOut>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  ApplyMix(ctx, track, Mix::kFadeOut, -1, false, [](const Track& t) { return static_cast<float>(t.fadeOut); },
           [p](Track& t) {
             t.set_fade_out(p->value);
             return true;
           });
  return R::kDone;
}

R TrackSetEqBand(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetEqBand>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // The test also protects the array access below: band indexes the track's eq values directly,
  // and a negative number would turn into a huge size_t.
  if (p->band < 0 || p->band > 2) {
    MarkDirty(ctx, track);
    return R::kDone;
  }
  // The getter maps -18 dB to 0, 0 dB to 0.5, 9 dB to 0.75 and 18 dB to 1. It serves both the old
  // and the new value, so the record stays in one unit.
  const auto band = static_cast<size_t>(p->band);
  // The band keeps its gain in dB; history keeps the 0..1 position the page sends.
  ApplyMix(ctx, track, Mix::kEq, p->band, false, [band](const Track& t) { return (t.eq[band] + 18.0f) / 36.0f; },
           [p](Track& t) { return t.set_eq_band(p->band, p->value); });
  return R::kDone;
}

R TrackSetFxSend(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetFxSend>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // Sends are numbered 0 to 3, as in the pre-fader mask. Any other number publishes the track
  // again and records nothing.
  if (p->send < 0 || p->send > 3) {
    MarkDirty(ctx, track);
    return R::kDone;
  }
  const int send = p->send;
  // As with the fades, the setter gives no result, so the lambda answers true and the level read
  // back is recorded.
  ApplyMix(ctx, track, Mix::kFxSend, send, p->continuous != 0, [send](const Track& t) { return t.get_fx_send(send); },
           [p](Track& t) {
             t.set_fx_send(p->send, p->level);
             return true;
           });
  return R::kDone;
}

// ---- Lists, names, devices and routing ----

R TracksSetContinuousOverdub(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TracksSetContinuousOverdub>();
  if (!p || !ctx.song || !p->trackIds) return R::kDone;
  // Both passes below use this filter, so a track that cannot overdub here, or an id that finds
  // none, neither influences the direction of a flip nor gets changed.
  auto eligible = [&ctx](int32_t id) -> Track* {
    Track* track = FindTrack(ctx, id);
    return track && !track->is_return_track() && !track->is_record_monitor() ? track : nullptr;
  };
  bool enabled = p->enabled;
  if (p->flip) {
    // A flip brings the tracks to one common value. With on, off, on the result is on and only the
    // second track toggles; with all of them on, all go off. If no track is eligible, allOn stays
    // true, but the second pass then has nothing to change.
    bool allOn = true;
    for (int32_t id : *p->trackIds) {
      if (const Track* track = eligible(id)) allOn = allOn && track->continuousOverdub;
    }
    enabled = !allOn;
  }
  // One gesture id for the whole command, so one undo step reverts every track of it.
  const uint64_t gesture = NextMultiTrackGestureId();
  for (int32_t id : *p->trackIds) {
    Track* track = eligible(id);
    if (!track) continue;
    // Tracks already at the wanted value are not toggled and get no record. This also covers an id
    // that is listed twice: the second time the track already matches.
    if (track->continuousOverdub != enabled) {
      const bool before = track->continuousOverdub;
      track->toggle_overdub();
      ctx.loop.recorder().recordTrackToggle(track, Setting::kContinuousOverdub, before ? 1 : 0,
                                            track->continuousOverdub ? 1 : 0, -1, gesture);
    }
    MarkDirty(ctx, track);
  }
  return R::kDone;
}

// Both callers hold the song's structureMutex when they come here. Every track is marked, since
// selecting one can take the selection from another and the arm behaviour may touch more than the
// chosen track.
void SelectTrack(CoreDispatchContext& ctx, Track* track) {
  ctx.song->set_selected_track(track, true);
  ctx.core.applyArmBehaviorOnSelect_(track);
  MarkEveryTrackDirty(ctx);
}

R TrackSelect(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSelect>();
  if (!p || !ctx.song) return R::kDone;
  // Locked before the lookup, so the track found is still in the list when it is selected.
  std::lock_guard lock(ctx.song->structureMutex);
  if (Track* track = FindTrack(ctx, p->trackId)) SelectTrack(ctx, track);
  return R::kDone;
}

R TrackSelectStep(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSelectStep>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  std::lock_guard lock(song.structureMutex);
  const std::vector<Track*>& tracks = song.tracks;
  auto isCandidate = [](const Track* t) { return t && !t->is_return_track(); };
  // The starting point is looked for in three stages: the song's selected track, then the first
  // track that has its selected flag set, and failing both, no start at all.
  Track* start = song.get_selected_track();
  if (!start) {
    for (Track* t : tracks) {
      if (t && t->selected) {
        start = t;
        break;
      }
    }
  }
  if (!start) {
    // Without a start there is nothing to step from, so the first track that is not a Return is
    // selected, whichever direction was asked for.
    for (Track* t : tracks) {
      if (isCandidate(t)) {
        SelectTrack(ctx, t);
        break;
      }
    }
    return R::kDone;
  }
  const auto at = std::find(tracks.begin(), tracks.end(), start);
  // A start that is not in the list has no neighbours, so the selection stays as it is. Past this
  // point at is a real element, which makes at + 1 below valid.
  if (at == tracks.end()) return R::kDone;
  Track* chosen = nullptr;
  if (p->next) {
    const auto it = std::find_if(at + 1, tracks.end(), isCandidate);
    if (it != tracks.end()) chosen = *it;
  } else {
    // Steps back before looking, so the first track of the list is still examined but nothing in
    // front of it. With A, a Return and C in the list and C selected, the Return is passed over
    // and A is chosen.
    for (auto it = at; it != tracks.begin();) {
      --it;
      if (isCandidate(*it)) {
        chosen = *it;
        break;
      }
    }
  }
  // There is no wrapping round: at either end chosen stays null and the selection does not move.
  if (chosen) SelectTrack(ctx, chosen);
  return R::kDone;
}

R TrackSetName(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetName>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // The new name goes in and the name before comes out in its place; the record notes the new
  // name in the room the request made. What the command still holds is freed off this thread.
  std::string unnamed;
  // A reference and not a copy, so the exchange works directly on the string the command holds. If
  // the request has no name, an empty string is offered instead.
  std::string& before = p->name ? *p->name : unnamed;
  // On a false result the handler leaves without a record, and unlike most handlers here without
  // publishing the track again.
  if (!track->exchange_name(before)) return R::kDone;
  MarkDirty(ctx, track);
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::TrackName;
  action.track = track;
  action.trackId = track->id;
  // The order matters: the prepared string is moved in first to supply its storage, and
  // copy_name_into then fills it with the name from the track.
  if (p->record) action.newText = std::move(*p->record);
  track->copy_name_into(action.newText);
  // After the exchange before holds the old name, which makes it the undo text. Moving it hands
  // over the string without copying the characters.
  action.oldText = std::move(before);
  ctx.loop.history().recordEdit(std::move(action));
  return R::kDone;
}

R TrackSetMidiInputDevice(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetMidiInputDevice>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  std::string beforeName = track->get_midi_input_device_name();
  const int32_t beforeId = track->midiInputDeviceId;
  // A request without a device name passes an empty one along with the id.
  track->set_midi_input_device(p->deviceName ? *p->deviceName : std::string{}, p->deviceId);
  std::string nowName = track->get_midi_input_device_name();
  // Compares what the track stored, not what was asked for, so setting the same device again adds
  // no undo step. A change of either the name or the id is enough for a record.
  if (nowName != beforeName || track->midiInputDeviceId != beforeId) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::TrackMidiInputDevice;
    action.track = track;
    action.trackId = track->id;
    action.newText = std::move(nowName);
    action.newInt = track->midiInputDeviceId;
    action.oldText = std::move(beforeName);
    action.oldInt = beforeId;
    ctx.loop.history().recordEdit(std::move(action));
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R TrackSetMonitoring(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetMonitoring>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  if (!track->is_return_track()) {
    // A style outside 0 to 2 falls back to 0.
    const int32_t style = (p->style >= 0 && p->style <= 2) ? p->style : 0;
    const int32_t beforeStyle = track->monitorStyle.load();
    const int32_t beforeAuto = track->monitorAutoBehavior;
    // The automatic behaviour is optional: -1, 0 and 1 count as given, while any other number
    // leaves the track's value alone and makes no record for it.
    const bool autoGiven = p->autoBehavior >= -1 && p->autoBehavior <= 1;
    track->set_monitor_style(style);
    if (autoGiven) track->set_monitor_auto_behavior(p->autoBehavior);
    // One request is one undo step: when both values change, their records share a gesture.
    const bool both = style != beforeStyle && autoGiven && track->monitorAutoBehavior != beforeAuto;
    // Changing the style from 1 to 2 and the behaviour from 0 to 1 in one request gives both
    // records the same new id. If only one of them changes, both calls pass 0 and no id is used
    // up.
    const uint64_t gesture = both ? NextMultiTrackGestureId() : 0;
    ctx.loop.recorder().recordTrackToggle(track, Setting::kMonitorStyle, beforeStyle, style, -1, gesture);
    if (autoGiven) {
      ctx.loop.recorder().recordTrackToggle(track, Setting::kMonitorAutoBehavior, beforeAuto,
                                            track->monitorAutoBehavior, -1, gesture);
    }
    // Comes after both setters, so the plug-ins are synchronised once, with the final combination.
    SyncTrackPluginsToMonitoring(ctx.song, track, 0);
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R TrackSetInputChannels(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetInputChannels>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // Return and MIDI tracks do not take an input channel list here; they are only published again.
  if (!track->is_return_track() && track->type.load() != TrackType::kMidi) {
    // The new list goes in and the list before comes out in its place; the record notes the new
    // list in the room the request made. What the command still holds is freed off this thread.
    std::vector<int32_t> none;
    std::vector<int32_t>& before = p->channels ? *p->channels : none;
    // After a true result before no longer holds the request's list but the track's earlier one,
    // so the requested channels must not be read from it below.
    if (track->exchange_in_channels(before)) {
      SessionHistoryAction action;
      action.kind = SessionHistoryKind::TrackInputRouting;
      action.track = track;
      action.trackId = track->id;
      // The room goes in before copy_in_channels_into fills it. Without prepared room the action's
      // own empty list is filled instead.
      if (p->record) action.newInputChannels = std::move(*p->record);
      track->copy_in_channels_into(action.newInputChannels);
      action.oldInputChannels = std::move(before);
      ctx.loop.history().recordEdit(std::move(action));
    }
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R TrackSetOutputChannels(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetOutputChannels>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // Has to be read before the exchange. The old channels come back from it through the swapped
  // list, but the old target does not.
  std::string beforeTarget = track->get_output_target();
  // The new list goes in and the list before comes out in its place; the record notes the new
  // list in the room the request made. What the command still holds is freed off this thread.
  std::vector<int32_t> none;
  std::vector<int32_t> uncopied;
  std::vector<int32_t>& channels = p->channels ? *p->channels : none;
  // The new route is written straight into the room the request made, with uncopied standing in
  // when there is none.
  std::vector<int32_t>& now = p->record ? *p->record : uncopied;
  const char* target = "";
  // Two equal negative entries name a bus instead of device channels: -1, -1 is the master and -2,
  // -2 is the pfl route. Any other list counts as explicit channels and keeps the empty target.
  if (channels.size() == 2 && channels[0] == -1 && channels[1] == -1) {
    // A track on the master bus plays to the master's channels, which a change of the master's
    // channels (and its undo) gives every such track; the bus alone gives the device's first ones.
    target = "master";
    channels.clear();
    // Replaces the marker pair by the master's present channels. Without a master the list stays
    // empty and the target still says master.
    if (ctx.song->master) ctx.song->master->copy_outChs_into(channels);
  } else if (channels.size() == 2 && channels[0] == -2 && channels[1] == -2) {
    target = "pfl";
    channels.clear();
  }
  // Explicit channels leave the bus even when they equal the channels the bus gave.
  track->exchange_output_route(channels, target);
  // By now channels holds the list from before, while now receives what the track plays to. The
  // comparison and the record below depend on this exchange of roles.
  track->copy_out_channels_into(now);
  std::string nowTarget = track->get_output_target();
  // The channels alone are not enough. If the master plays to 0, 1 and a track on it is given 0, 1
  // explicitly, the lists are equal but the target differs, and the change must still be undoable.
  if (now != channels || nowTarget != beforeTarget) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::TrackOutputRouting;
    action.track = track;
    action.trackId = track->id;
    // The lists and targets are moved only after they have been compared, as moved-from values
    // would no longer tell whether anything changed.
    action.newOutputChannels = std::move(now);
    action.oldOutputChannels = std::move(channels);
    action.newOutputTarget = std::move(nowTarget);
    action.oldOutputTarget = std::move(beforeTarget);
    ctx.loop.history().recordEdit(std::move(action));
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R TrackSetInternalInputRouting(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetInternalInputRouting>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  // A Return track takes no internal input, and this handler leaves without even marking it dirty.
  if (!track || track->is_return_track()) return R::kDone;
  // The kind follows from the sign and value of the source: 0 or more names a track and gives 1,
  // -2 gives 2, and any other negative number gives 0. So source 5 becomes kind 1, and -1 becomes
  // kind 0.
  const int32_t kind = p->sourceTrackId >= 0 ? 1 : (p->sourceTrackId == -2 ? 2 : 0);
  const int32_t beforeKind = track->internalInputSourceKind;
  const int32_t beforeSource = track->internalInputSourceTrackId;
  const int32_t beforeTap = track->internalInputTapPoint;
  applyInternalInputRouting(track, kind, p->sourceTrackId, p->tapPoint);
  // All three values are read back from the track, since applyInternalInputRouting decides what is
  // stored. One difference is enough, and the record then carries the complete old and new sets.
  if (track->internalInputSourceKind != beforeKind || track->internalInputSourceTrackId != beforeSource ||
      track->internalInputTapPoint != beforeTap) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::TrackInternalInputRouting;
    action.track = track;
    action.trackId = track->id;
    action.newInputSourceKind = track->internalInputSourceKind;
    action.newInputSourceTrackId = track->internalInputSourceTrackId;
    action.newInputTapPoint = track->internalInputTapPoint;
    action.oldInputSourceKind = beforeKind;
    action.oldInputSourceTrackId = beforeSource;
    action.oldInputTapPoint = beforeTap;
    ctx.loop.history().recordEdit(std::move(action));
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

// The five values a record-monitor switch may change, read before and after.
struct RecordMonitorCapture {
  uint8_t flag;
  int32_t type;
  uint8_t armed;
  int32_t quantizeMode;
  int32_t currentScene;
  // The defaulted comparison takes in every field, so a field added here joins the change test by
  // itself. It still has to be filled in CaptureRecordMonitor and copied into the history action
  // by hand.
  bool operator==(const RecordMonitorCapture&) const = default;
};

// The values are given in the order of the struct's fields, so the two must be kept in step. The
// flag and the armed state are reduced to 0 or 1, so two different non-zero armed values do not
// count as a change.
RecordMonitorCapture CaptureRecordMonitor(const Track& t) {
  return {static_cast<uint8_t>(t.recordMonitorFlag ? 1 : 0), t.type.load(), static_cast<uint8_t>(t.armed != 0 ? 1 : 0),
          t.quantizeMode, t.currentSceneIndex};
}

R TrackSetRecordMonitor(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSetRecordMonitor>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  const RecordMonitorCapture before = CaptureRecordMonitor(*track);
  // One call may change several of the captured values, which is why full captures are taken
  // around it instead of noting only the flag.
  track->set_is_record_monitor(p->on != 0);
  const RecordMonitorCapture now = CaptureRecordMonitor(*track);
  // A request that leaves all five values alone makes no undo step. Otherwise all five pairs are
  // recorded, including those that stayed the same.
  if (!(now == before)) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::TrackRecordMonitor;
    action.track = track;
    action.trackId = track->id;
    action.newRecordMonitor = now.flag;
    action.oldRecordMonitor = before.flag;
    action.newTrackType = now.type;
    action.oldTrackType = before.type;
    action.newArmed = now.armed;
    action.oldArmed = before.armed;
    action.newQuantizeMode = now.quantizeMode;
    action.oldQuantizeMode = before.quantizeMode;
    action.newCurrentScene = now.currentScene;
    action.oldCurrentScene = before.currentScene;
    ctx.loop.history().recordEdit(std::move(action));
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

R RmClearCaptureIssue(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::RmClearCaptureIssue>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  const auto beforeMask = static_cast<int32_t>(track->rmCaptureIssueMask.load());
  const auto beforeDropped = static_cast<int32_t>(track->rmCaptureDroppedFrames.load());
  track->clear_rm_capture_issue();
  // Both values are read again after clearing rather than taken as zero, and converted to int32_t
  // like the old ones, so the comparison and the record use the same type.
  const auto nowMask = static_cast<int32_t>(track->rmCaptureIssueMask.load());
  const auto nowDropped = static_cast<int32_t>(track->rmCaptureDroppedFrames.load());
  // Clearing a track that had no issue changes neither number and so leaves no undo step.
  if (nowMask != beforeMask || nowDropped != beforeDropped) {
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::RmCaptureIssue;
    action.track = track;
    action.trackId = track->id;
    action.newCaptureIssue = nowMask;
    action.oldCaptureIssue = beforeMask;
    action.newCaptureIssueDetail = nowDropped;
    action.oldCaptureIssueDetail = beforeDropped;
    ctx.loop.history().recordEdit(std::move(action));
  }
  MarkDirty(ctx, track);
  return R::kDone;
}

}  // namespace

// Gives a plain function pointer and runs nothing itself. A null result means that the alternative
// is not one of this family's.
CoreCommandHandler TrackMixerRoutingHandlerFor(uint16_t alternative) noexcept {
  using namespace cmd;
  // Where a handler has the same name as its payload, the using directive makes the bare name
  // ambiguous. Those cases therefore write cmd:: for the payload and tw:: for the function, while
  // payloads served by the templates can go unqualified.
  switch (alternative) {
    case kCoreCommandAlternative<TrackSetMuted>: return &SwitchSet<TrackSetMuted, kMute>;
    case kCoreCommandAlternative<TrackMute>: return &SwitchFixed<TrackMute, kMute, true>;
    case kCoreCommandAlternative<TrackUnmute>: return &SwitchFixed<TrackUnmute, kMute, false>;
    case kCoreCommandAlternative<TrackSetSolo>: return &SwitchSet<TrackSetSolo, kSolo>;
    case kCoreCommandAlternative<TrackSolo>: return &SwitchFixed<TrackSolo, kSolo, true>;
    case kCoreCommandAlternative<TrackUnsolo>: return &SwitchFixed<TrackUnsolo, kSolo, false>;
    case kCoreCommandAlternative<cmd::TrackSetReverse>: return &tw::TrackSetReverse;
    // Unlike the other on and off pairs, these do not share the rule of the set command: they
    // overwrite the flag of every layer, while TrackSetReverse inverts the layers unless its
    // uniform flag is set.
    case kCoreCommandAlternative<TrackReverseOn>: return &UniformReverseFixed<TrackReverseOn, true>;
    case kCoreCommandAlternative<TrackReverseOff>: return &UniformReverseFixed<TrackReverseOff, false>;
    case kCoreCommandAlternative<cmd::TrackSetArmed>: return &tw::TrackSetArmed;
    case kCoreCommandAlternative<TrackSetPfl>: return &SwitchSet<TrackSetPfl, kPfl>;
    case kCoreCommandAlternative<TrackSetPlayLock>: return &SwitchSet<TrackSetPlayLock, kPlayLock>;
    case kCoreCommandAlternative<TrackPlayLockOn>: return &SwitchFixed<TrackPlayLockOn, kPlayLock, true>;
    case kCoreCommandAlternative<TrackPlayLockOff>: return &SwitchFixed<TrackPlayLockOff, kPlayLock, false>;
    case kCoreCommandAlternative<cmd::TrackSetAutoSpread>: return &tw::TrackSetAutoSpread;
    // The fixed pair uses AutoSpreadFixed and not SwitchFixed, so it makes the same record of
    // added layers as the set command.
    case kCoreCommandAlternative<TrackAutoSpreadOn>: return &AutoSpreadFixed<TrackAutoSpreadOn, true>;
    case kCoreCommandAlternative<TrackAutoSpreadOff>: return &AutoSpreadFixed<TrackAutoSpreadOff, false>;
    case kCoreCommandAlternative<TrackSetLayersRandomPanning>:
      return &SwitchSet<TrackSetLayersRandomPanning, kRandomPanning>;
    case kCoreCommandAlternative<TrackLayersRandomPanningOn>:
      return &SwitchFixed<TrackLayersRandomPanningOn, kRandomPanning, true>;
    case kCoreCommandAlternative<TrackLayersRandomPanningOff>:
      return &SwitchFixed<TrackLayersRandomPanningOff, kRandomPanning, false>;
    case kCoreCommandAlternative<TrackSetContinuousOverdub>: return &SwitchSet<TrackSetContinuousOverdub, kOverdub>;
    case kCoreCommandAlternative<TrackContinuousOverdubOn>:
      return &SwitchFixed<TrackContinuousOverdubOn, kOverdub, true>;
    case kCoreCommandAlternative<TrackContinuousOverdubOff>:
      return &SwitchFixed<TrackContinuousOverdubOff, kOverdub, false>;
    case kCoreCommandAlternative<cmd::TracksSetContinuousOverdub>: return &tw::TracksSetContinuousOverdub;
    case kCoreCommandAlternative<cmd::TrackSetMidiOutputMode>: return &tw::TrackSetMidiOutputMode;
    case kCoreCommandAlternative<cmd::TrackSetFxSendEnabled>: return &tw::TrackSetFxSendEnabled;
    case kCoreCommandAlternative<RmSetStartWithMaster>: return &SwitchSet<RmSetStartWithMaster, kRmStartWithMaster>;
    case kCoreCommandAlternative<RmSetStartWithTransport>:
      return &SwitchSet<RmSetStartWithTransport, kRmStartWithTransport>;
    case kCoreCommandAlternative<RmSetLinkStart>: return &SwitchSet<RmSetLinkStart, kRmLinkStart>;
    case kCoreCommandAlternative<cmd::RmSetMaxRecordSeconds>: return &tw::RmSetMaxRecordSeconds;
    case kCoreCommandAlternative<cmd::TrackSetVolume>: return &tw::TrackSetVolume;
    case kCoreCommandAlternative<cmd::TrackSetPan>: return &tw::TrackSetPan;
    case kCoreCommandAlternative<cmd::TrackSetGain>: return &tw::TrackSetGain;
    case kCoreCommandAlternative<cmd::TrackSetFeedback>: return &tw::TrackSetFeedback;
    case kCoreCommandAlternative<cmd::TrackSetMonitorLevel>: return &tw::TrackSetMonitorLevel;
    case kCoreCommandAlternative<cmd::TrackSetFadeIn>: return &tw::TrackSetFadeIn;
    case kCoreCommandAlternative<cmd::TrackSetFadeOut>: return &tw::TrackSetFadeOut;
    case kCoreCommandAlternative<cmd::TrackSetEqBand>: return &tw::TrackSetEqBand;
    case kCoreCommandAlternative<cmd::TrackSetFxSend>: return &tw::TrackSetFxSend;
    case kCoreCommandAlternative<cmd::TrackSelect>: return &tw::TrackSelect;
    case kCoreCommandAlternative<cmd::TrackSelectStep>: return &tw::TrackSelectStep;
    case kCoreCommandAlternative<cmd::TrackSetName>: return &tw::TrackSetName;
    case kCoreCommandAlternative<cmd::TrackSetMidiInputDevice>: return &tw::TrackSetMidiInputDevice;
    case kCoreCommandAlternative<cmd::TrackSetMonitoring>: return &tw::TrackSetMonitoring;
    case kCoreCommandAlternative<cmd::TrackSetInputChannels>: return &tw::TrackSetInputChannels;
    case kCoreCommandAlternative<cmd::TrackSetOutputChannels>: return &tw::TrackSetOutputChannels;
    case kCoreCommandAlternative<cmd::TrackSetInternalInputRouting>: return &tw::TrackSetInternalInputRouting;
    case kCoreCommandAlternative<cmd::TrackSetRecordMonitor>: return &tw::TrackSetRecordMonitor;
    case kCoreCommandAlternative<cmd::RmClearCaptureIssue>: return &tw::RmClearCaptureIssue;
    default: return nullptr;
  }
}

}  // namespace tw
