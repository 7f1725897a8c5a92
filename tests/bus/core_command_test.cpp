#include "bus/core_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tw {
namespace {

// The numbers themselves are pinned at compile time next to the catalogue; these check that the
// lookups made from it answer for every listed number and for none beyond the last.
TEST(CoreCommandTest, LookupsAnswerEveryListedNumberAndNoOther) {
  const struct {
    uint16_t number;
    const char* name;
    bool reserved;
  } listed[] = {
#define TW_LISTED_COMMAND(n, name, family) {n, #name, false},
#define TW_LISTED_RESERVED(n) {n, "Reserved" #n, true},
      TW_CORE_COMMAND_CATALOGUE(TW_LISTED_COMMAND, TW_LISTED_RESERVED)
#undef TW_LISTED_RESERVED
#undef TW_LISTED_COMMAND
  };
  for (const auto& row : listed) {
    EXPECT_STREQ(CoreCommandAlternativeName(row.number), row.name) << row.number;
    EXPECT_EQ(IsReservedCoreCommandAlternative(row.number), row.reserved) << row.number;
  }
  const uint16_t unknown[] = {kCoreCommandAlternativeCount, kCoreCommandAlternativeCount + 1, 299, 0xFFFF};
  for (uint16_t n : unknown) {
    EXPECT_STREQ(CoreCommandAlternativeName(n), "") << n;
    EXPECT_FALSE(IsReservedCoreCommandAlternative(n)) << n;
  }
}

TEST(CoreCommandTest, DefaultCommandIsAlternativeZeroWithZeroPayload) {
  CoreCommand command;
  EXPECT_EQ(command.alternative(), 0);
  ASSERT_NE(command.getIf<cmd::TransportPlay>(), nullptr);
  EXPECT_EQ(command.getIf<cmd::TransportPlay>()->fromLaunch, 0);
  // The payload bytes are zero; the padding after the index holds no value and is not compared.
  unsigned char zero[CoreCommand::kPayloadSize] = {};
  EXPECT_EQ(std::memcmp(&command, zero, CoreCommand::kPayloadSize), 0);
}

TEST(CoreCommandTest, PayloadRoundTripsAndOtherAlternativesReadNull) {
  cmd::CellFire fire;
  fire.trackId = 7;
  fire.sceneId = 3;
  fire.reqId = -5;
  fire.enqueueUs = 123456789;
  fire.sessionGeneration = 0xFFFF'FFFF'0000'0001ull;
  fire.cancelRecording = 1;
  CoreCommand command(fire);
  EXPECT_EQ(command.alternative(), 61);
  EXPECT_EQ(command.getIf<cmd::TrackFire>(), nullptr);
  const auto* read = command.getIf<cmd::CellFire>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->trackId, 7);
  EXPECT_EQ(read->sceneId, 3);
  EXPECT_EQ(read->reqId, -5);
  EXPECT_EQ(read->enqueueUs, 123456789);
  EXPECT_EQ(read->sessionGeneration, 0xFFFF'FFFF'0000'0001ull);
  EXPECT_EQ(read->cancelRecording, 1);
}

TEST(CoreCommandTest, ReleaseFreesOwnedPartsAndResets) {
  cmd::CellCommitDecodedAudio commit;
  commit.name = HeapBox<std::string>::make("take 1");
  commit.samples = HeapBox<std::vector<float>>::make(std::vector<float>(4096, 0.5f));
  commit.sourcePath = HeapBox<std::string>::make("/music/a.wav");
  commit.frames = 2048;
  CoreCommand command(commit);
  // The leak checker of the sanitizer build fails this test if anything stays allocated.
  ReleaseCoreCommand(command);
  EXPECT_EQ(command.alternative(), 0);
  ReleaseCoreCommand(command);  // a released command is a plain default one
}

TEST(CoreCommandTest, IdentityChecksNeedTheGenerationToo) {
  const int a = 0;
  const int b = 0;
  const auto* pluginA = reinterpret_cast<const IPlugin*>(&a);
  const auto* pluginB = reinterpret_cast<const IPlugin*>(&b);
  cmd::PluginParameterEdit edit;
  edit.plugin = pluginA;
  edit.sessionGeneration = 4;
  EXPECT_TRUE(edit.targets(pluginA, 4));
  EXPECT_FALSE(edit.targets(pluginA, 5)) << "same address in a newer session is another plug-in";
  EXPECT_FALSE(edit.targets(pluginB, 4));
  EXPECT_FALSE(edit.targets(nullptr, 4));
  edit.plugin = nullptr;
  EXPECT_FALSE(edit.targets(nullptr, 4));

  const auto* trackA = reinterpret_cast<const Track*>(&a);
  const auto* trackB = reinterpret_cast<const Track*>(&b);
  cmd::TrackDelete del;
  del.sessionGeneration = 9;
  del.batch = HeapBox<std::vector<Track*>>::make(std::vector<Track*>{const_cast<Track*>(trackA)});
  EXPECT_TRUE(del.batchHolds(trackA, 9));
  EXPECT_FALSE(del.batchHolds(trackA, 10));
  EXPECT_FALSE(del.batchHolds(trackB, 9));
  ReleaseCoreCommandPayload(del);
  EXPECT_FALSE(del.batchHolds(trackA, 9));
}

}  // namespace
}  // namespace tw
