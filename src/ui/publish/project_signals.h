#pragma once
// The small pushed messages of project loads and saves: the chosen file, loaded, saved, and the
// progress overlay. Each sender does nothing without a web view and drops its message silently
// when building or posting it fails. UI thread.
#include <string>

#include "ui/host/web_message.h"

namespace tw {

void SendProjectLoadSelected(platform::WebView* webView, const std::string& filepath);
void SendProjectLoadedToWebView(platform::WebView* webView, const std::string& filepath);
// Answers the pending "projectLoad" request ({"filepath"}; an exception here reaches the
// caller), then posts "projectLoaded".
void SendProjectLoad(platform::WebView* webView, const std::string& filepath);
// With the main window's web view: the full refresh with fullReset true, then "projectLoaded".
void SendProjectLoaded(const std::string& filepath);
void SendProjectSaved(platform::WebView* webView, const std::string& filepath);
// "projectOperation"; "cancelled" only when true.
void SendProjectOperationToWebView(platform::WebView* webView, const std::string& operation, const std::string& label,
                                   double progress, bool visible, bool cancelled = false);

}  // namespace tw
