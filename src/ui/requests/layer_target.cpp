/*
 * Turns the page's track, scene and layer numbers into a copy of the layer's data, and builds the
 * failure replies of the layer requests. A lookup walks from track to cell to slot under the
 * song's structureMutex and copies values into a LayerTargetInfo, so the caller holds no pointer
 * into the session once the lock is released. The reply functions pass their op name to
 * PostLayerError and take the ids from a LayerRequestEcho. That echo is read from the request
 * alone, so a refusal can be sent whether or not a lookup took place.
 */
#include "ui/requests/layer_target.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// The slot of the cell's pool that `layerValue` names: by id first, free slots included, then
// by position; with its position in the pool. False when it names no slot; true with a null
// layer for a slot that never held one.
bool FindLayerSlot(const Scene& cell, int32_t layerValue, const Layer*& layer, size_t& position) {
  // The whole pool is searched for the id before the value is tried as a position. With ids 5, 2
  // and 0 in the slots, value 2 gives slot 1 by its id, while value 1 matches no id and gives slot
  // 1 by position.
  for (size_t i = 0; i < cell.layers.size(); ++i) {
    if (cell.layers[i] != nullptr && cell.layers[i]->Id == layerValue) {
      position = i;
      layer = cell.layers[i];
      return true;
    }
  }
  // ResolveLayerTargetInfo has refused negative values by now, so the cast keeps the number.
  const size_t at = static_cast<size_t>(layerValue);
  if (at >= cell.layers.size()) return false;
  position = at;
  layer = cell.layers[at];
  return true;
}

// `extra` is dereferenced whenever `extraKey` is given, so the two are passed together or not at
// all. The batch reply leaves "layerId" out, since that request names its layers in a list.
void PostLayerError(platform::WebView* webView, const char* op, const LayerRequestEcho& echo, const char* code,
                    bool withLayer, const char* extraKey = nullptr, const std::string* extra = nullptr) {
  if (webView == nullptr) return;
  json payload{{"ok", false}, {"error", code}, {"trackId", echo.trackId}, {"sceneId", echo.sceneId}};
  if (withLayer) payload["layerId"] = echo.layerId;
  if (extraKey != nullptr) payload[extraKey] = *extra;
  PostWebAckReply(webView, op, std::move(payload));
}

}  // namespace

bool ResolveLayerTargetInfo(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerValue, LayerTargetInfo& out) {
  out = LayerTargetInfo{};
  if (song == nullptr || trackId < 0 || sceneIndex < 0 || layerValue < 0) return false;
  // Held until the return, because the layer and its clip are read through raw pointers and the
  // clip's strings are copied further down.
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  for (Track* candidate : song->tracks) {
    if (candidate != nullptr && candidate->id == trackId) {
      track = candidate;
      break;
    }
  }
  if (track == nullptr || static_cast<size_t>(sceneIndex) >= track->scenes.size()) return false;
  const Scene* cell = track->scenes[static_cast<size_t>(sceneIndex)];
  if (cell == nullptr) return false;
  size_t position = 0;
  const Layer* layer = nullptr;
  if (!FindLayerSlot(*cell, layerValue, layer, position)) return false;
  // A slot that never held a layer is a free one with id -1.
  const int32_t rawId = layer != nullptr ? layer->Id.load() : -1;
  // A layer without an id of its own is named by its slot: id -1 in slot 3 gives layerId 3 and
  // layerRawId -1, while id 7 in slot 3 gives 7 for both.
  const int32_t layerId = rawId >= 0 ? rawId : static_cast<int32_t>(position);
  if (layerId < 0) return false;
  out.trackId = trackId;
  out.sceneIndex = sceneIndex;
  out.layerId = layerId;
  out.layerRawId = rawId;
  const AudioClip* clip = layer != nullptr ? layer->clip : nullptr;
  out.hasClip = clip != nullptr;
  if (clip != nullptr) {
    out.clipId = clip->id;
    out.frames = std::max<int64_t>(clip->frames, 0);
    out.channels = clip->channels;
    out.sampleRate = clip->sampleRate;
    out.filePath = clip->filePath;
    out.formatText = clip->sourceFormat;
    out.sourceBitDepth = clip->sourceBitsPerSample;
    out.sourceBitRateKbps = clip->sourceBitrateKbps;
    out.clipPeak = 1.0f;
  }
  return true;
}

int32_t ReadLayerIdField(const json& request, const char* key) {
  const json* field = FindMember(request, key);
  if (field == nullptr) return -1;
  // The unsigned form is tested first because is_number_integer is true for it as well, and a
  // value above the signed 64-bit range would turn negative if read as int64_t. 2147483647 passes,
  // 2147483648 gives -1.
  if (field->is_number_unsigned()) {
    const uint64_t value = field->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(value);
  }
  if (field->is_number_integer()) {
    const int64_t value = field->get<int64_t>();
    return value < 0 || value > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(value);
  }
  if (!field->is_string()) return -1;
  const std::string& text = field->get_ref<const std::string&>();
  if (text.empty()) return -1;
  int value = 0;
  // "l12" loses its letter and is read as 12. A lone "l" is too short to strip and goes to the
  // parser whole; "Layer_3" becomes "ayer_3", which starts with no digit and gives -1.
  const bool read = text.size() >= 2 && (text[0] == 'l' || text[0] == 'L') ? ParseLeadingInt(text.substr(1), value)
                                                                           : ParseLeadingInt(text, value);
  return read && value >= 0 ? value : -1;
}

// Judges nothing: the results of ReadStringMember are dropped, so a bad id still leaves an echo to
// answer with.
LayerRequestEcho ReadLayerRequestEcho(const json& request) {
  LayerRequestEcho echo;
  echo.trackId = EchoMember(request, "trackId");
  ReadStringMember(request, "sceneId", echo.sceneId);
  ReadStringMember(request, "layerId", echo.layerId);
  echo.sceneId = EchoText(echo.sceneId);
  echo.layerId = EchoText(echo.layerId);
  return echo;
}

json LayerRequestEchoJson(const LayerRequestEcho& echo) {
  return {{"trackId", echo.trackId}, {"sceneId", echo.sceneId}, {"layerId", echo.layerId}};
}

void ReplyLayerDeleteBatchError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "layer:deleteBatch", echo, code, false);
}

void ReplyLayerDeleteError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "layer:delete", echo, code, true);
}

void ReplyLayerDuplicateError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "layer:duplicate", echo, code, true);
}

void ReplyLayerSetParamError(platform::WebView* webView, const LayerRequestEcho& echo, const std::string& param,
                             const char* code) {
  // Named rather than passed as a temporary expression because PostLayerError takes its address.
  // The parameter name is the page's own text, so it goes through EchoText like the ids.
  const std::string shown = EchoText(param);
  PostLayerError(webView, "layer:setParam", echo, code, true, "param", &shown);
}

void ReplyLayerSetRangeError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "layer:setRange", echo, code, true);
}

void ReplyLayerSetWarpStateError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "layer:setWarpState", echo, code, true);
}

void ReplyLayerSpreadError(platform::WebView* webView, const LayerRequestEcho& echo, const std::string& mode,
                           const char* code) {
  // Unlike "param" above, the mode is sent exactly as the caller passes it.
  PostLayerError(webView, "layer:spread", echo, code, true, "mode", &mode);
}

void ReplyRequestLayerWarpStateError(platform::WebView* webView, const LayerRequestEcho& echo, const char* code) {
  PostLayerError(webView, "requestLayerWarpState", echo, code, true);
}

}  // namespace tw
