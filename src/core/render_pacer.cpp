#include "core/render_pacer.h"

// Stand-in until the render pacing lands: the core loop calls these in its pacing step. It
// renders nothing, so tests of the loop never depend on the block render.
namespace tw {

void RenderPacer::beginRun() { targetLead_ = 0; }

void RenderPacer::runPacingStep(const PacingContext&, MidiClockOutput&, PassFlags&) {}

void RenderPacer::pacedWait(const PacingContext&, const PassFlags&) {}

void RenderPacer::cancelTransportStartPrefill() {
  deferredTransportStartPrefill_ = false;
  prefillDiagPending_ = false;
}

void RenderPacer::emitPendingTransportStartPrefillDiag_(bool) {}

bool RenderPacer::DeferredProjectRestoreAudioResume(const PacingContext& ctx) {
  if (ctx.anyPendingLoadIsDeferredRestore) return false;
  if (ctx.preparedProjectRestoreLayers) ctx.preparedProjectRestoreLayers->clear();
  return true;
}

void RenderPacer::clear() {
  transportStartLeadBoostUntil_ = 0;
  liveStartLeadBoostUntil_ = 0;
  deferredTransportStartPrefill_ = false;
  prefillDiagPending_ = false;
  prefill_ = PrefillBookkeeping{};
}

}  // namespace tw
