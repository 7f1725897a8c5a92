#pragma once
// The page's requests on whole scenes (rows of the grid): launch, record and stop one; confirm
// a selected scene or layer; add, copy, delete, move and rename scenes. Each handler checks the
// request against the open Song, posts at most one command and answers at once; a structure
// change reaches the page later as a fresh session snapshot. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "fireScene", "recordScene", "stopScene": launch, record or stop scene "sceneId" on every
// track. The first two put their codes under "reason"; "stopScene" puts the missing Song and
// the bus refusal under "error". The index is not compared with the scene count.
void ExecuteFireSceneRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteRecordSceneRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteStopSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "selectScene": confirms that "sceneId" names a scene of the Song; posts nothing.
void ExecuteSelectSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "selectChild": confirms that "trackId", "sceneId" and "layerId" (else "childId") name a
// layer slot of the Song; posts nothing.
void ExecuteSelectChildRequest(platform::WebView* webView, const nlohmann::json& request);

// "addScene": appends a scene; answers the predicted "totalScenes".
void ExecuteAddSceneRequest(platform::WebView* webView);
// "copyScene": copies "fromIndex" into a new row at "toIndex", or over row "toIndex" with
// "overwrite".
void ExecuteCopySceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "deleteScene": removes row "sceneIndex" unless it is the last one.
void ExecuteDeleteSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "reorderScenes": moves row "fromIndex" to "toIndex".
void ExecuteReorderScenesRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneName": renames scene "sceneId" to the non-empty "name".
void ExecuteSetSceneNameRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
