#pragma once
// One native dialog at a time for each kind of page request. A dialog runs a main loop of its
// own until it is answered, and the page's requests go on being dispatched inside that loop: a
// request that would open a second dialog of the same kind is answered at once as busy instead
// of stacking another dialog, unanswered, over the first. UI thread.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// The error code of a request refused because a dialog of its kind is open.
inline constexpr const char* kDialogBusyError = "dialogBusy";

// Holds `kind` (the request type, or a name shared by the requests that ask the same question)
// while a dialog for it may be open. Made just before the dialog, in the scope the dialog runs
// in, it frees the kind again on every way out of that scope. When the kind is already held,
// this guard holds nothing (held() is false) and logs "[DIAG] RequestDialogBusy kind=<kind>".
// UI thread.
class RequestDialogGuard {
 public:
  explicit RequestDialogGuard(std::string_view kind);
  ~RequestDialogGuard();
  RequestDialogGuard(const RequestDialogGuard&) = delete;
  RequestDialogGuard& operator=(const RequestDialogGuard&) = delete;

  // True when the dialog may open.
  bool held() const { return held_; }

 private:
  std::string kind_;
  bool held_ = false;
};

// Answers the current request as refused for an open dialog: an "ack" with op, "ok" false,
// "error" "dialogBusy" and the members of `extra` (an object) when given. Nothing without a view.
void PostDialogBusyReply(platform::WebView* webView, std::string_view op);
void PostDialogBusyReply(platform::WebView* webView, std::string_view op, const nlohmann::json& extra);

}  // namespace tw
