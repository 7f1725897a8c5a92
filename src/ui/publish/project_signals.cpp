/*
 * Turns the steps of a project load or save into small JSON messages for the page. The senders
 * that carry just a type and a file path share one helper, while the progress message is built by
 * its own sender and posted through a second one. Both helpers return on a null web view and log
 * an exception instead of passing it on, so a failed post does not interrupt the load or save that
 * reports it.
 */
#include "ui/publish/project_signals.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/publish/session_refresh.h"

namespace tw {
namespace {

void PostQuietly(platform::WebView* webView, const nlohmann::json& message) {
  if (webView == nullptr) {
    return;
  }
  try {
    PostJsonToWebView(webView, message);
  } catch (...) {
    LogUiExceptionPtr("PostQuietly", std::current_exception());
  }
}

// The message type doubles as the log label, so a failed post can be told apart by its type in the
// log.
void PostFileMessage(platform::WebView* webView, const char* type, const std::string& filepath) {
  if (webView == nullptr) {
    return;
  }
  try {
    PostJsonToWebView(webView, nlohmann::json{{"type", type}, {"filepath", filepath}});
  } catch (...) {
    LogUiExceptionPtr(type, std::current_exception());
  }
}

}  // namespace

void SendProjectLoadSelected(platform::WebView* webView, const std::string& filepath) {
  PostFileMessage(webView, "projectLoadSelected", filepath);
}

void SendProjectLoadedToWebView(platform::WebView* webView, const std::string& filepath) {
  PostFileMessage(webView, "projectLoaded", filepath);
}

void SendProjectLoad(platform::WebView* webView, const std::string& filepath) {
  if (webView == nullptr) {
    return;
  }
  // The reply goes first and is not guarded here: if it throws, "projectLoaded" is not posted.
  PostWebAckReply(webView, "projectLoad", nlohmann::json{{"filepath", filepath}});
  SendProjectLoadedToWebView(webView, filepath);
}

void SendProjectLoaded(const std::string& filepath) {
  const WebViewPtr view = GetMainShellWebView();
  platform::WebView* webView = view.get();
  if (webView == nullptr) {
    return;
  }
  // A failed refresh is logged here and goes no further, so "projectLoaded" still follows it. The
  // order matters: the page gets the new session before it is told that the load is done.
  try {
    SendMainShellSessionInitAndRefreshSpa(webView, GetRuntimeSong(), true);
  } catch (...) {
    LogUiExceptionPtr("SendProjectLoaded", std::current_exception());
  }
  SendProjectLoadedToWebView(webView, filepath);
}

void SendProjectSaved(platform::WebView* webView, const std::string& filepath) {
  PostFileMessage(webView, "projectSaved", filepath);
}

void SendProjectOperationToWebView(platform::WebView* webView, const std::string& operation, const std::string& label,
                                   double progress, bool visible, bool cancelled) {
  if (webView == nullptr) {
    return;
  }
  nlohmann::json message{{"type", "projectOperation"},
                         {"operation", operation},
                         {"label", label},
                         {"progress", progress},
                         {"visible", visible}};
  // The key is left out when false, so a reader of the message has to take a missing "cancelled"
  // as false.
  if (cancelled) {
    message["cancelled"] = true;
  }
  PostQuietly(webView, message);
}

}  // namespace tw
