/*
 * Keeps one list, shared by all guards, of the dialog kinds now open: a guard's constructor adds
 * its kind unless it is already listed, and its destructor takes out what it added. The busy
 * replies put the caller's members over a fixed refusal and send it as an ack.
 */
#include "ui/host/request_dialog_guard.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "ui/host/web_message.h"

namespace tw {
namespace {

// The kinds whose dialog is open; a handful at most. UI thread only.
std::vector<std::string>& OpenKinds() {
  static std::vector<std::string> open;
  return open;
}

}  // namespace

RequestDialogGuard::RequestDialogGuard(std::string_view kind) : kind_(kind) {
  std::vector<std::string>& open = OpenKinds();
  if (std::find(open.begin(), open.end(), kind_) != open.end()) {
    TW_LOG(1, 1) << "[DIAG] RequestDialogBusy kind=" << kind_ << '\n';
    return;
  }
  open.push_back(kind_);
  held_ = true;
}

RequestDialogGuard::~RequestDialogGuard() {
  // A refused guard must leave the list alone, since the entry belongs to the guard that is still
  // open.
  if (!held_) return;
  std::vector<std::string>& open = OpenKinds();
  open.erase(std::find(open.begin(), open.end(), kind_));
}

void PostDialogBusyReply(platform::WebView* webView, std::string_view op) {
  PostDialogBusyReply(webView, op, nlohmann::json::object());
}

void PostDialogBusyReply(platform::WebView* webView, std::string_view op, const nlohmann::json& extra) {
  nlohmann::json reply = {{"ok", false}, {"error", kDialogBusyError}};
  // Members of `extra` overwrite those set above, "ok" and "error" included.
  reply.update(extra);
  PostWebAckReply(webView, op, std::move(reply));
}

}  // namespace tw
