#pragma once
// The plug-in latency report the pump sends every 500 ms, and where it takes the core's routing
// snapshot from. UI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "core/commands/pdc_route_snapshot.h"
#include "ui/publish/route_latency_texts.h"

namespace tw {

// The status text of the master bus's delay compensation for a status word, given whether it
// is requested, the current mode, whether the audio device is ready and whether the song plays.
std::string FormatPdcStatusText(bool requested, int mode, bool deviceReady, bool playing, uint64_t word);

// Installs the source of routing snapshots (empty restores the core thread's slot). Tests.
void SetPdcRouteSnapshotSourceForTesting(std::function<bool(PdcRouteSnapshot&)> source);

}  // namespace tw
