#pragma once
// The page's request that a thread is answering: its id, and whether its one final reply has
// gone. A request is answered once, and under its id, whether that happens during its dispatch
// or in work carried on later: a call queued for later (PostToUi, ScheduleUiCall) takes the
// request being handled when it was queued and runs as that request, and a prompt that waits for
// the page keeps it. When the last holder lets a request go without a final reply, its closing
// function answers it, so no request with an id is ever left without one.
//
// The tickets of the page's requests live on the UI thread; the thread's current request is
// thread-local. Once that thread's thread-local state is destroyed (the thread ends, or the
// process exits, before its statics go), a ticket let go closes without its closing function:
// nothing answers the page after the thread that answers it has gone.
#include <functional>
#include <memory>
#include <string>

namespace tw {

class WebRequestTicket {
 public:
  // Called once, when the last holder lets the ticket go while it is still open (no final
  // reply) and its thread still runs. An exception out of it is logged and swallowed.
  using CloseFn = std::function<void(const WebRequestTicket&)>;

  WebRequestTicket(std::string id, std::string type, CloseFn close);
  ~WebRequestTicket();
  WebRequestTicket(const WebRequestTicket&) = delete;
  WebRequestTicket& operator=(const WebRequestTicket&) = delete;

  const std::string& id() const { return id_; }
  const std::string& type() const { return type_; }
  // True until the final reply has gone.
  bool open() const { return !answered_; }
  // Takes the final reply: true the first time (that reply carries the id), false ever after
  // (a later reply goes without it).
  bool claimFinalReply();
  // Work carried on for the request was dropped before it could answer it; `reason` is the
  // error code the closing reply gives (the first one noted stands). A string literal.
  void noteDropped(const char* reason);
  // The reason noted by noteDropped, or null.
  const char* droppedReason() const { return droppedReason_; }

 private:
  std::string id_;
  std::string type_;
  CloseFn close_;
  bool answered_ = false;
  const char* droppedReason_ = nullptr;
};

using WebRequestTicketPtr = std::shared_ptr<WebRequestTicket>;

// The calling thread's current request: the one being dispatched, or the one a queued call or
// a prompt's answer runs for; null when none.
const WebRequestTicketPtr& CurrentWebRequest();
// Installs `ticket` (null: none) as the calling thread's current request.
void SetCurrentWebRequest(WebRequestTicketPtr ticket);
// The current request's id; empty when none.
std::string GetCurrentWebRequestId();
// Makes a request of this id, without a closing reply, the current one ("" : none). For callers
// that answer in the name of an id they were given (tests, the menu).
void SetWebRequestContext(const std::string& requestId);
void ClearWebRequestContext();

// Makes `ticket` (null: none) the current request while it lives; the one before comes back at
// its end.
class ScopedWebRequest {
 public:
  explicit ScopedWebRequest(WebRequestTicketPtr ticket);
  ~ScopedWebRequest();
  ScopedWebRequest(const ScopedWebRequest&) = delete;
  ScopedWebRequest& operator=(const ScopedWebRequest&) = delete;

 private:
  WebRequestTicketPtr previous_;
};

// What a call queued for later keeps of the request that queued it: the current request when it
// is still open, shared by every copy of the call. Running the call (run) makes that request the
// current one for its length; a call dropped unrun notes its request dropped
// ("requestDropped").
class QueuedWebRequest {
 public:
  // Null when no open request is current: the call then runs as no request.
  static std::shared_ptr<QueuedWebRequest> HoldCurrent();
  explicit QueuedWebRequest(WebRequestTicketPtr ticket) : ticket_(std::move(ticket)) {}
  ~QueuedWebRequest();
  QueuedWebRequest(const QueuedWebRequest&) = delete;
  QueuedWebRequest& operator=(const QueuedWebRequest&) = delete;

  // Runs fn as the held request (or as none for a null holder).
  static void Run(const std::shared_ptr<QueuedWebRequest>& held, const std::function<void()>& fn);

 private:
  WebRequestTicketPtr ticket_;
  bool ran_ = false;
};

}  // namespace tw
