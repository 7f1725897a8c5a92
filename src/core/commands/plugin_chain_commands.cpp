// The page's request for one chain's slot picture.
#include "core/loop/core_family_handlers.h"
#include "core/plugin_work/plugin_chain_state.h"

namespace tw {

namespace {

CoreDispatchResult HandleTrackRequestPluginSlots(CoreDispatchContext& ctx, CoreCommand& command) {
  // Passes -1 where the slot edits name the slot they changed, since the request concerns no
  // single slot.
  if (const auto* p = command.getIf<cmd::TrackRequestPluginSlots>()) PublishPluginChainState(ctx.song, p->trackId, -1);
  return CoreDispatchResult::kDone;
}

}  // namespace

// Null for every other alternative, so this function claims just the one command and leaves the
// rest to other families.
CoreCommandHandler PluginChainStateHandlerFor(uint16_t alternative) noexcept {
  return alternative == kCoreCommandAlternative<cmd::TrackRequestPluginSlots> ? &HandleTrackRequestPluginSlots
                                                                              : nullptr;
}

}  // namespace tw
