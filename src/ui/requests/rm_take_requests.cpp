/*
 * Handles take requests in two ways. Listing, waveform and audition read the Song on the calling
 * thread and reply from what they find, while delete and promote only check their ids and hand a
 * command to PostToCore. Handlers read their members through RequestMembers and test malformed()
 * before using the values, so one badly typed member refuses the whole request. Clip data is read
 * under the Song's structureMutex and copied out, and the slower work (peaks, file lookup,
 * opening) runs on the copies after the lock is released.
 */
#include "ui/requests/rm_take_requests.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/requests/file_browser_requests.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"
#include "ui/requests/waveform_requests.h"

namespace tw {
namespace {

using nlohmann::json;

// Upper clamp for "maxPoints", which bounds the peaks asked for in one reply: a request for 100000
// points is computed with 8192.
constexpr int32_t kMaxTakePoints = 8192;

// What an "rmTakeWaveform" message tells of the take.
struct TakeFacts {
  // These defaults are what a refusal sends when it happens before the clip is read: one channel,
  // rate 0, no frames and no file name.
  int32_t channels = 1;
  double sampleRate = 0.0;
  int64_t frames = 0;
  std::string sourceFileName;
};

// The part of a reply that comes from the request. It is filled before the first check, so
// refusals carry the same track, clip and point count as a success.
struct TakeWaveformContext {
  platform::WebView* webView = nullptr;
  std::string trackId;
  // -1 marks an absent or badly typed clip id; the handler refuses negative ids.
  int32_t clipId = -1;
  int32_t maxPoints = 0;
};

// Single exit for success and failure: a refusal passes empty peaks and a non-empty `error`, so
// the page gets the same message shape either way.
void SendRmTakeWaveformReply(const TakeWaveformContext& context, const std::vector<float>& left,
                             const std::vector<float>& right, const TakeFacts& take, uint64_t rangeStart,
                             uint64_t rangeEnd, const std::string& error) {
  if (context.webView == nullptr) return;
  // Bit depth, sample format, codec and clipPeakAbs are constants, not read from the clip.
  // Channels are raised to at least 1, and a negative frame count becomes 0 before the cast, since
  // -1 cast to uint64_t would be sent as a huge length.
  json message{{"type", "rmTakeWaveform"},
               {"trackId", context.trackId},
               {"clipId", context.clipId},
               {"sampleRate", take.sampleRate},
               {"channels", std::max(take.channels, 1)},
               {"bitDepth", 32},
               {"sampleFormat", "float32"},
               {"codec", "WAV"},
               {"totalFrames", static_cast<uint64_t>(std::max<int64_t>(take.frames, 0))},
               {"clipPeakAbs", 1.0},
               {"peaksL", PeaksToJson(left)},
               {"maxPoints", context.maxPoints},
               {"rangeStartFrame", rangeStart},
               {"rangeEndFrame", rangeEnd}};
  // Optional members are left out rather than sent empty, so a missing "peaksR" means no
  // right-channel peaks and a missing "error" means success.
  if (!take.sourceFileName.empty()) message["sourceFileName"] = take.sourceFileName;
  if (!right.empty()) message["peaksR"] = PeaksToJson(right);
  if (!error.empty()) message["error"] = error;
  PostJsonToWebView(context.webView, std::move(message));
}

// True when some track of the Song lists the clip among its takes. Caller holds the Song's lock.
bool IsSomeTrackTake(Song& song, int32_t clipId) {
  // Scans the take list of each track in turn, skipping null slots. The lists must not change
  // during the scan, hence the caller's lock.
  for (Track* track : song.tracks) {
    if (track != nullptr &&
        std::find(track->rmTakeClipIds.begin(), track->rmTakeClipIds.end(), clipId) != track->rmTakeClipIds.end()) {
      return true;
    }
  }
  return false;
}

// The request's track member as text, for the refusals that echo it.
std::string TrackText(const json& request, const char* key) {
  // A string is returned without its JSON quotes; another type is returned as its JSON text, so
  // the number 7 gives "7". An absent member gives an empty string.
  const json* field = FindMember(request, key);
  if (field == nullptr) return {};
  return field->is_string() ? field->get<std::string>() : field->dump();
}

}  // namespace

// Reads "trackId" twice: as a string for the echo and the type check, and through
// ParseTrackIdField for the index. Because the string reader takes JSON strings only, a numeric
// "trackId" is refused as malformed.
void ExecuteRequestRmTakesRequest(platform::WebView* webView, const json& request) {
  const char* op = "requestRmTakes";
  RequestMembers members(request);
  const std::string trackText = members.string("trackId");
  const int trackId = ParseTrackIdField(request, "trackId");
  if (members.malformed() || trackId < 0) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalid trackId"}});
  }
  // The shared_ptr keeps the Song alive until the handler returns, even if the session lets go of
  // it meanwhile.
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return PostWebAckReply(webView, op, {{"ok", false}, {"error", "song nullptr"}});
  std::vector<int32_t> ids;
  if (!CollectTrackRmTakeClipIds(song.get(), trackId, ids)) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "track not found"}});
  }
  // The list is posted before the ack. A track found with no takes is still a success,
  // acknowledged with count 0.
  SendRmTakesList(webView, song.get(), ids, trackText);
  PostWebAckReply(webView, op, {{"ok", true}, {"trackId", trackText}, {"count", ids.size()}});
}

// Resolves the request in stages, each with its own error code: payload, Song, membership of the
// track, clip, frame range, then peaks. The range in the reply is 0..0 until the clip's length is
// known.
void ExecuteRequestRmTakeWaveformRequest(platform::WebView* webView, const json& request) {
  RequestMembers members(request);
  TakeWaveformContext context;
  context.webView = webView;
  context.trackId = members.string("trackId");
  context.clipId = members.int32("clipId", -1, IntegerForm::kNumber);
  // An absent value gives 4096. A wrong type also reads as 4096 here, but the malformed() check
  // below refuses it.
  context.maxPoints = std::clamp(members.int32("maxPoints", 4096, IntegerForm::kNumber), kMinWaveformPoints, kMaxTakePoints);
  const int64_t startFrame = members.int64("startFrame", 0, IntegerForm::kNumber);
  const int64_t endFrame = members.int64("endFrame", 0, IntegerForm::kNumber);
  const int trackId = ParseTrackIdField(request, "trackId");
  const std::vector<float> none;
  TakeFacts take;
  if (members.malformed() || trackId < 0 || context.clipId < 0) {
    return SendRmTakeWaveformReply(context, none, none, take, 0, 0, "invalidPayload");
  }
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return SendRmTakeWaveformReply(context, none, none, take, 0, 0, "songNotAvailable");
  std::vector<int32_t> ids;
  // The clip must be among this track's takes; without the search, the request would serve the
  // waveform of whatever clip id it named.
  if (!CollectTrackRmTakeClipIds(song.get(), trackId, ids) ||
      std::find(ids.begin(), ids.end(), context.clipId) == ids.end()) {
    return SendRmTakeWaveformReply(context, none, none, take, 0, 0, "rmTakeNotAvailable");
  }
  {
    // The clip pointer is used only inside this block. The peaks are later computed from the Song
    // and the clip id, so no pointer outlives the lock.
    std::lock_guard lock(song->structureMutex);
    const AudioClip* clip = song->get_AudioClip(context.clipId);
    if (clip == nullptr) return SendRmTakeWaveformReply(context, none, none, take, 0, 0, "audioClipNotAvailable");
    take.channels = clip->channels;
    take.sampleRate = clip->sampleRate;
    take.frames = clip->frames;
    take.sourceFileName = clip->fileName;
  }
  const int64_t frames = std::max<int64_t>(take.frames, 0);
  // An end below 1 means "to the end of the take", and one past the end is cut. With 1000 frames,
  // 0 and 5000 both give 1000, while 400 stays 400.
  int64_t end = endFrame < 1 ? frames : endFrame;
  if (end == 0 || end > frames) end = frames;
  // With 1000 frames, a start of -5 becomes 0 and 1500 becomes 1000. Start and end now both lie in
  // 0..frames, so the unsigned casts below keep their values.
  const int64_t start = std::min(frames, std::max<int64_t>(startFrame, 0));
  const auto rangeStart = static_cast<uint64_t>(start);
  const auto rangeEnd = static_cast<uint64_t>(end);
  // The end is exclusive, so equal bounds are empty too. This also catches a take without frames,
  // a start past the end, and a reversed range such as 600 to 400.
  if (start >= end) return SendRmTakeWaveformReply(context, none, none, take, rangeStart, rangeEnd, "emptyRange");
  std::vector<float> left;
  std::vector<float> right;
  const int32_t channels = take.channels < 2 ? 1 : take.channels;
  const bool made = ComputeClipWaveformPeaks(song.get(), context.clipId, channels, context.maxPoints, rangeStart,
                                             rangeEnd, left, right);
  // Only a failed computation sets the error here; the range sent is the clamped one, not the one
  // asked for.
  SendRmTakeWaveformReply(context, left, right, take, rangeStart, rangeEnd,
                          made ? std::string() : std::string("audioClipSnapshotUnavailable"));
}

// Checks the ids and posts the command without looking at the Song, so whether the track or take
// exists is not tested here.
void ExecuteRmTakeDeleteRequest(platform::WebView* webView, const json& request) {
  const char* op = "rmTakeDelete";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int32_t clipId = members.int32("clipId", -1, IntegerForm::kNumber);
  if (members.malformed() || trackId < 0 || clipId < 0) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalid payload"}});
  }
  // Carried out: the event pump answers from the core thread's outcome.
  if (PostToCore(CoreCommand(cmd::RmTakeDelete{trackId, clipId}))) return;
  // The refusal repeats the track as the page wrote it, but the clip id as converted: 12.7 comes
  // back as 12.
  PostWebAckReply(webView, op,
                  {{"ok", false}, {"trackId", TrackText(request, "trackId")}, {"clipId", clipId}, {"error", "queueFull"}});
}

// Works as the delete handler does, with a target track and scene added; a negative result for one
// of the four ids refuses the request before anything is posted.
void ExecuteRmTakePromoteToCellRequest(platform::WebView* webView, const json& request) {
  const char* op = "rmTakePromoteToCell";
  RequestMembers members(request);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int targetTrackId = ParseTrackIdField(request, "targetTrackId");
  const int32_t clipId = members.int32("clipId", -1, IntegerForm::kNumber);
  // The text is kept beside the parsed index so that a full queue can echo the scene as the page
  // named it.
  const std::string sceneText = members.string("targetSceneId");
  const int targetScene = ParseSceneIdString(sceneText);
  if (members.malformed() || trackId < 0 || targetTrackId < 0 || clipId < 0 || targetScene < 0) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalid payload"}});
  }
  // The command is filled by position, with the clip between the source track and the target
  // track; keep this order when changing it.
  if (PostToCore(CoreCommand(cmd::RmTakePromoteToCell{trackId, clipId, targetTrackId, targetScene}))) return;
  PostWebAckReply(webView, op,
                  {{"ok", false},
                   {"trackId", TrackText(request, "trackId")},
                   {"targetTrackId", TrackText(request, "targetTrackId")},
                   {"clipId", clipId},
                   {"targetSceneId", sceneText},
                   {"error", "queueFull"}});
}

// Opens a file only after two tests: the clip is listed as a take, and LocateRmTakeFile reports
// its file as inside.
void ExecuteRmTakeAuditionExternalRequest(platform::WebView* webView, const json& request) {
  const char* op = "rmTakeAuditionExternal";
  RequestMembers members(request);
  const int32_t clipId = members.int32("clipId", -1, IntegerForm::kNumber);
  const std::shared_ptr<Song> song = GetEngineSong();
  if (members.malformed() || !song || clipId < 0) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "invalid payload"}});
  }
  std::string path;
  bool isTake = false;
  {
    // Path and take membership are read under one lock, so both describe the same state of the
    // Song; the file lookup waits until the lock is released.
    std::lock_guard lock(song->structureMutex);
    const AudioClip* clip = song->get_AudioClip(clipId);
    if (clip == nullptr) return PostWebAckReply(webView, op, {{"ok", false}, {"error", "clip not found"}});
    path = clip->filePath;
    isTake = IsSomeTrackTake(*song, clipId);
  }
  // Only the takes' own files go to the desktop's handler: a pool clip's path comes from a
  // project file, which may name any file on the machine.
  std::filesystem::path canonical;
  // A clip that is not a take skips the disk lookup and counts as outside.
  const RmTakeFile where = isTake ? LocateRmTakeFile(path, canonical) : RmTakeFile::kOutside;
  if (where != RmTakeFile::kInside) {
    if (!path.empty()) {
      // The take test comes first in the reason, because kOutside also stands for clips that were
      // never looked up. A clip with an empty path is refused without a log line.
      TW_LOG(1, 1) << "[DIAG] RmTakeAuditionRefused clipId=" << clipId
                   << " reason=" << (!isTake ? "notATake" : where == RmTakeFile::kOutside ? "outsideTakesFolder" : "missing")
                   << " path=" << path << '\n';
    }
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "clip file not available on disk"}});
  }
  // Opens the resolved path that was checked, not the stored one, whose links would be followed
  // afresh. The reply repeats the stored path.
  const bool opened = ShellOpenPath(Utf8ToWide(canonical.string()));
  PostWebAckReply(webView, op, {{"ok", opened}, {"clipId", clipId}, {"filepath", path}});
}

}  // namespace tw
