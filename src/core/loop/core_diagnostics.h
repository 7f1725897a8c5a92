#pragma once
// The core thread's measurements of itself and the engine, written to the log as
// "[DIAG] <EventName> key=value ..." records: per pass the gap and underflow observation, every
// 500 ms (while the engine runs) the reports, and every second the ring and xrun summary. Only
// a plug-in that takes a whole block changes anything: it arms the callback's output recovery.
// A gap is reported with the longest wait the core thread sat in during it (core_wait.h): a
// real-time thread that goes long without rendering was blocked, and the wait names where.
// One CoreDiagnostics lives in the CoreThread; every call is core thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "runtime/core_wait.h"

namespace tw {

class AudioServer;
class Song;
struct BlockTimingCollector;

// Results of the thread's scheduling set-up, kept for the first report of each run. The Linux
// set-up stores its real-time priority results under the same keys.
struct CoreSchedulingRecord {
  int32_t mmcssRegistered = 0;
  int32_t mmcssRegisterError = 0;
  int32_t mmcssPriorityHigh = 0;
  int32_t mmcssPriorityError = 0;
  int32_t taskIndex = 0;
  int32_t highQos = 0;
  int32_t highQosError = 0;
  int32_t highQosReadback = 0;
  int32_t highQosReadbackError = 0;
  uint32_t qosControlMask = 0;
  uint32_t qosStateMask = 0;
  int32_t fallbackPriorityAttempted = 0;
  int32_t fallbackPriorityOk = 0;
  int32_t fallbackPriorityError = 0;
  int32_t threadPriority = 0;
  int32_t processPriorityClass = 0;
  int32_t timer1ms = 0;
  int64_t qpcFrequency = 0;  // counter ticks per second
};

// One entry of a top list; id -1 = empty.
struct TrackTimingEntry {
  int32_t id = -1;
  int64_t avgUs = 0;
  int64_t maxUs = 0;
  int64_t blocks = 0;
};
using TrackTimingTopList = std::array<TrackTimingEntry, 3>;

// Inserts before the first place whose id is negative or whose maximum is smaller; the last
// entry drops out. Entries with id < 0 or no blocks are ignored. Any thread.
void InsertTrackTiming(TrackTimingTopList& list, const TrackTimingEntry& entry);
// Streams as "(id=" id " avgUs=" n " maxUs=" n " blocks=" n ")" per used entry, joined by
// ", ", without allocating (a log line of the core thread writes it). Any thread.
struct TrackTimingTopListText {
  const TrackTimingTopList& list;
};
std::ostream& operator<<(std::ostream& out, const TrackTimingTopListText& text);

// Block duration in microseconds (0 when the rate is not above 1), and the report thresholds
// derived from it. Any thread.
struct TrackPerfThresholds {
  int64_t blockUs = 0;
  int64_t processingUs = 0;   // 70 % of the block, 1500 when unknown
  int64_t pluginUs = 0;       // 50 % of the block, 1000 when unknown
  int64_t pluginSpikeUs = 0;  // 80 % of the block, 800 when unknown
};
TrackPerfThresholds ComputeTrackPerfThresholds(double sampleRate, uint64_t framesPerBuffer);

// What the loop hands to the diagnostics in one call.
struct CoreDiagnosticsInputs {
  int64_t nowNs = 0;
  AudioServer* audioServer = nullptr;
  Song* song = nullptr;
  bool engineRunning = false;
  bool renderedThisPass = false;
  int64_t deadlineLatenessUs = -1;  // RenderPacer::deadlineLatenessUs
  BlockTimingCollector* blockTiming = nullptr;  // RenderPacer::blockTiming
  // The pacing's own sleep since the previous pass (RenderPacer::takeSleptNs), and how late it
  // ran again after its reason to (RenderPacer::takeWakeLateNs), for observePass.
  int64_t sleptNs = 0;
  int64_t wakeLateNs = 0;
};

// Answers whether this process owns the foreground window. Called on the core thread, so it
// must not wait: it reads a value sampled elsewhere (asking the display server can take as long
// as the server is busy).
using ForegroundQuery = std::function<bool()>;

// What the kernel has counted for the calling thread so far: its CPU time (user and system),
// the page faults it took (minor: a page mapped; major: one read from disk) and the times it
// left the CPU (switches: it blocked or slept; preemptions: it was taken off while it could
// run). A gap between two passes that these do not fill with CPU time or the pacing's own
// sleep is time the thread waited in the kernel.
struct ThreadUsage {
  int64_t cpuUs = 0;
  int64_t minorFaults = 0;
  int64_t majorFaults = 0;
  int64_t switches = 0;
  int64_t preemptions = 0;
};
// The calling thread's usage (getrusage of the thread: one system call, no file). Any thread.
ThreadUsage ReadThisThreadUsage();
using ThreadUsageQuery = ThreadUsage (*)();

class CoreDiagnostics {
 public:
  // Without `foreground` the process never counts as foreground; without `usage` the thread's
  // usage is read with ReadThisThreadUsage (a test scripts it).
  explicit CoreDiagnostics(ForegroundQuery foreground = nullptr, ThreadUsageQuery usage = nullptr);

  // Starts a run of the thread: keeps the scheduling results for the first report, takes the
  // first foreground sample and forgets the previous run's observations. Core thread.
  void beginRun(const CoreSchedulingRecord& scheduling, int64_t nowNs);
  // The thread's scheduling changed (it follows the audio callback's): the record written by the
  // first report becomes `scheduling`. Until then the first report waits for a `settled` record
  // (taken beside a callback that has reported its own), for at most four reports. Core thread.
  void updateScheduling(const CoreSchedulingRecord& scheduling, bool settled);

  // Pass step 2: samples the foreground every 100 ms and notes a change. Core thread.
  void sampleForeground(int64_t nowNs);
  // Pass step 3: the gap since the previous pass, the longest wait the thread sat in during it
  // and what the kernel counted for the thread meanwhile (its CPU time, page faults and times off
  // the CPU, beside the pacing's sleep),
  // a changed callback underflow, and input blocks the callback dropped while a take recorded
  // (added to AudioServer::recordInputLostBlocks, logged with the next report or the run's end).
  // Core thread.
  void observePass(const CoreDiagnosticsInputs& in);
  // The 500 ms and 1 s reports; nothing while the engine does not run. Core thread.
  void periodic(const CoreDiagnosticsInputs& in);
  // Ends a run of the thread: input lost while a take recorded that no report has logged yet is
  // logged now, since the page was told of it already and the next run starts from none. Nothing
  // without a server. Core thread.
  void endRun(AudioServer* server);

  bool foreground() const { return foreground_; }

 private:
  void observeInputOverflows_(const CoreDiagnosticsInputs& in);
  void writeReport_(const CoreDiagnosticsInputs& in);
  void writeTakeInputLoss_(AudioServer& server);
  void scanTracks_(const CoreDiagnosticsInputs& in);
  void writeSecondReport_(const CoreDiagnosticsInputs& in);
  void writeSlowestBlock_(const CoreDiagnosticsInputs& in);

  ForegroundQuery foregroundQuery_;
  ThreadUsageQuery usageQuery_;

  CoreSchedulingRecord scheduling_;
  bool schedulingPending_ = true;
  bool schedulingSettled_ = true;
  int unsettledReports_ = 0;  // reports that went by while the record waited to settle

  bool foreground_ = false;
  bool foregroundFrom_ = false;
  bool foregroundTo_ = false;
  bool foregroundChanged_ = false;
  int64_t nextForegroundSampleNs_ = 0;

  bool firstPass_ = true;
  int64_t previousPassNs_ = 0;
  int64_t lastGapUs_ = 0;
  int64_t maxGapUs_ = 0;
  bool maxGapForeground_ = false;
  bool maxGapEngineActive_ = false;
  uint64_t maxGapInDepth_ = 0;
  uint64_t maxGapOutDepth_ = 0;
  uint64_t maxGapOutUnderflows_ = 0;
  CoreWaitLongest lastGapWait_;  // the longest wait within the last gap
  CoreWaitLongest maxGapWait_;   // the longest wait within the longest gap of the interval
  ThreadUsage previousUsage_;    // at the previous pass
  ThreadUsage maxGapUsage_;      // counted within the longest gap of the interval
  int64_t maxGapSleptUs_ = 0;    // the pacing's sleep within it
  int64_t maxGapWakeLateUs_ = 0;  // how late the thread ran after its reason to, within it

  struct UnderflowObservation {
    uint64_t sequence = 0;
    uint64_t delta = 0;
    int64_t ageUs = -1;
    int64_t gapUs = 0;
    bool foreground = false;
    uint64_t readCounter = 0;
    uint64_t writeCounter = 0;
    uint64_t inputDepth = 0;
    uint64_t totalSamples = 0;
    uint32_t statusFlags = 0;
    uint64_t outDepth = 0;
    uint64_t outUnderflows = 0;
    CoreWaitLongest wait;
  };
  uint64_t lastUnderflowSequence_ = 0;
  bool underflowObserved_ = false;
  UnderflowObservation underflow_;

  // The callback's count of dropped input blocks as last seen (unknown until the first pass
  // that sees the engine), and the blocks dropped while a take recorded, not logged yet.
  bool inputOverflowsSeen_ = false;
  uint64_t lastInputOverflows_ = 0;
  uint64_t recordInputLost_ = 0;

  int64_t lastReportNs_ = 0;
  bool reportStarted_ = false;
};

}  // namespace tw
