/*
 * Turns the page's plug-in slot requests into core commands: load, eject, move or copy, bypass,
 * slot query, window toggle and the parameters of the built-in effects. Each handler reads the
 * request's members, checks them, posts one command and answers with a single ack under its op
 * name. An "ok" of true means the command was accepted for the core, not that its effect has
 * happened yet. Loading and copying do more beforehand, because the plug-in is prepared here and
 * travels with the command. Parameter commands carry an instance id besides the slot.
 */
#include "ui/requests/plugin_slot_requests.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "core/plugin_work/plugin_copy_kit.h"
#include "core/plugin_work/plugin_slot_kit.h"
#include "plugin_api/plugin_info.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// Matched whole and case-sensitively, and used to keep a load from asking for a plug-in window. A
// new built-in effect missing here would still pass the path policy by its "native:" prefix, but
// its load could ask for a window.
constexpr const char* kBuiltInEffects[] = {"native:filter", "native:reverb",  "native:delay",
                                           "native:eq",     "native:phaser",  "native:chorus",
                                           "native:flanger", "native:compressor", "native:gain",
                                           "native:mastering"};

bool IsBuiltInEffect(const std::string& path) {
  for (const char* id : kBuiltInEffects) {
    if (path == id) return true;
  }
  return false;
}

// The library's key of a plug-in's twin: its shown name and its vendor, without regard to case.
std::string TwinKey(const PluginInfo& info) { return ToLowerCopy(info.nameShown) + "|" + ToLowerCopy(info.vendor); }

// A VST2 path whose library entry is disabled becomes the path of the first enabled VST3 entry
// of the same name and vendor; every other path stays.
void RedirectToVst3Twin(std::string& path) {
  // Without a library there is nothing to look up, so the path stays as sent.
  PluginLibraryService* library = GetRuntimePluginLibraryService();
  if (library == nullptr) return;
  // A local copy of the list; `entry` points into it, so it must outlive both loops.
  const std::vector<PluginInfo> plugins = library->getPlugins();
  const std::string lowered = ToLowerCopy(path);
  const PluginInfo* entry = nullptr;
  for (const PluginInfo& info : plugins) {
    // The first entry with this path decides, without regard to case. A later duplicate of the
    // path is not looked at, even if its type or enabled state differs.
    if (ToLowerCopy(info.path) == lowered) {
      entry = &info;
      break;
    }
  }
  // An enabled VST2 entry is left alone: the redirect replaces only what the user's library has
  // switched off. An unknown path has no name or vendor to match and stays too.
  if (entry == nullptr || entry->type != "VST2" || entry->enabled) return;
  const std::string key = TwinKey(*entry);
  for (const PluginInfo& info : plugins) {
    // An entry with an empty path is passed over, so the redirect can't blank the request's path.
    // If no twin is found, the disabled VST2 path goes on unchanged.
    if (info.type == "VST3" && info.enabled && !info.path.empty() && TwinKey(info) == key) {
      TW_LOG(2, 2) << "[DIAG] PluginPathRedirect rule=prefer_vst3_over_vst2 plugin=" << entry->nameShown << '\n';
      path = info.path;
      return;
    }
  }
}

// The module kind the slot holder would load the path as, for the path policy: a VST3 bundle or
// file, else a shared object of its own.
PluginType ModuleKindOf(const std::string& path) {
  const std::string lowered = ToLowerCopy(path);
  const std::string suffix = ".vst3";
  // The size test must come first: for "a.so", 4 - 5 would wrap to a huge position and compare()
  // would throw. "/fx/Echo.VST3" is lowered, its last five characters match, and it counts as
  // VST3.
  const bool vst3 = lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0;
  return vst3 ? PluginType::VST3 : PluginType::VST2;
}

// rfind from position 0 can match only at the start, so this is a prefix test. It is wider than
// IsBuiltInEffect: "native:other" passes here without being in the list, while "Native:gain"
// doesn't pass and goes through the path policy.
bool IsBuiltInId(const std::string& path) { return path.rfind("native:", 0) == 0; }

// Posts `command`; on success a track target's state is republished.
bool PostForTarget(int32_t target, CoreCommand command) {
  // A refused post returns before the refresh, so the page isn't sent a state for a change that
  // was never queued. A negative target that passed the caller's check is posted without a
  // refresh.
  if (!PostToCore(command)) return false;
  if (target >= 0) PostTrackStateRefresh(target);
  return true;
}

// One built-in effect's parameter request.
struct NativeParameter {
  // The name the ack is sent under.
  const char* op;
  // Inclusive: 3 admits the indices 0 to 3, and 0 admits the single index 0.
  int32_t highestParameter;
  const char* error;
};

// Shared body of the built-in effects' setters except mastering. Payload is the effect's command
// type and must have the members trackId, slot, instanceId, parameter and value; the effect's own
// limits and texts come in `effect`. No track refresh is requested after the post.
template <class Payload>
void SetNativeParameter(platform::WebView* webView, const json& request, const NativeParameter& effect) {
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  // The fallbacks are picked to fail the check below: -1 is no parameter, 0 no instance and NaN
  // isn't finite. A request lacking one of them is refused instead of setting some default.
  const int32_t parameter = members.int32("parameter", -1, IntegerForm::kNumberOrBoolean);
  const uint64_t instance = members.uint64("instanceId", 0, IntegerForm::kNumber);
  const double value = members.number("value", std::numeric_limits<double>::quiet_NaN());
  const bool valid = !members.malformed() && IsSlotTarget(target) && IsInsertSlot(slot) && parameter >= 0 &&
                     parameter <= effect.highestParameter && std::isfinite(value) && instance != 0;
  if (!valid) return PostWebAckReply(webView, effect.op, Refusal(effect.error));
  Payload payload;
  payload.trackId = target;
  payload.slot = slot;
  payload.instanceId = instance;
  // Negative indices were refused above, so the cast keeps the number as it is.
  payload.parameter = static_cast<uint32_t>(parameter);
  payload.value = value;
  PostWebAckReply(webView, effect.op, {{"ok", PostToCore(CoreCommand(payload))}});
}

}  // namespace

// Settles the window choice and the path first, then checks, then prepares the plug-in and posts.
// The order matters: the DLL test and the path policy must judge the path after the redirect,
// since that is the one to be loaded.
void ExecuteTrackLoadPluginRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackLoadPlugin";
  const json echo = TrackIdEcho(request);
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  std::string path = members.string("path");
  const bool pathFits = PathFits(path);
  // Holds if the preferences can't be read; otherwise the preference replaces it, and a boolean in
  // the request overrides both.
  bool openWindow = true;
  const char* intentSource = "settings";
  try {
    const SongSettings prefs = GetPreferencesSnapshot();
    openWindow = prefs.openPluginGuiOnLoad;
    // A member of another type than a boolean leaves the preference in charge.
    if (ReadBoolMember(request, "openWindowWhenReady", openWindow) == MemberRead::kRead) intentSource = "request";
    // An overlong path isn't looked up in the library; it is refused further down and logged only
    // in its shortened form.
    if (prefs.preferVst3OverVst2 && pathFits) RedirectToVst3Twin(path);
  } catch (const std::exception&) {
    // The load goes on with the path and the window choice reached so far.
  }
  TW_LOG(3, 1) << "[HOST] RX trackLoadPlugin trackId=" << target << " slot=" << slot
               << " path=" << (pathFits ? path : EchoText(path))
               << " openWindowWhenReady=" << (openWindow ? 1 : 0) << " intentSource=" << intentSource << '\n';
  // Built after the redirect, so the page gets back the path really used, which may differ from
  // the one it sent.
  json reply = {{"trackId", echo}, {"slot", slot}, {"path", EchoText(path)}};
  // Moves `reply` away, so it may run only once and the handler must return right after it.
  auto refuse = [&](const char* error) {
    reply.update(Refusal(error));
    PostWebAckReply(webView, kOp, std::move(reply));
  };
  // Only a negative slot is refused here; move, bypass and the window toggle ask IsInsertSlot
  // instead.
  if (members.malformed() || !IsSlotTarget(target) || slot < 0 || path.empty()) {
    return refuse("invalidPluginLoadRequest");
  }
  if (!pathFits) return refuse(kPathTooLongError);
  // Comes after the redirect, so a disabled VST2 entry ending in .dll still loads when an enabled
  // VST3 twin took its place.
  if (HasDllExtension(path)) return refuse("vst2Disabled");
  // The page must not have any other shared object loaded than the slot holder itself would
  // load from a project: the same policy, before anything is posted.
  if (!IsBuiltInId(path)) {
    // Asked before PreparePluginLoad, so a path the policy turns down never reaches the code that
    // makes the plug-in.
    const PluginPathVerdict verdict = CheckPluginPath(ModuleKindOf(path), path);
    if (verdict != PluginPathVerdict::kAllowed) {
      TW_LOG(1, 1) << "[DIAG] PluginLoadRefused request=trackLoadPlugin path=" << path
                   << " reason=path_not_allowed rule=" << PluginPathVerdictCode(verdict) << '\n';
      return refuse("pluginPathNotAllowed");
    }
  }
  cmd::TrackLoadPlugin load;
  load.trackId = target;
  load.slot = slot;
  load.path = HeapBox<std::string>::make(path);
  // For "native:reverb" the command carries false even when the preference or the page asked for a
  // window.
  load.openWindowWhenReady = openWindow && !IsBuiltInEffect(path);
  // A track's plug-in is made here, on the thread its set-up calls belong to; the core only links it.
  if (Song* song = GetRuntimeSong()) load.ready = ErasedBox::own(PreparePluginLoad(*song, target, slot, path));
  if (!PostForTarget(target, CoreCommand(load))) {
    // The echoed members stay in the reply, so the page can tell which slot's load was turned
    // away.
    MarkQueueRefused(reply);
  } else {
    reply.update({{"ok", true}, {"openWindowWhenReady", openWindow}});
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// Checks the slot, posts the eject with a track refresh and acks.
void ExecuteTrackEjectPluginRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackEjectPlugin";
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  // The track id goes back as the page sent it, while the command uses the parsed number. Built
  // before the checks so that refusals carry the same echo.
  json reply = {{"trackId", TrackIdEcho(request)}, {"slot", slot}};
  // Slots past the last are left to the core, which logs and ignores them.
  if (members.malformed() || !IsSlotTarget(target) || slot < 0) {
    reply.update(Refusal("invalidPluginSlot"));
  } else if (!PostForTarget(target, CoreCommand(cmd::TrackEjectPlugin{target, slot}))) {
    MarkQueueRefused(reply);
  } else {
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// Moves a plug-in between two slots, or copies it when "copy" is true; without that member it
// moves. Both ends are checked before anything is prepared, as the preparation already works on
// the Song with these numbers.
void ExecuteTrackMovePluginRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackMovePlugin";
  const int32_t from = ParseTrackIdField(request, "fromTrackId");
  const int32_t to = ParseTrackIdField(request, "toTrackId");
  RequestMembers members(request);
  const int32_t fromSlot = members.int32("fromSlot", -1, IntegerForm::kNumberOrBoolean);
  const int32_t toSlot = members.int32("toSlot", -1, IntegerForm::kNumberOrBoolean);
  const bool copy = members.boolean("copy", false);
  json reply = {{"fromTrackId", EchoMember(request, "fromTrackId")}, {"fromSlot", fromSlot}, {"toTrackId", to},
                {"toSlot", toSlot}};
  if (members.malformed() || !IsSlotTarget(from) || !IsSlotTarget(to) || !IsInsertSlot(fromSlot) ||
      !IsInsertSlot(toSlot)) {
    reply.update(Refusal("invalidRequest"));
    return PostWebAckReply(webView, kOp, std::move(reply));
  }
  TW_LOG(3, 1) << "[HOST] RX trackMovePlugin fromTrackId=" << from << " fromSlot=" << fromSlot << " toTrackId=" << to
               << " toSlot=" << toSlot << " copy=" << (copy ? 1 : 0) << '\n';
  // Filled by position, so the order must follow the command's fields. The last one, `ready`,
  // starts empty and stays so when there is no song.
  cmd::TrackMovePlugin move{from, fromSlot, to, toSlot, copy, {}};
  // A copy is made here, state and all, and a slot that never held a plug-in gets its holder
  // here; the core only links them.
  if (Song* song = GetRuntimeSong()) {
    // A copy needs both ends, as it reads the source plug-in; a move needs only the destination's
    // holder, because the plug-in itself already exists.
    move.ready = copy ? ErasedBox::own(PreparePluginCopy(*song, from, fromSlot, to, toSlot))
                      : ErasedBox::own(PreparePluginMove(*song, to, toSlot));
  }
  // Posted directly rather than through PostForTarget, so no track refresh is requested here.
  if (!PostToCore(CoreCommand(move))) {
    return PostWebAckReply(webView, kOp, Refusal("queueFull"));
  }
  reply.update({{"ok", true}, {"copy", copy}});
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteTrackSetPluginBypassRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackSetPluginBypass";
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  // The wanted state, not a toggle; a request without the member switches the bypass off.
  const bool bypassed = members.boolean("bypassed", false);
  json reply = {{"trackId", TrackIdEcho(request)}, {"slot", slot}, {"bypassed", bypassed}};
  if (members.malformed() || !IsSlotTarget(target) || !IsInsertSlot(slot)) {
    reply.update(Refusal("invalidPluginBypassRequest"));
  } else if (!PostForTarget(target, CoreCommand(cmd::TrackSetPluginBypass{target, slot, bypassed}))) {
    MarkQueueRefused(reply);
  } else {
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// Asks the core for a track's slots. The ack holds no slot list, only whether the question was
// queued.
void ExecuteTrackRequestPluginSlotsRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackRequestPluginSlots";
  RequestMembers members(request);
  // Read as a string for the echo and parsed separately for the command. A number such as 3 makes
  // the request malformed: it is refused, and 3 is echoed.
  const std::string trackId = members.string("trackId");
  const int32_t target = ParseTrackIdField(request, "trackId");
  TW_LOG(3, 1) << "[HOST] RX trackRequestPluginSlots trackId=" << target << '\n';
  // A "trackId" that is not a string comes back as it was sent.
  json reply = {{"trackId", members.malformed() ? TrackIdEcho(request) : json(EchoText(trackId))}};
  if (members.malformed() || !IsSlotTarget(target)) {
    reply.update(Refusal("invalidTrackId"));
  } else if (!PostToCore(CoreCommand(cmd::TrackRequestPluginSlots{target}))) {
    MarkQueueRefused(reply);
  } else {
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteTrackTogglePluginWindowRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackTogglePluginWindow";
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  TW_LOG(3, 1) << "[HOST] RX trackTogglePluginWindow trackId=" << target << " slot=" << slot << '\n';
  // "applied" stays false in every answer, since the ack goes out without waiting for the core to
  // act; success changes only "accepted" and "publishPending".
  json reply = {{"trackId", TrackIdEcho(request)}, {"slot", slot}, {"accepted", false}, {"applied", false},
                {"publishPending", false}};
  if (members.malformed() || !IsSlotTarget(target) || !IsInsertSlot(slot)) {
    reply.update(Refusal("invalidPluginWindowRequest"));
  } else if (GetRuntimeSong() == nullptr) {
    // Tested after the members, so a malformed request gets its own error even when no song is
    // loaded.
    reply.update(Refusal("songNotAvailable"));
  } else if (!PostForTarget(target, CoreCommand(cmd::TrackTogglePluginWindow{target, slot}))) {
    MarkQueueRefused(reply);
  } else {
    reply.update({{"ok", true}, {"accepted", true}, {"publishPending", true}});
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

// The template argument picks the command, the braces give op, highest index and error. Filter
// indices 0 to 3 pass; 4 is refused.
void ExecuteTrackSetNativeFilterParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeFilterParameter>(
      webView, request, {"trackSetNativeFilterParameter", 3, "invalidNativeFilterParameter"});
}
void ExecuteTrackSetNativeReverbParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeReverbParameter>(
      webView, request, {"trackSetNativeReverbParameter", 8, "invalidNativeReverbParameter"});
}
void ExecuteTrackSetNativeDelayParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeDelayParameter>(
      webView, request, {"trackSetNativeDelayParameter", 8, "invalidNativeDelayParameter"});
}
void ExecuteTrackSetNativeEqParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeEqParameter>(webView, request,
                                                     {"trackSetNativeEqParameter", 7, "invalidNativeEqParameter"});
}
void ExecuteTrackSetNativePhaserParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativePhaserParameter>(
      webView, request, {"trackSetNativePhaserParameter", 5, "invalidNativePhaserParameter"});
}
void ExecuteTrackSetNativeChorusParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeChorusParameter>(
      webView, request, {"trackSetNativeChorusParameter", 5, "invalidNativeChorusParameter"});
}
void ExecuteTrackSetNativeFlangerParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeFlangerParameter>(
      webView, request, {"trackSetNativeFlangerParameter", 5, "invalidNativeFlangerParameter"});
}
// With 0 as the highest index, parameter 0 is the only one accepted.
void ExecuteTrackSetNativeGainParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeGainParameter>(webView, request,
                                                       {"trackSetNativeGainParameter", 0, "invalidNativeGainParameter"});
}
void ExecuteTrackSetNativeCompressorParameterRequest(platform::WebView* webView, const json& request) {
  SetNativeParameter<cmd::TrackSetNativeCompressorParameter>(
      webView, request, {"trackSetNativeCompressorParameter", 6, "invalidNativeCompressorParameter"});
}

// Has its own body because it can also reset the loudness and is tied to a project session.
// Malformed requests are refused first, then those of another session.
void ExecuteTrackSetNativeMasteringParameterRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "trackSetNativeMasteringParameter";
  const int32_t target = ParseTrackIdField(request, "trackId");
  RequestMembers members(request);
  const int32_t slot = members.int32("slot", -1, IntegerForm::kNumberOrBoolean);
  const int32_t parameter = members.int32("parameter", -1, IntegerForm::kNumberOrBoolean);
  const uint64_t instance = members.uint64("instanceId", 0, IntegerForm::kNumber);
  const bool reset = members.boolean("resetLoudness", false);
  // A reset needs no value, so its fallback is a plain 0; when setting a parameter, NaN makes a
  // missing value fail the check.
  const double value = members.number("value", reset ? 0.0 : std::numeric_limits<double>::quiet_NaN());
  const uint64_t generation = members.uint64("sessionGeneration", 0, IntegerForm::kNumber);
  bool valid = !members.malformed() && IsSlotTarget(target) && IsInsertSlot(slot) && instance != 0;
  if (valid && !reset) {
    // Parameter 10 takes only the whole numbers 0, 1 and 2: 1.5 differs from its floor 1 and is
    // refused. The others take any finite value.
    valid = parameter >= 0 && parameter <= 10 && std::isfinite(value) &&
            (parameter != 10 || (value >= 0.0 && value <= 2.0 && value == std::floor(value)));
  }
  if (!valid) return PostWebAckReply(webView, kOp, Refusal("invalidNativeMasteringParameter"));
  const std::shared_ptr<Song> song = GetEngineSong();
  // 0 is the fallback for a missing generation, so it never matches, whatever the song holds. A
  // request made under generation 4 is stale once the song is at 5.
  if (!song || generation == 0 || generation != song->projectSessionGeneration.load()) {
    return PostWebAckReply(webView, kOp, Refusal("staleSession"));
  }
  cmd::TrackSetNativeMasteringParameter payload;
  payload.trackId = target;
  payload.slot = slot;
  payload.instanceId = instance;
  // The core tests the index only when the command sets a parameter.
  payload.parameter = static_cast<uint32_t>(parameter);
  payload.value = value;
  // Sent along so that the command still names the session it was checked against here.
  payload.sessionGeneration = generation;
  payload.resetLoudness = reset;
  PostWebAckReply(webView, kOp, {{"ok", PostToCore(CoreCommand(payload))}});
}

}  // namespace tw
