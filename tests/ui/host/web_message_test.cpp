/*
 * Checks how the host and the web page exchange JSON: finding a request's id, posting receipts and
 * replies, stamping and serialising messages, and telling an old shell session from the current
 * one. Posting tests send to a fake view that keeps each text in "posted", and Message(i) gives
 * one back as JSON to compare. The stamp counter and the request context belong to the code under
 * test and outlive a single post. So tests drop "uiStateSeq" or compare it with an earlier stamp,
 * and clear the context after use.
 */
#include "ui/host/web_message.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/paths.h"
#include "support/fake_web_view.h"

namespace tw {
namespace {

using nlohmann::json;

// Only strings count as ids. A numeric "_hostBridgeRequestId" of 5 falls through to "b", while a
// numeric "requestId" of 7 is not turned into text. A request that is not an object yields an
// empty id and does not throw.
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
  // An empty id or a null view posts nothing, so four calls leave two messages.
  PostCommandReceipt(&view, "", "x", true);
  PostCommandReceipt(nullptr, "r2", "x", true);
  ASSERT_EQ(view.posted.size(), 2u);
  json first = view.Message(0);
  first.erase("uiStateSeq");
  // Comparing the whole object also proves that a receipt without an error has no "error" member,
  // not even an empty one.
  EXPECT_EQ(first, (json{{"type", "commandAck"}, {"_hostBridgeRequestId", "r1"}, {"requestId", "r1"},
                         {"commandType", "toggleTrackMute"}, {"ok", true}, {"phase", "received"}}));
  json second = view.Message(1);
  EXPECT_EQ(second["phase"], "unhandled");
  EXPECT_EQ(second["error"], "unhandledMessageType");
  EXPECT_EQ(second["ok"], false);
}

TEST(WebMessageTest, ReplyMergesObjectPayloadsAndWrapsOthers) {
  struct Case {
    const char* name;
    // Empty means that no context is set while replying.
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
    // Cleared before the assertion, because a failing ASSERT_EQ leaves the test at once and the id
    // would stay set for later tests.
    ClearWebRequestContext();
    ASSERT_EQ(view.posted.size(), 1u) << c.name;
    json reply = view.Message(0);
    EXPECT_TRUE(reply.contains("uiStateSeq")) << c.name;
    reply.erase("uiStateSeq");
    EXPECT_EQ(reply, c.expected) << c.name;
  }
}

// If the first stamp is n, the next two messages carry 5 and n + 1: a message that brings its own
// stamp uses up no number. An array has no place for a stamp and goes out unchanged.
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
  // Nothing is left to inspect here; the call only has to return without crashing.
  PostJsonToWebView(nullptr, json{{"type", "lost"}});
}

TEST(WebMessageTest, SerialiserSortsKeysKeepsUtf8AndRepairsInvalidBytes) {
  // Keys sort by byte value, so "_a" comes before "a".
  EXPECT_EQ(SerializeWebMessage(json{{"b", 1}, {"_a", "x"}, {"a", "ñ"}}), "{\"_a\":\"x\",\"a\":\"ñ\",\"b\":1}");
  // A lone continuation byte and a cut-off sequence each become U+FFFD; nothing throws.
  const std::string bad = std::string("ok\x80") + "x\xE2\x82";
  // EF BF BD is U+FFFD in UTF-8. The cut-off pair E2 82 gives one replacement, not two.
  EXPECT_EQ(SerializeWebMessage(json{{"name", bad}}), "{\"name\":\"ok\xEF\xBF\xBDx\xEF\xBF\xBD\"}");
}

// The writer copies plain text in one step and leaves the rest to the JSON library; whatever
// path a value takes, the text must be the library's own dump with replacement, byte for byte.
TEST(WebMessageTest, SerialiserWritesExactlyWhatTheLibraryDumps) {
  // The nul is appended as a char because a C string literal would end at it. The library dumps
  // NaN and infinity as null, and 120.0 keeps its ".0".
  const json cases[] = {
      json::object(),
      json::array(),
      json{{"empty", ""}, {"plain", "Track 12"}, {"nested", {{"a", json::array({1, -2, 3})}, {"b", json::object()}}}},
      json{{"quote\"key", "back\\slash"}, {"ctl", std::string("tab\tnl\ncr\rnul") + '\0' + "\x01\x1f\x7f"}},
      json{{"utf8", "\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xb5"}, {"bad", "x\xff\xc3y\xe2\x82"}, {"\xff", 1}},
      json{{"ints", {0, -1, INT64_MIN, INT64_MAX}}, {"unsigned", UINT64_MAX}},
      json{{"floats", {0.0, -0.0, 0.1f, 1e300, -2.5e-7, 120.0, 1.0 / 3.0}}},
      json{{"nonFinite", {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}}},
      json{{"mixed", {nullptr, true, false, "a", json::array({json::object()})}}},
      json("top-level \"string\""),
      json(42),
  };
  for (const json& value : cases) {
    EXPECT_EQ(SerializeWebMessage(value), value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  std::string reused = "left over from an earlier message";
  // The buffer must be overwritten, not appended to, so that callers can reuse one string.
  SerializeWebMessageInto(json{{"k", 1}}, reused);
  EXPECT_EQ(reused, "{\"k\":1}");
}

TEST(WebMessageTest, UiBusStatsAreAttachedAndReplaceAnEarlierMember) {
  json reply = {{"uiBus", "old"}};
  AttachUiBusStats(reply);
  ASSERT_TRUE(reply["uiBus"].is_object());
  EXPECT_TRUE(reply["uiBus"]["cmdDropped"].is_number_unsigned());
  EXPECT_TRUE(reply["uiBus"]["evtDropped"].is_number_unsigned());
}

// Advancing returns the generation that is now current; one more advance makes g stale. Zero is
// not current even right after an advance.
TEST(WebMessageTest, SessionGenerationIsCurrentOnlyUntilItMovesOn) {
  const uint64_t g = AdvanceMainShellSessionGeneration();
  EXPECT_TRUE(IsMainShellSessionGenerationCurrent(g));
  EXPECT_FALSE(IsMainShellSessionGenerationCurrent(0));
  AdvanceMainShellSessionGeneration();
  EXPECT_FALSE(IsMainShellSessionGenerationCurrent(g));
}

}  // namespace
}  // namespace tw
