/*
 * Turns a page's edit of one layer into a core command and decides who answers the page. A named
 * parameter is looked up in a table whose rows clamp or convert the JSON value and fill the
 * command; the range and warp edits share a resolver that also demands an audio clip. The order
 * matters: typed members are read first, then checked for malformed ones, then the layer is
 * resolved and the command posted. A refusal or a full queue is answered here at once. After a
 * successful post, a request whose command carries a non-empty id is parked for the core thread,
 * and other requests get a reply saying queued, not applied.
 */
#include "ui/requests/layer_param_requests.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/warp/warp_marker.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/layer_target.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// A double as a float, limited to the float range first: a page's 1e300 is the largest float,
// not an undefined conversion.
float ToFloat(double x) {
  // A NaN fails both comparisons below and would reach the command as it is, so it becomes 0 here.
  if (std::isnan(x)) return 0.0f;
  constexpr double kMax = std::numeric_limits<float>::max();
  // An infinity is caught by the same comparisons and ends at the largest finite float of its
  // sign, so the result is finite for every input.
  return static_cast<float>(x > kMax ? kMax : (x < -kMax ? -kMax : x));
}

// A JSON integer as int32 (saturated), anything else 0.
int32_t IntegerOrZero(const json& value) {
  // nlohmann's is_number_integer() also holds for unsigned values, so this test comes first:
  // 18446744073709551615 read as int64_t would turn into -1 instead of saturating at the top.
  if (value.is_number_unsigned()) return SaturateToInt32(value.get<uint64_t>());
  if (value.is_number_integer()) return SaturateToInt32(value.get<int64_t>());
  // Floats end here too, even whole ones: 1.0 gives 0.
  return 0;
}

// What building one parameter's command needs.
struct ParamInput {
  // These refer to locals of the handler and hold only while the build function runs, so a row
  // copies whatever its command keeps.
  const LayerTargetInfo& target;
  const json& value;
  const std::string& requestId;
};

// Gives the command its own copy of the id, because the command outlives the handler's string. The
// box is made for an empty id as well.
HeapBox<std::string> RequestIdBox(const ParamInput& in) { return HeapBox<std::string>::make(in.requestId); }

// Fills the command of one parameter; false with `error` for a value the parameter refuses.
using BuildParam = bool (*)(const ParamInput& in, CoreCommand& out, const char*& error);

// Starts a command of type P with the resolved address of the layer, not with the page's text. P
// must have trackId, sceneIndex and layerId; the row sets the remaining fields afterwards.
template <class P>
P Addressed(const ParamInput& in) {
  P p;
  p.trackId = in.target.trackId;
  p.sceneIndex = in.target.sceneIndex;
  p.layerId = in.target.layerId;
  return p;
}

// Shared by the three bar-count parameters. A value that is not a number counts as 1 bar. A value
// of 0.1 becomes 1 on a layer with a clip and 0.25 on one without; 5000 becomes 1024 on both.
double BarsValue(const ParamInput& in) {
  // A MIDI layer may be shorter than a bar; an audio layer's clip is at least one.
  return ClampDouble(JsonNumberOr(in.value, 1.0), in.target.hasClip ? 1.0 : 0.25, 1024.0);
}

// One parameter the page can set: its name, who answers, and how its command is made. `deferred`
// and the command's requestId belong together. A row marked true must fill p.requestId, because
// the handler then parks the request and sends no reply of its own, leaving the core thread only
// that id to answer by.
struct ParamRow {
  std::string_view name;
  bool deferred;  // the core thread answers a request that carries an id
  BuildParam build;
};

// Searched from the top by exact name, so a second row with the same name would never be reached.
// The lambdas capture nothing, which is what lets them convert to the plain BuildParam pointer.
// Two pairs of names build the same command: "playbackBpm" with "speed", and "playbackBars" with
// "bars".
const ParamRow kParams[] = {
    {"gain", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetGain>(in);
       const float gain = ToFloat(JsonNumberOr(in.value, 1.0));
       // Limited to 0..18: -2 gives 0 and 40 gives 18. A value that is not a number has already
       // become 1.
       p.gain = gain < 0.0f ? 0.0f : (gain > 18.0f ? 18.0f : gain);
       out = CoreCommand(p);
       return true;
     }},
    {"volume", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetVolume>(in);
       p.volume = ClampFloat(ToFloat(JsonNumberOr(in.value, 1.0)), 0.0f, 2.0f);
       out = CoreCommand(p);
       return true;
     }},
    {"pan", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPan>(in);
       // Maps the page's -1..1 to 0..1: -1 gives 0, 0 gives 0.5, and 0.5 gives (0.5 + 1) * 0.5 =
       // 0.75. Clamping comes first, so the result cannot leave 0..1.
       p.pan01 = static_cast<float>((ClampDouble(JsonNumberOr(in.value, 0.0), -1.0, 1.0) + 1.0) * 0.5);
       out = CoreCommand(p);
       return true;
     }},
    {"fadeIn", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetFadeIn>(in);
       // Rounded to a whole number after the clamp: 99.6 gives 100. The limits are whole
       // themselves, so rounding cannot step past them. "fadeOut" follows the same rule.
       p.fadeIn = static_cast<float>(std::round(ClampDouble(JsonNumberOr(in.value, 0.0), 0.0, 44100.0)));
       out = CoreCommand(p);
       return true;
     }},
    {"fadeOut", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetFadeOut>(in);
       p.fadeOut = static_cast<float>(std::round(ClampDouble(JsonNumberOr(in.value, 0.0), 0.0, 44100.0)));
       out = CoreCommand(p);
       return true;
     }},
    {"reverse", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetReverse>(in);
       p.reverse = JsonBoolOr(in.value, false);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"reverseSyncMode", false, [](const ParamInput& in, CoreCommand& out, const char*& error) {
       // The fallback of -1 fails the test below, so a missing or non-numeric value is refused
       // just as 2 is. The comparison is made on doubles: 1.0 passes, 0.5 does not, and the later
       // cast to int32_t is exact.
       const double mode = JsonNumberOr(in.value, -1.0);
       if (mode != 0.0 && mode != 1.0) {
         error = "invalidLayerParam";
         return false;
       }
       auto p = Addressed<cmd::LayerSetReverseSyncMode>(in);
       p.mode = static_cast<int32_t>(mode);
       out = CoreCommand(p);
       return true;
     }},
    {"mute", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerToggleMute>(in);
       // The command carries the state the page wants, not a bare request to flip it; a missing
       // value means false. "solo" works the same way.
       p.wanted = JsonBoolOr(in.value, false);
       out = CoreCommand(p);
       return true;
     }},
    {"solo", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerToggleSolo>(in);
       p.wanted = JsonBoolOr(in.value, false);
       out = CoreCommand(p);
       return true;
     }},
    {"timeStretchEnabled", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetTimeStretch>(in);
       p.enabled = JsonBoolOr(in.value, false);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"tuneSemitones", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetTune>(in);
       // Clamped to two octaves either way, then rounded to hundredths of a semitone: 1.23456
       // becomes 123.456, then 123, then 1.23. A value of 30 gives 24.
       p.semitones = std::round(ClampDouble(JsonNumberOr(in.value, 0.0), -24.0, 24.0) * 100.0) / 100.0;
       out = CoreCommand(p);
       return true;
     }},
    {"playbackBpm", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlaybackBpm>(in);
       // A value that is not a number becomes 1, the lowest tempo allowed, and is not refused.
       p.bpm = ClampDouble(JsonNumberOr(in.value, 1.0), 1.0, 999.0);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"speed", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlaybackBpm>(in);
       // The value goes into the bpm field as it is, under the same limits as "playbackBpm": 0.5
       // becomes 1.
       p.bpm = ClampDouble(JsonNumberOr(in.value, 1.0), 1.0, 999.0);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"playbackBars", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlaybackBars>(in);
       p.bars = BarsValue(in);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"bars", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlaybackBars>(in);
       p.bars = BarsValue(in);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"originalBars", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetOriginalBars>(in);
       p.bars = BarsValue(in);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"startPoint", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetStartPoint>(in);
       // Only the float range is enforced here. The point is not compared with the clip's length
       // or with the other points, and negative values pass; the same goes for "endPoint" and
       // "playStartPoint".
       p.frame = ToFloat(JsonNumberOr(in.value, 0.0));
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"endPoint", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetEndPoint>(in);
       p.frame = ToFloat(JsonNumberOr(in.value, 0.0));
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"playStartPoint", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlayStartPoint>(in);
       p.frame = ToFloat(JsonNumberOr(in.value, 0.0));
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"startMode", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetStartMode>(in);
       // Saturated but not matched against a set of modes, so the command can carry any int32.
       p.mode = IntegerOrZero(in.value);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"regionEnabled", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetRegionEnabled>(in);
       p.enabled = JsonBoolOr(in.value, false);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"allowMidiNoteTailsAcrossLoop", false,
     [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetMidiNoteTails>(in);
       p.allow = JsonBoolOr(in.value, false);
       out = CoreCommand(p);
       return true;
     }},
    {"midiTailOverlapMode", false, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetMidiTailOverlapMode>(in);
       p.mode = IntegerOrZero(in.value);
       out = CoreCommand(p);
       return true;
     }},
    {"playMode", true, [](const ParamInput& in, CoreCommand& out, const char*&) {
       auto p = Addressed<cmd::LayerSetPlayMode>(in);
       // Takes a boolean as well as an integer. Without the first branch IntegerOrZero would turn
       // true into 0.
       p.mode = in.value.is_boolean() ? (in.value.get<bool>() ? 1 : 0) : IntegerOrZero(in.value);
       p.requestId = RequestIdBox(in);
       out = CoreCommand(p);
       return true;
     }},
    {"waveformViewState", false, [](const ParamInput& in, CoreCommand& out, const char*& error) {
       // The only parameter whose value must be an object, since its two settings are looked up as
       // members. Both members are optional.
       if (!in.value.is_object()) {
         error = "invalidLayerParam";
         return false;
       }
       auto p = Addressed<cmd::LayerSetWaveformView>(in);
       const json* zoom = FindMember(in.value, "zoomX");
       const json* center = FindMember(in.value, "viewCenter");
       // The null test covers an absent member and JsonNumberOr one of the wrong type; both give
       // the default. {"zoomX": 500} therefore sends zoom 128 and centre 0.5.
       p.zoomX = ClampDouble(zoom != nullptr ? JsonNumberOr(*zoom, 1.0) : 1.0, 1.0, 128.0);
       p.viewCenter = ClampDouble(center != nullptr ? JsonNumberOr(*center, 0.5) : 0.5, 0.0, 16.0);
       out = CoreCommand(p);
       return true;
     }},
};

// Case-sensitive. The pointer leads into the static table, so it stays valid after the call; null
// means an unknown name.
const ParamRow* FindParam(const std::string& name) {
  for (const ParamRow& row : kParams) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Adds the flags of a command that is in the queue but has not been carried out, which is why "ok"
// is true while "applied" is false.
json Queued(json payload) {
  payload["ok"] = true;
  payload["accepted"] = true;
  payload["applied"] = false;
  payload["publishPending"] = true;
  return payload;
}

// The ids of "layer:setRange" and "layer:setWarpState" and the layer they name, which must have
// a clip; false after the refusal was answered through `refuse`.
template <class Refuse>
bool ResolveAudioLayer(RequestMembers& members, const json& request, LayerTargetInfo& target, Refuse refuse) {
  // The track is read straight from the request, not through `members`, so it has no part in the
  // malformed() check below.
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(members.string("sceneId"));
  const int layerValue = ParseLayerIdString(members.string("layerId"));
  // Checked after the last typed read, because `members` gathers the failures of the two ids above
  // and also of the members the caller read before the call, such as "start" or "enabled".
  if (members.malformed()) {
    refuse("invalidRequest");
    return false;
  }
  // Held as a shared_ptr so that the song cannot be freed during the lookup.
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!ResolveLayerTargetInfo(song.get(), trackId, sceneIndex, layerValue, target)) {
    refuse("invalidLayerTarget");
    return false;
  }
  if (!target.hasClip) {
    refuse("audioClipNotAvailable");
    return false;
  }
  return true;
}

// One warp marker of the request: an object with an integer "sourceFrame" and a finite number
// "targetBeat".
bool ReadWarpMarker(const json& entry, WarpMarker& out) {
  if (!entry.is_object()) return false;
  // When the beat is refused afterwards, `out` is left half filled; the caller then drops the
  // whole list.
  if (ReadInt64Member(entry, "sourceFrame", IntegerForm::kInteger, out.SourceFrame) != MemberRead::kRead) return false;
  double beat = 0.0;
  if (ReadDoubleMember(entry, "targetBeat", false, beat) != MemberRead::kRead || !std::isfinite(beat)) return false;
  out.TargetBeat = beat;
  return true;
}

}  // namespace

// Unsigned goes first for the same reason as in IntegerOrZero: a value above the int64_t range
// would come out negative. Integers beyond 2^53 are rounded to the nearest double. A number
// written as a string, such as "5", takes the fallback.
double JsonNumberOr(const json& value, double fallback) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return fallback;
}

// A float takes the fallback even when it is not zero: 1.0 with a fallback of false gives false.
bool JsonBoolOr(const json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  return fallback;
}

namespace {

// The request being handled is answered by the core thread once the layer shows the edit (or
// the edit is refused); it waits parked until that answer reaches the page.
void LeaveAnswerToCore() {
  // The request is parked together with the generation of the session it belongs to, or 0 when
  // there is no song.
  Song* song = GetRuntimeSong();
  ParkCurrentWebRequest(song != nullptr ? song->projectSessionGeneration.load() : 0);
}

}  // namespace

// Expects lo <= hi; the lower limit is tested first.
double ClampDouble(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

float ClampFloat(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Handles one named parameter from reading to reply. Each early return before the post sends an
// error, and by then nothing has been queued, so a refused request leaves the layer as it was.
void ExecuteLayerSetParamRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  // The track is read as text here, the page's only form for this request.
  const std::string trackText = members.string("trackId");
  const std::string sceneText = members.string("sceneId");
  const std::string layerText = members.string("layerId");
  const std::string param = members.string("param");
  const json* found = FindMember(request, "value");
  // A request without "value" is treated as null. The readers then give their defaults, such as
  // gain 1, while "reverseSyncMode" and "waveformViewState" refuse it.
  const json value = found != nullptr ? *found : json();
  const std::string requestId = GetCurrentWebRequestId();
  TW_LOG(3, 3) << "[WV2] layer:setParam RX trackIdStr='" << trackText << "' sceneIdStr='" << sceneText
               << "' layerIdStr='" << layerText << "' param='" << param << "' value=" << JsonNumberOr(value, 0.0) << '\n';
  // Made before the first check, because every reply below, refusals included, echoes the
  // request's ids.
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyLayerSetParamError(webView, echo, param, "invalidRequest");
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const int layerValue = ParseLayerIdString(layerText);
  // A negative number marks an id that could not be read. This case and an unresolved layer are
  // answered without naming a specific error code.
  if (trackId < 0 || sceneIndex < 0 || layerValue < 0) return ReplyLayerSetParamError(webView, echo, param);
  const std::shared_ptr<Song> song = GetEngineSong();
  LayerTargetInfo target;
  if (!ResolveLayerTargetInfo(song.get(), trackId, sceneIndex, layerValue, target)) {
    return ReplyLayerSetParamError(webView, echo, param);
  }
  TW_LOG(3, 3) << "[WV2] layer:setParam track=" << target.trackId << " scene=" << target.sceneIndex
               << " layerId=" << target.layerId << " layerRawId=" << target.layerRawId << " param=" << param
               << " value=" << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
  const ParamRow* row = FindParam(param);
  if (row == nullptr) {
    std::fprintf(stderr, "[WV2] layer:setParam param desconocido: %s\n", param.c_str());
    return ReplyLayerSetParamError(webView, echo, param, "unknownParam");
  }
  CoreCommand command;
  // Stays null unless the row refuses; both rows that can refuse set it before returning false.
  const char* error = nullptr;
  if (!row->build(ParamInput{target, value, requestId}, command, error)) {
    return ReplyLayerSetParamError(webView, echo, param, error);
  }
  json payload = LayerRequestEchoJson(echo);
  payload["param"] = EchoText(param);
  if (!PostToCore(command)) {
    // The command never reached the core thread, so no answer can come from there; this reply is
    // sent even for a deferred parameter.
    MarkQueueRefused(payload);
    return PostWebAckReply(webView, "layer:setParam", std::move(payload));
  }
  // The core thread answers a deferred parameter once the layer shows it.
  if (row->deferred && !requestId.empty()) return LeaveAnswerToCore();
  // Reached by the parameters that are not deferred, and by deferred ones whose request has no id
  // to answer to.
  PostWebAckReply(webView, "layer:setParam", Queued(std::move(payload)));
}

void ExecuteLayerSetRangeRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  // Both numbers are read before ResolveAudioLayer because that is where malformed() is checked; a
  // typed read placed after it would have its failure missed.
  const double start = members.number("start", 0.0);
  const double end = members.number("end", 1.0);
  const std::string requestId = GetCurrentWebRequestId();
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  LayerTargetInfo target;
  if (!ResolveAudioLayer(members, request, target,
                         [&](const char* code) { ReplyLayerSetRangeError(webView, echo, code); })) {
    return;
  }
  cmd::LayerSetRange range;
  range.trackId = target.trackId;
  range.sceneIndex = target.sceneIndex;
  range.layerId = target.layerId;
  // The two ends are passed on as given, limited only to the float range; their order and the
  // clip's length are not checked here.
  range.start = ToFloat(start);
  range.end = ToFloat(end);
  range.requestId = HeapBox<std::string>::make(requestId);
  if (!PostToCore(CoreCommand(range))) {
    json payload = LayerRequestEchoJson(echo);
    MarkQueueRefused(payload);
    return PostWebAckReply(webView, "layer:setRange", std::move(payload));
  }
  // With an id the core thread answers once the layer shows the range.
  if (!requestId.empty()) return LeaveAnswerToCore();
  PostWebAckReply(webView, "layer:setRange", Queued(LayerRequestEchoJson(echo)));
}

// The whole marker list is checked before anything is posted, so one bad entry refuses the edit
// and no partial list reaches the core.
void ExecuteLayerSetWarpStateRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const bool enabled = members.boolean("enabled", false);
  const bool preserveSelection = members.boolean("preserveMusicalSelection", false);
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  // Returns void, so `return refuse(...)` answers the page and leaves the handler in one step.
  auto refuse = [&](const char* code) { ReplyLayerSetWarpStateError(webView, echo, code); };
  LayerTargetInfo target;
  if (!ResolveAudioLayer(members, request, target, refuse)) return;
  std::vector<WarpMarker> markers;
  // Without "markers" the command carries an empty list, the same as for "markers": [].
  if (const json* list = FindMember(request, "markers")) {
    if (!list->is_array()) return refuse("invalidWarpMarkers");
    // Tested before reserve(), so an oversized list costs no allocation. Exactly kMaxWarpMarkers
    // entries still pass.
    if (list->size() > Layer::kMaxWarpMarkers) return refuse("tooManyWarpMarkers");
    markers.reserve(list->size());
    for (const json& entry : *list) {
      WarpMarker marker;
      if (!ReadWarpMarker(entry, marker)) return refuse("invalidWarpMarkers");
      markers.push_back(marker);
    }
  }
  cmd::LayerSetWarpState set;
  set.trackId = target.trackId;
  set.sceneIndex = target.sceneIndex;
  set.layerId = target.layerId;
  set.enabled = enabled;
  // The vector is moved into the box; `markers` must not be used after this.
  set.markers = HeapBox<std::vector<WarpMarker>>::make(std::move(markers));
  set.preserveMusicalSelection = preserveSelection;
  const std::string requestId = GetCurrentWebRequestId();
  set.requestId = HeapBox<std::string>::make(requestId);
  if (!PostToCore(CoreCommand(set))) return refuse("queueUnavailableOrFull");
  // With an id the core thread answers, the edit refused or shown: one reply per request.
  if (!requestId.empty()) return LeaveAnswerToCore();
  PostWebAckReply(webView, "layer:setWarpState", Queued(LayerRequestEchoJson(echo)));
}

}  // namespace tw
