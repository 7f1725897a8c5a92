/*
 * Answers the page's queries about a layer's waveform and warp state. Both handlers read the
 * request, reject malformed members and resolve the track, scene and layer ids against the
 * engine's current Song. The waveform path then settles the frame range, computes the peaks on the
 * calling thread and sends one message. The warp path queues a core command and acknowledges it. A
 * shared_ptr keeps the Song alive through the request, while this code holds structureMutex just
 * around its clip pool lookups.
 */
#include "ui/requests/waveform_requests.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/layer_target.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// Bounds the peak vectors and JSON arrays that one request can make the program build.
constexpr int32_t kMaxLayerPoints = 16384;

// Applied to the layer's count and to the pool clip's alike, so a clip that states 0 channels
// still matches as mono.
int32_t ChannelsForPeaks(int32_t channels) { return channels < 2 ? 1 : channels; }

// The pool clip with that id and channel count, as the Song holds it now; null otherwise.
// Caller holds the Song's lock.
AudioClip* FindPoolClip(Song& song, int32_t clipId, int32_t channels) {
  // The first clip with the id decides: if its channel count differs, the result is null and the
  // search does not go on. The pool may hold null entries.
  for (AudioClip* clip : song.clipPool) {
    if (clip != nullptr && clip->id == clipId) return ChannelsForPeaks(clip->channels) == channels ? clip : nullptr;
  }
  return nullptr;
}

// The codec the page shows: the clip's own format text, else the file's extension when it is
// one the loader reads.
std::string CodecOf(const LayerTargetInfo& info) {
  if (!info.formatText.empty()) return info.formatText;
  // Takes what follows the last dot, so "take.1.FLAC" gives "flac". Without a dot, or with an
  // extension not listed below, the result is empty and the reply leaves "codec" out.
  const size_t dot = info.filePath.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = info.filePath.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of a non-ASCII path can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "wav") return "WAV";
  if (ext == "flac") return "FLAC";
  if (ext == "mp3") return "MP3";
  return {};
}

// Both kinds of slash count as separators, so a Windows style path is cut as well. A path that
// ends in one is returned whole, not as an empty name.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

}  // namespace

// Fills the underlying array after a single reserve, so thousands of points cause no repeated
// growth.
json PeaksToJson(const std::vector<float>& peaks) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(peaks.size());
  for (float v : peaks) out.get_ref<json::array_t&>().emplace_back(static_cast<double>(v));
  return out;
}

bool ComputeClipWaveformPeaks(Song* song, int32_t clipId, int32_t channels, int32_t points, uint64_t start,
                              uint64_t end, std::vector<float>& left, std::vector<float>& right) {
  left.clear();
  right.clear();
  if (song == nullptr || clipId < 0 || channels <= 0 || points <= 0 || start >= end) return false;
  AudioClip* clip = nullptr;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t frames = 0;
  {
    std::lock_guard lock(song->structureMutex);
    clip = FindPoolClip(*song, clipId, channels);
    if (clip == nullptr) return false;
    frames = static_cast<uint64_t>(std::max(clip->frames, 0));
    // The range is cut to the clip's length as it is now, which may differ from what the caller
    // saw: 1000 to 9000 asked of a clip of 5000 frames reads 1000 to 5000. A range wholly past the
    // end fails.
    first = std::min(start, frames);
    last = std::min(end, frames);
    if (first >= last) return false;
    // The pool's purge leaves a pinned clip alone, so it can be read without the lock.
    clip->pin();
  }
  // Tested after the cut, so an end beyond the clip still counts as the whole clip and takes the
  // cached path.
  if (first == 0 && last == frames) {
    clip->get_waveform_peaks(points, left, right);
  } else {
    clip->compute_peaks(points, first, last, left, right);
  }
  // The pool may have changed during the unlocked read. Comparing the pointer, and not just the
  // id, also catches another clip that took over the same id.
  bool current = false;
  if (!left.empty()) {
    std::lock_guard lock(song->structureMutex);
    current = FindPoolClip(*song, clipId, channels) == clip;
  }
  // Must follow the recheck, since the pin is what keeps the clip's address from being reused. A
  // return added between pin() and here would leave the clip pinned.
  clip->unpin();
  if (!current) {
    left.clear();
    right.clear();
  }
  return current;
}

void SendLayerWaveformReply(const LayerWaveformReplyContext& context, const LayerTargetInfo* info,
                            const std::vector<float>& left, const std::vector<float>& right, uint64_t rangeStart,
                            uint64_t rangeEnd, const std::string& error) {
  if (context.webView == nullptr) return;
  // These defaults are set first so that a reply for an unresolved layer has the same basic
  // members as a full one.
  json message{{"type", "layerWaveform"},
               {"trackId", context.trackId},
               {"sceneId", context.sceneId},
               {"layerId", context.layerId},
               {"bitDepth", 32},
               {"sampleFormat", "float32"},
               {"sampleRate", 0.0},
               {"channels", 1},
               {"totalFrames", 0},
               {"clipPeakAbs", 0.0}};
  if (info != nullptr) {
    message["sampleRate"] = info->sampleRate;
    message["channels"] = std::max(info->channels, 1);
    message["totalFrames"] = static_cast<uint64_t>(info->frames);
    message["clipPeakAbs"] = info->clipPeak;
    // This member and the next three are left out when unknown, so the page meets a missing member
    // and not an empty text or 0.
    if (const std::string codec = CodecOf(*info); !codec.empty()) message["codec"] = codec;
    if (const std::string name = FileNameOf(info->filePath); !name.empty()) message["sourceFileName"] = name;
    if (info->sourceBitDepth > 0) message["sourceBitDepth"] = info->sourceBitDepth;
    if (info->sourceBitRateKbps > 0) message["sourceBitRateKbps"] = info->sourceBitRateKbps;
  }
  // "peaksL" is sent even on errors, then as an empty array, while "peaksR" is missing when there
  // is no second channel.
  message["peaksL"] = PeaksToJson(left);
  if (!right.empty()) message["peaksR"] = PeaksToJson(right);
  message["maxPoints"] = context.maxPoints;
  message["rangeStartFrame"] = rangeStart;
  message["rangeEndFrame"] = rangeEnd;
  if (!error.empty()) message["error"] = error;
  PostJsonToWebView(context.webView, std::move(message));
}

void ExecuteRequestLayerWaveformRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  LayerWaveformReplyContext context;
  context.webView = webView;
  context.trackId = members.string("trackId");
  context.sceneId = members.string("sceneId");
  context.layerId = members.string("layerId");
  // Clamped before anything is sized from it.
  context.maxPoints = std::clamp(members.int32("maxPoints", 4096, IntegerForm::kNumber), kMinWaveformPoints, kMaxLayerPoints);
  const int64_t startFrame = members.int64("startFrame", 0, IntegerForm::kNumber);
  const int64_t endFrame = members.int64("endFrame", 0, IntegerForm::kNumber);
  const std::vector<float> none;
  // One check after the reads covers them all, and the error reply can still carry the ids read
  // above.
  if (members.malformed()) return SendLayerWaveformReply(context, nullptr, none, none, 0, 0, "invalidRequest");
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(context.sceneId);
  const int layerValue = ParseLayerIdString(context.layerId);

  // Held until the reply is sent, so the session outlives the work even through a project change.
  const std::shared_ptr<Song> song = GetEngineSong();
  LayerTargetInfo info;
  if (!ResolveLayerTargetInfo(song.get(), trackId, sceneIndex, layerValue, info)) {
    return SendLayerWaveformReply(context, nullptr, none, none, 0, 0, "invalidLayerTarget");
  }
  // The layer was resolved, so info goes along and the error reply still carries its details.
  if (!info.hasClip || info.clipId < 0) {
    return SendLayerWaveformReply(context, &info, none, none, 0, 0, "audioClipNotAvailable");
  }
  const int64_t frames = info.frames;
  // An end below 1 or past the clip means the clip's end, so a request without both members gets
  // the whole clip. With 1000 frames, 200 to 0 becomes 200 to 1000, while a start of 2000 becomes
  // 1000 and is reported as an empty range.
  const int64_t end = endFrame < 1 || endFrame > frames ? frames : endFrame;
  const int64_t start = std::min(frames, std::max<int64_t>(startFrame, 0));
  if (start >= end) {
    return SendLayerWaveformReply(context, &info, none, none, static_cast<uint64_t>(start), static_cast<uint64_t>(end),
                                  "emptyRange");
  }
  std::vector<float> left;
  std::vector<float> right;
  // info is a snapshot that may be outdated by now, so the clip is looked up afresh by id and
  // channel count.
  const bool made = ComputeClipWaveformPeaks(song.get(), info.clipId, ChannelsForPeaks(info.channels), context.maxPoints,
                                             static_cast<uint64_t>(start), static_cast<uint64_t>(end), left, right);
  SendLayerWaveformReply(context, &info, left, right, static_cast<uint64_t>(start), static_cast<uint64_t>(end),
                         made ? std::string() : std::string("audioClipSnapshotUnavailable"));
}

void ExecuteRequestLayerWarpStateRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(members.string("sceneId"));
  const int layerValue = ParseLayerIdString(members.string("layerId"));
  // Read before the malformed check so that the error replies can also name the layer asked for.
  const LayerRequestEcho echo = ReadLayerRequestEcho(request);
  if (members.malformed()) return ReplyRequestLayerWarpStateError(webView, echo, "invalidRequest");
  const std::shared_ptr<Song> song = GetEngineSong();
  LayerTargetInfo info;
  if (!ResolveLayerTargetInfo(song.get(), trackId, sceneIndex, layerValue, info)) {
    return ReplyRequestLayerWarpStateError(webView, echo);
  }
  if (!info.hasClip) return ReplyRequestLayerWarpStateError(webView, echo, "audioClipNotAvailable");
  // The core gets the resolved ids from info; the replies carry the echo of the request instead.
  if (!PostToCore(CoreCommand(cmd::RequestLayerWarpState{info.trackId, info.sceneIndex, info.layerId}))) {
    return ReplyRequestLayerWarpStateError(webView, echo, "queueUnavailableOrFull");
  }
  // "accepted" and "publishPending" say that the command was queued, not that the state has been
  // published.
  PostWebAckReply(webView, "requestLayerWarpState",
                  {{"ok", true},
                   {"trackId", echo.trackId},
                   {"sceneId", echo.sceneId},
                   {"layerId", echo.layerId},
                   {"accepted", true},
                   {"publishPending", true}});
}

}  // namespace tw
