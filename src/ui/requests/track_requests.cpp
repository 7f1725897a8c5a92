/*
 * Answers the page's requests that switch, name, fire, stop, clear, undo and redo a track. A
 * request is checked, turned into one or more commands for the core, and answered at once, with
 * the expected state where there is one to predict. For the on/off switches that state comes from
 * the track's press ledger: a press is stamped, posted and then noted there, so that the next
 * press builds on it even when the core has not run it yet. The Song lock is held for reading and
 * noting, and is released before a command is posted.
 */
#include "ui/requests/track_requests.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "core/commands/session_edit_kits.h"
#include "queue/press_ledger.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// The value of the `armBehavior` preference under which arming one track disarms the others; with
// another value they are left as they are.
constexpr int kArmExclusive = 1;

// One on/off property of a track: how its state is read (under the Song lock), its ledger,
// and the command that flips it.
struct FlagToggle {
  // The request's name, under which the reply is posted; `key` is the reply member that holds the
  // state, in refusals as well as in successes.
  const char* op;
  const char* key;
  // A plain function pointer, so the lambdas in the entries below cannot capture anything. It runs
  // while the Song lock is held and must not take that lock itself.
  bool (*read)(const Track& track);
  // Names the member and not one track's ledger: `track.presses.*ledger` picks it out of whichever
  // track the request means, so one constant entry serves every track.
  PressLedger Track::PressLedgers::*ledger;
  // The command that flips it; `layers` as layersFilled read it, and `on` what the press is
  // expected to leave.
  CoreCommand (*flip)(int32_t trackId, uint64_t stamp, size_t layers, bool on);
  // When true, a MIDI track is refused with "notSupportedForMidiTrack" and its current state, and
  // nothing is posted.
  bool refusesMidiTrack;
  // The layers switching it on makes the core fill at once, which the request makes ready for it;
  // null when it fills none.
  size_t (*layersFilled)(const Track& track) = nullptr;
};

// The command that has the core flip the switch when it runs it, whatever the presses before
// it left.
template <class P>
CoreCommand FlipCommand(int32_t trackId, uint64_t stamp, size_t, bool) {
  // `P` needs the members `trackId`, `flip` and `pressStamp`. The expected state is not put into
  // the payload: two presses queued behind each other are two flips, and the second undoes the
  // first. The two unnamed parameters are there to fit the type of FlagToggle::flip.
  P payload;
  payload.trackId = trackId;
  payload.flip = 1;
  payload.pressStamp = stamp;
  return CoreCommand(payload);
}

// Auto spread's flip carries the room its record notes the spread's layers in, and when the
// press switches it on the layers the spread fills are made ready.
CoreCommand AutoSpreadFlip(int32_t trackId, uint64_t stamp, size_t layers, bool on) {
  return CoreCommand(PrepareAutoSpreadFlip(trackId, stamp, layers, on));
}

using Ledgers = Track::PressLedgers;

// Each switch has its own ledger and its own command type. An entry that names another switch's
// ledger would predict its state from the wrong presses.
const FlagToggle kMute = {"toggleTrackMute", "muted", [](const Track& t) { return t.muted.load(); }, &Ledgers::muted,
                          &FlipCommand<cmd::TrackSetMuted>, false};
const FlagToggle kSolo = {"toggleTrackSolo", "solo", [](const Track& t) { return t.solo.load(); }, &Ledgers::solo,
                          &FlipCommand<cmd::TrackSetSolo>, false};
const FlagToggle kPfl = {"toggleTrackPfl", "pfl", [](const Track& t) { return t.pfl.load(); }, &Ledgers::pfl,
                         &FlipCommand<cmd::TrackSetPfl>, false};
const FlagToggle kPlayLock = {"toggleTrackPlayLock", "playLock", [](const Track& t) { return t.playLock.load(); },
                              &Ledgers::playLock, &FlipCommand<cmd::TrackSetPlayLock>, false};
// The one entry with `layersFilled`: the layer count is read together with the state, under the
// same lock, and handed to AutoSpreadFlip.
const FlagToggle kAutoSpread = {"toggleTrackAutoSpread", "autoSpread",
                                [](const Track& t) { return t.autoSpread.load(); }, &Ledgers::autoSpread,
                                &AutoSpreadFlip, false, [](const Track& t) { return t.autospread_layer_count(); }};
const FlagToggle kContinuousOverdub = {"toggleTrackContinuousOverdub", "continuousOverdub",
                                       [](const Track& t) { return t.continuousOverdub.load(); },
                                       &Ledgers::continuousOverdub, &FlipCommand<cmd::TrackSetContinuousOverdub>,
                                       false};
// This entry and the next two answer under the same key, "enabled", so the page has to tell them
// apart by the name of the reply.
const FlagToggle kRmStartWithMaster = {"toggleTrackRmStartWithMaster", "enabled",
                                       [](const Track& t) { return t.rmStartWithMaster.load(); },
                                       &Ledgers::rmStartWithMaster, &FlipCommand<cmd::RmSetStartWithMaster>, false};
const FlagToggle kRmStartWithTransport = {"toggleTrackRmStartWithTransport", "enabled",
                                          [](const Track& t) { return t.rmStartWithTransport.load(); },
                                          &Ledgers::rmStartWithTransport, &FlipCommand<cmd::RmSetStartWithTransport>,
                                          false};
const FlagToggle kRmLinkStart = {"toggleTrackRmLinkStart", "enabled", [](const Track& t) { return t.rmLinkStart.load(); },
                                 &Ledgers::rmLinkStart, &FlipCommand<cmd::RmSetLinkStart>, false};
// The only entry that refuses MIDI tracks.
const FlagToggle kLayersRandomPanning = {"toggleTrackLayersRandomPanning", "layersRandomPanning",
                                         [](const Track& t) { return t.layersRandomPanning.load(); },
                                         &Ledgers::layersRandomPanning, &FlipCommand<cmd::TrackSetLayersRandomPanning>,
                                         true};

// The value the presses of a switch posted so far leave (what the core holds when it has run
// them all). Caller holds the Song lock.
bool SwitchBase(const Track& track, PressLedger Ledgers::*ledger, bool (*read)(const Track&)) {
  // The ledger gets the stored state as a callback and not as a value, so it decides itself
  // whether the track has to be read.
  return (track.presses.*ledger).base([&] { return read(track); });
}

// Notes in the track's ledger that the command stamped `stamp` leaves `value`; nothing when the
// track is gone by now.
void NotePress(Song* song, int32_t id, PressLedger Ledgers::*ledger, uint64_t stamp, bool value) {
  // The track is looked up again by its id because the lock was released for the post; a Track
  // pointer kept from the earlier read could be stale by now.
  ReadTrackById(song, id, [&](Track& track) { (track.presses.*ledger).note(stamp, value); });
}

// Posts the press and notes its value; false (nothing noted) when the bus refused it.
bool PostPress(Song* song, int32_t id, PressLedger Ledgers::*ledger, CoreCommand command, bool value) {
  // Taken before the post, because afterwards the command's contents belong to the core, or have
  // been released on a refusal.
  const uint64_t stamp = CoreCommandPressStamp(command);
  if (!PostToCore(command)) return false;
  NotePress(song, id, ledger, stamp, value);
  return true;
}

// Flips one switch. Take an unmuted track pressed twice before the core runs anything: the first
// press finds false, posts a flip and notes true; the second finds true, posts a flip and notes
// false. The replies say true and then false, which is also what the two flips leave.
void ToggleFlag(platform::WebView* webView, const json& request, const FlagToggle& toggle) {
  const int32_t id = ParseTrackIdField(request, "trackId");
  const json echo = TrackIdEcho(request);
  auto refuse = [&](const char* error, bool value) {
    json reply = Refusal(error);
    reply["trackId"] = echo;
    reply[toggle.key] = value;
    PostWebAckReply(webView, toggle.op, std::move(reply));
  };
  // Up to the lookup the state is unknown, so these refusals report false; the ones after it
  // report the state that was read.
  if (id < 0) return refuse("invalidTrackId", false);
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable", false);
  bool current = false;
  int kind = 0;
  size_t layersFilled = 0;
  // State, type and layer count are copied out in one visit, so they belong together, and no Track
  // pointer is used once the lock is released.
  const bool found = ReadTrackById(song, id, [&](Track& track) {
    current = SwitchBase(track, toggle.ledger, toggle.read);
    kind = track.type.load(std::memory_order_relaxed);
    if (toggle.layersFilled) layersFilled = toggle.layersFilled(track);
  });
  if (!found) return refuse("trackNotFound", false);
  if (toggle.refusesMidiTrack && kind == TrackType::kMidi) return refuse("notSupportedForMidiTrack", current);
  // The same `!current` goes into the command, the ledger and the reply; they have to agree, or
  // the next press would start from a state the page was not shown. On a refusal nothing is noted
  // and the reply keeps `current`.
  if (!PostPress(song, id, toggle.ledger, toggle.flip(id, PressLedger::NextPressStamp(), layersFilled, !current),
                 !current)) {
    json reply = {{"trackId", echo}, {toggle.key, current}};
    MarkQueueRefused(reply);
    PostWebAckReply(webView, toggle.op, std::move(reply));
    return;
  }
  PostTrackStateRefresh(id);
  PostWebAckReply(webView, toggle.op, {{"ok", true}, {"trackId", echo}, {toggle.key, !current}});
}

// The id-first frame without a prediction: the track must exist in the open Song. The refusal
// code, or null when the track may be acted on.
const char* CheckTrackById(int32_t id, Song* song) {
  // The id is checked before the Song, so a bad id is reported as such even when no Song is open.
  // The answer holds only for the moment of the lookup: the track can be gone once the lock is
  // released, and the core may then get a command for a missing track.
  if (id < 0) return "invalidTrackId";
  if (song == nullptr) return "songNotAvailable";
  if (!ReadTrackById(song, id, [](Track&) {})) return "trackNotFound";
  return nullptr;
}

// "stopTrack", "trackUndo", "trackRedo": one command with the track id.
void ActOnTrack(platform::WebView* webView, const json& request, const char* op, CoreCommand (*command)(int32_t),
                bool refresh) {
  const int32_t id = ParseTrackIdField(request, "trackId");
  json reply = {{"trackId", TrackIdEcho(request)}};
  // The command is built only after this check has passed, so a refusal here has nothing to
  // release.
  if (const char* error = CheckTrackById(id, GetRuntimeSong())) {
    reply.update(Refusal(error));
  } else if (!PostToCore(command(id))) {
    MarkQueueRefused(reply);
  } else {
    if (refresh) PostTrackStateRefresh(id);
    reply["ok"] = true;
  }
  PostWebAckReply(webView, op, std::move(reply));
}

// The host's receive time, on the steady clock the core thread measures the wait against.
int64_t HostReceiveMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The record-monitor settings: the track only from "trackId", found in the open Song.
void PostRecordMonitorSetting(platform::WebView* webView, const json& request, const char* op, json reply,
                              CoreCommand command) {
  const int32_t id = ParseTrackIdField(request, "trackId");
  reply["trackId"] = TrackIdEcho(request);
  if (const char* error = CheckTrackById(id, GetRuntimeSong())) {
    reply.update(Refusal(error));
    // The caller built the command before the track was checked, so what it owns must be given
    // back on this path. On the next one PostToCore does that itself.
    ReleaseCoreCommand(command);
  } else if (!PostToCore(command)) {
    MarkQueueRefused(reply);
  } else {
    PostTrackStateRefresh(id);
    reply["ok"] = true;
  }
  PostWebAckReply(webView, op, std::move(reply));
}

}  // namespace

void ExecuteToggleTrackMuteRequest(platform::WebView* webView, const json& request) { ToggleFlag(webView, request, kMute); }
void ExecuteToggleTrackSoloRequest(platform::WebView* webView, const json& request) { ToggleFlag(webView, request, kSolo); }
void ExecuteToggleTrackPflRequest(platform::WebView* webView, const json& request) { ToggleFlag(webView, request, kPfl); }
void ExecuteToggleTrackPlayLockRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kPlayLock);
}
void ExecuteToggleTrackAutoSpreadRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kAutoSpread);
}
void ExecuteToggleTrackContinuousOverdubRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kContinuousOverdub);
}
void ExecuteToggleTrackRmStartWithMasterRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kRmStartWithMaster);
}
void ExecuteToggleTrackRmStartWithTransportRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kRmStartWithTransport);
}
void ExecuteToggleTrackRmLinkStartRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kRmLinkStart);
}
void ExecuteToggleTrackLayersRandomPanningRequest(platform::WebView* webView, const json& request) {
  ToggleFlag(webView, request, kLayersRandomPanning);
}

// Sets or toggles a track's reverse. A boolean "reverse" is taken as the wanted value and sent
// with `flip` 0; otherwise the opposite of the expected state is sent with `flip` 1. With reverse
// on, a request that says true leaves it on, while one without the member turns it off.
void ExecuteToggleTrackReverseRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "toggleTrackReverse";
  const int32_t id = ParseTrackIdField(request, "trackId");
  const json echo = TrackIdEcho(request);
  auto refuse = [&](const char* error) {
    json reply = Refusal(error);
    reply["trackId"] = echo;
    reply["reverse"] = false;
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  if (id < 0) return refuse("invalidTrackId");
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  bool current = false;
  const bool found = ReadTrackById(song, id, [&](Track& track) {
    current = SwitchBase(track, &Ledgers::reverse, [](const Track& t) { return t.reverse.load(); });
  });
  if (!found) return refuse("trackNotFound");
  // Members of another type than a boolean are the page's older forms: they toggle.
  bool next = !current;
  const bool explicitValue = ReadBoolMember(request, "reverse", next) == MemberRead::kRead;
  bool allLayers = false;
  bool uniform = false;
  const bool allLayersSet = ReadBoolMember(request, "applyToAllLayers", allLayers) == MemberRead::kRead && allLayers;
  const bool uniformSet = ReadBoolMember(request, "applyUniformToLayers", uniform) == MemberRead::kRead && uniform;
  // Either option has the same effect: both end in the command's `uniform`, and the reply reports
  // them together as "applyToAllLayers".
  const bool layerOption = allLayersSet || uniformSet;
  const cmd::TrackSetReverse reverse{.trackId = id,
                                     .reversed = next,
                                     .uniform = layerOption,
                                     .flip = static_cast<uint8_t>(explicitValue ? 0 : 1),
                                     .pressStamp = PressLedger::NextPressStamp()};
  // `next` is noted for an explicit value too, so a toggle that follows starts from it.
  if (!PostPress(song, id, &Ledgers::reverse, CoreCommand(reverse), next)) {
    json reply = {{"trackId", echo}, {"reverse", current}, {"applyToAllLayers", layerOption}};
    MarkQueueRefused(reply);
    PostWebAckReply(webView, kOp, std::move(reply));
    return;
  }
  PostTrackStateRefresh(id);
  PostWebAckReply(webView, kOp, {{"ok", true}, {"trackId", echo}, {"reverse", next}, {"applyToAllLayers", layerOption}});
}

// Posts one arm or disarm, notes it and asks for the track's refresh. `armed` must be the state
// the command is expected to leave, since that is what the ledger keeps. A negative id is turned
// down before anything is posted; without a Song the command still goes out, but no press is
// noted.
bool QueueTrackArmCommand(const cmd::TrackSetArmed& command, bool armed) {
  if (command.trackId < 0) return false;
  Song* song = GetRuntimeSong();
  if (!PostPress(song, command.trackId, &Ledgers::armed, CoreCommand(command), armed)) return false;
  PostTrackStateRefresh(command.trackId);
  return true;
}

void ExecuteToggleTrackArmRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "toggleTrackArm";
  const json echo = TrackIdEcho(request);
  auto refuse = [&](const char* error) {
    json reply = Refusal(error);
    reply["trackId"] = echo;
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  if (TrackIndexMalformed(request)) return refuse("invalidRequest");
  const int32_t parsed = ParseTrackIdField(request, "trackId");
  const int32_t index = RequestMembers(request).int32("trackIndex", -1, IntegerForm::kNumberOrBoolean);
  const json* trackId = FindMember(request, "trackId");
  // Decides whether "trackIndex" may be used at all: a "trackId" that is given but matches no
  // track ends in "trackNotFound" and does not fall back to the index.
  const bool trackIdGiven = trackId != nullptr && !trackId->is_null();
  const bool exclusive = GetPreferencesSnapshot().armBehavior == kArmExclusive;
  // What the presses before this one leave: arms and disarms the core has not run yet count.
  auto armed = [](const Track& t) { return t.presses.armed.base([&t] { return t.is_armed(); }); };

  int32_t targetId = -1;
  bool isReturn = false;
  bool targetArmed = false;
  std::vector<int32_t> othersArmed;
  {
    // One lock covers finding the target and listing the other armed tracks, so both describe the
    // same track list. Only ids leave the block: the posts below take this lock again to note
    // their presses, so they have to wait until it is released.
    std::lock_guard lock(song->structureMutex);
    Track* target = nullptr;
    if (parsed >= 0) {
      for (Track* t : song->tracks) {
        if (t != nullptr && t->id == parsed) {
          target = t;
          break;
        }
      }
    }
    // The index counts positions in the track list, empty entries included; a position that holds
    // no track leaves `target` null and is answered "trackNotFound".
    if (target == nullptr && !trackIdGiven && index >= 0 && static_cast<size_t>(index) < song->tracks.size()) {
      target = song->tracks[static_cast<size_t>(index)];
    }
    if (target != nullptr) {
      targetId = target->id;
      isReturn = target->type.load(std::memory_order_relaxed) == 3;
      targetArmed = armed(*target);
      // Others are collected only when this press arms the target. With tracks 1 and 3 armed, a
      // press on 2 arms 2 and then disarms 1 and 3; a press on 1 disarms 1 alone.
      if (!isReturn && exclusive && !targetArmed) {
        for (Track* t : song->tracks) {
          if (t != nullptr && t != target && armed(*t)) othersArmed.push_back(t->id);
        }
      }
    }
  }
  if (targetId < 0) return refuse("trackNotFound");
  if (isReturn) return refuse("returnTrackCannotBeArmed");
  const bool next = !targetArmed;
  const cmd::TrackSetArmed arm{.trackId = targetId, .armed = next, .flip = 1, .pressStamp = PressLedger::NextPressStamp()};
  bool posted = QueueTrackArmCommand(arm, next);
  // Under the exclusive behaviour, arming one track disarms the others; a refusal stops the
  // disarms where it happened and the commands already taken stay on the bus.
  for (size_t i = 0; posted && i < othersArmed.size(); ++i) {
    // Every disarm gets a stamp of its own and is noted in its own track's ledger, with false as
    // the state it leaves.
    posted = QueueTrackArmCommand({.trackId = othersArmed[i], .pressStamp = PressLedger::NextPressStamp()}, false);
  }
  json reply = {{"trackId", echo}, {"armed", next}};
  if (posted) {
    reply["ok"] = true;
  } else {
    MarkQueueRefused(reply);
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteToggleGlobalContinuousOverdubRequest(platform::WebView* webView) {
  constexpr const char* kOp = "toggleGlobalContinuousOverdub";
  Song* song = GetRuntimeSong();
  if (song == nullptr) return PostWebAckReply(webView, kOp, Refusal("songNotAvailable"));
  json reply = json::object();
  // The Song does the switching and the posting here; when it returns false, the page is told that
  // the queue refused.
  if (song->toggle_global_continuous_overdub(true)) {
    reply["ok"] = true;
  } else {
    MarkQueueRefused(reply);
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// Always refused, whatever the request holds. The error is a sentence and not one of the short
// codes used elsewhere, and nothing is posted.
void ExecuteToggleTrackRecordMonitorRequest(platform::WebView* webView, const json& request) {
  json reply = Refusal("Record/Monitor is not toggleable anymore. Create an RM track instead.");
  reply["trackId"] = TrackIdEcho(request);
  PostWebAckReply(webView, "toggleTrackRecordMonitor", std::move(reply));
}

void ExecuteSetTrackNameRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackName";
  RequestMembers members(request);
  // A longer name than a track holds is cut here, so the reply repeats the name the track gets.
  std::string name = LimitName(members.string("name"), NameKind::kTrack);
  // The reply starts as a success that changed nothing, and later steps overwrite it. "applied"
  // stays false in this handler: the name is only queued when the page gets its answer.
  json reply = {{"trackId", TrackIdEcho(request)}, {"name", name},           {"ok", true},
                {"accepted", false},          {"applied", false}, {"publishPending", false}};
  auto refuse = [&](const char* error) {
    reply.update(Refusal(error));
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  if (members.malformed() || TrackIndexMalformed(request)) return refuse("invalidRequest");
  // An empty name is no error: the page gets "ok" true with "accepted" false, and the track keeps
  // its name.
  if (name.empty()) return PostWebAckReply(webView, kOp, std::move(reply));
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  const int32_t id = ResolveRequestTrackId(song, request);
  if (id < 0) return refuse("trackNotFound");
  cmd::TrackSetName rename;
  rename.trackId = id;
  rename.record = HeapBox<std::string>::make();
  // Must come before the move below, after which the size of `name` can no longer be relied on.
  // The record's string is sent empty, with room for as many characters as the new name has.
  rename.record->reserve(name.size());
  rename.name = HeapBox<std::string>::make(std::move(name));
  if (!PostToCore(CoreCommand(rename))) {
    MarkQueueRefused(reply);
  } else {
    reply["accepted"] = true;
    reply["publishPending"] = true;
    PostTrackStateRefresh(id);
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackRmMaxRecordSecondsRequest(platform::WebView* webView, const json& request) {
  // An unreadable "seconds" counts as a missing one.
  int32_t seconds = 120;
  ReadInt32Member(request, "seconds", IntegerForm::kNumberOrBoolean, seconds);
  // Held to one second up to one hour: 0 becomes 1 and 5000 becomes 3600. The reply carries the
  // clamped number.
  seconds = std::clamp(seconds, 1, 3600);
  PostRecordMonitorSetting(webView, request, "setTrackRmMaxRecordSeconds", {{"seconds", seconds}},
                           CoreCommand(cmd::RmSetMaxRecordSeconds{ParseTrackIdField(request, "trackId"), seconds}));
}

void ExecuteClearTrackRmCaptureIssueRequest(platform::WebView* webView, const json& request) {
  // There is no value to send, so the reply starts as an empty object. An invalid id may go into
  // the command here, because the check in PostRecordMonitorSetting releases it unposted.
  PostRecordMonitorSetting(webView, request, "clearTrackRmCaptureIssue", json::object(),
                           CoreCommand(cmd::RmClearCaptureIssue{ParseTrackIdField(request, "trackId")}));
}

void ExecuteFireTrackRequest(platform::WebView* webView, const json& request) {
  const int32_t id = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const uint64_t reqId = members.uint64("reqId", 0, IntegerForm::kNumber);
  const double t0Ms = members.number("t0Ms", 0.0);
  // Taken before the track lookup, so the time spent waiting for the Song lock counts as part of
  // the delay.
  const int64_t receivedUs = HostReceiveMicros();
  json reply = {{"trackId", TrackIdEcho(request)}, {"reqId", reqId}, {"t0Ms", t0Ms}};
  // Unreadable members are reported ahead of a bad track. In both cases the reply still carries
  // "reqId" and "t0Ms", so the page can match it to its request.
  const char* error = members.malformed() ? "invalidRequest" : CheckTrackById(id, GetRuntimeSong());
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else if (!PostToCore(CoreCommand(cmd::TrackFire{id, SaturateToInt64(reqId), receivedUs}))) {
    // The command carries the request number as a signed value, so one above the int64 range is
    // sent as the largest int64; the reply repeats the unsigned number as it was read.
    MarkQueueRefused(reply);
  } else {
    reply["ok"] = true;
  }
  PostWebAckReply(webView, "fireTrack", std::move(reply));
}

void ExecuteStopTrackRequest(platform::WebView* webView, const json& request) {
  ActOnTrack(webView, request, "stopTrack", [](int32_t id) { return CoreCommand(cmd::TrackStop{id}); }, false);
}

void ExecuteTrackClearRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackClear";
  const int32_t id = ParseTrackIdField(request, "trackId");
  json reply = {{"trackId", TrackIdEcho(request)}};
  const auto refuse = [&](const char* error) {
    reply.update(Refusal(error));
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  Song* song = GetRuntimeSong();
  // Also rules out a null Song, which the preparation below dereferences.
  if (const char* error = CheckTrackById(id, song)) return refuse(error);
  // The empty cells that take the place of the track's are built here: the core only swaps them in.
  cmd::TrackClear clear;
  try {
    clear = PrepareTrackClear(*song, id);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackClearPrepareOffCore failed trackId=" << id << " message=" << error.what() << '\n';
    return refuse("preparationFailed");
  }
  // The track went between the check and the build.
  if (!clear.prepared) return refuse("trackNotFound");
  // When the bus refuses, PostToCore releases the prepared cells along with the command, so
  // nothing has to be freed here.
  if (!PostToCore(CoreCommand(clear))) {
    MarkQueueRefused(reply);
  } else {
    PostTrackStateRefresh(id);
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteTrackUndoRequest(platform::WebView* webView, const json& request) {
  // Undo and redo ask for a state refresh after the post, unlike stop, which passes false.
  ActOnTrack(webView, request, "trackUndo", [](int32_t id) { return CoreCommand(cmd::TrackUndo{id}); }, true);
}

void ExecuteTrackRedoRequest(platform::WebView* webView, const json& request) {
  ActOnTrack(webView, request, "trackRedo", [](int32_t id) { return CoreCommand(cmd::TrackRedo{id}); }, true);
}

}  // namespace tw
