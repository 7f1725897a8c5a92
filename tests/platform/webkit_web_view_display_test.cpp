// The WebKit view under a real display, showing a page that sends back every message event it
// gets: texts posted to the page arrive in order, each as a message event of its own whose data is
// the posted JSON, whether they were posted in one turn of the UI loop or in several, however many
// and however large they are; a text that is not JSON never reaches the page and does not hold
// back its neighbours. A sender waiting for the page to take its text is called back once it has,
// and a reload with texts in flight does not hold back what is posted after it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display.h"
#include "platform/web_view.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"

namespace tw::platform {
namespace {

constexpr const char* kPageUri = "tarnwick-app://app/index.html";

class WebKitWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitDisplay()) << "needs a display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    WebKitViewOptions options;
    options.scheme = "tarnwick-app";
    options.appOrigin = "tarnwick-app://app";
    options.dataDirectory = (dir_.path() / "data").string();
    options.cacheDirectory = (dir_.path() / "cache").string();
    view_ = CreateWebKitWebView(box, options);
    ASSERT_NE(view_, nullptr);
    gtk_widget_show_all(window_);
    WebViewHandlers handlers;
    handlers.resourceRequested = [page = test::ReadFile(test::Fixture("platform/echo_page.html"))](
                                     const std::string& uri) {
      WebResourceResponse answer;
      if (uri == kPageUri) answer = {200, "OK", {{"Content-Type", "text/html"}}, page};
      return answer;
    };
    handlers.navigationStarting = [](const std::string&) { return true; };
    handlers.messageReceived = [this](const std::string&, const std::string& json) {
      const nlohmann::json m = nlohmann::json::parse(json);
      if (m.at("type") == "ready") ready_ = true;
      if (m.at("type") == "echo") echoes_.push_back(m.at("text").get<std::string>());
    };
    view_->SetHandlers(std::move(handlers));
    view_->Navigate(kPageUri);
    ASSERT_TRUE(RunUntil([this] { return ready_; })) << "the page did not load";
  }
  void TearDown() override {
    if (view_) view_->Close();
    view_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    RunTurn();
  }

  // Dispatches what the loop has ready until nothing is: the end of a turn, batches sent.
  static void RunTurn() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Runs the loop until `done` holds; false when it did not within a generous bound (a hang guard,
  // not a measure of speed).
  static bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return done();
  }

  // Posts each turn's texts in one go, ending the turn after each, then a last text whose echo
  // shows that everything before it has arrived; returns the echoes before that one.
  std::vector<std::string> Exchange(const std::vector<std::vector<std::string>>& turns) {
    echoes_.clear();
    for (const std::vector<std::string>& turn : turns) {
      for (const std::string& text : turn) view_->PostWebMessageAsJson(text);
      RunTurn();
    }
    view_->PostWebMessageAsJson(kLast);
    return EchoesBeforeLast();
  }
  // Runs the loop until the last text posted (kLast) came back; returns the echoes before it.
  std::vector<std::string> EchoesBeforeLast() {
    if (!RunUntil([&] { return !echoes_.empty() && echoes_.back() == kLast; })) {
      ADD_FAILURE() << "the last message did not come back; " << echoes_.size() << " echoes";
      return echoes_;
    }
    echoes_.pop_back();
    return echoes_;
  }

  static constexpr const char* kLast = R"({"last":true})";

  test::ScopedTempDir dir_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<WebView> view_;
  bool ready_ = false;
  std::vector<std::string> echoes_;
};

// Texts as the page writes its data back (JSON.stringify's own form), so that an echo equals the
// posted text exactly when the page got exactly that value.
std::vector<std::string> Numbered(int count, const std::string& padding = "") {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(R"({"i":)" + std::to_string(i) + R"(,"pad":")" + padding + "\"}");
  return texts;
}

const std::vector<std::string> kAwkwardTexts = {
    R"({"quote":"say \"hi\"","backslash":"C:\\loops\\take.wav"})",
    "{\"unicode\":\"\xc3\xa9t\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb5 \xe2\x80\xa8\"}",
    R"({"newline":"one\ntwo\r\nthree\ttab"})",
    R"({"control":"\u0000\u001e\u001f"})",
    R"(["array",1,2.5,true,null,{"nested":[]}])",
    R"("a bare string")",
    "{}",
};

TEST_F(WebKitWebViewTest, PostedTextsArriveInOrderEachAsItsOwnMessageEvent) {
  const std::vector<std::string> many = Numbered(2000);
  // Three texts that together pass the size one crossing carries.
  const std::vector<std::string> large = Numbered(3, std::string(600 * 1024, 'x'));
  std::vector<std::string> mixed = kAwkwardTexts;
  mixed.insert(mixed.end(), many.begin(), many.begin() + 10);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> turns;
  } cases[] = {
      {"many texts in one turn", {many}},
      {"quotes, backslashes, unicode, newlines and escapes in one turn", {mixed}},
      {"one text per turn", {{kAwkwardTexts[0]}, {kAwkwardTexts[1]}, {kAwkwardTexts[2]}, {many[0]}}},
      {"texts larger than one crossing carries", {large, {many[1]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected;
    for (const auto& turn : c.turns) expected.insert(expected.end(), turn.begin(), turn.end());
    const std::vector<std::string> echoes = Exchange(c.turns);
    ASSERT_EQ(echoes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(echoes[i], expected[i]) << "event " << i;
    }
  }
}

TEST_F(WebKitWebViewTest, ASenderWaitingForItsTextIsCalledOnceThePageTookItAndItsTextsComeAfter) {
  echoes_.clear();
  const std::vector<std::string> run = Numbered(100);
  for (const std::string& text : run) view_->PostWebMessageAsJson(text);
  const uint64_t last = view_->PostedMark();
  ASSERT_LT(view_->TakenMark(), last);
  EXPECT_GT(view_->RunWindow(), 0u);
  int calls = 0;
  view_->CallWhenTaken(last, [&] {
    ++calls;
    EXPECT_GE(view_->TakenMark(), last);
    view_->PostWebMessageAsJson(kLast);
  });
  EXPECT_EQ(EchoesBeforeLast(), run);
  EXPECT_EQ(calls, 1);
  // Asked after its text was taken: called at the end of the turn all the same.
  view_->CallWhenTaken(last, [&] { ++calls; });
  ASSERT_TRUE(RunUntil([&] { return calls == 2; }));
}

TEST_F(WebKitWebViewTest, AReloadWithTextsInFlightDoesNotHoldBackWhatIsPostedAfterIt) {
  for (const std::string& text : Numbered(100)) view_->PostWebMessageAsJson(text);
  RunTurn();
  ready_ = false;
  view_->Navigate(kPageUri);
  ASSERT_TRUE(RunUntil([this] { return ready_; })) << "the page did not load again";
  const std::vector<std::string> after = Numbered(40, "after");
  EXPECT_EQ(Exchange({after}), after);
}

TEST_F(WebKitWebViewTest, ATextThatIsNotJsonNeverArrivesAndItsNeighboursDo) {
  const std::vector<std::string> bad = {
      "", "{\"cut\":1}\x1e{\"in\":2}", std::string("{\"nul\":\"\0\"}", 12), "{\"latin1\":\"\xe9\"}", "{not json",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::vector<std::string> echoes = Exchange({{R"({"before":1})", text, R"({"after":1})"}});
    EXPECT_EQ(echoes, (std::vector<std::string>{R"({"before":1})", R"({"after":1})"}));
  }
}

}  // namespace
}  // namespace tw::platform
