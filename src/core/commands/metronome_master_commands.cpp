/*
 * Turns metronome, master and PFL commands into changes on the song's metronome and master
 * objects. A lookup at the end maps a command's alternative number to a handler. A handler that
 * changes a setting reads the value in force, stores the new one and passes both to the history,
 * so the read has to come before the store. The published state is then read back from the engine
 * objects, so the page learns what is in force and not merely what it asked for.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bus/ui_event_publishers.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_recorder.h"
#include "core/history/session_history_operations.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "session/song/song.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// The song's metronome and master, both required: without either the command does nothing and
// publishes nothing.
struct Bus {
  // These pointers are borrowed from the dispatch context for one command; nothing here frees
  // them.
  Song* song = nullptr;
  Metro* metro = nullptr;
  Master* master = nullptr;
};

// Returns true only when the song, its metronome and its master all exist. On false the caller's
// bus keeps its null pointers, so the caller has to return before using it. The song is tested
// first because the other two tests read through it.
bool BusOf(const CoreDispatchContext& ctx, Bus& bus) {
  if (!ctx.song || !ctx.song->metro || !ctx.song->master) return false;
  bus = {ctx.song, ctx.song->metro, ctx.song->master};
  return true;
}

void PublishMetronomeState(const Bus& bus) {
  MetronomeStateChanged state;
  // The engine stores whether the click is muted and the page is told whether it is on, so muted
  // true goes out as enabled false.
  state.enabled = !bus.metro->muted.load();
  state.volume = static_cast<float>(bus.metro->clickVolume.load());
  state.toPfl = bus.song->metronomeToPfl.load();
  PublishMetronomeStateChanged(state);
}

void PublishMasterState(const Master& master) {
  MasterStateChanged state;
  state.volume = master.masterVolume.load();
  // Into the record's own list: a state the core posts frees nothing here.
  master.copy_outChs_into(state.outChannels);
  state.isRecording = master.recording.load(std::memory_order_acquire);
  state.isPaused = master.recordingPaused.load(std::memory_order_acquire);
  // Cut parameters 0 and 1 are switches held as floats and count as on from 0.5 up: 0.5 is on,
  // 0.49 is off. Parameters 2 to 5 go out as plain numbers, the two amounts and then the two
  // frequencies, low cut before high cut.
  state.masterLoCutEnabled = master.get_cut_param(0) >= 0.5f;
  state.masterHiCutEnabled = master.get_cut_param(1) >= 0.5f;
  state.masterLoCutAmount = master.get_cut_param(2);
  state.masterHiCutAmount = master.get_cut_param(3);
  state.masterLoCutFreq = master.get_cut_param(4);
  state.masterHiCutFreq = master.get_cut_param(5);
  PublishMasterStateChanged(state);
}

// The PFL volume and channel list live on the master object but go out in a record of their own,
// so a PFL change does not resend the master state.
void PublishPflState(const Master& master) {
  PflStateChanged state;
  state.volume = master.pflVolume.load();
  master.copy_pfl_outChs_into(state.outChannels);
  PublishPflStateChanged(state);
}

// A channel-list change is pushed by the handler itself: sub-kind 0 master, 1 PFL.
void RecordMasterRouting(CoreDispatchContext& ctx, int32_t subKind, std::vector<int32_t> now,
                         std::vector<int32_t> before) {
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::MasterRouting;
  action.extraIndex = subKind;
  // Both lists arrive by value and are moved on, so a caller that moves its vectors in gives up
  // their storage and must not read them afterwards.
  action.newOutputChannels = std::move(now);
  action.oldOutputChannels = std::move(before);
  ctx.loop.history().recordEdit(std::move(action));
}

// ---- Metronome ----

R MetronomeSetVolume(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MetronomeSetVolume>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // A non-finite volume would reach the click mix; it changes nothing.
  if (std::isfinite(p->volume)) {
    const float before = static_cast<float>(bus.metro->clickVolume.load());
    bus.metro->set_volume(p->volume);
    ctx.loop.recorder().recordMetronomeValue(0, before, p->volume);
    // A volume of zero or below resets the master meters, just as muting does.
    if (p->volume <= 0.0f) bus.master->reset_meters();
  }
  // This runs after a rejected value too, so the page gets back the volume still in force.
  PublishMetronomeState(bus);
  return R::kDone;
}

R MetronomeSetRoute(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MetronomeSetRoute>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  const bool before = bus.song->metronomeToPfl.load();
  // Any non-zero toPfl means PFL; the flag is reduced to a bool before it is stored and recorded.
  const bool now = p->toPfl != 0;
  bus.song->metronomeToPfl.store(now);
  // Session setting 1 is the route; setting 0, used for muting below, is the mute. Both flags are
  // recorded as 0 or 1, and a command that repeats the current route still reaches the recorder,
  // with equal values.
  ctx.loop.recorder().recordSessionSetting(1, before ? 1 : 0, now ? 1 : 0);
  bus.master->reset_meters();
  PublishMetronomeState(bus);
  return R::kDone;
}

// Mute, unmute and the explicit setter share one path; muting also resets the master meters.
void SetMetronomeMuted(CoreDispatchContext& ctx, const Bus& bus, bool muted) {
  // Read before set_is_muted runs, since this is the value the history needs as the old one.
  const bool before = bus.metro->muted.load();
  bus.metro->set_is_muted(muted);
  ctx.loop.recorder().recordSessionSetting(0, before ? 1 : 0, muted ? 1 : 0);
  if (muted) bus.master->reset_meters();
  PublishMetronomeState(bus);
}

R MetronomeSetMuted(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MetronomeSetMuted>();
  Bus bus;
  if (p && BusOf(ctx, bus)) SetMetronomeMuted(ctx, bus, p->muted != 0);
  return R::kDone;
}

// Carries no payload to check: the command's kind alone says which mute state is wanted.
R MetronomeUnmute(CoreDispatchContext& ctx, CoreCommand&) {
  Bus bus;
  if (BusOf(ctx, bus)) SetMetronomeMuted(ctx, bus, false);
  return R::kDone;
}

R MetronomeMute(CoreDispatchContext& ctx, CoreCommand&) {
  Bus bus;
  if (BusOf(ctx, bus)) SetMetronomeMuted(ctx, bus, true);
  return R::kDone;
}

R RequestMetronomeState(CoreDispatchContext& ctx, CoreCommand&) {
  Bus bus;
  if (BusOf(ctx, bus)) PublishMetronomeState(bus);
  return R::kDone;
}

// ---- Master and PFL ----

R RequestMasterOutChannels(CoreDispatchContext& ctx, CoreCommand&) {
  // The reply is the whole master record, with volume, recording flags and cut settings beside the
  // channel list.
  Bus bus;
  if (BusOf(ctx, bus)) PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterSetVolume(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MasterSetVolume>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // NaN or infinity on the master fader would reach every output; it changes nothing.
  if (std::isfinite(p->volume)) {
    const float before = static_cast<float>(bus.master->masterVolume.load());
    bus.master->masterVolume.store(static_cast<double>(p->volume));
    // The first argument says which master value changed: 0 is the master volume, 1 the PFL
    // volume, 2 a return level and 3 a cut parameter. The last is the index of the return or
    // parameter, with -1 where there is none.
    ctx.loop.recorder().recordMasterValue(0, before, p->volume, -1);
  }
  PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterSetReturnLevel(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MasterSetReturnLevel>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // A bad index or a non-finite level ends the command before anything is stored, saved or
  // published, unlike the volume handlers, which still publish the state.
  if (p->index < 0 || p->index >= Master::kReturnBusCount || !std::isfinite(p->level)) return R::kDone;
  // Clamps to 0 through 1: 1.4 becomes 1.0 and -0.2 becomes 0.0. The clamped level, not the
  // requested one, is what gets set, saved as the preference and recorded.
  const float level = std::fmin(std::fmax(p->level, 0.0f), 1.0f);
  const float before = bus.master->getReturnLevel(p->index);
  bus.master->setReturnLevel(p->index, level);
  saveMasterReturnPreference(p->index, level);
  ctx.loop.recorder().recordMasterValue(2, before, level, p->index);
  PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterSetCutParam(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MasterSetCutParam>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // The six valid indices, 0 to 5, are the ones PublishMasterState reads.
  if (p->index < 0 || p->index > 5 || !std::isfinite(p->value)) return R::kDone;
  const float before = bus.master->get_cut_param(p->index);
  bus.master->set_cut_param(p->index, p->value);
  // Read back because the history and the preference should hold the value the master reports
  // after the call, which need not equal the requested one.
  const float now = bus.master->get_cut_param(p->index);
  // The recorder's answer decides the rest: when it returns false, no preference is saved and no
  // state is published.
  if (ctx.loop.recorder().recordMasterValue(3, before, now, p->index)) {
    saveMasterFilterPreference(p->index, now);
    PublishMasterState(*bus.master);
  }
  return R::kDone;
}

R MasterSetOutputChannels(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::MasterSetOutputChannels>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // The new list goes in and the list before comes out in its place, and the tracks on the
  // master bus copy it into their own; the record notes the new list in the room the request
  // made. What the command still holds is freed off this thread.
  std::vector<int32_t> none;
  std::vector<int32_t> uncopied;
  // Until the exchange below, before holds the requested list, and only afterwards the old one.
  // With {0, 1} in force and {2, 3} requested, it starts as {2, 3} and ends as {0, 1}, while now
  // is filled with {2, 3}. A command without a channel list counts as asking for an empty one.
  std::vector<int32_t>& before = p->channels ? *p->channels : none;
  std::vector<int32_t>& now = p->record ? *p->record : uncopied;
  // An unchanged list skips both the exchange and the history record, but the preference and the
  // publish below still follow.
  if (!bus.master->outChs_equal(before)) {
    bus.master->exchange_outChs(before);
    bus.master->copy_outChs_into(now);
    RecordMasterRouting(ctx, 0, std::move(now), std::move(before));
  }
  // The list is read from the master again because the local ones may have been moved into the
  // history by now. A non-zero preferenceSaved skips the save.
  if (p->preferenceSaved == 0) saveMasterOutputChannelsPreference(bus.master->get_outChs());
  PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterRecordStart(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::MasterRecordStart>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  const std::string path = p->path ? *p->path : std::string{};
  // The command carries the rate the page's request chose; a sender without one gets the engine's.
  int rate = p->format;
  if (rate < 1) {
    const AudioServer* audio = ctx.core.audioServer();
    const double engineRate = audio ? audio->sampleRate.load() : 0.0;
    // An engine rate that is missing, not finite or below 1 becomes 0, and the finite test comes
    // first because converting NaN or infinity to int is undefined. A rate of 44100.0 gives 44100.
    rate = std::isfinite(engineRate) && engineRate >= 1.0 ? static_cast<int>(engineRate) : 0;
  }
  // An empty path or a folder that cannot take the file leaves the master idle: the recorder
  // logs the refusal and nothing records.
  bus.master->start_recording(path, rate);
  PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterRecordStop(CoreDispatchContext& ctx, CoreCommand&) {
  Bus bus;
  if (!BusOf(ctx, bus)) return R::kDone;
  bus.master->stop_recording();
  PublishMasterState(*bus.master);
  return R::kDone;
}

R MasterRecordSetPaused(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MasterRecordSetPaused>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  // The state is published only when the call returns non-zero; otherwise the command ends
  // silently.
  if (bus.master->set_recording_paused(p->paused != 0) != 0) PublishMasterState(*bus.master);
  return R::kDone;
}

R PflSetVolume(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::PflSetVolume>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  if (std::isfinite(p->volume)) {
    const float before = static_cast<float>(bus.master->pflVolume.load());
    bus.master->pflVolume.store(static_cast<double>(p->volume));
    // Master value 1 keeps the PFL volume apart from the master volume in the history.
    ctx.loop.recorder().recordMasterValue(1, before, p->volume, -1);
  }
  PublishPflState(*bus.master);
  return R::kDone;
}

R PflSetOutputChannels(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::PflSetOutputChannels>();
  Bus bus;
  if (!p || !BusOf(ctx, bus)) return R::kDone;
  std::vector<int32_t> wanted = p->channels ? *p->channels : std::vector<int32_t>{};
  std::vector<int32_t> before = bus.master->get_pfl_outChs();
  bus.master->set_pfl_outChs(wanted);
  // Read back after the set, so that the preference, the comparison and the history all use the
  // list the master holds.
  std::vector<int32_t> now = bus.master->get_pfl_outChs();
  savePflOutputChannelsPreference(now);
  // The preference is saved before this line because recording moves the list away. An unchanged
  // list is saved and published but leaves no history entry.
  if (now != before) RecordMasterRouting(ctx, 1, std::move(now), std::move(before));
  PublishPflState(*bus.master);
  return R::kDone;
}

R RequestPflOutChannels(CoreDispatchContext& ctx, CoreCommand&) {
  Bus bus;
  if (BusOf(ctx, bus)) PublishPflState(*bus.master);
  return R::kDone;
}

}  // namespace

// Returns null for a command outside this family, so the caller has to test the result before
// calling it. A new command needs a case here as well as a handler, or it falls through to null.
CoreCommandHandler MetronomeMasterPflHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::MetronomeSetVolume>: return &MetronomeSetVolume;
    case kCoreCommandAlternative<cmd::MetronomeSetRoute>: return &MetronomeSetRoute;
    case kCoreCommandAlternative<cmd::MetronomeSetMuted>: return &MetronomeSetMuted;
    case kCoreCommandAlternative<cmd::MetronomeUnmute>: return &MetronomeUnmute;
    case kCoreCommandAlternative<cmd::MetronomeMute>: return &MetronomeMute;
    case kCoreCommandAlternative<cmd::RequestMetronomeState>: return &RequestMetronomeState;
    case kCoreCommandAlternative<cmd::RequestMasterOutChannels>: return &RequestMasterOutChannels;
    case kCoreCommandAlternative<cmd::MasterSetVolume>: return &MasterSetVolume;
    case kCoreCommandAlternative<cmd::MasterSetReturnLevel>: return &MasterSetReturnLevel;
    case kCoreCommandAlternative<cmd::MasterSetOutputChannels>: return &MasterSetOutputChannels;
    case kCoreCommandAlternative<cmd::MasterRecordStart>: return &MasterRecordStart;
    case kCoreCommandAlternative<cmd::MasterRecordStop>: return &MasterRecordStop;
    case kCoreCommandAlternative<cmd::MasterRecordSetPaused>: return &MasterRecordSetPaused;
    case kCoreCommandAlternative<cmd::MasterSetCutParam>: return &MasterSetCutParam;
    case kCoreCommandAlternative<cmd::PflSetVolume>: return &PflSetVolume;
    case kCoreCommandAlternative<cmd::PflSetOutputChannels>: return &PflSetOutputChannels;
    case kCoreCommandAlternative<cmd::RequestPflOutChannels>: return &RequestPflOutChannels;
    default: return nullptr;
  }
}

}  // namespace tw
