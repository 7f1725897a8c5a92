#include "core/core_diagnostics.h"

// Stand-in until the core diagnostics land: the core loop calls these in its pass steps.
namespace tw {

CoreDiagnostics::CoreDiagnostics(ForegroundQuery foreground) : foregroundQuery_(foreground) {}

void CoreDiagnostics::beginRun(const CoreSchedulingRecord& scheduling, int64_t) {
  scheduling_ = scheduling;
  schedulingPending_ = true;
}

void CoreDiagnostics::sampleForeground(int64_t) {}

void CoreDiagnostics::observePass(const CoreDiagnosticsInputs&) {}

void CoreDiagnostics::periodic(const CoreDiagnosticsInputs&) {}

}  // namespace tw
