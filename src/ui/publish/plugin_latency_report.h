#pragma once
// The plug-in latency report the pump builds every 500 ms and sends when it changed, and where
// it takes the core's routing snapshot from. UI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "core/commands/pdc_route_snapshot.h"
#include "ui/publish/route_latency_texts.h"

namespace tw {

// The status text of the master bus's delay compensation for a status word, given whether it
// is requested, the current mode, whether the audio device is ready and whether the song plays.
std::string FormatPdcStatusText(bool requested, int mode, bool deviceReady, bool playing, uint64_t word);

// Forgets the last report sent, so that the next one is sent whatever it holds (after a full
// refresh of the page).
void ForgetSentPluginLatencyReport();

// Installs the source of routing snapshots (empty restores the core thread's slot). Tests.
void SetPdcRouteSnapshotSourceForTesting(std::function<bool(PdcRouteSnapshot&)> source);

}  // namespace tw
