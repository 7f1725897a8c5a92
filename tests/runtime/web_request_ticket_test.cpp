/*
 * Checks how a web request stays current across threads and queued UI calls, and how it closes.
 * The fixture's hooks put UI calls in one static queue instead of running them, so a test decides
 * whether a call runs late or is destroyed unrun. Closings and the ids seen inside calls are
 * recorded on the fixture and compared per case.
 */
#include "runtime/web_request_ticket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"

namespace tw {
namespace {

TEST(WebRequestContextTest, IsPerThread) {
  SetWebRequestContext("req-1");
  std::string other = "unset";
  // Joined at once, so `other` is written before it is read below.
  std::thread([&] { other = GetCurrentWebRequestId(); }).join();
  EXPECT_EQ(GetCurrentWebRequestId(), "req-1");
  EXPECT_EQ(other, "");
  ClearWebRequestContext();
  EXPECT_EQ(GetCurrentWebRequestId(), "");
}

// Calls queued for the UI thread, run or dropped by the test.
std::vector<std::function<void()>>& Queued() {
  static std::vector<std::function<void()>> queued;
  return queued;
}

class WebRequestTicketTest : public ::testing::Test {
 public:
  WebRequestTicketTest() {
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return false; };
    hooks.dispatcherPost = [](std::function<void()> fn) { Queued().push_back(std::move(fn)); };
    // The delay is discarded: a scheduled call waits in the same queue as a posted one until the
    // test runs it.
    hooks.schedulerSchedule = [](int, std::function<void()> fn) { Queued().push_back(std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
  }
  ~WebRequestTicketTest() override {
    // The queue is static and outlives the fixture. A leftover call may hold a ticket whose
    // closing callback writes to `closings`, so it must go while the members still exist.
    Queued().clear();
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    ClearWebRequestContext();
  }

  // A request as the dispatcher opens it: current while `dispatch` runs, then let go.
  void Dispatch(const std::function<void()>& dispatch) {
    // No owner is kept here, so after the dispatch only queued calls can hold the request open.
    ScopedWebRequest current(std::make_shared<WebRequestTicket>("r1", "op", [this](const WebRequestTicket& t) {
      closings.push_back(t.droppedReason() != nullptr ? t.droppedReason() : "done");
    }));
    dispatch();
  }
  void RunQueued() {
    // Taking the list first lets a running call queue another without disturbing the loop. The
    // calls die on return, so a request they held has closed before the caller checks `closings`.
    auto calls = std::move(Queued());
    Queued().clear();
    for (auto& call : calls) call();
  }

  std::vector<std::string> closings;
  std::vector<std::string> seenIds;  // the current request's id inside queued calls
};

TEST_F(WebRequestTicketTest, ARequestIsAnsweredOnceAndClosedWhenLeftWithoutAnAnswer) {
  auto answer = [] { return CurrentWebRequest() && CurrentWebRequest()->claimFinalReply(); };
  struct Case {
    const char* name;
    std::function<void(WebRequestTicketTest&)> run;
    std::vector<std::string> closings;
    std::vector<std::string> seenIds;
  };
  const Case cases[] = {
      {"answered in its dispatch", [&](WebRequestTicketTest& t) { t.Dispatch([&] { EXPECT_TRUE(answer()); }); }, {}, {}},
      {"nothing answers it", [](WebRequestTicketTest& t) { t.Dispatch([] {}); }, {"done"}, {}},
      {"a later call answers it",
       [&](WebRequestTicketTest& t) {
         t.Dispatch([&] {
           ScheduleUiCall(5, [&] {
             t.seenIds.push_back(GetCurrentWebRequestId());
             EXPECT_TRUE(answer());
             EXPECT_FALSE(answer());
           });
         });
         // The queued call still holds the request, so it has not closed, though it is no longer
         // current on this thread.
         EXPECT_TRUE(t.closings.empty());
         EXPECT_EQ(GetCurrentWebRequestId(), "");
         t.RunQueued();
       },
       {},
       {"r1"}},
      {"a later call ends without an answer",
       [](WebRequestTicketTest& t) {
         t.Dispatch([&] { PostToUi([&] { t.seenIds.push_back(GetCurrentWebRequestId()); }); });
         t.RunQueued();
       },
       {"done"},
       {"r1"}},
      {"a later call never runs",
       [](WebRequestTicketTest& t) {
         t.Dispatch([] { ScheduleUiCall(5, [] { ADD_FAILURE(); }); });
         // Destroying the call unrun closes the request with a dropped reason, where a call that
         // ran without answering gives "done".
         Queued().clear();
       },
       {"requestDropped"},
       {}},
      {"a call queued once it was answered runs as no request",
       [&](WebRequestTicketTest& t) {
         t.Dispatch([&] {
           answer();
           ScheduleUiCall(5, [&] { t.seenIds.push_back(GetCurrentWebRequestId()); });
         });
         t.RunQueued();
       },
       {},
       {""}},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so the records start empty for each.
    closings.clear();
    seenIds.clear();
    c.run(*this);
    EXPECT_EQ(closings, c.closings) << c.name;
    EXPECT_EQ(seenIds, c.seenIds) << c.name;
    EXPECT_EQ(GetCurrentWebRequestId(), "") << c.name;
  }
}

}  // namespace
}  // namespace tw
