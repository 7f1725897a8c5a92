/*
 * Gathers timing evidence pass by pass and turns it into log lines. beginRun sets the baselines,
 * observePass measures the gap since the previous pass and notes underflows and lost input, and
 * periodic writes and clears what has gathered, at most once per 500 ms while the engine runs.
 * Interval counters on the server and the tracks are taken with an exchange, so a count that
 * arrives during a report is kept for a later one. The one-second part compares running totals
 * with g_second, which outlives a run.
 */
#include "core/loop/core_diagnostics.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <utility>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "core/loop/core_clock.h"
#include "core/loop/render_pacer.h"
#include "engine/audio_server.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int64_t kForegroundSampleNs = 100 * kNsPerMs;
constexpr int64_t kReportNs = 500 * kNsPerMs;
constexpr int64_t kSecondNs = 1000 * kNsPerMs;
// Compared with >=, so a pass that is 250 us late is still left out of the report.
constexpr int64_t kLateReportUs = 251;
// Reports the scheduling record waits for the core to settle beside the callback (2 s).
constexpr int kUnsettledSchedulingReports = 4;

// The 1 s report's memory is process-wide: it survives restarts of the core thread, so a
// restart does not report the same ring counts again.
struct SecondReportState {
  // While this is false the first report goes out without waiting for a second to pass, and its
  // totals are compared with zero.
  bool started = false;
  int64_t lastNs = 0;
  uint64_t inUnderflows = 0;
  uint64_t inOverflows = 0;
  uint64_t outUnderflows = 0;
  uint64_t outOverflows = 0;
  uint64_t inDepth = 0;
  uint64_t outDepth = 0;
};
SecondReportState g_second;  // core thread only

int B(bool v) { return v ? 1 : 0; }

// Raw ticks in the steady clock's own period. The age of an underflow subtracts a stamp from this
// and divides by qpcFrequency, so the stamp and the frequency must use the same tick.
int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The name of the plug-in in `slot` of `track`; empty for an empty or out-of-range slot.
PluginNameText PluginNameAt(const Track& track, int slot) {
  if (slot < 0 || slot >= Track::kPluginSlotCount) return {};
  const PluginFactory* holder = track.pluginSlots[static_cast<size_t>(slot)];
  return holder != nullptr ? holder->nameText() : PluginNameText{};
}

// The track of the song's published list with `id`; null when none.
Track* PublishedTrack(const TrackSnapshot& tracks, int32_t id) {
  for (Track* track : tracks) {
    if (track != nullptr && track->id == id) return track;
  }
  return nullptr;
}

}  // namespace

// Keeps the list sorted by falling maxUs, with unused places marked by a negative id at the end.
// In a list of three holding 900, 500 and 300, an entry of 600 gives 900, 600 and 500. An equal
// maximum does not displace an earlier entry, and one that is slower than a full list is dropped.
void InsertTrackTiming(TrackTimingTopList& list, const TrackTimingEntry& entry) {
  if (entry.id < 0 || entry.blocks <= 0) return;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id < 0 || list[i].maxUs < entry.maxUs) {
      // Moves from the back to the front, so each entry is copied before its place is overwritten;
      // the last one falls out.
      for (size_t j = list.size() - 1; j > i; --j) list[j] = list[j - 1];
      list[i] = entry;
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const TrackTimingTopListText& text) {
  bool first = true;
  for (const TrackTimingEntry& e : text.list) {
    if (e.id < 0) continue;
    if (!first) out << ", ";
    first = false;
    out << "(id=" << e.id << " avgUs=" << e.avgUs << " maxUs=" << e.maxUs << " blocks=" << e.blocks
        << ")";
  }
  return out;
}

// For 480 frames at 48000 Hz the block lasts 10000 us, which gives limits of 7000 us for
// processing, 5000 us for the plug-in stage and 8000 us for a single plug-in. The products are
// formed before the division by 100, so short blocks lose little to rounding.
TrackPerfThresholds ComputeTrackPerfThresholds(double sampleRate, uint64_t framesPerBuffer) {
  TrackPerfThresholds t;
  if (sampleRate > 1.0) {
    t.blockUs = static_cast<int64_t>(static_cast<double>(framesPerBuffer) * 1e6 / sampleRate);
  }
  if (t.blockUs > 0) {
    t.processingUs = t.blockUs * 70 / 100;
    t.pluginUs = t.blockUs * 50 / 100;
    t.pluginSpikeUs = t.blockUs * 80 / 100;
  } else {
    // Without a usable block time fixed limits still allow reports, but output recovery stays off,
    // because scanTracks_ asks for a blockUs above 0 before it arms it.
    t.processingUs = 1500;
    t.pluginUs = 1000;
    t.pluginSpikeUs = 800;
  }
  return t;
}

// The numbers are running totals of the calling thread, so observePass must run on the thread
// being measured and take differences between passes. When the system call fails, the default
// record is returned.
ThreadUsage ReadThisThreadUsage() {
  ThreadUsage usage;
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return usage;
  auto micros = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec; };
  usage.cpuUs = micros(ru.ru_utime) + micros(ru.ru_stime);
  usage.minorFaults = ru.ru_minflt;
  usage.majorFaults = ru.ru_majflt;
  usage.switches = ru.ru_nvcsw;
  usage.preemptions = ru.ru_nivcsw;
  return usage;
}

// Fills in a default for a null query, so that later code can call both without a test: the
// foreground then reads as false, and the usage comes from the calling thread.
CoreDiagnostics::CoreDiagnostics(ForegroundQuery foreground, ThreadUsageQuery usage)
    : foregroundQuery_(foreground != nullptr ? std::move(foreground) : ForegroundQuery([] { return false; })),
      usageQuery_(usage != nullptr ? usage : &ReadThisThreadUsage) {}

// Must precede the first pass of a run, as it sets every baseline the later methods subtract from.
// The first report is due 500 ms after nowNs, and a foreground change not yet logged is forgotten.
void CoreDiagnostics::beginRun(const CoreSchedulingRecord& scheduling, int64_t nowNs) {
  scheduling_ = scheduling;
  schedulingPending_ = true;
  // Counts as settled until updateScheduling says otherwise, so a run that never calls it writes
  // its record in the first report.
  schedulingSettled_ = true;
  unsettledReports_ = 0;
  foreground_ = foregroundQuery_();
  foregroundChanged_ = false;
  nextForegroundSampleNs_ = nowNs + kForegroundSampleNs;
  // The first pass has no earlier usage reading to subtract, so it yields no gap and just stores
  // the values for the next one.
  firstPass_ = true;
  previousPassNs_ = nowNs;
  lastGapUs_ = 0;
  maxGapUs_ = 0;
  maxGapWait_ = CoreWaitLongest{};
  lastGapWait_ = CoreWaitLongest{};
  maxGapUsage_ = ThreadUsage{};
  maxGapSleptUs_ = 0;
  maxGapWakeLateUs_ = 0;
  underflowObserved_ = false;
  lastUnderflowSequence_ = 0;
  inputOverflowsSeen_ = false;
  recordInputLost_ = 0;
  lastReportNs_ = nowNs;
}

void CoreDiagnostics::updateScheduling(const CoreSchedulingRecord& scheduling, bool settled) {
  // The record is written once per run; after that, updates have no effect.
  if (!schedulingPending_) return;
  scheduling_ = scheduling;
  schedulingSettled_ = settled;
}

void CoreDiagnostics::sampleForeground(int64_t nowNs) {
  if (nowNs < nextForegroundSampleNs_) return;
  const bool now = foregroundQuery_();
  // Just the latest change is kept until the next report. If the state goes from false to true and
  // back within one interval, the log shows from=1 to=0 and the first change is lost.
  if (now != foreground_) {
    foregroundFrom_ = foreground_;
    foregroundTo_ = now;
    foregroundChanged_ = true;
    foreground_ = now;
  }
  nextForegroundSampleNs_ = nowNs + kForegroundSampleNs;
}

// Call once per pass: each call closes the gap that the previous one opened. The gap bookkeeping
// comes before the null test of the server, so the baselines stay current while there is no
// server.
void CoreDiagnostics::observePass(const CoreDiagnosticsInputs& in) {
  AudioServer* server = in.audioServer;
  // Taken every pass, so that each gap is charged with the waits that fell inside it only.
  lastGapWait_ = TakeLongestCoreWait();
  const ThreadUsage usage = usageQuery_();
  if (!firstPass_) {
    lastGapUs_ = (in.nowNs - previousPassNs_) / 1000;
    // The waits, usage and depths stored below all belong to the one longest gap of the interval,
    // not to the interval as a whole. With >= a later gap of equal length replaces the earlier
    // one, and after a report has set the maximum to 0 the next gap is taken whatever its length.
    if (in.engineRunning && server != nullptr && lastGapUs_ >= maxGapUs_) {
      maxGapUs_ = lastGapUs_;
      maxGapWait_ = lastGapWait_;
      maxGapUsage_.cpuUs = usage.cpuUs - previousUsage_.cpuUs;
      maxGapUsage_.minorFaults = usage.minorFaults - previousUsage_.minorFaults;
      maxGapUsage_.majorFaults = usage.majorFaults - previousUsage_.majorFaults;
      maxGapUsage_.switches = usage.switches - previousUsage_.switches;
      maxGapUsage_.preemptions = usage.preemptions - previousUsage_.preemptions;
      maxGapSleptUs_ = in.sleptNs / 1000;
      maxGapWakeLateUs_ = in.wakeLateNs / 1000;
      maxGapForeground_ = foreground_;
      maxGapEngineActive_ = true;
      maxGapInDepth_ = server->inputRingDepth();
      maxGapOutDepth_ = server->outputRingDepth();
      maxGapOutUnderflows_ = server->underrunCount.load();
    }
  }
  firstPass_ = false;
  previousPassNs_ = in.nowNs;
  // Stored after the differences above have been taken; earlier, each of them would be 0.
  previousUsage_ = usage;

  if (server == nullptr) return;
  observeInputOverflows_(in);
  const uint64_t sequence = server->underrunCount.load();
  // Several underflows between two passes make one observation: a count that goes from 7 to 10
  // gives sequence 10 and delta 3. A further observation before the next report overwrites this
  // one, so delta counts from the previous observation and not from the previous report.
  if (sequence == lastUnderflowSequence_) return;
  UnderflowObservation& u = underflow_;
  u.sequence = sequence;
  u.delta = sequence - lastUnderflowSequence_;
  const int64_t stamp = server->underrunSnapshot.qpcStamp.load();
  const int64_t frequency = scheduling_.qpcFrequency;
  // With a frequency of 1000000000, a stamp 2000000 ticks back gives an age of 2000 us. The age is
  // -1 when the frequency or the stamp is missing.
  u.ageUs = (frequency > 0 && stamp > 0)
                ? static_cast<int64_t>(static_cast<double>(SteadyTicks() - stamp) * 1e6 /
                                       static_cast<double>(frequency))
                : -1;
  u.gapUs = lastGapUs_;
  u.wait = lastGapWait_;
  u.foreground = foreground_;
  u.readCounter = server->underrunSnapshot.outputReadIndex.load();
  u.writeCounter = server->underrunSnapshot.outputWriteIndex.load();
  u.inputDepth = server->underrunSnapshot.inputDepth.load();
  u.totalSamples = server->underrunSnapshot.streamFramePosition.load();
  u.statusFlags = server->underrunSnapshot.statusFlags.load();
  // Read now, when the core notices the underflow; the counters above come from the snapshot that
  // was stored for it.
  u.outDepth = server->outputRingDepth();
  u.outUnderflows = sequence;
  underflowObserved_ = true;
  lastUnderflowSequence_ = sequence;
}

void CoreDiagnostics::observeInputOverflows_(const CoreDiagnosticsInputs& in) {
  AudioServer& server = *in.audioServer;
  const uint64_t overflows = server.overrunCountU64.load(std::memory_order_acquire);
  // The first call of a run just takes the baseline, so blocks dropped before it are not charged
  // to a take. After that, a total that goes from 12 to 15 means 3 dropped blocks.
  const uint64_t dropped = inputOverflowsSeen_ ? overflows - lastInputOverflows_ : 0;
  inputOverflowsSeen_ = true;
  // Moved on before the recording test, so that drops outside a take are not charged to the next
  // take.
  lastInputOverflows_ = overflows;
  // Blocks dropped while nothing records are input no take wanted; the test of the song's tracks
  // runs only when some were dropped.
  if (dropped == 0 || !in.engineRunning || in.song == nullptr || !in.song->is_any_track_recording()) return;
  // The loss is counted twice on purpose: the member is cleared once the log line is written,
  // while the server's counter is added to here and not cleared by this class.
  recordInputLost_ += dropped;
  server.recordInputLostBlocks.fetch_add(dropped, std::memory_order_acq_rel);
}

// Writes the loss that has built up since the last report; without this call the next beginRun
// would set it to 0 unreported.
void CoreDiagnostics::endRun(AudioServer* server) {
  if (server != nullptr) writeTakeInputLoss_(*server);
}

// Writes nothing when no input was lost. The frames follow from the buffer size at the time of
// writing: 3 blocks of 256 frames are logged as 768.
void CoreDiagnostics::writeTakeInputLoss_(AudioServer& server) {
  if (recordInputLost_ == 0) return;
  TW_LOG(1, 1) << "[DIAG] RecordInputLost blocks=" << recordInputLost_
               << " frames=" << recordInputLost_ * server.framesPerBuffer.load()
               << " inDepth=" << server.inputRingDepth() << " outDepth=" << server.outputRingDepth() << '\n';
  recordInputLost_ = 0;
}

void CoreDiagnostics::periodic(const CoreDiagnosticsInputs& in) {
  if (!in.engineRunning || in.audioServer == nullptr) return;
  if (in.nowNs - lastReportNs_ < kReportNs) return;
  // Set to the current time instead of one interval further on, so a long stall is followed by a
  // single report and not by a burst of overdue ones.
  lastReportNs_ = in.nowNs;
  writeReport_(in);
}

void CoreDiagnostics::writeReport_(const CoreDiagnosticsInputs& in) {
  AudioServer& server = *in.audioServer;

  // An unsettled record is held back for up to four reports; the fifth writes it as it stands, so
  // a core that never settles is still logged.
  if (schedulingPending_ && !schedulingSettled_ && unsettledReports_ < kUnsettledSchedulingReports) {
    ++unsettledReports_;
  } else if (schedulingPending_) {
    schedulingPending_ = false;
    const CoreSchedulingRecord& s = scheduling_;
    TW_LOG(1, 1) << "[DIAG] CoreThreadScheduling" << " mmcssRegistered=" << s.mmcssRegistered
                 << " mmcssRegisterError=" << s.mmcssRegisterError
                 << " mmcssPriorityHigh=" << s.mmcssPriorityHigh
                 << " mmcssPriorityError=" << s.mmcssPriorityError << " taskIndex=" << s.taskIndex
                 << " highQos=" << s.highQos << " highQosError=" << s.highQosError
                 << " highQosReadback=" << s.highQosReadback
                 << " highQosReadbackError=" << s.highQosReadbackError
                 << " qosControlMask=" << s.qosControlMask << " qosStateMask=" << s.qosStateMask
                 << " fallbackPriorityAttempted=" << s.fallbackPriorityAttempted
                 << " fallbackPriorityOk=" << s.fallbackPriorityOk
                 << " fallbackPriorityError=" << s.fallbackPriorityError
                 << " threadPriority=" << s.threadPriority
                 << " processPriorityClass=" << s.processPriorityClass << " timer1ms=" << s.timer1ms
                 << " qpcFrequency=" << s.qpcFrequency << " foreground=" << B(foreground_) << '\n';
  }

  if (foregroundChanged_) {
    foregroundChanged_ = false;
    TW_LOG(2, 2) << "[DIAG] ForegroundState" << " from=" << B(foregroundFrom_)
                 << " to=" << B(foregroundTo_) << '\n';
  }

  if (maxGapUs_ >= 1) {
    TW_LOG(3, 3) << "[DIAG] CoreThreadGapInterval" << " maxGapUs=" << maxGapUs_
                 << " foreground=" << B(maxGapForeground_)
                 << " engineActive=" << B(maxGapEngineActive_) << " inDepthAtResume=" << maxGapInDepth_
                 << " outDepthAtResume=" << maxGapOutDepth_ << " outUFAtResume=" << maxGapOutUnderflows_
                 << " maxGapWait=" << CoreWaitName(maxGapWait_.wait) << " maxGapWaitUs=" << maxGapWait_.waitUs
                 << " maxGapWaits=" << maxGapWait_.waits << " maxGapCpuUs=" << maxGapUsage_.cpuUs
                 << " maxGapSleptUs=" << maxGapSleptUs_ << " maxGapWakeLateUs=" << maxGapWakeLateUs_
                 << " maxGapMinorFaults=" << maxGapUsage_.minorFaults
                 << " maxGapMajorFaults=" << maxGapUsage_.majorFaults << " maxGapSwitches=" << maxGapUsage_.switches
                 << " maxGapPreemptions=" << maxGapUsage_.preemptions << '\n';
    // A maximum of 0 is enough to make the next measured gap replace the whole record, so the
    // depths and flags that are not cleared here cannot reach a later log line.
    maxGapUs_ = 0;
    maxGapWait_ = CoreWaitLongest{};
    maxGapUsage_ = ThreadUsage{};
    maxGapSleptUs_ = 0;
    maxGapWakeLateUs_ = 0;
  }

  writeTakeInputLoss_(server);

  if (underflowObserved_) {
    underflowObserved_ = false;
    const UnderflowObservation& u = underflow_;
    TW_LOG(1, 1) << "[DIAG] CallbackOutputUnderflow" << " seq=" << u.sequence << " delta=" << u.delta
                 << " observedAgeUs=" << u.ageUs << " coreGapUsAtObserve=" << u.gapUs
                 << " foreground=" << B(u.foreground) << " readCounter=" << u.readCounter
                 << " writeCounter=" << u.writeCounter << " inputDepth=" << u.inputDepth
                 << " totalSamples=" << u.totalSamples << " statusFlags=" << u.statusFlags
                 << " outDepthAtObserve=" << u.outDepth << " outUFAtObserve=" << u.outUnderflows
                 << " waitAtObserve=" << CoreWaitName(u.wait.wait) << " waitUsAtObserve=" << u.wait.waitUs
                 << '\n';
  }

  // The level is tested before the exchanges, so while these lines are switched off the counters
  // are left alone and keep their counts.
  if (IsLogLevelEnabled(3)) {
    const uint32_t statusEvents = server.statusFlagCount.exchange(0);
    if (statusEvents > 0) {
      TW_LOG(3, 3) << "PortAudio statusFlags events=" << statusEvents
                   << " last=" << server.lastStatusFlags.load() << '\n';
    }
    const int32_t midiReports = server.midiToTrackBatches.exchange(0);
    if (midiReports > 0) {
      TW_LOG(3, 3) << "[MIDI][LIVE] reports=" << midiReports
                   << " lastEvents=" << server.midiToTrackEvents
                   << " lastTargetTrackId=" << server.midiToTrackTarget
                   << " (armed+vsti/midi, else selected+vsti/midi, else fallback first vsti/midi)\n";
    }
  }

  // This and the one-second report take the counters they print, so each must run once per report;
  // a second call would find the track counters nearly empty.
  scanTracks_(in);
  writeSecondReport_(in);

  if (in.deadlineLatenessUs >= kLateReportUs) {
    // Counted after the one-second report has run, so this late pass enters the ENGINE_LATE count
    // of a later report.
    server.engineLateCount.fetch_add(1);
    TW_LOG(2, 2) << "[DIAG] ENGINE_LATE_US overByUs=" << in.deadlineLatenessUs << '\n';
  }

  BlockTimingCollector* timing = in.blockTiming;
  if (timing == nullptr) return;
  for (uint32_t i = 0; i < timing->sceneChangeCount; ++i) {
    const SceneChangeTiming& r = timing->sceneChanges[i];
    TW_LOG(2, 2) << "[DIAG] SceneChangeTiming" << " seq=" << r.sequence << " scene=" << r.scene
                 << " batchActions=" << r.actions << " batchSceneChanges=" << r.sceneChanges
                 << " batchUs=" << r.passMicros << " sceneUs=" << r.sceneMicros
                 << " batchInDepth=" << r.passInputDepthStart << "->" << r.passInputDepthEnd
                 << " batchOutDepth=" << r.passOutputDepthStart << "->" << r.passOutputDepthEnd
                 << " batchOutUF=" << r.passUnderrunsStart << "->" << r.passUnderrunsEnd
                 << " sceneInDepth=" << r.inputDepthBefore << "->" << r.inputDepthAfter
                 << " sceneOutDepth=" << r.outputDepthBefore << "->" << r.outputDepthAfter
                 << " sceneOutUF=" << r.underrunsBefore << "->" << r.underrunsAfter
                 << " tracksVisited=" << r.tracksSeen << " tracksChanged=" << r.tracksSwitched
                 << " playLockedContinued=" << r.playLockContinues
                 << " layersReset=" << r.layersReset << " layersStarted=" << r.layersStarted << '\n';
  }
  // The count is set to 0 once its records are written, which makes room for new ones. Records
  // that did not fit are known by number only and are logged as dropped.
  timing->sceneChangeCount = 0;
  if (timing->sceneChangesDropped > 0) {
    TW_LOG(1, 1) << "[DIAG] SceneChangeTiming dropped=" << timing->sceneChangesDropped << '\n';
    timing->sceneChangesDropped = 0;
  }
  if (timing->catchUpBlocks > 0) {
    TW_LOG(2, 2) << "[DIAG] InputCatchUp blocks=" << timing->catchUpBlocks
                 << " fromInDepth=" << timing->catchUpFromDepth << " inDepth=" << server.inputRingDepth()
                 << " outDepth=" << server.outputRingDepth() << '\n';
  }
  if (timing->intervalCalls > 0) writeSlowestBlock_(in);
  timing->resetInterval();
}

// Empties the interval counters of each track in the published list, whether or not anything is
// logged, so that the next report starts from a fresh interval. Counts are summed over the tracks,
// while the ids kept for the log are those of the last track that had something to report.
void CoreDiagnostics::scanTracks_(const CoreDiagnosticsInputs& in) {
  if (in.song == nullptr) return;
  // Holding the shared pointer keeps this list alive for the whole scan, even if the song
  // publishes a new one meanwhile.
  const std::shared_ptr<const TrackSnapshot> tracks = in.song->get_track_snapshot();

  int64_t noRouteCount = 0;
  int32_t noRouteTrackId = -1;
  int64_t audioDrops = 0;
  int64_t midiDrops = 0;
  int32_t dropTrackId = -1;
  int32_t dropLayerId = -1;
  TrackTimingTopList processing;
  TrackTimingTopList plugins;
  // The slowest single plug-in of the track that heads the plug-in list: taken whenever a track
  // goes to the head, which only a later one with a slower stage can take from it.
  Track* topPluginTrack = nullptr;
  int32_t topSlowestPluginUs = 0;
  int32_t topSlowestPluginSlot = -1;

  for (Track* track : *tracks) {
    if (track == nullptr) continue;
    const int32_t noRoute = track->noInputChannelsCount.exchange(0);
    if (noRoute > 0) {
      noRouteCount += noRoute;
      noRouteTrackId = track->noInputChannelsTrackId.load();
    }
    const int32_t audioOverflows = track->recordOverflowCount.exchange(0);
    const int32_t midiOverflows = track->midiRecordOverflowCount.exchange(0);
    if (audioOverflows > 0 || midiOverflows > 0) {
      audioDrops += audioOverflows;
      midiDrops += midiOverflows;
      dropTrackId = track->id;
      dropLayerId = track->lastOverflowLayerId.load();
    }
    const int32_t blocks = track->processCount.exchange(0);
    const uint64_t totalProcess = track->totalProcessMicros.exchange(0);
    const int32_t maxProcess = track->maxProcessMicros.exchange(0);
    const uint64_t totalPlugin = track->totalPluginMicros.exchange(0);
    const int32_t maxPlugin = track->maxPluginStageMicros.exchange(0);
    const int32_t slowestPluginUs = track->maxSinglePluginMicros.exchange(0);
    // Reset to -1 because 0 is a valid slot.
    const int32_t slowestPluginSlot = track->maxSinglePluginSlot.exchange(-1);
    // A track that processed no block has no average; the test also guards the divisions below.
    // For 12 blocks and 6000 us in total the average is 500 us.
    if (blocks > 0) {
      InsertTrackTiming(processing, {track->id, static_cast<int64_t>(totalProcess / static_cast<uint64_t>(blocks)),
                                     maxProcess, blocks});
      InsertTrackTiming(plugins, {track->id, static_cast<int64_t>(totalPlugin / static_cast<uint64_t>(blocks)),
                                  maxPlugin, blocks});
      // Tests whether the insertion just made put this track at the head. The sign test is needed
      // because an unused head also has a negative id, which a track that was refused for its own
      // negative id could match.
      if (track->id >= 0 && plugins[0].id == track->id) {
        topPluginTrack = track;
        topSlowestPluginUs = slowestPluginUs;
        topSlowestPluginSlot = slowestPluginSlot;
      }
    }
  }

  if (noRouteCount > 0) {
    TW_LOG(3, 3) << "[TRACK][WARN] no input route assigned (count=" << noRouteCount
                 << ") lastTrackId=" << noRouteTrackId << '\n';
  }
  if (audioDrops > 0 || midiDrops > 0) {
    TW_LOG(2, 2) << "[REC][RT] preallocated recording capacity exhausted" << " audioDrops=" << audioDrops
                 << " midiDrops=" << midiDrops << " lastTrackId=" << dropTrackId
                 << " lastLayerId=" << dropLayerId << '\n';
  }

  AudioServer& server = *in.audioServer;
  const TrackPerfThresholds limits =
      ComputeTrackPerfThresholds(server.sampleRate.load(), server.framesPerBuffer.load());
  // The lists are sorted by maxUs, so testing the head of each answers for all the tracks.
  const bool processingHot = processing[0].id >= 0 && processing[0].maxUs >= limits.processingUs;
  const bool pluginHot = plugins[0].id >= 0 && plugins[0].maxUs >= limits.pluginUs;
  if (processingHot || pluginHot) {
    TW_LOG(2, 2) << "[TRACK][PERF] blockUs=" << limits.blockUs << " topProc=" << TrackTimingTopListText{processing}
                 << " | topPlugins=" << TrackTimingTopListText{plugins} << '\n';
  }
  if (!pluginHot || topPluginTrack == nullptr) return;
  // The stage limit passed above covers all plug-ins of a track together, while this one is for a
  // single plug-in. With a 10000 us block, a stage of 5000 us is logged, one plug-in at 8000 us
  // counts as a spike, and at 10000 us it also arms the recovery.
  if (topSlowestPluginUs >= limits.pluginSpikeUs && topSlowestPluginSlot < Track::kPluginSlotCount) {
    // The log level governs the name lookup and the line alone; arming the recovery below must not
    // depend on it.
    if (IsLogLevelEnabled(3)) {
      const PluginNameText name = PluginNameAt(*topPluginTrack, topSlowestPluginSlot);
      TW_LOG(3, 3) << "[TRACK][PERF] PLUGIN_SPIKE trackId=" << topPluginTrack->id << " slot=" << topSlowestPluginSlot
                   << " us=" << topSlowestPluginUs << " name=" << (name.text[0] != '\0' ? name.text : "(unknown)")
                   << '\n';
    }
    // A plug-in that needed the whole block has certainly starved the callback: let it
    // recover with silence and a fade instead of playing the torn blocks.
    if (limits.blockUs > 0 && topSlowestPluginUs >= limits.blockUs) server.armOutputRecovery();
  }
}

// Called from the 500 ms report, so it runs at the first such report that comes at least a second
// after the last one. Two kinds of counter meet here: running totals, which are compared with the
// values kept in g_second, and interval counts, which are taken and set back to 0.
void CoreDiagnostics::writeSecondReport_(const CoreDiagnosticsInputs& in) {
  if (g_second.started && in.nowNs - g_second.lastNs < kSecondNs) return;
  g_second.started = true;
  g_second.lastNs = in.nowNs;
  AudioServer& server = *in.audioServer;
  const uint64_t inDepth = server.inputRingDepth();
  const uint64_t outDepth = server.outputRingDepth();
  const uint64_t inUnderflows = server.inputStarvationCount.load();
  const uint64_t inOverflows = server.overrunCountU64.load();
  const uint64_t outUnderflows = server.underrunCountU64.load();
  const uint64_t outOverflows = server.renderRingFullCount.load();
  const uint32_t late = server.engineLateCount.exchange(0);
  const uint32_t underruns = server.underrunCountU32.exchange(0);
  const uint32_t overruns = server.overrunCount.exchange(0);
  const bool recording = in.song != nullptr && in.song->is_any_track_recording();

  // A change in one total is enough for the ring line, and during a recording it is written even
  // when nothing changed.
  const bool countsChanged = inUnderflows != g_second.inUnderflows || inOverflows != g_second.inOverflows ||
                             outUnderflows != g_second.outUnderflows || outOverflows != g_second.outOverflows;
  if (recording || countsChanged) {
    TW_LOG(3, 3) << "AUDIO RING inDepth=" << inDepth << "/" << AudioServer::kRingSize
                 << " outDepth=" << outDepth << "/" << AudioServer::kRingSize << " inUF=" << inUnderflows
                 << " inOF=" << inOverflows << " outUF=" << outUnderflows << " outOF=" << outOverflows
                 << (recording ? " [REC]\n" : "\n");
  }
  // A true recording implies a song, so in.song needs no further test here. The pass must have
  // rendered, because the timing record describes the block that was rendered last.
  if (recording && in.renderedThisPass) {
    const InputTimingRecord& t = server.blockInputTiming;
    const uint64_t session = in.song->projectSessionGeneration.load();
    const uint64_t epoch = in.song->transportResetSerial.load();
    // A record from before a project load or a transport restart describes other material.
    const bool consumed = server.blockInputAligned != 0 && server.blockSessionGeneration == session &&
                          server.blockTransportEpoch == epoch;
    const double rate = server.sampleRate.load();
    // The way from input to output in samples: times 0.010 s apart at 48000 Hz give 480. The value
    // is -1 when the device supplied no valid times.
    const int64_t adcToDac =
        t.timingValid != 0 ? static_cast<int64_t>((t.dacTime - t.adcTime) * rate) : -1;
    TW_LOG(3, 3) << "[DIAG][CAPTURE_TIMING] session=" << session << " epoch=" << epoch
                 << " consumedInput=" << B(consumed) << " deviceTimeValid=" << B(t.timingValid != 0)
                 << " adcToDacSamples=" << adcToDac << " inputBlock=" << t.inputBlockSequence
                 << " inputCallbackSample=" << t.streamFramePosition
                 << " outputReadAtInput=" << t.outputReadIndex << " renderBlock=" << server.blockSequence
                 << " sr=" << rate << " fpb=" << server.framesPerBuffer.load() << '\n';
  }
  if (late > 0) TW_LOG(1, 1) << "[DIAG] ENGINE_LATE count=" << late << '\n';
  if (underruns > 0 || overruns > 0) {
    TW_LOG(1, 1) << "[DIAG] XRUN underrun=" << underruns << " overrun=" << overruns
                 << " inDepth=" << inDepth << " outDepth=" << outDepth << '\n';
  }
  // Stored on each run of this report, also when the log level hid the line, so the next
  // comparison covers the time since this report alone.
  g_second.inUnderflows = inUnderflows;
  g_second.inOverflows = inOverflows;
  g_second.outUnderflows = outUnderflows;
  g_second.outOverflows = outOverflows;
  g_second.inDepth = inDepth;
  g_second.outDepth = outDepth;
}

// Describes the single slowest block of the interval, with the track and plug-in that the record
// names for it. It returns early below level 3, which spares the search through the track list.
void CoreDiagnostics::writeSlowestBlock_(const CoreDiagnosticsInputs& in) {
  if (!IsLogLevelEnabled(3)) return;
  const BlockTimingCollector& timing = *in.blockTiming;
  const SlowestBlockRecord& s = timing.slowest;
  const char* source = s.reason == 1 ? "fill" : s.reason == 2 ? "scheduler" : s.reason == 3 ? "catchUp" : "unknown";
  PluginNameText pluginName;
  if (in.song != nullptr && s.pluginTrackId >= 0) {
    const std::shared_ptr<const TrackSnapshot> tracks = in.song->get_track_snapshot();
    // The record holds ids, so the track is looked up in the list published now. If it has gone
    // since the block ran, or its slot is empty, the name stays empty and the pluginName label is
    // left out.
    if (const Track* track = PublishedTrack(*tracks, s.pluginTrackId)) pluginName = PluginNameAt(*track, s.pluginSlot);
  }
  const bool named = pluginName.text[0] != '\0';
  TW_LOG(3, 3) << "[DIAG] UpdateBuffersInterval" << " calls=" << timing.intervalCalls
               << " maxUs=" << s.durationUs << " source=" << source << " inDepth=" << s.inDepthBefore
               << "->" << s.inDepthAfter << " outDepth=" << s.outDepthBefore << "->" << s.outDepthAfter
               << " outUF=" << s.outUnderflowBefore << "->" << s.outUnderflowAfter
               << " breakdown=(clear=" << s.stages.clear << " midi=" << s.stages.midi
               << " tracks=" << s.stages.tracks << " layers=" << s.stages.layers
               << " plugins=" << s.stages.plugins << " record=" << s.stages.record
               << " post=" << s.stages.post << " mix=" << s.stages.mix << " master=" << s.stages.master
               << ")" << " culprit=(trackId=" << s.trackId << " trackUs=" << s.trackUs
               << " trackBreakdown=(setup=" << s.trackStages.setup << " layers=" << s.trackStages.layers
               << " midi=" << s.trackStages.midi << " midiRoute=" << s.trackStages.midiRoute
               << " plugins=" << s.trackStages.plugins << " post=" << s.trackStages.post << ")"
               << " pluginTrackId=" << s.pluginTrackId << " pluginSlot=" << s.pluginSlot
               << " pluginUs=" << s.pluginUs << (named ? " pluginName=" : "") << pluginName.text
               << " masterPluginSlot=" << s.masterPluginSlot << " masterPluginUs=" << s.masterPluginUs << ")\n";
}

}  // namespace tw
