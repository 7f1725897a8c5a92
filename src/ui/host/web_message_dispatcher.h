#pragma once
// The one entry of every message the page sends: checks its document, parses it, keeps its
// request id as the thread's request context, posts the "received" receipt and routes it by
// "type" to exactly one handler. UI thread.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/bounded_json.h"
#include "ui/host/web_message.h"

namespace tw {

// Handles one message: `sourceUri` is the sender's document URI, `text` the JSON text. Does
// nothing unless `sender` is the main web view and the document is an app entry URL. A text
// past kPageMessageJsonLimits is never parsed into a document: logged "[DIAG]
// WebRequestRefused", and when the request has an id, a receipt "ok" false, phase "error",
// "error" "requestTooLarge" or "requestTooDeep"; nothing else happens. An exception out of a
// handler ends here: logged "[DIAG] WebRequestError", and when the request has an id, a receipt
// "ok" false, phase "error", "error" "invalidRequest".
void HandleMainShellWebMessageReceived(const WebViewPtr& mainWebView, platform::WebView* sender,
                                       const std::string& sourceUri, const std::string& text);

// Replaces the limits a page message is read within (null: kPageMessageJsonLimits again), so
// that a test need not build a gigabyte of text. Tests, UI thread.
void SetPageMessageJsonLimitsForTesting(const JsonLimits* limits);

// The request's "filepath" when it is a non-empty string, else its "path" string, else "".
std::string ReadRequestFilePath(const nlohmann::json& request);

// Runs `run` later once no plug-in state restore has been pending at three checks 75 ms apart
// (at most 160 checks). True when the request was taken over (deferred, or dropped without a
// view), false when the caller is to answer at once (nothing pending).
bool DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(const WebViewPtr& webView, const char* requestName,
                                                          std::function<void(platform::WebView*)> run);
// The deferred step: drops the request when the view is gone or the session changed, checks
// again 75 ms later while restores are pending or fewer than two quiet checks were seen, then
// runs it.
void FinalizeDeferredSimpleWebViewRequest(WebViewPtr webView, uint64_t generation, std::string requestName,
                                          std::function<void(platform::WebView*)> run, int attemptsLeft,
                                          int quietCount);

// The core thread's count of plug-in loads and state restores not yet carried out (0 without a
// core thread). Any thread.
int GetPendingPluginRestoreCount();

}  // namespace tw
