#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/display.h"
#include "platform/web_message_crossing.h"
#include "platform/web_view.h"

namespace tw::platform {
namespace {

constexpr const char* kHandlerName = "tarnwickHost";
constexpr const char* kHostWorld = "tarnwick-host";

// Runs in the page's own world, top frame only: the protocol's object. A post leaves through
// a DOM attribute and an event, the only things shared with the private world below.
constexpr const char* kPageShim = R"JS((function () {
  if (window.chrome && window.chrome.webview) return;
  const listeners = [];
  const webview = {
    postMessage(message) {
      const root = document.documentElement;
      if (!root) return;
      root.setAttribute('data-tarnwick-host-message', JSON.stringify(message));
      document.dispatchEvent(new Event('tarnwick-host-message'));
      root.removeAttribute('data-tarnwick-host-message');
    },
    addEventListener(type, fn) {
      if (type === 'message' && typeof fn === 'function') listeners.push(fn);
    },
    removeEventListener(type, fn) {
      const i = listeners.indexOf(fn);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    },
  };
  // A batch of texts joined by the record separator, delivered one message event each, in order;
  // a text that is not JSON is skipped without holding back the rest.
  Object.defineProperty(webview, '__receive', {
    value(batch) {
      for (const text of batch.split('\x1e')) {
        let data;
        try { data = JSON.parse(text); } catch (e) { continue; }
        for (const fn of listeners.slice()) {
          try { fn({ data }); } catch (e) { setTimeout(() => { throw e; }); }
        }
      }
    },
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
})();)JS";

// Runs in the private world, top frame only: the one script that can reach the host.
constexpr const char* kRelay = R"JS((function () {
  const handler = window.webkit.messageHandlers.tarnwickHost;
  document.addEventListener('tarnwick-host-message', function () {
    const root = document.documentElement;
    const text = root ? root.getAttribute('data-tarnwick-host-message') : null;
    if (typeof text === 'string') handler.postMessage(text);
  }, false);
})();)JS";

// Returns the page's time on the batch in milliseconds, by its own clock.
constexpr const char* kDeliver =
    "const t = performance.now(); const w = window.chrome && window.chrome.webview;"
    " if (w && w.__receive) w.__receive(batch); return performance.now() - t;";

// The texts posted in one turn of the UI loop cross to the web process together at the end of the
// turn, in batches of a few joined by the record separator (JSON text never holds it unescaped),
// each about the same time of the page's work (WebMessageCrossing); a crossing per message cost
// more than the page's own work at thousands of messages a refresh.
constexpr char kSeparator = '\x1e';

// A text that could not cross intact: empty, holding a NUL (the call's string would end there) or
// the separator (the page would split it), or not UTF-8 (the call refuses it). None of these is
// JSON text, which the page could not have parsed anyway.
bool CanCross(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos && text.find(kSeparator) == std::string::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

class WebKitView;

// What a callback that may come after the view closed reaches: the view, null once it closed.
// The URI scheme callback's outlives the view until the context lets it go; the one that every
// batch in flight shares goes with the last batch's completion.
struct ViewLink {
  WebKitView* owner = nullptr;
};

// What a batch's completion carries: the shared link and the crossing's epoch the batch was sent
// under.
struct Delivery {
  std::shared_ptr<ViewLink> link;
  uint64_t epoch = 0;
};

class WebKitView : public WebView {
 public:
  WebKitView(GtkWidget* container, const WebKitViewOptions& options) : options_(options) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options.dataDirectory.empty() ? nullptr : options.dataDirectory.c_str(),
        "base-cache-directory", options.cacheDirectory.empty() ? nullptr : options.cacheDirectory.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    bridge_ = new ViewLink{this};
    webkit_web_context_register_uri_scheme(context_, options.scheme.c_str(), &WebKitView::OnScheme, bridge_,
                                           [](gpointer p) { delete static_cast<ViewLink*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());

    content_ = webkit_user_content_manager_new();
    const std::string allow = options.appOrigin + "/*";
    const gchar* allowList[] = {allow.c_str(), nullptr};
    WebKitUserScript* shim = webkit_user_script_new(kPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, allowList, nullptr);
    webkit_user_content_manager_add_script(content_, shim);
    webkit_user_content_manager_add_script(content_, relay);
    webkit_user_script_unref(shim);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kHandlerName, kHostWorld);
    g_signal_connect(content_, "script-message-received::tarnwickHost", G_CALLBACK(&WebKitView::OnScriptMessage), this);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                    nullptr));
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, options.developerExtras ? TRUE : FALSE);
    GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &black);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebKitView::OnCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::OnLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::OnLoadFailed), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WebKitView::OnPermission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::OnTerminated), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(&WebKitView::OnZoom), this);
    gtk_box_pack_start(GTK_BOX(container), view_, TRUE, TRUE, 0);
  }

  ~WebKitView() override {
    Close();
    if (context_ != nullptr) g_object_unref(context_);
  }

  void PostWebMessageAsJson(const std::string& json) override {
    if (view_ == nullptr) return;
    if (!CanCross(json)) {
      g_warning("web view: dropped a message of %zu bytes that is not JSON text", json.size());
      return;
    }
    crossing_.add(json);
    ScheduleFlush_();
  }

  uint64_t PostedMark() const override { return crossing_.postedMark(); }
  uint64_t TakenMark() const override { return crossing_.takenMark(); }

  size_t RunWindow() const override {
    return view_ != nullptr ? crossing_.runWindow() : std::numeric_limits<size_t>::max();
  }

  void CallWhenTaken(uint64_t mark, std::function<void()> fn) override {
    if (view_ == nullptr) return;
    crossing_.callWhenTaken(mark, std::move(fn));
    // Taken already: no take to come would call it, so the end of the turn does.
    if (crossing_.takenMark() >= mark) ScheduleFlush_();
  }

  std::string Uri() const override {
    if (view_ == nullptr) return {};
    const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    return uri != nullptr ? uri : "";
  }

  void SetHandlers(WebViewHandlers handlers) override { handlers_ = std::move(handlers); }

  void Navigate(const std::string& uri) override {
    if (view_ == nullptr) return;
    // What was posted before the navigation crosses before it, as it did when posted.
    SendBatches_();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), uri.c_str());
  }

  void SetVisible(bool visible) override {
    if (view_ == nullptr) return;
    if (visible) {
      gtk_widget_show(view_);
    } else {
      gtk_widget_hide(view_);
    }
  }

  void SetZoom(double zoom) override {
    if (view_ != nullptr) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), zoom);
  }

  double Zoom() const override {
    return view_ != nullptr ? webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view_)) : 1.0;
  }

  void Close() override {
    handlers_ = {};
    if (flushSource_ != 0) {
      g_source_remove(flushSource_);
      flushSource_ = 0;
    }
    crossing_.clear();
    link_->owner = nullptr;
    if (bridge_ != nullptr) {
      bridge_->owner = nullptr;  // the context frees the bridge itself
      bridge_ = nullptr;
    }
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(content_);
      content_ = nullptr;
    }
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(view_);
      g_object_unref(view_);
      view_ = nullptr;
    }
  }

 private:
  void ScheduleFlush_() {
    if (flushSource_ == 0) flushSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &WebKitView::OnFlush, this, nullptr);
  }

  // Sends every batch waiting. Each call completes once the page's deliver script has run, which
  // is when the page has taken the batch.
  void SendBatches_() {
    while (view_ != nullptr && crossing_.takeBatch(batch_, kSeparator, g_get_monotonic_time())) {
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "batch", "s", batch_.c_str());
      // The call reads its arguments without taking their floating reference: held here and let
      // go once it has read them, or each batch's copy of its texts stays in the heap for good.
      GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
      webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), kDeliver, -1, arguments, nullptr,
                                                     nullptr, nullptr, &WebKitView::OnDelivered,
                                                     new Delivery{link_, crossing_.epoch()});
      g_variant_unref(arguments);
    }
    batch_.clear();
  }

  // The end of a turn: what was posted in it leaves, and a waiter whose text was taken before it
  // asked is called.
  static gboolean OnFlush(gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->flushSource_ = 0;
    self->SendBatches_();
    self->crossing_.callWaiterIfTaken();
    return G_SOURCE_REMOVE;
  }

  // A batch's call completed (or failed: the page then got none or part of it, and what follows
  // still goes). The waiter may post; what it posts leaves at the end of the turn.
  static void OnDelivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    double pageUs = -1;
    if (value != nullptr) {
      if (jsc_value_is_number(value)) pageUs = jsc_value_to_double(value) * 1000.0;
      g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    WebKitView* self = delivery->link->owner;
    if (self == nullptr) return;
    self->crossing_.batchTaken(delivery->epoch, g_get_monotonic_time(), pageUs);
  }

  // The document the batches on their way went to is gone: their texts will never be taken.
  void ForgetInFlight_() {
    if (view_ != nullptr) crossing_.forgetInFlight();
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* bridge = static_cast<ViewLink*>(data);
    WebResourceResponse answer;
    // The raw URI: a decoded path would turn %2e%2e into a step out of the folder.
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (bridge->owner != nullptr && bridge->owner->handlers_.resourceRequested && uri != nullptr) {
      answer = bridge->owner->handlers_.resourceRequested(uri);
    }
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!self->handlers_.messageReceived || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string json = text != nullptr ? text : "";
    g_free(text);
    // The source is the view's document when the message arrives.
    self->handlers_.messageReceived(self->Uri(), json);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (self->handlers_.newWindowRequested) self->handlers_.newWindowRequested(uri);
      return TRUE;
    }
    if (self->handlers_.navigationStarting && self->handlers_.navigationStarting(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      if (self->handlers_.mainFrameLoadStarted) self->handlers_.mainFrameLoadStarted();
      self->ForgetInFlight_();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (self->loadFailed_) {
        self->loadFailed_ = false;
        return;
      }
      if (self->handlers_.navigationCompleted) self->handlers_.navigationCompleted(true, 0);
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->loadFailed_ = true;
    if (self->handlers_.navigationCompleted) self->handlers_.navigationCompleted(false, error != nullptr ? error->code : -1);
    return FALSE;
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !self->handlers_.permissionRequested) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const WebPermissionKind kind = webkit_user_media_permission_is_for_audio_device(media) ? WebPermissionKind::Microphone
                                   : webkit_user_media_permission_is_for_video_device(media) ? WebPermissionKind::Camera
                                                                                             : WebPermissionKind::Other;
    switch (self->handlers_.permissionRequested(kind, self->Uri())) {
      case WebPermissionState::Allow: webkit_permission_request_allow(request); return TRUE;
      case WebPermissionState::Deny: webkit_permission_request_deny(request); return TRUE;
      default: return FALSE;
    }
  }

  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->handlers_.processTerminated) self->handlers_.processTerminated();
    self->ForgetInFlight_();
  }

  static void OnZoom(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->handlers_.zoomChanged) self->handlers_.zoomChanged(self->Zoom());
  }

  WebKitViewOptions options_;
  WebViewHandlers handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* view_ = nullptr;
  ViewLink* bridge_ = nullptr;
  bool loadFailed_ = false;
  WebMessageCrossing crossing_;  // the texts waiting for the end of the turn and the batches on their way
  std::shared_ptr<ViewLink> link_ = std::make_shared<ViewLink>(ViewLink{this});
  std::string batch_;      // the batch being sent, kept for its buffer
  guint flushSource_ = 0;  // the idle source that sends what was posted at the end of the turn; 0 when none
};

}  // namespace

std::shared_ptr<WebView> CreateWebKitWebView(void* container, const WebKitViewOptions& options) {
  if (container == nullptr || !HasDisplay()) return nullptr;
  return std::make_shared<WebKitView>(static_cast<GtkWidget*>(container), options);
}

}  // namespace tw::platform
