#include "runtime/web_request_ticket.h"

#include <exception>
#include <utility>

#include "runtime/log.h"

namespace tw {
namespace {

thread_local WebRequestTicketPtr t_currentRequest;

}  // namespace

WebRequestTicket::WebRequestTicket(std::string id, std::string type, CloseFn close)
    : id_(std::move(id)), type_(std::move(type)), close_(std::move(close)) {}

WebRequestTicket::~WebRequestTicket() {
  if (!open() || !close_) return;
  try {
    close_(*this);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestCloseError request=" << type_ << " message=" << error.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] WebRequestCloseError request=" << type_ << " message=unknown\n";
  }
}

bool WebRequestTicket::claimFinalReply() {
  if (answered_) return false;
  answered_ = true;
  return true;
}

void WebRequestTicket::noteDropped(const char* reason) {
  if (droppedReason_ == nullptr) droppedReason_ = reason;
}

const WebRequestTicketPtr& CurrentWebRequest() { return t_currentRequest; }

void SetCurrentWebRequest(WebRequestTicketPtr ticket) { t_currentRequest = std::move(ticket); }

std::string GetCurrentWebRequestId() { return t_currentRequest ? t_currentRequest->id() : std::string(); }

void SetWebRequestContext(const std::string& requestId) {
  t_currentRequest = requestId.empty() ? nullptr : std::make_shared<WebRequestTicket>(requestId, "", nullptr);
}

void ClearWebRequestContext() { t_currentRequest.reset(); }

ScopedWebRequest::ScopedWebRequest(WebRequestTicketPtr ticket) : previous_(std::move(t_currentRequest)) {
  t_currentRequest = std::move(ticket);
}

// The current request is put back before the one it replaced may be released, so that a ticket
// closing here never runs its closing function as its own current request.
ScopedWebRequest::~ScopedWebRequest() { std::swap(t_currentRequest, previous_); }

std::shared_ptr<QueuedWebRequest> QueuedWebRequest::HoldCurrent() {
  if (!t_currentRequest || !t_currentRequest->open()) return nullptr;
  return std::make_shared<QueuedWebRequest>(t_currentRequest);
}

QueuedWebRequest::~QueuedWebRequest() {
  if (!ran_ && ticket_) ticket_->noteDropped("requestDropped");
}

void QueuedWebRequest::Run(const std::shared_ptr<QueuedWebRequest>& held, const std::function<void()>& fn) {
  if (held) held->ran_ = true;
  ScopedWebRequest answering(held ? held->ticket_ : nullptr);
  fn();
}

}  // namespace tw
