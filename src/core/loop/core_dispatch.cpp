#include "core/loop/core_dispatch.h"

#include <iterator>

#include "queue/press_ledger.h"
#include "runtime/log.h"
#include "core/loop/audio_output_gate.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/commands/ui_snapshot_builders.h"
#include "session/song/song.h"

namespace tw {

namespace {

using F = CoreCommandFamily;

// The family column of the catalogue, by number.
#define TW_FAMILY_OF_COMMAND(n, name, family) F::family,
#define TW_FAMILY_OF_RESERVED(n) F::kReserved,
// The array index is the alternative number, so reserved numbers need an entry too; leaving one
// out would shift the family of every later number.
constexpr CoreCommandFamily kFamilies[] = {TW_CORE_COMMAND_CATALOGUE(TW_FAMILY_OF_COMMAND, TW_FAMILY_OF_RESERVED)};
#undef TW_FAMILY_OF_RESERVED
#undef TW_FAMILY_OF_COMMAND
// Compares the count only; two catalogue rows in the wrong order would still compile.
static_assert(std::size(kFamilies) == kCoreCommandAlternativeCount);

constexpr CoreCommandFamily FamilyOf(uint16_t n) {
  return n < kCoreCommandAlternativeCount ? kFamilies[n] : F::kReserved;
}

// Refresh of one track's state: published at once, outside the dirty list.
CoreDispatchResult HandleRequestTrackState(CoreDispatchContext&, CoreCommand& command) {
  // getIf yields null when the command holds another alternative, in which case nothing is
  // published and the command still counts as done.
  if (const auto* p = command.getIf<cmd::RequestTrackState>()) HandleRequestTrackStateCommandCore(*p);
  return CoreDispatchResult::kDone;
}

// Refresh of one cell's layers: marked dirty, so several requests for one cell publish once.
CoreDispatchResult HandleRequestCellLayers(CoreDispatchContext& ctx, CoreCommand& command) {
  // The handler reports the cell through the callback, and the marking stays here because the
  // dirty list belongs to the CoreThread.
  if (const auto* p = command.getIf<cmd::RequestCellLayers>()) {
    CoreThread& core = ctx.core;
    HandleRequestCellLayersCommandCore(*p, [&core](int32_t trackId, int32_t sceneId) {
      core.markSceneLayersDirty_(trackId, sceneId);
    });
  }
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleUndoGestureBegin(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::UndoGestureBegin>()) ctx.loop.history().beginGesture(p->gestureId);
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleUndoGestureEnd(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::UndoGestureEnd>()) ctx.loop.history().endGesture(p->gestureId);
  return CoreDispatchResult::kDone;
}

CoreCommandHandler FamilyHandlerFor(uint16_t n) {
  switch (FamilyOf(n)) {
    case F::kDeviceConfiguration:
      return DeviceConfigurationHandlerFor(n);
    case F::kHistoryRecorders:
      return HistoryRecorderHandlerFor(n);
    case F::kSessionUndoRedo:
      return SessionUndoRedoHandlerFor(n);
    case F::kNativeEffectParameters:
      return NativeEffectParameterHandlerFor(n);
    case F::kTransportTempo:
      return TransportTempoHandlerFor(n);
    case F::kTrackStructure:
      return TrackStructureHandlerFor(n);
    case F::kSceneStructure:
      return SceneStructureHandlerFor(n);
    case F::kCellTrackLaunch:
      return CellTrackLaunchHandlerFor(n);
    case F::kTrackMixerRouting:
      return TrackMixerRoutingHandlerFor(n);
    case F::kTrackCellContent:
      return TrackCellContentHandlerFor(n);
    case F::kSceneChainLaunch:
      return SceneChainLaunchHandlerFor(n);
    case F::kTrackDuplicate:
      return TrackDuplicateHandlerFor(n);
    case F::kMetronomeMasterPfl:
      return MetronomeMasterPflHandlerFor(n);
    case F::kLayerEdits:
      return LayerEditHandlerFor(n);
    case F::kMidiClipEvents:
      return MidiClipEventHandlerFor(n);
    case F::kAudioImport:
      return AudioImportHandlerFor(n);
    case F::kWarpState:
      return WarpStateHandlerFor(n);
    case F::kArmChainTapTempo:
      return ArmChainTapTempoHandlerFor(n);
    case F::kPluginLoadQueue:
      return PluginLoadQueueHandlerFor(n);
    case F::kPluginSlotEdits:
      return PluginSlotEditHandlerFor(n);
    case F::kPluginChainState:
      return PluginChainStateHandlerFor(n);
    case F::kMasterClipTakesPreview:
      return MasterClipTakesPreviewHandlerFor(n);
    default:
      return nullptr;
  }
}

// The four alternatives handled in this file are matched before their family is asked, so a family
// function's own answer for one of them would not be used.
CoreCommandHandler BuiltHandlerFor(uint16_t n) {
  switch (n) {
    case kCoreCommandAlternative<cmd::RequestTrackState>:
      return &HandleRequestTrackState;
    case kCoreCommandAlternative<cmd::RequestCellLayers>:
      return &HandleRequestCellLayers;
    case kCoreCommandAlternative<cmd::UndoGestureBegin>:
      return &HandleUndoGestureBegin;
    case kCoreCommandAlternative<cmd::UndoGestureEnd>:
      return &HandleUndoGestureEnd;
    default:
      return FamilyHandlerFor(n);
  }
}

using Table = std::array<CoreCommandEntry, kCoreCommandAlternativeCount>;

Table BuildTable() {
  Table table{};
  for (uint16_t n = 0; n < kCoreCommandAlternativeCount; ++n) {
    CoreCommandEntry& entry = table[n];
    entry.family = FamilyOf(n);
    if (IsReservedCoreCommandAlternative(n)) {
      entry.handler = &HandleIgnoredCoreCommand;
    } else if (CoreCommandHandler built = BuiltHandlerFor(n)) {
      entry.handler = built;
    } else {
      entry.handler = &HandleCoreCommandStandIn;
    }
  }
  return table;
}

Table& MutableTable() {
  // A function-local static is initialised on the first call, so the table does not depend on the
  // initialisation order of other source files. Later writes, made by the testing seam, have no
  // lock.
  static Table table = BuildTable();
  return table;
}

// Kept outside the table so that CoreCommandEntryFor can return a lasting reference for a number
// that has no row.
const CoreCommandEntry kReservedEntry{F::kReserved, &HandleIgnoredCoreCommand};

}  // namespace

Track* FindTrack(const CoreDispatchContext& ctx, int32_t trackId) {
  return ctx.song ? ctx.song->get_track_by_id(trackId) : nullptr;
}

CoreCommandFamily CoreCommandFamilyOf(uint16_t alternative) noexcept { return FamilyOf(alternative); }

const CoreCommandEntry& CoreCommandEntryFor(uint16_t alternative) noexcept {
  if (alternative >= kCoreCommandAlternativeCount) return kReservedEntry;
  return MutableTable()[alternative];
}

CoreDispatchResult DispatchCoreCommand(CoreDispatchContext& ctx, CoreCommand& command) {
  // A rewrite names another alternative; a bounded number of hops keeps a faulty handler that
  // rewrites in a circle from holding the core thread.
  constexpr int kMaxRewrites = 4;
  // A press's command counts as run however it ends (refused, rewritten or thrown), so the
  // page's ledger waits for it no longer.
  struct PressRun {
    // Copied from the command before the first hop, so the destructor reports the press that
    // arrived even if a handler has since rewritten the command.
    uint64_t stamp;
    ~PressRun() { PressLedger::NotePressStampRun(stamp); }
  } pressRun{CoreCommandPressStamp(command)};
  CoreDispatchResult result = CoreDispatchResult::kDone;
  // Hop 0 runs the original command and hops 1 to 4 run rewrites, so at most five handlers run. If
  // the fifth also asks for a rewrite, the loop ends and the command is dropped.
  for (int hop = 0; hop <= kMaxRewrites; ++hop) {
    // Checked at every hop: a toggle or a launch may only become a transport start on the way.
    if (RefuseLaunchWithoutAudioOutput(ctx, command)) return CoreDispatchResult::kDone;
    result = CoreCommandEntryFor(command.alternative()).handler(ctx, command);
    if (result != CoreDispatchResult::kRewritten) return result;
  }
  // The name logged is that of the last rewrite's target, which has not been run.
  TW_LOG(1, 1) << "[UI->Core] command rewritten too often, dropped: "
               << CoreCommandAlternativeName(command.alternative()) << '\n';
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleIgnoredCoreCommand(CoreDispatchContext&, CoreCommand&) { return CoreDispatchResult::kDone; }

CoreDispatchResult HandleCoreCommandStandIn(CoreDispatchContext& ctx, CoreCommand& command) {
  if (ctx.loop.noteStandInOnce(command.alternative())) {
    TW_LOG(2, 2) << "[UI->Core] " << CoreCommandAlternativeName(command.alternative())
                 << " has no handler yet; ignored\n";
  }
  return CoreDispatchResult::kDone;
}

// The returned handler lets a test put the old one back. A number beyond the table changes nothing
// and returns null.
CoreCommandHandler SetCoreCommandHandlerForTesting(uint16_t alternative, CoreCommandHandler handler) {
  if (alternative >= kCoreCommandAlternativeCount) return nullptr;
  CoreCommandEntry& entry = MutableTable()[alternative];
  CoreCommandHandler previous = entry.handler;
  entry.handler = handler;
  return previous;
}

bool coreCommandCoalescingKey(const CoreCommand& command, uint64_t& key) noexcept {
  struct KeyRule {
    uint16_t alternative;
    // Different in each row, so edits of different kinds on the same track or layer never share a
    // key.
    uint16_t kind;
    uint8_t ids;
    bool onlyWithoutRequestId;
  };
  // The rows name alternatives by number while the switch below names them by type. A command
  // needs both: without a row the search fails, and without a case the default returns false.
  static constexpr KeyRule kRules[] = {
      {88, 0x01, 1, false},  {90, 0x02, 1, false},  {91, 0x03, 1, false},  {112, 0x04, 1, false},
      {115, 0x05, 2, false}, {89, 0x06, 1, false},  {116, 0x07, 2, false}, {190, 0x65, 3, false},
      {192, 0x66, 3, false}, {191, 0x67, 3, false}, {211, 0x68, 3, false}, {212, 0x69, 3, false},
      {208, 0x6A, 3, true},  {209, 0x6B, 3, true},  {210, 0x6C, 3, true},  {213, 0x6D, 3, true},
      {214, 0x6E, 3, true},  {199, 0x6F, 3, true},  {215, 0x70, 3, true},  {216, 0x71, 3, true},
      {196, 0x72, 3, false}, {197, 0x73, 3, false}, {200, 0x74, 3, false}, {194, 0x75, 3, false},
      {223, 0xC9, 1, false},
  };
  const uint16_t alternative = command.alternative();
  const KeyRule* rule = nullptr;
  for (const KeyRule& r : kRules) {
    if (r.alternative == alternative) {
      rule = &r;
      break;
    }
  }
  if (!rule) return false;

  // Every coalescable payload starts with its int32 id fields; a layer edit's requestId is the
  // only owned field these payloads carry.
  int32_t ids[3] = {0, 0, 0};
  bool hasRequestId = false;
  // Picks up whichever id fields the payload type has, decided at compile time. Band, send and
  // scene index share the second place, and the layer id takes the third. The pointer is not
  // tested because the case label has already matched the alternative.
  auto take = [&](const auto* p) {
    ids[0] = p->trackId;
    if constexpr (requires { p->band; }) ids[1] = p->band;
    if constexpr (requires { p->send; }) ids[1] = p->send;
    if constexpr (requires { p->sceneIndex; }) ids[1] = p->sceneIndex;
    if constexpr (requires { p->layerId; }) ids[2] = p->layerId;
    // A request id that is null or empty counts as absent.
    if constexpr (requires { p->requestId; }) hasRequestId = p->requestId && !p->requestId->empty();
  };
  switch (alternative) {
#define TW_COALESCE_CASE(name) \
  case kCoreCommandAlternative<cmd::name>: take(command.getIf<cmd::name>()); break;
    TW_COALESCE_CASE(TrackSetVolume)
    TW_COALESCE_CASE(TrackSetGain)
    TW_COALESCE_CASE(TrackSetPan)
    TW_COALESCE_CASE(TrackSetFeedback)
    TW_COALESCE_CASE(TrackSetEqBand)
    TW_COALESCE_CASE(TrackSetMonitorLevel)
    TW_COALESCE_CASE(TrackSetFxSend)
    TW_COALESCE_CASE(LayerSetVolume)
    TW_COALESCE_CASE(LayerSetGain)
    TW_COALESCE_CASE(LayerSetPan)
    TW_COALESCE_CASE(LayerSetFadeIn)
    TW_COALESCE_CASE(LayerSetFadeOut)
    TW_COALESCE_CASE(LayerSetPlaybackBpm)
    TW_COALESCE_CASE(LayerSetPlaybackBars)
    TW_COALESCE_CASE(LayerSetOriginalBars)
    TW_COALESCE_CASE(LayerSetStartPoint)
    TW_COALESCE_CASE(LayerSetEndPoint)
    TW_COALESCE_CASE(LayerSetRange)
    TW_COALESCE_CASE(LayerSetPlayStartPoint)
    TW_COALESCE_CASE(LayerSetStartMode)
    TW_COALESCE_CASE(LayerSetMidiNoteTails)
    TW_COALESCE_CASE(LayerSetMidiTailOverlapMode)
    TW_COALESCE_CASE(LayerSetWaveformView)
    TW_COALESCE_CASE(LayerSetTune)
    TW_COALESCE_CASE(TrackRequestPluginSlots)
#undef TW_COALESCE_CASE
    default:
      return false;
  }
  // Such an edit keeps its own place instead of being merged. As with the other false returns, key
  // is left unwritten.
  if (rule->onlyWithoutRequestId && hasRequestId) return false;
  // Narrowing to 16 bits before widening keeps a negative id inside its field: -1 becomes 0xFFFF
  // instead of filling the kind bits above it.
  const uint64_t id0 = static_cast<uint16_t>(ids[0]);
  // Places beyond the row's id count are zeroed even if a field was read for them, so they cannot
  // split one target into several keys.
  const uint64_t id1 = rule->ids >= 2 ? static_cast<uint16_t>(ids[1]) : 0;
  const uint64_t id2 = rule->ids >= 3 ? static_cast<uint16_t>(ids[2]) : 0;
  // For kind 0x65 with track 3, scene 1 and layer 7 the key is 0x0065000300010007; a second edit
  // of that kind on the same layer gives the same key whatever its value.
  key = (uint64_t{rule->kind} << 48) | (id0 << 32) | (id1 << 16) | id2;
  return true;
}

}  // namespace tw
