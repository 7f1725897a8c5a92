#pragma once
// The list of a record-monitor track's takes with a small waveform each ("rmTakesList"). UI
// thread.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/host/web_message.h"

namespace tw {

class Song;

// Posts one entry per id that names a pool clip, in the given order; "trackId" carries
// `trackId` unchanged. Nothing without a web view or a Song. The Song's lock is held only
// while a clip is looked up; the clip stays pinned while its peaks are computed.
void SendRmTakesList(platform::WebView* webView, Song* song, const std::vector<int32_t>& clipIds, const nlohmann::json& trackId);

// Copies the track's take clip ids (non-negative, first occurrence only, in order) under the
// Song's lock; false without a Song or such a track.
bool CollectTrackRmTakeClipIds(Song* song, int32_t trackId, std::vector<int32_t>& out);

}  // namespace tw
