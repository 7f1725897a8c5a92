#pragma once
// The page's read-only queries for drawing an audio layer: its clip's waveform, whole or for a
// range of frames, as (minimum, maximum) points per channel ("layerWaveform"), and its warp
// state, which the core thread publishes ("layerWarpStateChanged"). The peaks are computed here,
// outside the Song's lock, from a clip pinned while it is read. UI thread.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

class Song;
struct LayerTargetInfo;

// The fewest points a waveform request is answered with, whatever "maxPoints" asks.
inline constexpr int32_t kMinWaveformPoints = 256;

// "requestLayerWaveform": always answered with one "layerWaveform" message, with "error" on a
// failure; "maxPoints" (4096 when absent) is clamped to 256..16384 before anything is made.
void ExecuteRequestLayerWaveformRequest(platform::WebView* webView, const nlohmann::json& request);
// "requestLayerWarpState": asks the core thread to publish the layer's warp state.
void ExecuteRequestLayerWarpStateRequest(platform::WebView* webView, const nlohmann::json& request);

// What a "layerWaveform" message answers.
struct LayerWaveformReplyContext {
  platform::WebView* webView = nullptr;
  std::string trackId, sceneId, layerId;  // as the request sent them
  int32_t maxPoints = 0;                   // after the clamp
};
// Builds and posts the "layerWaveform" message; without `info` the clip members are those of an
// unresolved layer; "error" only for a non-empty `error`.
void SendLayerWaveformReply(const LayerWaveformReplyContext& context, const LayerTargetInfo* info,
                            const std::vector<float>& left, const std::vector<float>& right, uint64_t rangeStart,
                            uint64_t rangeEnd, const std::string& error);

// The (minimum, maximum) peaks of `points` runs of frames [start, end) of the pool clip `clipId`
// into `left` (channel 0) and `right` (channel 1, clips of two or more channels), emptied first.
// The clip is found and pinned under the Song's lock, read without it (whole-clip peaks through
// its cache), and checked again afterwards: false, both empty, when it is gone, has another
// channel count than `channels` (a mono clip counts as 1), or yields nothing.
bool ComputeClipWaveformPeaks(Song* song, int32_t clipId, int32_t channels, int32_t points, uint64_t start,
                              uint64_t end, std::vector<float>& left, std::vector<float>& right);

// A peak array as the page reads it.
nlohmann::json PeaksToJson(const std::vector<float>& peaks);

}  // namespace tw
