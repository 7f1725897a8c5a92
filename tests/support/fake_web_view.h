#pragma once
// A recording web view: remembers every text posted to the page, holds a settable document
// URI, and lets a test play the page's side (post a message, request a resource, reload, die,
// navigate, ask for a permission) through the handlers the host installed. By default the page
// takes every text at once; with `pageWindow` set it is a slow page, which takes texts only when
// the test says (PageTakes), in posting order, and a long run may have `pageWindow` of its own
// texts on their way.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_view.h"

namespace tw::test {

class FakeWebView : public platform::WebView {
 public:
  static constexpr const char* kEntryUri = "tarnwick-app://app/index.html";

  explicit FakeWebView(std::string uri = kEntryUri) : uri_(std::move(uri)) {}

  // platform::WebView
  void PostWebMessageAsJson(const std::string& json) override {
    posted.push_back(json);
    if (pageWindow) ++postedMark;
  }
  uint64_t PostedMark() const override { return postedMark; }
  uint64_t TakenMark() const override { return takenMark; }
  size_t RunWindow() const override { return pageWindow ? *pageWindow : std::numeric_limits<size_t>::max(); }
  void CallWhenTaken(uint64_t mark, std::function<void()> fn) override {
    waiter = std::move(fn);
    waiterMark = mark;
  }
  std::string Uri() const override { return uri_; }
  void SetHandlers(platform::WebViewHandlers h) override { handlers = std::move(h); }
  void Navigate(const std::string& uri) override {
    navigations.push_back(uri);
    if (handlers.navigationStarting && !handlers.navigationStarting(uri)) return;
    uri_ = uri;
    if (handlers.mainFrameLoadStarted) handlers.mainFrameLoadStarted();
  }
  void SetVisible(bool v) override { visible = v; }
  void SetZoom(double z) override {
    zoom_ = z;
    if (handlers.zoomChanged) handlers.zoomChanged(z);
  }
  double Zoom() const override { return zoom_; }
  void Close() override {
    closed = true;
    handlers = {};
  }

  // The page's side.
  void SetUri(std::string uri) { uri_ = std::move(uri); }
  // Delivers a message from the current document (or from `sourceUri`).
  void SendFromPage(const std::string& text) { SendFromPage(uri_, text); }
  void SendFromPage(const std::string& sourceUri, const std::string& text) {
    if (handlers.messageReceived) handlers.messageReceived(sourceUri, text);
  }
  void SendFromPage(const nlohmann::json& message) { SendFromPage(message.dump()); }
  platform::WebResourceResponse RequestResource(const std::string& uri) {
    if (!handlers.resourceRequested) return {};
    return handlers.resourceRequested(uri);
  }
  // A main-frame reload of the same document.
  void Reload() {
    if (handlers.mainFrameLoadStarted) handlers.mainFrameLoadStarted();
    if (handlers.navigationCompleted) handlers.navigationCompleted(true, 0);
  }
  // The slow page takes `count` of the texts waiting for it (all by default), oldest first; the
  // waiter is called once its text is taken.
  void PageTakes(size_t count = std::numeric_limits<size_t>::max()) {
    takenMark += std::min<uint64_t>(count, postedMark - takenMark);
    if (waiter && takenMark >= waiterMark) {
      std::function<void()> call = std::move(waiter);
      waiter = nullptr;
      call();
    }
  }
  void KillWebProcess() {
    if (handlers.processTerminated) handlers.processTerminated();
  }
  void CompleteNavigation(bool success, int status = 0) {
    if (handlers.navigationCompleted) handlers.navigationCompleted(success, status);
  }
  platform::WebPermissionState AskPermission(platform::WebPermissionKind kind, const std::string& uri) {
    if (!handlers.permissionRequested) return platform::WebPermissionState::Default;
    return handlers.permissionRequested(kind, uri);
  }
  void OpenWindow(const std::string& uri) {
    if (handlers.newWindowRequested) handlers.newWindowRequested(uri);
  }

  // What the host posted, parsed; every message of that "type" in order.
  nlohmann::json Message(size_t i) const { return nlohmann::json::parse(posted.at(i)); }
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> all;
    for (const auto& text : posted) all.push_back(nlohmann::json::parse(text));
    return all;
  }
  std::vector<nlohmann::json> MessagesOfType(const std::string& type) const {
    std::vector<nlohmann::json> found;
    for (const auto& text : posted) {
      auto message = nlohmann::json::parse(text);
      if (message.is_object() && message.value("type", "") == type) found.push_back(std::move(message));
    }
    return found;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& text : posted) {
      auto message = nlohmann::json::parse(text);
      types.push_back(message.is_object() ? message.value("type", "") : "");
    }
    return types;
  }
  void Clear() { posted.clear(); }

  std::vector<std::string> posted;
  std::vector<std::string> navigations;
  platform::WebViewHandlers handlers;
  std::optional<size_t> pageWindow;  // set: a slow page
  uint64_t postedMark = 0;           // the slow page's marks: of the last text posted
  uint64_t takenMark = 0;            // and of the last one it took
  std::function<void()> waiter;
  uint64_t waiterMark = 0;
  bool visible = false;
  bool closed = false;

 private:
  std::string uri_;
  double zoom_ = 1.0;
};

}  // namespace tw::test
