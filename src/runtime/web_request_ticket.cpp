#include "runtime/web_request_ticket.h"

#include <exception>
#include <utility>

#include "runtime/log.h"

namespace tw {
namespace {

// Set when the thread's request state is destroyed: the thread ends, or the process exits (the
// exiting thread's thread-local objects go before any static one). Trivially destructible, so it
// can still be read after that, while statics are destroyed.
thread_local bool t_answeringEnded = false;

// The thread's current request. A ticket that closes once the state is gone closes silently:
// what a closing reply needs (the replies' text buffer, the log, the page itself) may already
// be destroyed, and no page is left to read it.
struct ThreadRequests {
  ~ThreadRequests() { t_answeringEnded = true; }  // before `current` lets its ticket go
  WebRequestTicketPtr current;
};

thread_local ThreadRequests t_requests;

WebRequestTicketPtr& Current() { return t_requests.current; }

}  // namespace

WebRequestTicket::WebRequestTicket(std::string id, std::string type, CloseFn close)
    : id_(std::move(id)), type_(std::move(type)), close_(std::move(close)) {
  // The thread's request state is made before the first ticket on it, so that its end is seen.
  (void)Current();
}

WebRequestTicket::~WebRequestTicket() {
  if (!open() || !close_ || t_answeringEnded) return;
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

const WebRequestTicketPtr& CurrentWebRequest() { return Current(); }

void SetCurrentWebRequest(WebRequestTicketPtr ticket) { Current() = std::move(ticket); }

std::string GetCurrentWebRequestId() { return Current() ? Current()->id() : std::string(); }

void SetWebRequestContext(const std::string& requestId) {
  Current() = requestId.empty() ? nullptr : std::make_shared<WebRequestTicket>(requestId, "", nullptr);
}

void ClearWebRequestContext() { Current().reset(); }

ScopedWebRequest::ScopedWebRequest(WebRequestTicketPtr ticket) : previous_(std::move(Current())) {
  Current() = std::move(ticket);
}

// The current request is put back before the one it replaced may be released, so that a ticket
// closing here never runs its closing function as its own current request.
ScopedWebRequest::~ScopedWebRequest() { std::swap(Current(), previous_); }

std::shared_ptr<QueuedWebRequest> QueuedWebRequest::HoldCurrent() {
  const WebRequestTicketPtr& current = Current();
  if (!current || !current->open()) return nullptr;
  return std::make_shared<QueuedWebRequest>(current);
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
