/*
 * Reads the page's routing and monitoring messages and turns each accepted one into a single core
 * command. The handlers share one shape: read the members, start a reply that repeats what was
 * read, settle the track, then either merge a refusal into the reply or post, and answer once. The
 * channel and monitor handlers find their track through ResolveTrackRef, the two MIDI handlers
 * through the engine's Song, and internal input routing only parses the id. Lists and names that a
 * command carries are allocated here before it is posted.
 */
#include "ui/requests/track_routing_requests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "engine/midi_device_lookup.h"
#include "runtime/log.h"
#include "records/session_modes.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/song/port_midi_device_lookup.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// "channels": false when it is present and not an array, or holds an element that is neither a
// number nor a boolean.
bool ReadChannels(const json& request, std::vector<int32_t>& channels) {
  const json* field = FindMember(request, "channels");
  // A missing list is readable and leaves `channels` empty, so such a request still posts, with an
  // empty list.
  if (field == nullptr) return true;
  if (!field->is_array()) return false;
  for (const json& element : *field) {
    int32_t channel = 0;
    // The element is wrapped in a one-member object so that the shared reader applies its
    // number-or-boolean rule. What was read before a bad element stays in `channels`: [1, "2"]
    // returns false with {1} kept, and the refusal repeats [1].
    if (ReadInt32Member(json{{"c", element}}, "c", IntegerForm::kNumberOrBoolean, channel) != MemberRead::kRead) {
      return false;
    }
    channels.push_back(channel);
  }
  return true;
}

// The Song-first resolution of the routing and monitoring requests: the refusal code, or null
// with `ref` filled.
const char* ResolveTrackRef(const json& request, RequestTrackRef& ref) {
  // Checked before the Song, so a malformed index gives "invalidRequest" even with no session
  // open.
  if (TrackIndexMalformed(request)) return "invalidRequest";
  Song* song = GetRuntimeSong();
  if (song == nullptr) return "songNotAvailable";
  return ResolveRequestTrack(song, request, ref) ? nullptr : "trackNotFound";
}

// A channel list with room for any list the core may leave in it: a bus's pair, or the master's
// list, which a track routed to the master takes.
HeapBox<std::vector<int32_t>> ChannelRoom(const std::vector<int32_t>& channels) {
  HeapBox<std::vector<int32_t>> room = HeapBox<std::vector<int32_t>>::make();
  // Reserving before assigning means one allocation. An empty list also gets capacity for
  // kMaxProcessChannels entries, which is what ChannelsCommand relies on for the record's blank
  // list.
  room->reserve(std::max<size_t>(channels.size(), Track::kMaxProcessChannels));
  room->assign(channels.begin(), channels.end());
  return room;
}

// The list the core trades for the track's, and room for the record's copy of the new one.
template <class Payload>
CoreCommand ChannelsCommand(int32_t id, const std::vector<int32_t>& channels) {
  Payload payload;
  payload.trackId = id;
  payload.channels = ChannelRoom(channels);
  payload.record = ChannelRoom({});
  return CoreCommand(payload);
}

// Settles the device of "setTrackMidiInputDevice": an id is kept when PortMidi lists an input
// under it (its name completing an empty one); otherwise the id of the input of that name.
void SettleMidiInput(std::string& name, int32_t& id) {
  if (id >= 0) {
    bool input = false;
    std::string found;
    WithPortMidiDevices([&](IPortMidiDevices& devices) {
      // The range check comes before the lookup. An id past the end returns with `input` still
      // false, and is then reset to -1 like an output device.
      if (id >= devices.countDevices()) return;
      const PmDeviceInfo* info = devices.deviceInfo(id);
      if (info == nullptr || info->input == 0) return;
      input = true;
      // Copied into a string inside the callback, because the info structure belongs to PortMidi.
      if (info->name != nullptr) found = info->name;
    });
    if (!input) {
      id = -1;
    } else if (name.empty()) {
      name = found;
    }
  }
  // The id is -1 here when the request had none or when the check above rejected it. With three
  // devices listed, id 7 and name "Keys" becomes -1, then takes the id of the input called "Keys";
  // without such an input it stays -1 and the name is posted alone.
  if (id == -1 && !name.empty()) {
    if (const std::optional<int> byName = FindPortMidiDeviceByName(name, true)) id = *byName;
  }
}

}  // namespace

void ExecuteSetTrackInputChannelsRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackInputChannels";
  std::vector<int32_t> channels;
  const bool readable = ReadChannels(request, channels);
  json reply = {{"trackId", TrackIdEcho(request)}, {"channels", channels}};
  // The level is tested once up front so that the loop over the channels is not run for nothing
  // when this logging is off.
  if (IsLogLevelEnabled(3)) {
    TW_LOG(3, 1) << "setTrackInputChannels en Layout recibido trackId=" << ParseTrackIdField(request, "trackId")
                 << " channels(" << channels.size() << "): \n";
    for (int32_t channel : channels) TW_LOG(3, 1) << channel << " \n";
    TW_LOG(3, 1) << '\n';
  }
  RequestTrackRef ref;
  // The first refusal wins. `ref` is filled only when ResolveTrackRef returns null, so the kind
  // checks below must stay behind the `error == nullptr` tests.
  const char* error = readable ? ResolveTrackRef(request, ref) : "invalidRequest";
  if (error == nullptr && ref.isReturnTrack) error = "returnTrackDoesNotAcceptInputRouting";
  if (error == nullptr && ref.kind == TrackType::kMidi) error = "midiTrackDoesNotAcceptAudioInputRouting";
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    // Nothing here sets "ok" on the accepted path, which is why the reply is handed to
    // PostWithRefresh before it is sent.
    PostWithRefresh(reply, ref.trackId, ChannelsCommand<cmd::TrackSetInputChannels>(ref.trackId, channels));
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackOutputChannelsRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackOutputChannels";
  TW_LOG(3, 1) << "setTrackOutputChannels en Layout recibido\n";
  std::vector<int32_t> channels;
  const bool readable = ReadChannels(request, channels);
  json reply = {{"trackId", TrackIdEcho(request)}, {"channels", channels}};
  RequestTrackRef ref;
  // Unlike the input handler there is no check of the track's kind: Return and MIDI tracks get as
  // far as the post too.
  const char* error = readable ? ResolveTrackRef(request, ref) : "invalidRequest";
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    PostWithRefresh(reply, ref.trackId, ChannelsCommand<cmd::TrackSetOutputChannels>(ref.trackId, channels));
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackInternalInputRoutingRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "track:setInternalInputRouting";
  const int32_t id = ParseTrackIdField(request, "trackId");
  if (id < 0) return PostWebAckReply(webView, kOp, Refusal("invalidTrackId"));
  int32_t source = -1;
  const json* field = FindMember(request, "sourceTrackId");
  if (field == nullptr || field->is_null()) {
    source = -1;
  } else if ((field->is_string() && field->get_ref<const std::string&>() == "master") ||
             (field->is_number_integer() && !field->is_number_unsigned() && field->get<int64_t>() == -2)) {
    source = -2;
  } else {
    source = ParseTrackIdField(request, "sourceTrackId");
  }
  // Every other type of tap point means the pre-fader signal.
  int32_t tapPoint = 0;
  ReadInt32Member(request, "tapPoint", IntegerForm::kInteger, tapPoint);
  json reply = {{"trackId", TrackIdEcho(request)}};
  if (!PostToCore(CoreCommand(cmd::TrackSetInternalInputRouting{id, source, tapPoint}))) {
    reply.update(Refusal("queueUnavailableOrFull"));
  } else {
    // The refresh follows the command and is sent only when the command was queued; ahead of it,
    // it could bring the state from before the change.
    PostTrackStateRefresh(id);
    reply["ok"] = true;
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackMidiInputDeviceRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackMidiInputDevice";
  // The shared pointer is held to the end of the handler, so the Song stays alive while the track
  // is resolved and its position formatted.
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return PostWebAckReply(webView, kOp, Refusal("songNotAvailable"));
  RequestMembers members(request);
  std::string name = members.string("deviceName");
  int32_t deviceId = members.int32("deviceId", -1, IntegerForm::kNumberOrBoolean);
  // Asked after both reads: a member read after this test would not be covered by it.
  if (members.malformed() || TrackIndexMalformed(request)) return PostWebAckReply(webView, kOp, Refusal("invalidRequest"));
  const int32_t id = ResolveRequestTrackId(song.get(), request);
  if (id < 0) return PostWebAckReply(webView, kOp, Refusal("trackNotFound"));
  // Settled before the reply is built, so that the page is told the same name and id that the
  // command carries.
  SettleMidiInput(name, deviceId);
  json reply = {{"trackId", FormatTrackIdForUi(song.get(), id)}, {"deviceName", EchoText(name)}, {"deviceId", deviceId}};
  cmd::TrackSetMidiInputDevice payload;
  payload.trackId = id;
  payload.deviceName = HeapBox<std::string>::make(name);
  payload.deviceId = deviceId;
  PostWithRefresh(reply, id, CoreCommand(payload));
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackMidiOutputModeRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackMidiOutputMode";
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return PostWebAckReply(webView, kOp, Refusal("songNotAvailable"));
  RequestMembers members(request);
  // A missing mode reads as -1 and is clamped to 0; a 7 becomes 3. Out-of-range modes are
  // therefore never refused.
  const int32_t mode = std::clamp(members.int32("mode", -1, IntegerForm::kNumberOrBoolean), 0, 3);
  if (members.malformed() || TrackIndexMalformed(request)) return PostWebAckReply(webView, kOp, Refusal("invalidRequest"));
  const int32_t id = ResolveRequestTrackId(song.get(), request);
  if (id < 0) return PostWebAckReply(webView, kOp, Refusal("trackNotFound"));
  json reply = {{"trackId", FormatTrackIdForUi(song.get(), id)}, {"mode", mode}};
  PostWithRefresh(reply, id, CoreCommand(cmd::TrackSetMidiOutputMode{.trackId = id, .mode = mode}));
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackMonRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackMon";
  RequestMembers members(request);
  double level = members.number("mon", 0.5, true);
  // Must come before the clamp: std::clamp returns a NaN unchanged, as its comparisons are false.
  // An infinity becomes 0.5 as well, not 1.0.
  if (!std::isfinite(level)) level = 0.5;
  // Clamped as a double and narrowed afterwards, so a value like 1e300 ends as 1.0 instead of
  // being converted outside the float range.
  const float mon = static_cast<float>(std::clamp(level, 0.0, 1.0));
  json reply = {{"trackId", TrackIdEcho(request)}, {"mon", mon}};
  RequestTrackRef ref;
  const char* error = members.malformed() ? "invalidRequest" : ResolveTrackRef(request, ref);
  if (error == nullptr && ref.isReturnTrack) error = "returnTrackDoesNotSupportLiveMonitorLevel";
  if (error == nullptr && ref.kind == TrackType::kMidi) error = "midiTrackDoesNotSupportLiveMonitorLevel";
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    PostWithRefresh(reply, ref.trackId, CoreCommand(cmd::TrackSetMonitorLevel{ref.trackId, mon}));
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

void ExecuteSetTrackMonitorStyleRequest(platform::WebView* webView, const json& request) {
  constexpr const char* kOp = "setTrackMonitorStyle";
  // The defaults differ in meaning: -1 is outside 0..2, so a missing mode is refused, while -2 is
  // a valid behaviour, so a missing one passes.
  int32_t mode = -1;
  int32_t behavior = -2;
  const bool modeReadable =
      ReadInt32Member(request, "mode", IntegerForm::kNumberOrBoolean, mode) != MemberRead::kWrongType;
  const bool behaviorReadable =
      ReadInt32Member(request, "autoBehavior", IntegerForm::kNumberOrBoolean, behavior) != MemberRead::kWrongType;
  // Tested ahead of the mode and the track, so a bad behaviour is the refusal reported when
  // several things are wrong.
  if (!behaviorReadable || behavior < -2 || behavior > 1) {
    return PostWebAckReply(webView, kOp, Refusal("invalidAutoBehavior"));
  }
  json reply = {{"trackId", TrackIdEcho(request)}, {"mode", mode}};
  RequestTrackRef ref;
  // The whole `||` chain is the condition. A mode of 3 is refused without looking the track up, so
  // "invalidMonitorStyle" can hide a missing track.
  const char* error = !modeReadable || mode < 0 || mode > 2 ? "invalidMonitorStyle" : ResolveTrackRef(request, ref);
  if (error == nullptr && ref.kind == TrackType::kReturn) error = "returnTrackDoesNotExposeMonitorStyle";
  if (error != nullptr) {
    reply.update(Refusal(error));
  } else {
    PostWithRefresh(reply, ref.trackId, CoreCommand(cmd::TrackSetMonitoring{ref.trackId, mode, behavior}));
  }
  PostWebAckReply(webView, kOp, std::move(reply));
}

}  // namespace tw
