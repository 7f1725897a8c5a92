/*
 * Carries the page's changes to the master and PFL buses over to the core. A handler reads its
 * members, refuses malformed ones before anything is posted, posts a command with
 * TryPostRequestCommand and then answers under its op name. Preferences are saved after the queue
 * has taken the command, so a refused post leaves the stored settings as they were. The master is
 * looked up through the runtime song again for each use, and no pointer to it is kept between
 * requests.
 */
#include "ui/requests/master_output_requests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/history/session_history_operations.h"
#include "engine/master.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/web_message.h"
#include "ui/requests/preferences_requests.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// The largest generation ReadPdcMode accepts; the top two bits of the 64-bit number are clear in
// it.
constexpr uint64_t kMaxPdcGeneration = (uint64_t{1} << 62) - 1;

// Null both without a song and for a song without a master, so callers need one test.
Master* CurrentMaster() {
  Song* song = GetRuntimeSong();
  return song != nullptr ? song->master : nullptr;
}

// The "channels" list; false when it is no array of integers.
bool ReadOutputChannels(const json& request, std::vector<int32_t>& channels) {
  // A request without the list succeeds with no channels, and the empty list is then posted like
  // any other. After a false return `channels` may hold the elements read before the bad one, so
  // the caller must drop it.
  const json* list = FindMember(request, "channels");
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const json& value : *list) {
    // Tested before is_number_integer, which is true for unsigned values too; otherwise a number
    // above the signed 64-bit range would turn negative before it is saturated.
    if (value.is_number_unsigned()) {
      channels.push_back(SaturateToInt32(value.get<uint64_t>()));
    } else if (value.is_number_integer()) {
      channels.push_back(SaturateToInt32(value.get<int64_t>()));
    } else {
      return false;
    }
  }
  return true;
}

// Both buses share this path. The PFL command carries the list alone, while the master's also
// carries a record and a flag for the saved preference.
void SetOutputChannels(platform::WebView* webView, const char* op, const json& request, bool pfl) {
  std::vector<int32_t> channels;
  if (!ReadOutputChannels(request, channels)) return RefuseMalformedRequest(webView, op);
  // Decided once, before the post, so that the flag in the command and the save further down
  // agree.
  const bool savePreference = !pfl && CurrentMaster() != nullptr;
  CoreCommand command;
  if (pfl) {
    cmd::PflSetOutputChannels set;
    set.channels = HeapBox<std::vector<int32_t>>::make(channels);
    command = CoreCommand(std::move(set));
  } else {
    // The list is saved as the preference here, so that the core only trades it for the
    // master's and copies it into the record's room.
    cmd::MasterSetOutputChannels set;
    // Filled from a copy, since `channels` is still needed for the preference and for the reply.
    set.channels = HeapBox<std::vector<int32_t>>::make(channels);
    set.record = HeapBox<std::vector<int32_t>>::make();
    // The record stays empty but gets storage for as many entries as the new list, allocated on
    // this thread.
    set.record->reserve(channels.size());
    set.preferenceSaved = savePreference ? 1 : 0;
    command = CoreCommand(std::move(set));
  }
  if (!TryPostRequestCommand(std::move(command))) {
    ReplyQueueUnavailable(webView, op, {{"channels", channels}});
    return;
  }
  if (savePreference) saveMasterOutputChannelsPreference(channels);
  PostWebAckReply(webView, op, {{"ok", true}, {"channels", channels}});
}

// The compensation mode of a "directPdc"/"directPdcMode" request; -1 when the request is not
// valid for the current session.
int ReadPdcMode(const std::string& param, const json& request, uint64_t& generation) {
  auto gen = request.find("sessionGeneration");
  // The type test lets both integer forms through. A negative number is refused before the read as
  // uint64_t, which would wrap -1 to the largest 64-bit value.
  if (gen == request.end() || !gen->is_number_integer()) return -1;
  if (!gen->is_number_unsigned() && gen->get<int64_t>() < 0) return -1;
  generation = gen->get<uint64_t>();
  Song* song = GetRuntimeSong();
  // The generation must equal the song's current one, so a request made under an earlier
  // generation is refused. Zero is refused even if the song's own number were zero.
  if (song == nullptr || song->master == nullptr || generation == 0 || generation > kMaxPdcGeneration ||
      generation != song->projectSessionGeneration.load()) {
    return -1;
  }
  auto value = request.find("value");
  if (value == request.end()) return -1;
  // The boolean form reaches modes 0 and 1, the same as "off" and "live"; mode 2 needs
  // "directPdcMode" with "full".
  if (param == "directPdc") return value->is_boolean() ? (value->get<bool>() ? 1 : 0) : -1;
  if (!value->is_string()) return -1;
  const std::string& mode = value->get_ref<const std::string&>();
  return mode == "off" ? 0 : mode == "live" ? 1 : mode == "full" ? 2 : -1;
}

// Works on a copy of all preferences: the changed copy is turned into a core command first, and
// published and saved once that is queued.
void SetSoftLimiter(platform::WebView* webView, const char* op, const std::string& param, const json& request) {
  if (CurrentMaster() == nullptr) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "masterNotAvailable"}, {"param", param}});
    return;
  }
  SongSettings prefs = GetPreferencesSnapshot();
  RequestMembers members(request);
  json applied;
  if (param == "softLimiterOn") {
    prefs.masterSoftLimiterEnabled = members.boolean("value", prefs.masterSoftLimiterEnabled);
    applied = prefs.masterSoftLimiterEnabled;
  } else {
    const bool threshold = param == "softLimiterThreshold";
    const float current = threshold ? prefs.masterSoftLimiterThreshold : prefs.masterSoftLimiterCeiling;
    double wanted = members.number("value", current);
    // A value that is not finite counts as no change, because std::clamp would pass a NaN through.
    if (!std::isfinite(wanted)) wanted = current;
    // The limit the request does not name comes from the preferences and is clamped too, so the
    // pair compared below is in range.
    float t = std::clamp(threshold ? static_cast<float>(wanted) : prefs.masterSoftLimiterThreshold, 0.0f, 0.9999f);
    float c = std::clamp(threshold ? prefs.masterSoftLimiterCeiling : static_cast<float>(wanted), 0.0f, 0.9999f);
    // The limit the page has set stays and the other one gives way by 0.001. Threshold 0.8 against
    // ceiling 0.7 moves the ceiling to 0.801; ceiling 0.5 against threshold 0.6 moves the
    // threshold to 0.499. At the ends of the range the two can be equal.
    if (t >= c) {
      if (threshold) {
        c = std::min(t + 0.001f, 0.9999f);
      } else {
        t = std::max(c - 0.001f, 0.0f);
      }
    }
    prefs.masterSoftLimiterThreshold = t;
    prefs.masterSoftLimiterCeiling = c;
    // The page gets the value after clamping, which may differ from the one it sent.
    applied = threshold ? t : c;
  }
  // The check comes after the reads because RequestMembers notes a wrong type while reading. Until
  // here just the local copy has changed.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  if (!TryPostRequestCommand(BuildPreferencesRuntimeCommand(prefs, false))) {
    ReplyQueueUnavailable(webView, op, {{"param", param}});
    return;
  }
  PublishAndSavePreferences(prefs);
  PublishPreferences(prefs);
  PostWebAckReply(webView, op, {{"ok", true}, {"param", param}, {"value", applied}});
}

}  // namespace

void ExecuteMasterSetOutputChannelsRequest(platform::WebView* webView, const json& request) {
  SetOutputChannels(webView, "master:setOutputChannels", request, false);
}

void ExecutePflSetOutputChannelsRequest(platform::WebView* webView, const json& request) {
  SetOutputChannels(webView, "pfl:setOutputChannels", request, true);
}

void ExecutePflSetParamRequest(platform::WebView* webView, const json& request) {
  const char* op = "pfl:setParam";
  RequestMembers members(request);
  const std::string param = members.string("param");
  const double value = members.number("value", 1.0);
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  if (param != "volume") {
    // An unknown name is text from the page and is echoed through EchoText; past this point
    // `param` is known to be "volume".
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "unsupportedPflParam"}, {"param", EchoText(param)}});
    return;
  }
  // The command takes the value as a float, while the replies repeat the double that was read.
  if (!TryPostRequestCommand(CoreCommand(cmd::PflSetVolume{static_cast<float>(value)}))) {
    ReplyQueueUnavailable(webView, op, {{"param", param}, {"value", value}});
    return;
  }
  PostWebAckReply(webView, op, {{"ok", true}, {"param", param}, {"value", value}});
}

void ExecuteMasterSetParamRequest(platform::WebView* webView, const json& request) {
  const char* op = "master:setParam";
  RequestMembers members(request);
  const std::string param = members.string("param");
  // This covers "param" alone. The type of "value" depends on the parameter, so the branches that
  // read it through `members` check again after their read.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  // The position in this list is the number sent to the core, as "hiCutAmount" goes out as 3, so
  // the order must match what MasterSetCutParam expects.
  static const std::array<const char*, 6> kCuts = {"loCutOn",     "hiCutOn",   "loCutAmount",
                                                   "hiCutAmount", "loCutFreq", "hiCutFreq"};
  // Numbered by position as well: "return_FX1" is return 0.
  static const std::array<const char*, 4> kReturns = {"return_FX1", "return_FX2", "return_FX3", "return_FX4"};
  if (param == "directPdc" || param == "directPdcMode") {
    uint64_t generation = 0;
    const int mode = ReadPdcMode(param, request, generation);
    if (mode < 0) {
      PostWebAckReply(webView, op, {{"ok", false}, {"param", param}, {"error", "invalidOrStalePdcRequest"}});
      return;
    }
    // Used without a null test because ReadPdcMode returns a mode of 0 or more just when the song
    // has a master.
    CurrentMaster()->set_pdc_mode(generation, static_cast<unsigned>(mode));
    PostWebAckReply(webView, op, {{"ok", true}, {"param", param}, {"accepted", true}});
    return;
  }
  if (param == "volume") {
    const double value = members.number("value", 1.0);
    if (members.malformed()) return RefuseMalformedRequest(webView, op);
    if (!TryPostRequestCommand(CoreCommand(cmd::MasterSetVolume{static_cast<float>(value)}))) {
      ReplyQueueUnavailable(webView, op, {{"param", param}, {"value", value}});
      return;
    }
    PostWebAckReply(webView, op, {{"ok", true}, {"param", param}, {"value", value}});
    return;
  }
  for (size_t i = 0; i < kCuts.size(); ++i) {
    if (param != kCuts[i]) continue;
    if (CurrentMaster() == nullptr) {
      PostWebAckReply(webView, op, {{"ok", false}, {"error", "masterNotAvailable"}, {"param", param}});
      return;
    }
    const float value = static_cast<float>(members.number("value", 0.0));
    if (members.malformed()) return RefuseMalformedRequest(webView, op);
    // Tested after the conversion, on the float that the command carries.
    if (!std::isfinite(value)) {
      PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalidValue"}, {"param", param}});
      return;
    }
    const bool queued = TryPostRequestCommand(CoreCommand(cmd::MasterSetCutParam{static_cast<int32_t>(i), value}));
    // A refused post is reported here by "ok" and "accepted" both false, not by
    // ReplyQueueUnavailable.
    PostWebAckReply(webView, op, {{"ok", queued}, {"accepted", queued}, {"param", param}});
    return;
  }
  if (param == "softLimiterOn" || param == "softLimiterThreshold" || param == "softLimiterCeiling") {
    SetSoftLimiter(webView, op, param, request);
    return;
  }
  for (size_t i = 0; i < kReturns.size(); ++i) {
    if (param != kReturns[i]) continue;
    const double value = members.number("value", 0.0);
    if (members.malformed()) return RefuseMalformedRequest(webView, op);
    // The core gets a level from 0 to 1, but the reply repeats the number read: 1.5 is posted as 1
    // and answered as 1.5.
    const float level = std::clamp(static_cast<float>(value), 0.0f, 1.0f);
    if (!TryPostRequestCommand(CoreCommand(cmd::MasterSetReturnLevel{static_cast<int32_t>(i), level}))) {
      ReplyQueueUnavailable(webView, op, {{"param", param}, {"value", value}});
      return;
    }
    PostWebAckReply(webView, op, {{"ok", true}, {"param", param}, {"value", value}});
    return;
  }
  // Reached when no branch knows the name, which includes an empty one.
  PostWebAckReply(webView, op, {{"ok", false}, {"error", "unsupportedMasterParam"}, {"param", EchoText(param)}});
}

}  // namespace tw
