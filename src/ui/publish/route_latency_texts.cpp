/*
 * Works out how many samples of plug-in delay lie on each configured audio path and formats the
 * result as text. A walker takes the routing snapshot, resolves tracks, send buses, master and
 * outputs in order of dependence, and stores a summary per route name. At each point where paths
 * meet, their ranges are merged and a delay is proposed per path that would bring it level with
 * the slowest. Uncertainty travels downstream: a path fed by an inexact or pending source is
 * inexact or pending too.
 */
#include "ui/publish/route_latency_texts.h"

#include <algorithm>

#include "ui/host/request_ids.h"

namespace tw {
namespace {

// The fields are min, max, hasSource, exact, pending. An empty range is skipped when paths are
// merged, while the two zeros count as real sources; the inexact one stands in where the latency
// cannot be determined.
constexpr RouteLatencyRange kEmptyRange{0, 0, false, true, false};
constexpr RouteLatencyRange kExactZero{0, 0, true, true, false};
constexpr RouteLatencyRange kInexactZero{0, 0, true, false, false};
constexpr size_t kDetailsLimit = 120000;

// Moves both ends by the plug-in delay: 0-128 plus 64 gives 64-192. A range without a source is
// returned as it is, so a delay alone does not make a path look fed. Once lost, exactness is not
// regained.
RouteLatencyRange PlusDelay(RouteLatencyRange range, const PdcLatencySummary& delay) {
  if (!range.hasSource) {
    return range;
  }
  const auto samples = static_cast<int64_t>(delay.latencySamples);
  range.minSamples += samples;
  range.maxSamples += samples;
  range.exact = range.exact && delay.latencyKnown != 0;
  range.pending = range.pending || delay.refreshPending != 0;
  return range;
}

// Merges the paths that meet at one point. Sources at 0-0 and 100-300 give 0-300, and the proposed
// delays are 300 and 0, measured from the high ends.
RouteSummary Aggregate(std::vector<RouteSummaryEntry> entries) {
  RouteSummary result;
  bool first = true;
  for (const RouteSummaryEntry& entry : entries) {
    if (!entry.range.hasSource) {
      continue;
    }
    // The first real source replaces the default range. Merging it into the default zeros instead
    // would pin the minimum at 0.
    if (first) {
      result.range = entry.range;
      first = false;
      continue;
    }
    result.range.minSamples = std::min(result.range.minSamples, entry.range.minSamples);
    result.range.maxSamples = std::max(result.range.maxSamples, entry.range.maxSamples);
    result.range.exact = result.range.exact && entry.range.exact;
    result.range.pending = result.range.pending || entry.range.pending;
  }
  // One inexact or pending source withholds the proposals of all entries, since the slowest path
  // is then not known.
  if (result.range.exact && !result.range.pending) {
    for (RouteSummaryEntry& entry : entries) {
      if (entry.range.hasSource) {
        entry.proposedDelay = result.range.maxSamples - entry.range.maxSamples;
        entry.proposedKnown = true;
      }
    }
  }
  result.entries = std::move(entries);
  return result;
}

RouteSummaryEntry Entry(std::string label, const RouteLatencyRange& range) {
  RouteSummaryEntry entry;
  entry.label = std::move(label);
  entry.range = range;
  return entry;
}

// Single-use walk over one snapshot. It keeps a reference, so the snapshot must outlive the
// walker, and run() moves the result out, so it can be called once.
class RouteWalker {
 public:
  // The track count is capped at the array size of the snapshot. The member order matters: n_ must
  // be declared before the two vectors that are sized from it.
  explicit RouteWalker(const PdcRouteSnapshot& s)
      : s_(s), n_(static_cast<int>(std::min<uint64_t>(s.trackCount, PdcRouteSnapshot::kMaxTracks))),
        ranges_(static_cast<size_t>(n_), kEmptyRange), marks_(static_cast<size_t>(n_), Mark::kNone) {}

  RouteSummaryMap run() {
    // The steps depend on one another: sends read track ranges, the master reads tracks and
    // returns, master-capturing tracks read the master, and outputs read all of these. Reordering
    // them would merge ranges that are still empty.
    for (int i = 0; i < n_; ++i) {
      if (takesPart(i)) {
        resolve(i);
      }
    }
    sendBuses();
    masterAndPfl();
    masterCapturingTracks();
    for (int i = 0; i < n_; ++i) {
      routes_[FormatTrackPositionForUi(i)].range = ranges_[static_cast<size_t>(i)];
    }
    routes_["master"].range = masterRange_;
    routes_["pfl"].range = pflRange_;
    outputChannels();
    // With an incomplete snapshot or no sample rate the figures stay, but each route is marked
    // inexact and its proposals are withdrawn.
    if (s_.complete == 0 || s_.sampleRate == 0) {
      for (auto& [name, summary] : routes_) {
        summary.range.exact = false;
        for (RouteSummaryEntry& entry : summary.entries) {
          entry.proposedKnown = false;
        }
      }
    }
    return std::move(routes_);
  }

 private:
  enum class Mark { kNone, kInProgress, kResolved };

  const PdcTrackEntry& track(int i) const { return s_.tracks[static_cast<size_t>(i)]; }
  bool active(int i) const { return track(i).buffersReady != 0; }
  bool isReturn(int i) const { return track(i).returnIndex >= 0; }
  bool capturesMaster(int i) const { return track(i).internalInputFromMaster != 0; }
  // Tracks that the first pass can resolve. Returns wait for their send bus and master-capturing
  // tracks for the master.
  bool takesPart(int i) const { return active(i) && !isReturn(i) && !capturesMaster(i); }

  // Depth-first walk up the input chain, with each result kept for later callers. Meeting a track
  // still in progress means a cycle, which is cut with an inexact zero. If tracks A (delay 10) and
  // B (delay 32) feed each other and A is resolved first, B becomes 32 and A 10-42, both inexact.
  RouteLatencyRange resolve(int i) {
    if (!takesPart(i) || marks_[static_cast<size_t>(i)] == Mark::kInProgress) {
      return kInexactZero;
    }
    if (marks_[static_cast<size_t>(i)] == Mark::kResolved) {
      return ranges_[static_cast<size_t>(i)];
    }
    marks_[static_cast<size_t>(i)] = Mark::kInProgress;
    std::vector<RouteSummaryEntry> inputs;
    // The track's own input is always a source with no delay, so a track without an internal input
    // still gets a range.
    inputs.push_back(Entry("local", kExactZero));
    if (track(i).internalInputFromTrack != 0) {
      const int h = findTrack(track(i).internalInputSourceTrackId);
      if (h >= 0) {
        const RouteLatencyRange sourceRange = resolve(h);
        inputs.push_back(Entry(FormatTrackPositionForUi(h), sourceRange));
      } else {
        inputs.push_back(Entry("unresolved source", kInexactZero));
      }
    }
    RouteSummary input = Aggregate(std::move(inputs));
    ranges_[static_cast<size_t>(i)] = PlusDelay(input.range, track(i).pluginLatency);
    routes_[FormatTrackPositionForUi(i) + " input"] = std::move(input);
    marks_[static_cast<size_t>(i)] = Mark::kResolved;
    return ranges_[static_cast<size_t>(i)];
  }

  int findTrack(int32_t id) const {
    if (id < 0) {
      return -1;
    }
    for (int i = 0; i < n_; ++i) {
      if (track(i).trackId == id) {
        return i;
      }
    }
    return -1;
  }

  void sendBuses() {
    for (int k = 1; k <= 4; ++k) {
      std::vector<RouteSummaryEntry> entries;
      for (int i = 0; i < n_; ++i) {
        // Bit k-1 of the mask selects send k, so send 3 tests the value 4.
        if (active(i) && !isReturn(i) && (track(i).sendMask & (1 << (k - 1))) != 0) {
          // A master-capturing track has no range yet at this stage, so it enters as an inexact
          // zero instead of being left out.
          entries.push_back(Entry(FormatTrackPositionForUi(i),
                                  capturesMaster(i) ? kInexactZero : ranges_[static_cast<size_t>(i)]));
        }
      }
      RouteSummary send = Aggregate(std::move(entries));
      for (int i = 0; i < n_; ++i) {
        if (active(i) && isReturn(i) && track(i).returnIndex == k - 1) {
          // Must come before the summary is moved into the map below. A bus without sources leaves
          // its return without a source as well.
          ranges_[static_cast<size_t>(i)] = PlusDelay(send.range, track(i).pluginLatency);
        }
      }
      routes_["send " + std::to_string(k)] = std::move(send);
    }
  }

  void masterAndPfl() {
    std::vector<RouteSummaryEntry> masterList;
    std::vector<RouteSummaryEntry> pflList;
    if (s_.masterReady != 0) {
      // The click joins exactly one of the two buses, with no delay.
      if (s_.metronomePresent != 0) {
        (s_.metronomeRouteToPfl != 0 ? pflList : masterList).push_back(Entry("clock/click", kExactZero));
      }
      for (int i = 0; i < n_; ++i) {
        const RouteLatencyRange& range = ranges_[static_cast<size_t>(i)];
        // Master-capturing tracks are left out of both buses, as their range is computed from the
        // master's afterwards.
        if (!active(i) || capturesMaster(i) || !range.hasSource) {
          continue;
        }
        const PdcTrackEntry& t = track(i);
        const bool returnFeedsMaster =
            !isReturn(i) || (t.returnIndex >= 0 && t.returnIndex <= 3 && s_.returnActive[static_cast<size_t>(t.returnIndex)] != 0);
        if (t.routedToMaster != 0 && t.pflEnabled == 0 && returnFeedsMaster) {
          masterList.push_back(Entry(FormatTrackPositionForUi(i), range));
        }
        // A track can be on the PFL bus through its routing or its PFL switch. For a return the
        // switch does not add it here, though it does keep it off the master.
        if (t.routedToPfl != 0 || (!isReturn(i) && t.pflEnabled != 0)) {
          pflList.push_back(Entry(FormatTrackPositionForUi(i), range));
        }
      }
    }
    RouteSummary masterInput = Aggregate(std::move(masterList));
    RouteSummary pflInput = Aggregate(std::move(pflList));
    masterRange_ = PlusDelay(masterInput.range, s_.masterPluginLatency);
    // PFL takes its input range unchanged, whereas the master adds the delay of its plug-ins.
    pflRange_ = pflInput.range;
    routes_["master input"] = std::move(masterInput);
    routes_["pfl input"] = std::move(pflInput);
  }

  void masterCapturingTracks() {
    for (int i = 0; i < n_; ++i) {
      if (!active(i) || isReturn(i) || !capturesMaster(i)) {
        continue;
      }
      std::vector<RouteSummaryEntry> inputs;
      inputs.push_back(Entry("local", kExactZero));
      inputs.push_back(Entry("master", s_.masterReady != 0 ? masterRange_ : kInexactZero));
      RouteSummary input = Aggregate(std::move(inputs));
      ranges_[static_cast<size_t>(i)] = PlusDelay(input.range, track(i).pluginLatency);
      routes_[FormatTrackPositionForUi(i) + " input"] = std::move(input);
    }
  }

  bool channelActive(int32_t channel) const {
    const uint64_t count = std::min<uint64_t>(s_.outputChannelCount, PdcRouteSnapshot::kMaxDeviceOutputs);
    for (uint64_t i = 0; i < count; ++i) {
      if (s_.outputChannelMap[i] == channel) {
        return true;
      }
    }
    return false;
  }

  void outputChannels() {
    std::map<int32_t, std::vector<RouteSummaryEntry>> perChannel;
    auto add = [&](int32_t channel, std::string label, const RouteLatencyRange& range) {
      if (channel >= 0 && range.hasSource && channelActive(channel)) {
        perChannel[channel].push_back(Entry(std::move(label), range));
      }
    };
    for (int i = 0; i < n_; ++i) {
      const PdcTrackEntry& t = track(i);
      // Tracks routed to the master reach the device through it, so their own output channels are
      // not counted.
      if (!active(i) || t.routedToMaster != 0) {
        continue;
      }
      const uint64_t count = std::min<uint64_t>(t.outputChannelCount, PdcTrackEntry::kMaxOutputChannels);
      for (uint64_t k = 1; k <= count; ++k) {
        add(t.outputChannels[k - 1], FormatTrackPositionForUi(i) + " ch " + std::to_string(k),
            ranges_[static_cast<size_t>(i)]);
      }
    }
    for (int k = 1; k <= 2; ++k) {
      add(s_.masterOutputChannels[static_cast<size_t>(k - 1)], "master ch " + std::to_string(k), masterRange_);
      add(s_.pflOutputChannels[static_cast<size_t>(k - 1)], "pfl ch " + std::to_string(k), pflRange_);
    }
    for (auto& [channel, entries] : perChannel) {
      // Names are one-based: channel 0 becomes "out 1". Widening first keeps the addition from
      // overflowing at the largest 32-bit channel.
      routes_["out " + std::to_string(static_cast<int64_t>(channel) + 1)] = Aggregate(std::move(entries));
    }
  }

  const PdcRouteSnapshot& s_;
  int n_;
  std::vector<RouteLatencyRange> ranges_;
  std::vector<Mark> marks_;
  RouteLatencyRange masterRange_ = kEmptyRange;
  RouteLatencyRange pflRange_ = kEmptyRange;
  RouteSummaryMap routes_;
};

}  // namespace

// A pending, inexact range of 64 to 192 reads "~64-192+? samples"; an exact 64 reads "64 samples".
std::string FormatLatencySamplesText(const RouteLatencyRange& range) {
  if (!range.hasSource) {
    return "no configured source";
  }
  std::string text = range.pending ? "~" : "";
  text += std::to_string(range.minSamples);
  if (range.maxSamples != range.minSamples) {
    text += '-';
    text += std::to_string(range.maxSamples);
  }
  if (!range.exact) {
    text += "+?";
  }
  return text + " samples";
}

RouteSummaryMap BuildRouteSummaryText(const PdcRouteSnapshot& snapshot) { return RouteWalker(snapshot).run(); }

std::string BuildRouteDetailsText(const RouteSummaryMap& routes) {
  std::string text =
      "Configured audio paths (potential sources, not a live measurement).\n"
      "Candidate delays assume upstream convergence is aligned. Estimates below exclude applied PDC.\n";
  for (const auto& [name, summary] : routes) {
    // Routes that hold just a range, such as a track's own or "master", have no entries and are
    // not printed.
    if (summary.entries.empty()) {
      continue;
    }
    text += name + ": " + FormatLatencySamplesText(summary.range) + "\n";
    for (const RouteSummaryEntry& entry : summary.entries) {
      text += "  " + entry.label + ": " + FormatLatencySamplesText(entry.range) + "; proposed +";
      text += entry.proposedKnown ? std::to_string(entry.proposedDelay) + " samples" : std::string("?");
      text += "\n";
    }
    // Checked after a whole route, so the text may pass the limit before it is cut below. The
    // notice comes on top of the limit.
    if (text.size() > kDetailsLimit) {
      break;
    }
  }
  if (text.size() > kDetailsLimit) {
    text.resize(kDetailsLimit);
    text += "\n[Diagnostic display truncated]";
  }
  return text;
}

}  // namespace tw
