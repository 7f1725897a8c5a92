#pragma once
// The one entry of every message the page sends: checks its document, parses it, keeps its
// request id as the thread's request context, posts the "received" receipt and routes it by
// "type" to exactly one handler. UI thread.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/bounded_json.h"
#include "ui/host/web_message.h"

namespace tw {

// Handles one message: `sourceUri` is the sender's document URI, `text` the JSON text. Does
// nothing unless `sender` is the main web view and the document is an app entry URL. A text
// past the limits of its type (PageRequestJsonLimits: its size, its nesting, the length of its
// strings) is never parsed into a document, and a text past the smallest size limit only once
// its type, read first, allows that size: logged "[DIAG] WebRequestRefused", and when the
// request's id can be read, a receipt "ok" false, phase "error", "error" "requestTooLarge" or
// "requestTooDeep"; nothing else happens. An exception out of a handler ends here: logged
// "[DIAG] WebRequestError", and when the request has an id, a receipt "ok" false, phase
// "error", "error" "invalidRequest".
void HandleMainShellWebMessageReceived(const WebViewPtr& mainWebView, platform::WebView* sender,
                                       const std::string& sourceUri, const std::string& text);

// The limits page requests are read within, by what they carry.
struct PageRequestLimits {
  JsonLimits request = kPageRequestJsonLimits;    // every request not named below; the smallest
  JsonLimits noteList = kPageNoteListJsonLimits;  // "midiClip:setNotes"
  JsonLimits upload = kPageUploadJsonLimits;      // "addAudioClipFromDrop", "addMidiClipFromDrop", "importAudioFile"
};

// The limits a request of `type` is read within ("" or an unknown type: the smallest). UI
// thread.
const JsonLimits& PageRequestJsonLimits(std::string_view type);

// Replaces the limits page requests are read within (null: the program's own again), so that a
// test need not build a gigabyte of text. Tests, UI thread.
void SetPageRequestLimitsForTesting(const PageRequestLimits* limits);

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
