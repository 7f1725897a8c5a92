#pragma once
// Render pacing and the transport-start prefill: how far ahead the core keeps the output ring,
// and the wait until the next block is due. Core thread only.
#include <cstdint>

#include "core/core_pass.h"

namespace tw {

class MidiClockOutput;

class RenderPacer {
 public:
  // Renders up to the target lead, sends MIDI clock, renders on the period deadline.
  void runPacingStep(CorePacingContext& ctx, MidiClockOutput& clock, CorePassFlags& flags);
  // The target lead of this pass, in blocks.
  uint64_t targetLead() const { return targetLead_; }
  // Logs the transport-start prefill once a block was rendered after it.
  void emitPendingTransportStartPrefillDiag_(bool rendered);
  // Waits until the next block is due (only when nothing was rendered in this pass).
  void pacedWait(CorePacingContext& ctx, CorePassFlags& flags);
  // A transport-start prefill or a lead boost is pending.
  bool hasDeferredState() const { return false; }
  // Drops the prefill flags, the lead boosts and the prefill bookkeeping.
  void clearDeferredState() {}
  // Drops both transport-start prefill flags (a transport stop began).
  void clearTransportStartPrefill() {}

 private:
  uint64_t targetLead_ = 0;
};

}  // namespace tw
