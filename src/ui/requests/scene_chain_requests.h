#pragma once
// The page's requests on the scene chain: replace its entries, set its switches, auto mode and
// cursor, hold or release its automatic advance, rewind it, and launch it at its cursor or at an
// entry. Each handler reads the chain through the Song's getters, posts one command and answers
// at once with the chain state the page redraws from; failures are named under "reason". UI
// thread.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

class Song;

// "setSceneChainIds": the string elements of "sceneChainIds" (an empty list clears the chain);
// the Song keeps only the entries that name its scenes.
void ExecuteSetSceneChainIdsRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneChainState": the four switches, the auto mode and the cursor; an absent member keeps
// the chain's value.
void ExecuteSetSceneChainStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneChainPaused": holds ("paused" true) or releases the automatic advance.
void ExecuteSetSceneChainPausedRequest(platform::WebView* webView, const nlohmann::json& request);
// "rewindSceneChain": the cursor back to the first entry; "empty" for a chain without entries.
void ExecuteRewindSceneChainRequest(platform::WebView* webView);
// "fireSceneChain": launches the chain at its cursor; "empty" when that entry names no scene.
void ExecuteFireSceneChainRequest(platform::WebView* webView);
// "fireSceneChainStep": launches the chain at entry "stepIndex" (clamped to the chain).
void ExecuteFireSceneChainStepRequest(platform::WebView* webView, const nlohmann::json& request);

// The strings as a JSON array, in order.
nlohmann::json MakeJsonStringArray(const std::vector<std::string>& values);
// The Song's entries that name its scenes, normalised; [] without a Song.
nlohmann::json SceneChainIdsToJson(Song* song);

}  // namespace tw
