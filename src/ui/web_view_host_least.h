#pragma once
// Least form of the UI host's posting and session names that state publishing calls.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

class Song;

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void postWebMessageAsJson(const std::string& json) = 0;
};

extern std::atomic<uint64_t> MainShellSessionGeneration;

// The main window's web view, or null.
WebView* GetMainShellWebView();
void SetMainShellWebView(WebView* view);

void PostJsonToWebView(WebView* view, const nlohmann::json& message);
void PostWebAckReply(WebView* view, std::string_view op, nlohmann::json payload);
nlohmann::json BuildSessionInitJson(Song* song, const bool* fullReset);

}  // namespace tw
