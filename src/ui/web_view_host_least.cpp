/*
 * Holds the main window's view pointer and posts messages and ack replies to a view. The pointer
 * is not owned: whoever sets it must clear it before the view is destroyed.
 */
#include "ui/web_view_host_least.h"

#include "app/runtime/paths.h"
#include "session/song.h"
#include "ui/ui_event_json.h"

namespace tw {

std::atomic<uint64_t> MainShellSessionGeneration{0};
namespace {
std::atomic<WebView*> g_view{nullptr};
}

WebView* GetMainShellWebView() { return g_view.load(); }
void SetMainShellWebView(WebView* view) { g_view.store(view); }

void PostJsonToWebView(WebView* view, const nlohmann::json& message) {
  if (view == nullptr) {
    return;
  }
  // Invalid UTF-8 is replaced instead of making dump throw.
  view->postWebMessageAsJson(StampUiStateSeq(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PostWebAckReply(WebView* view, std::string_view op, nlohmann::json payload) {
  nlohmann::json reply{{"type", "ack"}, {"op", std::string(op)}};
  const std::string id = GetCurrentWebRequestId();
  if (!id.empty()) {
    // Set before the payload is merged, so an id inside the payload takes its place.
    reply["_hostBridgeRequestId"] = id;
  }
  if (payload.is_object()) {
    for (auto& [k, v] : payload.items()) reply[k] = v;
  } else if (!payload.is_null() && !(payload.is_array() && payload.empty())) {
    reply["payload"] = std::move(payload);
  }
  PostJsonToWebView(view, reply);
}

nlohmann::json BuildSessionInitJson(Song* song, const bool* fullReset) {
  nlohmann::json j{{"type", "sessionInit"}};
  // A null pointer leaves its key out, so the page can tell an absent fullReset from a false one.
  if (song != nullptr) j["projectSessionGeneration"] = song->projectSessionGeneration.load();
  if (fullReset != nullptr) j["fullReset"] = *fullReset;
  return j;
}

}  // namespace tw
