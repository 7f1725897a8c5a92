#include "core/render_pacer.h"

namespace tw {

void RenderPacer::runPacingStep(CorePacingContext&, MidiClockOutput&, CorePassFlags&) {}

void RenderPacer::emitPendingTransportStartPrefillDiag_(bool) {}

void RenderPacer::pacedWait(CorePacingContext&, CorePassFlags&) {}

}  // namespace tw
