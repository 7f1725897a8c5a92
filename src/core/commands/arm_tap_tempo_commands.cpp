// Scene-chain pause and rewind.
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_thread.h"
#include "records/session_modes.h"
#include "session/song/song.h"

namespace tw {

namespace {

CoreDispatchResult HandleSceneChainSetPaused(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneChainSetPaused>();
  if (p && ctx.song) ctx.song->set_scene_chain_paused(p->paused != 0);
  return CoreDispatchResult::kDone;
}

// While paused a rewind is a full stop: the paused transport would otherwise resume mid-song
// with the chain back at its start.
CoreDispatchResult HandleSceneChainRewind(CoreDispatchContext& ctx, CoreCommand&) {
  if (!ctx.song) return CoreDispatchResult::kDone;
  if (ctx.song->playState.load(std::memory_order_acquire) != PlayState::kStopping) {
    ctx.song->rewind_scene_chain(true);
  } else {
    ctx.core.beginDeferredTransportStop_();
  }
  return CoreDispatchResult::kDone;
}

}  // namespace

CoreCommandHandler ArmChainTapTempoHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SceneChainSetPaused>:
      return &HandleSceneChainSetPaused;
    case kCoreCommandAlternative<cmd::SceneChainRewind>:
      return &HandleSceneChainRewind;
    default:
      return nullptr;
  }
}

}  // namespace tw
