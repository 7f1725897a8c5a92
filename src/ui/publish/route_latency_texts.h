#pragma once
// The configured audio paths of the core's routing snapshot as latency ranges per route (a
// track, a track's input, a send bus, the master and PFL buses and their inputs, a device output
// channel), and the texts the plug-in latency report shows from them. Figures describe
// configured paths, not a measurement. UI thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/commands/pdc_route_snapshot.h"

namespace tw {

struct RouteLatencyRange {
  int64_t minSamples = 0;
  int64_t maxSamples = 0;
  bool hasSource = false;  // without a source the figures mean nothing
  bool exact = true;
  bool pending = false;
};

struct RouteSummaryEntry {
  std::string label;
  RouteLatencyRange range;
  int64_t proposedDelay = 0;  // samples that would align this path with the slowest one
  bool proposedKnown = false;
};

struct RouteSummary {
  RouteLatencyRange range;
  std::vector<RouteSummaryEntry> entries;
};

// Ordered by byte comparison of the route names.
using RouteSummaryMap = std::map<std::string, RouteSummary>;

// Walks the snapshot's routing (at most 69 tracks; cycles and unknown sources give inexact
// zeros) and returns every route. Never fails: missing data gives empty ranges.
RouteSummaryMap BuildRouteSummaryText(const PdcRouteSnapshot& snapshot);

// "no configured source"; else ["~"] min ["-" max] ["+?"] " samples".
std::string FormatLatencySamplesText(const RouteLatencyRange& range);

// The two header lines, then every route that has entries with one line per entry and its
// proposed delay; cut to 120000 characters plus a notice.
std::string BuildRouteDetailsText(const RouteSummaryMap& routes);

}  // namespace tw
