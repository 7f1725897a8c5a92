// The route latency map and its texts over routing snapshots built by hand.
#include <gtest/gtest.h>

#include "ui/publish/plugin_latency_report.h"
#include "ui/publish/route_latency_texts.h"

namespace tw {
namespace {

// An active audio track routed to the master with the given chain delay.
PdcTrackEntry AudioTrack(int32_t id, uint64_t delay = 0, bool exact = true, bool pending = false) {
  PdcTrackEntry t;
  t.trackId = id;
  t.buffersReady = 1;
  t.routedToMaster = 1;
  // The order is delay, exact, pending, with the two flags stored as bytes of 0 or 1.
  t.pluginLatency = {delay, static_cast<uint8_t>(exact ? 1 : 0), static_cast<uint8_t>(pending ? 1 : 0)};
  return t;
}

// The position in the list gives a track its name in the texts: the first is t1 whatever its
// trackId, so a track with id 10 can be t1. The metronome is present, which adds a clock/click
// source of 0 samples to the master input.
PdcRouteSnapshot Snapshot(std::initializer_list<PdcTrackEntry> tracks) {
  PdcRouteSnapshot s;
  s.sampleRate = 48000;
  s.masterReady = 1;
  s.metronomePresent = 1;
  s.complete = 1;
  for (const PdcTrackEntry& t : tracks) s.tracks[s.trackCount++] = t;
  return s;
}

// at() throws for an unknown route, so a misspelt or missing name fails the test instead of adding
// an empty summary to the map.
std::string Range(const RouteSummaryMap& routes, const std::string& name) {
  return FormatLatencySamplesText(routes.at(name).range);
}

TEST(RouteLatencyTextsTest, RangeTextCoversSourcePendingSpanAndExactness) {
  struct Case {
    RouteLatencyRange range;
    const char* text;
  };
  // The fields are lowest delay, highest delay, has a source, exact, pending. Without a source the
  // numbers are not shown at all. Pending puts ~ in front, an inexact value adds +?, and the span
  // appears only when the two ends differ: 128 and 512 give 128-512, while 256 and 256 give 256.
  const Case cases[] = {
      {{0, 0, false, true, false}, "no configured source"},
      {{0, 0, true, true, false}, "0 samples"},
      {{128, 512, true, false, true}, "~128-512+? samples"},
      {{256, 256, true, false, false}, "256+? samples"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLatencySamplesText(c.range), c.text);
}

TEST(RouteLatencyTextsTest, TwoTracksOnTheMasterGiveTheDocumentedDetails) {
  PdcRouteSnapshot s = Snapshot({AudioTrack(0, 256), AudioTrack(1)});
  s.outputChannelCount = 2;
  // Device channels count from 0 here and from 1 in the texts, so channel 0 becomes out 1.
  s.outputChannelMap[0] = 0;
  s.outputChannelMap[1] = 1;
  s.masterOutputChannels = {0, 1};
  const RouteSummaryMap routes = BuildRouteSummaryText(s);
  EXPECT_EQ(Range(routes, "t1"), "256 samples");
  EXPECT_EQ(Range(routes, "t2"), "0 samples");
  EXPECT_EQ(Range(routes, "master"), "0-256 samples");
  // A proposal is the highest delay at the same input minus the entry's own highest delay. At the
  // master input that is 256, so t1 gets 256 - 256 = 0, while t2 and the click get 256 - 0 = 256.
  // An input with a single source has nothing to align and gets 0. The order of the blocks is part
  // of the comparison too: master, outputs, then tracks.
  EXPECT_EQ(BuildRouteDetailsText(routes),
            "Configured audio paths (potential sources, not a live measurement).\n"
            "Candidate delays assume upstream convergence is aligned. Estimates below exclude applied PDC.\n"
            "master input: 0-256 samples\n"
            "  clock/click: 0 samples; proposed +256 samples\n"
            "  t1: 256 samples; proposed +0 samples\n"
            "  t2: 0 samples; proposed +256 samples\n"
            "out 1: 0-256 samples\n"
            "  master ch 1: 0-256 samples; proposed +0 samples\n"
            "out 2: 0-256 samples\n"
            "  master ch 2: 0-256 samples; proposed +0 samples\n"
            "t1 input: 0 samples\n"
            "  local: 0 samples; proposed +0 samples\n"
            "t2 input: 0 samples\n"
            "  local: 0 samples; proposed +0 samples\n");
}

TEST(RouteLatencyTextsTest, InternalSourcesChainAndCyclesBecomeInexact) {
  PdcTrackEntry first = AudioTrack(10, 256);
  PdcTrackEntry second = AudioTrack(11);
  second.internalInputFromTrack = 1;
  // The source is named by track id, 10, while the label shown is its position, t1.
  second.internalInputSourceTrackId = 10;
  RouteSummaryMap routes = BuildRouteSummaryText(Snapshot({first, second}));
  const RouteSummary& input = routes.at("t2 input");
  ASSERT_EQ(input.entries.size(), 2u);
  EXPECT_EQ(input.entries[0].label, "local");
  // The track's own input arrives at 0 and t1 at 256, so the local one would have to wait 256
  // samples to line up.
  EXPECT_EQ(input.entries[0].proposedDelay, 256);
  EXPECT_EQ(input.entries[1].label, "t1");
  EXPECT_EQ(input.entries[1].proposedDelay, 0);
  EXPECT_EQ(Range(routes, "t2"), "0-256 samples");

  // Now each track feeds the other, which would never end if the resolver followed every edge.
  first.internalInputFromTrack = 1;
  first.internalInputSourceTrackId = 11;
  routes = BuildRouteSummaryText(Snapshot({first, second}));
  // Resolving t1 reaches t2, whose source t1 is still in progress: that edge counts as an
  // inexact zero.
  EXPECT_EQ(Range(routes, "t1"), "256+? samples");
  // t2 keeps the result found while t1 was being resolved: its local 0 together with the inexact 0
  // of the cut edge. The 256 of t1 does not show up here, so the outcome depends on which track is
  // resolved first.
  EXPECT_EQ(Range(routes, "t2"), "0+? samples");

  // No track has id 77. The entry stays in the list under its own label and counts as an inexact
  // zero instead of vanishing.
  second.internalInputSourceTrackId = 77;
  routes = BuildRouteSummaryText(Snapshot({AudioTrack(10), second}));
  EXPECT_EQ(routes.at("t2 input").entries.at(1).label, "unresolved source");
  EXPECT_EQ(Range(routes, "t2"), "0+? samples");
}

TEST(RouteLatencyTextsTest, PendingRefreshMarksRangesAndWithholdsProposals) {
  // Only the first track is pending, and its value is otherwise exact, so the text gets ~ but no
  // +?.
  const RouteSummaryMap routes = BuildRouteSummaryText(Snapshot({AudioTrack(0, 64, true, true), AudioTrack(1)}));
  EXPECT_EQ(Range(routes, "t1"), "~64 samples");
  EXPECT_EQ(Range(routes, "master input"), "~0-64 samples");
  // One pending source withholds the proposals of all entries at that input, because the highest
  // delay they are measured against may still change.
  for (const RouteSummaryEntry& entry : routes.at("master input").entries) EXPECT_FALSE(entry.proposedKnown);
  EXPECT_NE(BuildRouteDetailsText(routes).find("  t1: ~64 samples; proposed +?\n"), std::string::npos);
}

TEST(RouteLatencyTextsTest, IncompleteSnapshotOrNoRateMakesEverythingInexact) {
  // The two variants break one condition each, an incomplete snapshot and a missing sample rate,
  // and must have the same effect.
  for (int variant = 0; variant < 2; ++variant) {
    PdcRouteSnapshot s = Snapshot({AudioTrack(0, 32)});
    if (variant == 0) s.complete = 0;
    else s.sampleRate = 0;
    const RouteSummaryMap routes = BuildRouteSummaryText(s);
    for (const auto& [name, summary] : routes) {
      EXPECT_FALSE(summary.range.exact) << name;
      for (const RouteSummaryEntry& entry : summary.entries) EXPECT_FALSE(entry.proposedKnown) << name;
    }
    // The known delay is still shown; it is just marked as inexact.
    EXPECT_EQ(Range(routes, "t1"), "32+? samples");
  }
}

TEST(RouteLatencyTextsTest, InactiveMasterLeavesTheBusInputsWithoutSource) {
  PdcRouteSnapshot s = Snapshot({AudioTrack(0)});
  // The click is lost together with the track, although the snapshot has a metronome. The bus
  // inputs remain in the map as routes without entries, so a lookup by name still works.
  s.masterReady = 0;
  const RouteSummaryMap routes = BuildRouteSummaryText(s);
  EXPECT_EQ(Range(routes, "master input"), "no configured source");
  EXPECT_EQ(Range(routes, "pfl input"), "no configured source");
  EXPECT_TRUE(routes.at("master input").entries.empty());
}

TEST(RouteLatencyTextsTest, SendsFeedReturnsAndTracksOffTheMasterLandOnTheirChannels) {
  PdcTrackEntry source = AudioTrack(0, 100);
  // Bit 1 of the mask is send 2, and the return with index 1 below is the one it feeds.
  source.sendMask = 0b0010;
  PdcTrackEntry direct = AudioTrack(1, 40);
  direct.routedToMaster = 0;
  direct.outputChannelCount = 2;
  // Channel 2 is in the device map and becomes out 3. Channel 7 is not, so no out 8 may appear.
  direct.outputChannels[0] = 2;
  direct.outputChannels[1] = 7;  // not an active device output
  PdcTrackEntry ret = AudioTrack(1001, 10);
  ret.returnIndex = 1;
  PdcRouteSnapshot s = Snapshot({source, direct, ret});
  s.outputChannelCount = 3;
  s.outputChannelMap[0] = 0;
  s.outputChannelMap[1] = 1;
  s.outputChannelMap[2] = 2;
  const RouteSummaryMap routes = BuildRouteSummaryText(s);
  EXPECT_EQ(Range(routes, "send 2"), "100 samples");
  EXPECT_EQ(routes.at("send 2").entries.at(0).label, "t1");
  // The delays add up along the path: 100 from the sending track plus 10 of the return itself.
  EXPECT_EQ(Range(routes, "t3"), "110 samples");
  EXPECT_EQ(Range(routes, "out 3"), "40 samples");
  EXPECT_EQ(routes.at("out 3").entries.at(0).label, "t2 ch 1");
  EXPECT_EQ(routes.count("out 8"), 0u);
  // The click gives the 0 and the return gives the 110. The second track's 40 has no part in this,
  // as it is not routed to the master.
  EXPECT_EQ(Range(routes, "master input"), "0-110 samples");
}

TEST(RouteLatencyTextsTest, PdcStatusTextFollowsModeDeviceTransportAndWord) {
  struct Case {
    bool requested;
    int mode;
    bool ready;
    bool playing;
    uint64_t word;
    const char* text;
  };
  const uint64_t full = uint64_t{2} << 24;
  // The rows show the packing of the word: a code in the low 8 bits, samples from bit 8, a mode
  // from bit 24 and a track id plus one from bit 32, so 4 there prints as track ID 3. A word whose
  // mode is 1 while 2 is asked for counts as not yet delivered. A switched-off request wins over a
  // word that would read as active, and the unknown code 42 reads as OFF.
  const Case cases[] = {
      {false, 0, true, true, full | 7, "OFF"},
      {true, 1, true, false, 0, "Waiting for playback"},
      {true, 1, false, true, 0, "Waiting for audio device"},
      {true, 2, true, true, (uint64_t{1} << 24) | 7, "Waiting for Engine block"},
      {true, 2, true, true, full | (512 << 8) | 7, "Active (Master input paths: 512 samples)"},
      {true, 2, true, true, full | (uint64_t{4} << 32) | 3,
       "Suspended: missing independent audio paths to Master [Engine track ID 3]"},
      {true, 2, true, true, full | (uint64_t{1} << 32) | (300 << 8) | 18,
       "Partial LIVE (playback target: 300 samples; monitored tracks/mixed Returns bypass PDC) [Engine track ID 0]"},
      {true, 2, true, true, full | (uint64_t{9} << 32) | 6, "Warming / crossfading"},
      {true, 2, true, true, full | 42, "OFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPdcStatusText(c.requested, c.mode, c.ready, c.playing, c.word), c.text);
  }
}

}  // namespace
}  // namespace tw
