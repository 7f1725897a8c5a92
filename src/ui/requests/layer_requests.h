#pragma once
// The page's requests on a cell's layers as a whole: delete one or several, duplicate one into
// its cell, move or copy one onto another cell, spread one over the following cells, and spread
// a track's last layer into its other scenes. Each handler finds the layer (ResolveLayerTargetInfo),
// posts one command and answers at once; the core thread makes the change and publishes the cell.
// A member of a type the request does not read is refused with the request's own code
// ("invalidLayerDnDRequest", "invalidSpreadRequest"), else "invalidRequest". UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "layer:delete": needs the current "sessionGeneration".
void ExecuteLayerDeleteRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:deleteBatch": 2 to 128 distinct layers of one cell in "layerIds"; all or none go.
void ExecuteLayerDeleteBatchRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:duplicate": a copy of the layer in its own cell.
void ExecuteLayerDuplicateRequest(platform::WebView* webView, const nlohmann::json& request);
// "layerDnD": moves or copies ("copy") a layer onto a cell of a track of the same kind.
void ExecuteLayerDnDRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:spread": slices an audio layer over the following scenes ("mode" "acrossScenesBelow")
// or into slices of "bars" ("mode" "bars"), on a track of quantize mode 0 or 2.
void ExecuteLayerSpreadRequest(platform::WebView* webView, const nlohmann::json& request);
// "spreadLastLayer": copies the track's last layer into the cells of its other scenes.
void ExecuteSpreadLastLayerRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
