#pragma once
// How the page names a layer and how the layer requests find it: the lookup of a layer by track,
// scene and layer value (an id, else a position in the cell's pool) with a copy of what the
// requests need of it and its clip, the layer id reader of the drag-and-drop request, and the
// failure replies the layer requests share. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"

namespace tw {

class Song;

// What ResolveLayerTargetInfo found. Every field keeps its initial value until a lookup
// succeeds; the clip fields are filled only for a layer with a clip.
struct LayerTargetInfo {
  int32_t trackId = -1;
  int32_t sceneIndex = -1;
  int32_t layerId = -1;     // the layer's id, or its position in the pool when the id is negative
  int32_t layerRawId = -1;  // the id as stored
  bool hasClip = false;
  int32_t clipId = -1;
  int64_t frames = 0;  // never below 0
  int32_t channels = 0;
  double sampleRate = 0.0;
  std::string filePath;
  std::string formatText;
  int32_t sourceBitDepth = 0;
  int32_t sourceBitRateKbps = 0;
  float clipPeak = 0.0f;  // 1 once a layer with a clip was found
};

// Finds, under the Song's lock, the first track with id `trackId`, its cell `sceneIndex`, and in
// the cell's pool the first slot whose layer id is `layerValue` (free slots count), else the
// slot at position `layerValue`; fills `out` from it. False (out reset) without a Song, for a
// negative number, or when any of the three is missing.
bool ResolveLayerTargetInfo(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerValue, LayerTargetInfo& out);

// The layer number of member `key`: a non-negative JSON integer as it is; a string "lN"/"LN" or
// decimal digits (read as the standard string-to-int conversion reads them). -1 for anything
// else: absent, negative, beyond 32 bits, no digits, another JSON type, the "Layer_" form.
int32_t ReadLayerIdField(const nlohmann::json& request, const char* key);

// The identifying members a layer request echoes: "trackId" as sent ("" when absent), "sceneId"
// and "layerId" as the strings sent ("" when absent or not strings).
struct LayerRequestEcho {
  nlohmann::json trackId = "";
  std::string sceneId;
  std::string layerId;
};
LayerRequestEcho ReadLayerRequestEcho(const nlohmann::json& request);
// {"trackId", "sceneId", "layerId"} of the echo, the start of a layer request's reply.
nlohmann::json LayerRequestEchoJson(const LayerRequestEcho& echo);

// The failure replies of the layer requests: {"ok": false, "error": code, the echo, and the
// request's extra member}; never "uiBus". Nothing without a web view.
void ReplyLayerDeleteBatchError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code);
void ReplyLayerDeleteError(platform::WebView* webView, const LayerRequestEcho& echo,
                           const char* code = "invalidLayerTarget");
void ReplyLayerDuplicateError(platform::WebView* webView, const LayerRequestEcho& echo,
                              const char* code = "invalidLayerTarget");
void ReplyLayerSetParamError(platform::WebView* webView, const LayerRequestEcho& echo, const std::string& param,
                             const char* code = "invalidLayerTarget");
void ReplyLayerSetRangeError(platform::WebView* webView, const LayerRequestEcho& echo,
                             const char* code = "invalidLayerTarget");
void ReplyLayerSetWarpStateError(platform::WebView* webView, const LayerRequestEcho& echo,
                                 const char* code = "invalidLayerTarget");
void ReplyLayerSpreadError(platform::WebView* webView, const LayerRequestEcho& echo, const std::string& mode,
                           const char* code = "invalidSpreadRequest");
void ReplyRequestLayerWarpStateError(platform::WebView* webView, const LayerRequestEcho& echo,
                                     const char* code = "invalidLayerTarget");

}  // namespace tw
