/*
 * Checks how core commands are routed and merged. The command catalogue is expanded into a table
 * of expected families, and two tests walk it against the dispatch table to compare families,
 * reserved flags and handlers. The other two build commands and compare their coalescing keys, the
 * 64-bit values that identify commands which may be merged. Commands built with a boxed request id
 * own heap memory, so those tests release them after use.
 */
#include "core/loop/core_dispatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tw {
namespace {

using F = CoreCommandFamily;

// The family column of the command catalogue, number by number; the dispatch table must follow
// it, and reserved numbers must reach only the handler that ignores them.
struct CatalogueFamilyRow {
  uint16_t number;
  F family;
  bool reserved;
};

// The catalogue calls one of these two macros per number. The first drops the name and keeps
// number and family, the second fills in the reserved family, and the trailing comma separates the
// rows of the array.
#define TW_DISPATCH_TEST_COMMAND(n, name, family) {n, F::family, false},
#define TW_DISPATCH_TEST_RESERVED(n) {n, F::kReserved, true},
constexpr CatalogueFamilyRow kCatalogueFamilies[] = {
    TW_CORE_COMMAND_CATALOGUE(TW_DISPATCH_TEST_COMMAND, TW_DISPATCH_TEST_RESERVED)};
#undef TW_DISPATCH_TEST_RESERVED
#undef TW_DISPATCH_TEST_COMMAND

TEST(CoreDispatchTable, EveryNumberHasItsFamilyAndReservedOnesAreIgnored) {
  // Stops at once on a size mismatch, because a number without a row would otherwise go unchecked
  // in the loop.
  ASSERT_EQ(std::size(kCatalogueFamilies), kCoreCommandAlternativeCount);
  for (const CatalogueFamilyRow& row : kCatalogueFamilies) {
    const CoreCommandEntry& entry = CoreCommandEntryFor(row.number);
    EXPECT_EQ(entry.family, row.family) << "alternative " << row.number;
    EXPECT_EQ(CoreCommandFamilyOf(row.number), row.family) << "alternative " << row.number;
    EXPECT_EQ(IsReservedCoreCommandAlternative(row.number), row.reserved) << "alternative " << row.number;
    // Only reserved rows are checked for the ignoring handler here; the next test checks that the
    // others do not have it.
    if (row.reserved) {
      EXPECT_EQ(entry.handler, &HandleIgnoredCoreCommand) << "alternative " << row.number;
    }
  }
  // The count itself is used as a number past the end, and the lookup must answer it with the
  // reserved family instead of failing.
  EXPECT_EQ(CoreCommandFamilyOf(kCoreCommandAlternativeCount), F::kReserved) << "beyond the catalogue";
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
  for (const CatalogueFamilyRow& row : kCatalogueFamilies) {
    // Reserved numbers have the ignoring handler, which the checks below would reject.
    if (row.reserved) continue;
    const CoreCommandHandler handler = CoreCommandEntryFor(row.number).handler;
    ASSERT_NE(handler, nullptr) << "alternative " << row.number;
    EXPECT_NE(handler, &HandleIgnoredCoreCommand) << "alternative " << row.number;
    if (FamilyHasHandlers(row.family)) {
      EXPECT_NE(handler, &HandleCoreCommandStandIn) << "alternative " << row.number;
    } else {
      EXPECT_EQ(handler, &HandleCoreCommandStandIn) << "alternative " << row.number;
    }
  }
  EXPECT_EQ(CoreCommandEntryFor(kCoreCommandAlternativeCount).handler, &HandleIgnoredCoreCommand)
      << "a number beyond the catalogue is ignored";
}

// Builds a payload whose first three id fields are 0x10001, 0x20002 and 0x30003, so a key that
// keeps more than the low 16 bits, or takes the wrong field, differs from the expected one.
template <class P>
CoreCommand WithIds(const char* requestId = nullptr) {
  // The requires checks let one template fill payloads with different fields, while trackId must
  // exist in each of them. The second id gets the same value whether it is called band, send or
  // sceneIndex, so one expected key fits them all.
  P p{};
  p.trackId = 0x10001;
  if constexpr (requires { p.band; }) p.band = 0x20002;
  if constexpr (requires { p.send; }) p.send = 0x20002;
  if constexpr (requires { p.sceneIndex; }) p.sceneIndex = 0x20002;
  if constexpr (requires { p.layerId; }) p.layerId = 0x30003;
  if constexpr (requires { p.requestId; }) {
    // A null argument leaves the field unset, whereas an empty string still makes a box; the two
    // cases are tested apart.
    if (requestId) p.requestId = HeapBox<std::string>::make(requestId);
  }
  return CoreCommand(p);
}

// One row per command type: kind goes into the top 16 bits of the key, ids says how many of the
// three ids follow it, and requestIdBlocks tells whether a non-empty request id must prevent a
// key.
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
    // For LayerSetVolume, kind 0x65 with three ids gives 0x0065000100020003. TrackSetEqBand, kind
    // 0x05 with two, gives 0x0005000100020000, so an unused id stays zero.
    uint64_t expected = (c.kind << 48) | (uint64_t{1} << 32);
    if (c.ids >= 2) expected |= uint64_t{2} << 16;
    if (c.ids >= 3) expected |= uint64_t{3};
    uint64_t key = 0;
    // An assertion, since the key means nothing to compare when the call returns false.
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

// Closeness to a keyed command is not enough: TrackSetFxSend has a key, but TrackSetFxSendEnabled
// must not.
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
