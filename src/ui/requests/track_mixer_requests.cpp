#include "ui/requests/track_mixer_requests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "bus/core_command.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// One continuous control of the strip: the number read from "value" becomes the float the
// command carries; false when the result is not a number the track can hold.
struct MixValue {
  const char* op;
  double fallback;
  bool (*convert)(double read, float& posted);
  // Which number "value" reports: the posted one (true) or the one read, on the paths before the
  // track is resolved and on the paths after.
  bool earlyRepliesPosted;
  bool lateRepliesPosted;
  CoreCommand (*command)(int32_t trackId, float value);
};

// Volume and gain: negative or not finite as a float gives 0, then the track's ceiling.
bool FactorUpTo(double read, float ceiling, float& posted) {
  const float f = static_cast<float>(read);
  posted = std::isfinite(f) && f >= 0.0f ? std::min(f, ceiling) : 0.0f;
  return true;
}

// Feedback and the page's pan: a NaN (only a request built in memory can carry one) has no
// place on the scale and is refused, as the track refuses it.
bool Clamped01(double read, float& posted) {
  if (std::isnan(read)) return false;
  posted = static_cast<float>(std::clamp(read, 0.0, 1.0));
  return true;
}

bool PanFromPage(double read, float& posted) {
  if (std::isnan(read)) return false;
  posted = static_cast<float>((std::clamp(read, -1.0, 1.0) + 1.0) * 0.5);
  return true;
}

const MixValue kVolume = {"setTrackVolume", 0.0,
    [](double v, float& out) { return FactorUpTo(v, Track::kMaxTrackVolume, out); }, false, true,
    [](int32_t id, float v) { return CoreCommand(cmd::TrackSetVolume{id, v, 0}); }};
const MixValue kGain = {"setTrackGain", 0.0,
    [](double v, float& out) { return FactorUpTo(v, Track::kMaxTrackGain, out); }, false, true,
    [](int32_t id, float v) { return CoreCommand(cmd::TrackSetGain{id, v, 0}); }};
const MixValue kPan = {"setTrackPan", 0.0, PanFromPage, false, false,
    [](int32_t id, float v) { return CoreCommand(cmd::TrackSetPan{id, v, 0}); }};
const MixValue kFeedback = {"setTrackFeedback", 1.0, Clamped01, true, true,
    [](int32_t id, float v) { return CoreCommand(cmd::TrackSetFeedback{id, v}); }};

// The track of a Song-first request, or the refusal code. `id` is set when there is none.
const char* ResolveTrack(const json& request, int32_t& id) {
  Song* song = GetRuntimeSong();
  if (song == nullptr) return "songNotAvailable";
  id = ResolveRequestTrackId(song, request);
  return id < 0 ? "trackNotFound" : nullptr;
}

void SetMixValue(platform::WebView* webView, const json& request, const MixValue& mix) {
  RequestMembers members(request);
  const double read = members.number("value", mix.fallback);
  float posted = 0.0f;
  const bool usable = mix.convert(read, posted);
  json reply = {{"trackId", TrackIdEcho(request)}, {"value", mix.earlyRepliesPosted ? json(posted) : json(read)}};
  int32_t id = -1;
  const char* error = "invalidRequest";
  if (usable && !members.malformed() && !TrackIndexMalformed(request)) error = ResolveTrack(request, id);
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    reply["value"] = mix.lateRepliesPosted ? json(posted) : json(read);
    PostWithRefresh(reply, id, mix.command(id, posted));
  }
  PostWebAckReply(webView, mix.op, std::move(reply));
}

// The indexed controls: the index member is tested first, with its own refusal.
struct IndexedControl {
  const char* op;
  const char* indexKey;
  int32_t count;
  const char* indexError;
};

// Reads the index ("band" or "slot"); the refusal code when it is unusable, else null.
const char* ReadControlIndex(const json& request, const IndexedControl& control, int32_t& index) {
  index = -1;
  if (ReadInt32Member(request, control.indexKey, IntegerForm::kNumberOrBoolean, index) == MemberRead::kWrongType) {
    return control.indexError;
  }
  return index >= 0 && index < control.count ? nullptr : control.indexError;
}

void SetIndexedLevel(platform::WebView* webView, const json& request, const IndexedControl& control, double fallback,
                     CoreCommand (*command)(int32_t id, int32_t index, float value)) {
  int32_t index = -1;
  const char* error = ReadControlIndex(request, control, index);
  RequestMembers members(request);
  float value = 0.0f;
  const bool usable = Clamped01(members.number("value", fallback), value);
  json reply = {{"trackId", TrackIdEcho(request)}, {control.indexKey, index}, {"value", value}};
  if (error == nullptr && (!usable || members.malformed() || TrackIndexMalformed(request))) error = "invalidRequest";
  int32_t id = -1;
  if (error == nullptr) error = ResolveTrack(request, id);
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    PostWithRefresh(reply, id, command(id, index, value));
  }
  PostWebAckReply(webView, control.op, std::move(reply));
}

constexpr IndexedControl kEq = {"setTrackEq", "band", 3, "invalidBand"};
constexpr IndexedControl kFx = {"setTrackFx", "slot", 4, "invalidSlot"};
constexpr IndexedControl kFxPre = {"setTrackFxPre", "slot", 4, "invalidSlot"};

}  // namespace

void ExecuteSetTrackVolumeRequest(platform::WebView* webView, const json& request) { SetMixValue(webView, request, kVolume); }
void ExecuteSetTrackGainRequest(platform::WebView* webView, const json& request) { SetMixValue(webView, request, kGain); }
void ExecuteSetTrackPanRequest(platform::WebView* webView, const json& request) { SetMixValue(webView, request, kPan); }
void ExecuteSetTrackFeedbackRequest(platform::WebView* webView, const json& request) {
  SetMixValue(webView, request, kFeedback);
}

void ExecuteSetTrackEqRequest(platform::WebView* webView, const json& request) {
  SetIndexedLevel(webView, request, kEq, 0.5,
                  [](int32_t id, int32_t band, float v) { return CoreCommand(cmd::TrackSetEqBand{id, band, v}); });
}

void ExecuteSetTrackFxRequest(platform::WebView* webView, const json& request) {
  SetIndexedLevel(webView, request, kFx, 0.0,
                  [](int32_t id, int32_t send, float v) { return CoreCommand(cmd::TrackSetFxSend{id, send, v, 0}); });
}

void ExecuteSetTrackFxPreRequest(platform::WebView* webView, const json& request) {
  int32_t slot = -1;
  const char* error = ReadControlIndex(request, kFxPre, slot);
  RequestMembers members(request);
  const bool isPre = members.boolean("isPre", false);
  json reply = {{"trackId", TrackIdEcho(request)}, {"slot", slot}, {"isPre", isPre}};
  if (error == nullptr && (members.malformed() || TrackIndexMalformed(request))) error = "invalidRequest";
  int32_t id = -1;
  if (error == nullptr) error = ResolveTrack(request, id);
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    PostWithRefresh(reply, id, CoreCommand(cmd::TrackSetFxSendEnabled{id, slot, isPre}));
  }
  PostWebAckReply(webView, kFxPre.op, std::move(reply));
}

}  // namespace tw
