#pragma once
// The embedded web view that shows the page: WebKitGTK behind a narrow interface, so that the
// host's rules (which origin may talk, which files are served, which navigations proceed) are
// written once above it and tests drive them through a scripted fake.
//
// Everything here runs on the UI thread; the handlers are called there too.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tw::platform {

// The answer to one request under the app origin.
struct WebResourceResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::vector<std::pair<std::string, std::string>> headers;  // name, value, in order
  std::string body;
};

// The permission kinds and answers the host decides on; every other kind is left to the view.
enum class WebPermissionKind { Other = 0, Microphone = 1, Camera = 2 };
enum class WebPermissionState { Default = 0, Allow = 1, Deny = 2 };

// What the view reports to the host. An unset handler means "not interested": messages are
// dropped, resources answered 404, navigations refused, permissions left to the view.
struct WebViewHandlers {
  // A message the page posted (`window.chrome.webview.postMessage`): the URI of the view's
  // document when it arrived, and the message as JSON text.
  std::function<void(const std::string& sourceUri, const std::string& json)> messageReceived;
  // A request for a URI under the app origin; every request gets exactly one answer.
  std::function<WebResourceResponse(const std::string& uri)> resourceRequested;
  // A navigation of the main frame is about to start: true lets it proceed.
  std::function<bool(const std::string& uri)> navigationStarting;
  // The page asked for a new window; none is ever created.
  std::function<void(const std::string& uri)> newWindowRequested;
  // The page asked for the camera or the microphone (or something else): the answer.
  std::function<WebPermissionState(WebPermissionKind kind, const std::string& uri)> permissionRequested;
  // A main-frame navigation finished (success) or failed (error status).
  std::function<void(bool success, int errorStatus)> navigationCompleted;
  // A main-frame load began (first load, reload, or a navigation the host allowed): whatever
  // the previous document held is gone.
  std::function<void()> mainFrameLoadStarted;
  // The web process died; the document is gone until the view is reloaded.
  std::function<void()> processTerminated;
  // The zoom level changed (by the user or by SetZoom).
  std::function<void(double zoom)> zoomChanged;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Delivers the JSON text to the page as the `data` of a `message` event of its own, after
  // every text posted before it. The text travels as an argument, never as script source; the
  // texts posted in one turn of the UI loop travel together once the turn ends. A text that is
  // not JSON never reaches the page.
  virtual void PostWebMessageAsJson(const std::string& json) = 0;
  // Marks count the texts posted, in order: the mark of the last text posted, and of the last one
  // the page has taken (or that went to a document that is gone; the page takes texts in posting
  // order). Both 0 for a view whose page takes every text at once.
  virtual uint64_t PostedMark() const { return 0; }
  virtual uint64_t TakenMark() const { return 0; }
  // How many of its own texts the sender of a long run (a refresh) may have on their way to the
  // page at once: about two batches of the page's work by its measured pace. It builds its next
  // part only as the page takes what it sent, so that what is posted meanwhile (a reply) goes
  // first and nothing it sends was read long before it leaves. Unbounded for a view whose page
  // takes every text at once.
  virtual size_t RunWindow() const { return std::numeric_limits<size_t>::max(); }
  // Calls `fn` once, later, when the page has taken the text of `mark` (at the end of the turn
  // when it has already); a later call replaces an earlier `fn` and an empty one withdraws it.
  // Never called after Close. A view whose page takes every text at once has nothing to wait
  // for and drops it.
  virtual void CallWhenTaken(uint64_t mark, std::function<void()> fn) {
    (void)mark;
    (void)fn;
  }
  // The URI of the main frame's current document ("" before the first load).
  virtual std::string Uri() const = 0;
  // Replaces every handler; an empty set detaches the host.
  virtual void SetHandlers(WebViewHandlers handlers) = 0;
  virtual void Navigate(const std::string& uri) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetZoom(double zoom) = 0;
  virtual double Zoom() const = 0;
  // Detaches the handlers and destroys the view's widget; later calls do nothing.
  virtual void Close() = 0;
};

struct WebKitViewOptions {
  std::string scheme;          // the app origin's scheme, e.g. "tarnwick-app"
  std::string appOrigin;       // e.g. "tarnwick-app://app"
  std::string dataDirectory;   // website data (per-user)
  std::string cacheDirectory;  // cache (per-user)
  bool developerExtras = false;
};

// A WebKitGTK view packed into `container` (a GtkContainer*), or null without a display.
// The script-message relay and the `window.chrome.webview` shim are injected only into the
// top frame of documents of the app origin. UI thread.
std::shared_ptr<WebView> CreateWebKitWebView(void* container, const WebKitViewOptions& options);

}  // namespace tw::platform
