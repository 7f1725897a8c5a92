#include "core/loop/core_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

using F = CoreCommandFamily;

// The command families as the command set lists them, number by number. Written out here on
// its own so that a slip in the table's ranges shows as a mismatch.
struct FamilyRow {
  F family;
  std::vector<std::pair<int, int>> ranges;
};

const std::vector<FamilyRow>& DesignedFamilies() {
  static const std::vector<FamilyRow> rows = {
      {F::kDeviceConfiguration, {{25, 30}}},
      {F::kHistoryStacks, {{123, 124}}},
      {F::kHistoryRecorders, {{125, 125}}},
      {F::kSessionUndoRedo, {{120, 122}}},
      {F::kNativeEffectParameters, {{134, 143}}},
      {F::kTransportTempo, {{0, 7}, {10, 14}, {17, 17}, {21, 23}}},
      {F::kTrackStructure, {{58, 59}, {108, 108}, {129, 129}, {131, 131}}},
      {F::kSceneStructure, {{148, 152}}},
      {F::kCellTrackLaunch, {{60, 65}}},
      {F::kTrackMixerRouting, {{66, 81}, {83, 94}, {96, 107}, {109, 117}}},
      {F::kTrackCellContent, {{38, 38}, {95, 95}, {118, 119}, {126, 128}, {147, 147}, {229, 229}, {231, 231}}},
      {F::kSceneChainLaunch, {{156, 160}, {163, 164}}},
      {F::kTrackDuplicate, {{130, 130}}},
      {F::kMetronomeMasterPfl, {{15, 16}, {18, 20}, {37, 37}, {45, 51}, {53, 56}}},
      {F::kLayerEdits, {{82, 82}, {153, 153}, {189, 200}, {204, 218}, {221, 222}}},
      {F::kMidiClipEvents, {{203, 203}}},
      {F::kAudioImport, {{178, 185}, {230, 230}, {232, 232}}},
      {F::kWarpState, {{201, 202}}},
      {F::kUiSnapshots, {{57, 57}, {186, 186}}},
      {F::kArmChainTapTempo, {{161, 162}}},
      {F::kPluginLoadQueue, {{226, 226}}},
      {F::kPluginSlotEdits, {{132, 133}, {144, 144}, {224, 224}, {227, 227}}},
      {F::kPluginChainState, {{223, 223}}},
      {F::kMasterClipTakesPreview, {{225, 225}, {228, 228}, {233, 234}}},
      {F::kReserved,
       {{8, 9}, {24, 24}, {31, 36}, {39, 44}, {52, 52}, {145, 146}, {154, 155}, {165, 177}, {187, 188}, {219, 220},
        {235, 235}}},
  };
  return rows;
}

TEST(CoreDispatchTable, EveryNumberHasItsFamilyAndReservedOnesAreIgnored) {
  std::vector<int> seen(kCoreCommandAlternativeCount, 0);
  for (const FamilyRow& row : DesignedFamilies()) {
    for (auto [lo, hi] : row.ranges) {
      for (int n = lo; n <= hi; ++n) {
        ++seen[static_cast<size_t>(n)];
        const CoreCommandEntry& entry = CoreCommandEntryFor(static_cast<uint16_t>(n));
        EXPECT_EQ(entry.family, row.family) << "alternative " << n;
        const bool reserved = row.family == F::kReserved;
        EXPECT_EQ(IsReservedCoreCommandAlternative(static_cast<uint16_t>(n)), reserved) << "alternative " << n;
        if (reserved) {
          EXPECT_EQ(entry.handler, &HandleIgnoredCoreCommand) << "alternative " << n;
        }
      }
    }
  }
  for (size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], 1) << "alternative " << n << " listed once";
}

// Families whose handlers are in place; the others still share the logging stand-in.
bool FamilyHasHandlers(F family) {
  switch (family) {
    case F::kDeviceConfiguration:
    case F::kHistoryStacks:
    case F::kHistoryRecorders:
    case F::kSessionUndoRedo:
    case F::kNativeEffectParameters:
    case F::kUiSnapshots:
    case F::kArmChainTapTempo:
    case F::kTransportTempo:
    case F::kTrackStructure:
    case F::kSceneStructure:
    case F::kSceneChainLaunch:
    case F::kLayerEdits:
    case F::kMidiClipEvents:
    case F::kAudioImport:
    case F::kWarpState:
    case F::kCellTrackLaunch:
    case F::kTrackMixerRouting:
    case F::kTrackCellContent:
    case F::kMetronomeMasterPfl:
    case F::kPluginLoadQueue:
    case F::kPluginSlotEdits:
    case F::kPluginChainState:
    case F::kMasterClipTakesPreview:
    case F::kTrackDuplicate:
      return true;
    default:
      return false;
  }
}

TEST(CoreDispatchTable, EveryNumberReachesItsFamilysHandlerOrTheStandIn) {
  for (const FamilyRow& row : DesignedFamilies()) {
    if (row.family == F::kReserved) continue;
    for (auto [lo, hi] : row.ranges) {
      for (int n = lo; n <= hi; ++n) {
        const CoreCommandHandler handler = CoreCommandEntryFor(static_cast<uint16_t>(n)).handler;
        ASSERT_NE(handler, nullptr) << "alternative " << n;
        EXPECT_NE(handler, &HandleIgnoredCoreCommand) << "alternative " << n;
        if (FamilyHasHandlers(row.family)) {
          EXPECT_NE(handler, &HandleCoreCommandStandIn) << "alternative " << n;
        } else {
          EXPECT_EQ(handler, &HandleCoreCommandStandIn) << "alternative " << n;
        }
      }
    }
  }
  EXPECT_EQ(CoreCommandEntryFor(kCoreCommandAlternativeCount).handler, &HandleIgnoredCoreCommand)
      << "a number beyond the catalogue is ignored";
}

// Builds a payload whose first three id fields are 0x10001, 0x20002 and 0x30003, so a key that
// keeps more than the low 16 bits, or takes the wrong field, differs from the expected one.
template <class P>
CoreCommand WithIds(const char* requestId = nullptr) {
  P p{};
  p.trackId = 0x10001;
  if constexpr (requires { p.band; }) p.band = 0x20002;
  if constexpr (requires { p.send; }) p.send = 0x20002;
  if constexpr (requires { p.sceneIndex; }) p.sceneIndex = 0x20002;
  if constexpr (requires { p.layerId; }) p.layerId = 0x30003;
  if constexpr (requires { p.requestId; }) {
    if (requestId) p.requestId = HeapBox<std::string>::make(requestId);
  }
  return CoreCommand(p);
}

struct KeyCase {
  CoreCommand (*make)(const char*);
  uint64_t kind;
  int ids;
  bool requestIdBlocks;
};

TEST(CoreCommandCoalescing, KeyPacksKindAndTheLow16BitsOfTheIdsItUses) {
  const KeyCase cases[] = {
      {&WithIds<cmd::TrackSetVolume>, 0x01, 1, false},       {&WithIds<cmd::TrackSetGain>, 0x02, 1, false},
      {&WithIds<cmd::TrackSetPan>, 0x03, 1, false},          {&WithIds<cmd::TrackSetFeedback>, 0x04, 1, false},
      {&WithIds<cmd::TrackSetEqBand>, 0x05, 2, false},       {&WithIds<cmd::TrackSetMonitorLevel>, 0x06, 1, false},
      {&WithIds<cmd::TrackSetFxSend>, 0x07, 2, false},       {&WithIds<cmd::LayerSetVolume>, 0x65, 3, false},
      {&WithIds<cmd::LayerSetGain>, 0x66, 3, false},         {&WithIds<cmd::LayerSetPan>, 0x67, 3, false},
      {&WithIds<cmd::LayerSetFadeIn>, 0x68, 3, false},       {&WithIds<cmd::LayerSetFadeOut>, 0x69, 3, false},
      {&WithIds<cmd::LayerSetPlaybackBpm>, 0x6A, 3, true},   {&WithIds<cmd::LayerSetPlaybackBars>, 0x6B, 3, true},
      {&WithIds<cmd::LayerSetOriginalBars>, 0x6C, 3, true},  {&WithIds<cmd::LayerSetStartPoint>, 0x6D, 3, true},
      {&WithIds<cmd::LayerSetEndPoint>, 0x6E, 3, true},      {&WithIds<cmd::LayerSetRange>, 0x6F, 3, true},
      {&WithIds<cmd::LayerSetPlayStartPoint>, 0x70, 3, true}, {&WithIds<cmd::LayerSetStartMode>, 0x71, 3, true},
      {&WithIds<cmd::LayerSetMidiNoteTails>, 0x72, 3, false},
      {&WithIds<cmd::LayerSetMidiTailOverlapMode>, 0x73, 3, false},
      {&WithIds<cmd::LayerSetWaveformView>, 0x74, 3, false}, {&WithIds<cmd::LayerSetTune>, 0x75, 3, false},
      {&WithIds<cmd::TrackRequestPluginSlots>, 0xC9, 1, false},
  };
  for (const KeyCase& c : cases) {
    CoreCommand command = c.make(nullptr);
    SCOPED_TRACE(CoreCommandAlternativeName(command.alternative()));
    uint64_t expected = (c.kind << 48) | (uint64_t{1} << 32);
    if (c.ids >= 2) expected |= uint64_t{2} << 16;
    if (c.ids >= 3) expected |= uint64_t{3};
    uint64_t key = 0;
    ASSERT_TRUE(coreCommandCoalescingKey(command, key));
    EXPECT_EQ(key, expected);
    ReleaseCoreCommand(command);

    // A requestId keeps a layer edit from ever being merged; an empty one does not.
    CoreCommand withId = c.make("r1");
    EXPECT_EQ(coreCommandCoalescingKey(withId, key), !c.requestIdBlocks);
    ReleaseCoreCommand(withId);
    CoreCommand emptyId = c.make("");
    EXPECT_TRUE(coreCommandCoalescingKey(emptyId, key));
    ReleaseCoreCommand(emptyId);
  }
}

TEST(CoreCommandCoalescing, CommandsOutsideTheTableHaveNoKey) {
  CoreCommand commands[] = {CoreCommand{cmd::TransportStop{}}, CoreCommand{cmd::TrackMute{}},
                            CoreCommand{cmd::TrackSetFxSendEnabled{}}, CoreCommand{cmd::LayerSetTimeStretch{}}};
  for (CoreCommand& command : commands) {
    uint64_t key = 0;
    EXPECT_FALSE(coreCommandCoalescingKey(command, key)) << CoreCommandAlternativeName(command.alternative());
  }
}

}  // namespace
}  // namespace tw
