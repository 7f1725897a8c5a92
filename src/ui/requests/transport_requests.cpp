/*
 * Handles the page's transport, tempo, swing, stretch and metronome requests by turning each one
 * into a command for the core. The type is looked up in a table, and its kind decides which
 * availability checks run and how the members are read. The command and its prepared replies then
 * go to one helper, which posts the command and picks the reply by whether the queue took it. A
 * success reply therefore means queued, not applied. Importing a click sound stands apart: it
 * opens a file dialog and replies with the outcome of the import itself.
 */
#include "ui/requests/transport_requests.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "engine/metronome_click.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/web_message.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_json.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// One request: the check before posting, the command, and the replies.
struct Outcome {
  // Moved out when posted, so nothing may read it afterwards; the replies are built beforehand for
  // that reason.
  CoreCommand command;
  json queued;        // the success reply; null sends nothing
  json failureExtra;  // members added to the queue-failure reply
};

// Members of extra are written last, so one named "ok" or "error" would replace the standard
// value.
void ReplyError(platform::WebView* webView, const std::string& op, const char* error, json extra = json::object()) {
  json reply = {{"ok", false}, {"error", error}};
  for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = it.value();
  PostWebAckReply(webView, op, std::move(reply));
}

// Sends one reply at most: queued after a successful post, or the queue-failure reply with
// failureExtra. A null queued silences only the success case; a failed post is still reported.
void PostAndReply(platform::WebView* webView, const std::string& op, Outcome outcome) {
  if (TryPostRequestCommand(std::move(outcome.command))) {
    if (!outcome.queued.is_null()) PostWebAckReply(webView, op, std::move(outcome.queued));
    return;
  }
  ReplyQueueUnavailable(webView, op, std::move(outcome.failureExtra));
}

bool HasMetronome() {
  Song* song = GetRuntimeSong();
  return song != nullptr && song->metro != nullptr;
}

// With a cached state the page gets it at once as an ordinary event message. Otherwise the core is
// asked for it and nothing is sent from here; if that post fails too, the only trace is a verbose
// log line.
void GetMetronomeState(platform::WebView* webView) {
  MetronomeStateChanged cached;
  if (TryGetCachedMetronomeState(cached)) {
    UiEvent event = UiEvent::From(cached);
    json message;
    if (UiEventToJson(event, message)) PostJsonToWebView(webView, std::move(message));
    return;
  }
  if (!TryPostRequestCommand(CoreCommand(cmd::RequestMetronomeState{})) && IsVerboseLogEnabled(1)) {
    LogLine(1, __func__, __LINE__).stream()
        << "[WV2][WARN] getMetronomeState dropped RequestMetronomeState (no cached state available)\n";
  }
}

// Accepts either "ratio" or "swing"; when both are present "ratio" wins and "swing" is not read.
void GlobalMidiSwing(platform::WebView* webView, const std::string& op, const json& request) {
  RequestMembers members(request);
  double ratio = 0.0;
  const bool hasRatio = FindMember(request, "ratio") != nullptr;
  if (hasRatio) {
    ratio = members.number("ratio", 0.0);
  } else {
    const double swing = members.number("swing", 0.0);
    // Has to come before the clamp, which would turn an infinite swing into a valid-looking 0 or
    // 1.
    if (!std::isfinite(swing)) return ReplyError(webView, op, "invalidSwing");
    // Maps swing 0..1 onto ratio 0.5..0.667: a swing of 0.5 gives 0.5 / 6 + 0.5 = 0.583. Only a
    // direct "ratio" can reach the upper limit of 0.75 below.
    ratio = std::clamp(swing, 0.0, 1.0) / 6.0 + 0.5;
  }
  const int resolution = std::clamp(members.int32("resolution", 0, IntegerForm::kNumber), 0, 2);
  // Checked after the last member is read, so that one test covers them all before anything is
  // posted.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  if (!std::isfinite(ratio)) return ReplyError(webView, op, "invalidSwingRatio");
  // The replies carry this limited value rather than the requested one: a ratio of 0.9 is queued
  // and reported as 0.75.
  const float stored = static_cast<float>(std::clamp(ratio, 0.5, 0.75));
  PostAndReply(webView, op,
               {CoreCommand(cmd::GlobalMidiSwingSet{stored, resolution}),
                {{"ok", true}, {"ratio", stored}, {"resolution", resolution}},
                {{"ratio", stored}, {"resolution", resolution}}});
}

}  // namespace

// Returns false only for a type missing from the table, with nothing posted or replied, so the
// caller can try elsewhere. A refused or failed request still returns true, because it has been
// dealt with here.
bool ExecuteTransportAndMetronomeWebRequest(platform::WebView* webView, const std::string& type,
                                            const json& request) {
  enum class Kind { kSongCommand, kMetronome, kRoute, kSwing, kTimeStretch, kTempo, kCapture, kState };
  static const std::unordered_map<std::string, Kind> kTypes = {
      {"transportPlay", Kind::kSongCommand},  {"transportPause", Kind::kSongCommand},
      {"transportToggle", Kind::kSongCommand}, {"transportStop", Kind::kSongCommand},
      {"transportFullStop", Kind::kSongCommand}, {"midiPanic", Kind::kSongCommand},
      {"tempo:set", Kind::kTempo},             {"globalTimeStretch:set", Kind::kTimeStretch},
      {"globalMidiSwing:set", Kind::kSwing},   {"tempo:reset", Kind::kSongCommand},
      {"tempo:tap", Kind::kSongCommand},       {"bpmNote:captureBase", Kind::kCapture},
      {"metronome:setEnabled", Kind::kMetronome}, {"metronome:setVolume", Kind::kMetronome},
      {"metronome:setRoute", Kind::kRoute},    {"getMetronomeState", Kind::kState}};
  const auto found = kTypes.find(type);
  if (found == kTypes.end()) return false;
  const Kind kind = found->second;
  const json ok = {{"ok", true}};
  // Comes before the song checks because a cached state can be answered without looking at the
  // song.
  if (kind == Kind::kState) {
    GetMetronomeState(webView);
    return true;
  }
  // Tested ahead of the general song check, so a missing song is reported here as
  // "metronomeNotAvailable". The route request has its own kind and passes only the song check.
  if (kind == Kind::kMetronome) {
    if (!HasMetronome()) {
      ReplyError(webView, type, "metronomeNotAvailable");
      return true;
    }
    RequestMembers members(request);
    if (type == "metronome:setEnabled") {
      const bool enabled = members.boolean("enabled", false);
      if (members.malformed()) {
        RefuseMalformedRequest(webView, type);
        return true;
      }
      // The command carries the muted flag, the inverse of the request: enabled true is sent as 0.
      // The replies keep the page's own sense.
      PostAndReply(webView, type,
                   {CoreCommand(cmd::MetronomeSetMuted{static_cast<uint8_t>(enabled ? 0 : 1)}),
                    {{"ok", true}, {"enabled", enabled}}, {{"enabled", enabled}}});
    } else {
      const float volume = static_cast<float>(members.number("volume", 1.0));
      if (members.malformed()) {
        RefuseMalformedRequest(webView, type);
        return true;
      }
      PostAndReply(webView, type,
                   {CoreCommand(cmd::MetronomeSetVolume{volume}), {{"ok", true}, {"volume", volume}},
                    {{"volume", volume}}});
    }
    return true;
  }
  // The kinds below all need a song. A refused capture also carries a null "baseBpm", as its
  // queue-failure reply does.
  if (GetRuntimeSong() == nullptr) {
    ReplyError(webView, type, "songNotAvailable",
               kind == Kind::kCapture ? json{{"baseBpm", nullptr}} : json::object());
    return true;
  }
  switch (kind) {
    case Kind::kTempo: {
      RequestMembers members(request);
      const double bpm = members.number("bpm", 120.0);
      if (members.malformed()) {
        RefuseMalformedRequest(webView, type);
        break;
      }
      PostAndReply(webView, type, {CoreCommand(cmd::TempoSet{.bpm = bpm}), {{"ok", true}, {"bpm", bpm}}, {{"bpm", bpm}}});
      break;
    }
    case Kind::kTimeStretch: {
      // Stricter than the other switches: a missing or non-boolean "enabled" is refused instead of
      // falling back to a default, and get<bool>() is reached only with a real boolean.
      auto enabled = request.find("enabled");
      if (enabled == request.end() || !enabled->is_boolean()) {
        ReplyError(webView, type, "invalidEnabled");
        break;
      }
      const bool on = enabled->get<bool>();
      PostAndReply(webView, type,
                   {CoreCommand(cmd::GlobalTimeStretchSet{static_cast<uint8_t>(on ? 1 : 0)}),
                    {{"ok", true}, {"enabled", on}}, json::object()});
      break;
    }
    case Kind::kSwing:
      GlobalMidiSwing(webView, type, request);
      break;
    case Kind::kRoute: {
      RequestMembers members(request);
      const bool toPfl = members.boolean("toPfl", true);
      if (members.malformed()) {
        RefuseMalformedRequest(webView, type);
        break;
      }
      PostAndReply(webView, type,
                   {CoreCommand(cmd::MetronomeSetRoute{static_cast<uint8_t>(toPfl ? 1 : 0)}),
                    {{"ok", true}, {"toPfl", toPfl}}, {{"toPfl", toPfl}}});
      break;
    }
    case Kind::kCapture:
      // The pump answers once the core has captured the tempo.
      PostAndReply(webView, type, {CoreCommand(cmd::BpmNoteCaptureBase{}), nullptr, {{"baseBpm", nullptr}}});
      break;
    // Only kSongCommand arrives here, since the metronome and state kinds have already returned.
    default: {
      // Stop is the starting value and "transportStop" has no branch of its own. A new song
      // command added to the table without a branch below would therefore stop the transport.
      Outcome outcome{CoreCommand(cmd::TransportStop{}), ok, json::object()};
      if (type == "transportPlay") {
        outcome.command = CoreCommand(cmd::TransportPlay{0});
      } else if (type == "transportPause") {
        outcome.command = CoreCommand(cmd::TransportPause{});
      } else if (type == "transportFullStop") {
        outcome.command = CoreCommand(cmd::TransportFullStop{});
        outcome.queued = {{"ok", true}, {"accepted", true}, {"applied", false}};
      } else if (type == "transportToggle") {
        outcome.command = CoreCommand(cmd::TransportToggle{});
        outcome.queued = {{"ok", true}, {"accepted", true}, {"applied", false}, {"operation", "toggle"}};
        outcome.failureExtra = {{"operation", "toggle"}};
      } else if (type == "midiPanic") {
        outcome.command = CoreCommand(cmd::MidiPanic{});
        // Null means a queued panic gets no reply.
        outcome.queued = nullptr;
      } else if (type == "tempo:reset") {
        outcome.command = CoreCommand(cmd::TempoReset{});
      } else if (type == "tempo:tap") {
        outcome.command = CoreCommand(cmd::TempoTap{});
      }
      PostAndReply(webView, type, std::move(outcome));
      break;
    }
  }
  return true;
}

// Does not use the command queue. The guard lives until the function returns, so it covers the
// import as well as the dialog.
void ExecuteMetronomeImportSoundRequest(platform::WebView* webView) {
  const char* op = "metronome:importSound";
  RequestDialogGuard dialog(op);
  // "cancelled" false lets the page tell a busy dialog from one the user closed.
  if (!dialog.held()) return PostDialogBusyReply(webView, op, {{"cancelled", false}});
  const DialogResult chosen = ShowOpenAudioFileDialog("Import metronome sound", GetAppBasePath().string());
  // No result and an empty path are both reported as a cancel, without an "error" member.
  if (!chosen || chosen->empty()) {
    PostWebAckReply(webView, op, {{"ok", false}, {"cancelled", true}});
    return;
  }
  std::string displayName;
  std::string error;
  if (!ImportMetronomeUserSound(*chosen, &displayName, &error)) {
    PostWebAckReply(webView, op, {{"ok", false}, {"cancelled", false}, {"error", error}});
    return;
  }
  PostWebAckReply(webView, op,
                  {{"ok", true}, {"cancelled", false}, {"soundId", "USER"}, {"displayName", displayName},
                   {"sourcePath", *chosen}});
}

}  // namespace tw
