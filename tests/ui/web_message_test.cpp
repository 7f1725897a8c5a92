/*
 * Checks the JSON messages exchanged with the UI's web view: reading a request's id, building
 * receipts and replies, numbering, serialising and the session generation. A fake view records
 * each posted text, and the tests parse it back to compare whole objects. The uiStateSeq stamp
 * depends on what was posted earlier, so tests remove it or compare it relative to another stamp.
 * The request context outlives a single call, so it is set or cleared before each reply and
 * cleared after it.
 */
#include "ui/web_message.h"

#include <gtest/gtest.h>

#include "app/runtime/paths.h"
#include "support/fake_web_view.h"

namespace tw {
namespace {

using nlohmann::json;

// Only string ids count. A number or null under the first key falls through to the second, and a
// request without a usable id, or one that is not an object, gives an empty string.
TEST(WebMessageTest, RequestIdPrefersTheHostBridgeStringThenTheRequestIdString) {
  struct Case {
    json request;
    std::string id;
  } cases[] = {
      {{{"_hostBridgeRequestId", "a"}, {"requestId", "b"}}, "a"},
      {{{"_hostBridgeRequestId", 5}, {"requestId", "b"}}, "b"},
      {{{"requestId", 7}}, ""},
      {{{"_hostBridgeRequestId", nullptr}}, ""},
      {json::object(), ""},
      {json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadWebRequestId(c.request), c.id) << c.request.dump();
}

TEST(WebMessageTest, ReceiptCarriesBothIdsAndOnlyANonEmptyError) {
  test::FakeWebView view;
  PostCommandReceipt(&view, "r1", "toggleTrackMute", true);
  PostCommandReceipt(&view, "r1", "nope", false, "unhandled", "unhandledMessageType");
  PostCommandReceipt(&view, "", "x", true);
  PostCommandReceipt(nullptr, "r2", "x", true);
  // Four calls leave two messages: an empty id or a null view posts nothing.
  ASSERT_EQ(view.posted.size(), 2u);
  json first = view.Message(0);
  first.erase("uiStateSeq");
  // Comparing the whole object also proves that a successful receipt has no error member and that
  // its phase defaults to "received".
  EXPECT_EQ(first, (json{{"type", "commandAck"}, {"_hostBridgeRequestId", "r1"}, {"requestId", "r1"},
                         {"commandType", "toggleTrackMute"}, {"ok", true}, {"phase", "received"}}));
  json second = view.Message(1);
  EXPECT_EQ(second["phase"], "unhandled");
  EXPECT_EQ(second["error"], "unhandledMessageType");
  EXPECT_EQ(second["ok"], false);
}

// An object payload is merged last, so its own op or id replaces the default. Other values go
// under "payload", except null and an empty array, which add nothing.
TEST(WebMessageTest, ReplyMergesObjectPayloadsAndWrapsOthers) {
  struct Case {
    const char* name;
    std::string contextId;
    json payload;
    json expected;  // without uiStateSeq
  } cases[] = {
      {"object merged, id from context", "r1", {{"ok", true}, {"trackId", "t1"}},
       {{"type", "ack"}, {"op", "op1"}, {"_hostBridgeRequestId", "r1"}, {"ok", true}, {"trackId", "t1"}}},
      {"payload op wins", "", {{"op", "other"}}, {{"type", "ack"}, {"op", "other"}}},
      {"payload id wins", "r1", {{"_hostBridgeRequestId", "mine"}},
       {{"type", "ack"}, {"op", "op1"}, {"_hostBridgeRequestId", "mine"}}},
      {"string under payload", "", "text", {{"type", "ack"}, {"op", "op1"}, {"payload", "text"}}},
      {"number under payload", "", 3, {{"type", "ack"}, {"op", "op1"}, {"payload", 3}}},
      {"non-empty array under payload", "", json::array({1}), {{"type", "ack"}, {"op", "op1"}, {"payload", {1}}}},
      {"empty array adds nothing", "r2", json::array(), {{"type", "ack"}, {"op", "op1"}, {"_hostBridgeRequestId", "r2"}}},
      {"null adds nothing", "", nullptr, {{"type", "ack"}, {"op", "op1"}}},
  };
  for (const auto& c : cases) {
    test::FakeWebView view;
    if (c.contextId.empty()) {
      ClearWebRequestContext();
    } else {
      SetWebRequestContext(c.contextId);
    }
    PostWebAckReply(&view, "op1", c.payload);
    ClearWebRequestContext();
    ASSERT_EQ(view.posted.size(), 1u) << c.name;
    json reply = view.Message(0);
    EXPECT_TRUE(reply.contains("uiStateSeq")) << c.name;
    reply.erase("uiStateSeq");
    EXPECT_EQ(reply, c.expected) << c.name;
  }
}

// A message that brings its own stamp does not use up a number: if the first gets 10, the second
// keeps 5 and the third gets 11. An array has no members, so it goes out unstamped.
TEST(WebMessageTest, StampsIncreaseByOneAndAnExistingStampIsKept) {
  test::FakeWebView view;
  PostJsonToWebView(&view, json{{"type", "a"}});
  PostJsonToWebView(&view, json{{"type", "b"}, {"uiStateSeq", 5}});
  PostJsonToWebView(&view, json{{"type", "c"}});
  PostJsonToWebView(&view, json::array({1, 2}));
  ASSERT_EQ(view.posted.size(), 4u);
  const uint64_t first = view.Message(0)["uiStateSeq"].get<uint64_t>();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(view.Message(1)["uiStateSeq"], 5);
  EXPECT_EQ(view.Message(2)["uiStateSeq"].get<uint64_t>(), first + 1);
  EXPECT_EQ(view.posted[3], "[1,2]");
  // A null view has nothing to record; the call only has to return.
  PostJsonToWebView(nullptr, json{{"type", "lost"}});
}

TEST(WebMessageTest, SerialiserSortsKeysKeepsUtf8AndRepairsInvalidBytes) {
  // Keys sort by byte value, which puts the underscore (0x5F) before "a" (0x61).
  EXPECT_EQ(SerializeWebMessage(json{{"b", 1}, {"_a", "x"}, {"a", "ñ"}}), "{\"_a\":\"x\",\"a\":\"ñ\",\"b\":1}");
  // A lone continuation byte and a cut-off sequence each become U+FFFD; nothing throws.
  const std::string bad = std::string("ok\x80") + "x\xE2\x82";
  // The two bytes of the cut-off sequence give one replacement character together, not one each.
  EXPECT_EQ(SerializeWebMessage(json{{"name", bad}}), "{\"name\":\"ok\xEF\xBF\xBDx\xEF\xBF\xBD\"}");
}

TEST(WebMessageTest, UiBusStatsAreAttachedAndReplaceAnEarlierMember) {
  json reply = {{"uiBus", "old"}};
  AttachUiBusStats(reply);
  ASSERT_TRUE(reply["uiBus"].is_object());
  // Holds only for a number stored as unsigned, so a signed counter would fail here.
  EXPECT_TRUE(reply["uiBus"]["cmdDropped"].is_number_unsigned());
  EXPECT_TRUE(reply["uiBus"]["evtDropped"].is_number_unsigned());
}

TEST(WebMessageTest, SessionGenerationIsCurrentOnlyUntilItMovesOn) {
  // Advancing returns the new generation, which stays current until the next advance.
  const uint64_t g = AdvanceMainShellSessionGeneration();
  EXPECT_TRUE(IsMainShellSessionGenerationCurrent(g));
  EXPECT_FALSE(IsMainShellSessionGenerationCurrent(0));
  AdvanceMainShellSessionGeneration();
  EXPECT_FALSE(IsMainShellSessionGenerationCurrent(g));
}

}  // namespace
}  // namespace tw
