#pragma once
// The process-wide logger: sites format a LogLine on their own thread; its destructor copies the
// finished text into LogRing, and one writer thread appends the ring to "tarnwick_log.txt". The
// writer sleeps while the ring is empty; the first line committed after that wakes it.
//
// A line is built in a fixed buffer of its own and committed without a lock: a producer claims
// its entry with one atomic step and never waits for another producer, so the core thread may
// log between blocks without allocating and without waiting for a thread that was preempted in
// the middle of its own line.
//
// A site tests a gate first, then streams its message and ends it with a newline:
//   TW_LOG(2, 1) << "[DIAG] SomethingHappened key=" << value << '\n';
// prints with level tag 1 ("INFO") when logging is on and the diagnostic level is at least 2.
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace tw {

// Scoped line builder. The constructor writes the time, level tag, function and line prefix;
// the destructor commits at most 511 bytes into the ring, or drops the line when the ring is
// full. Never blocks on the writer thread, on file output or on another producer, never
// allocates and never throws. Any thread.
class LogLine {
 public:
  LogLine(int32_t level, const char* function, uint32_t line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // The line's stream; seekp rewinds it (a line rewound to its start stores nothing).
  std::ostream& stream() { return stream_; }

 private:
  // The line's first 511 bytes; what goes past them is dropped, remembering only that the line
  // was cut and its last byte, so that a cut line keeps its line end.
  class Text : public std::streambuf {
   public:
    static constexpr size_t kKept = 511;
    Text() { setp(bytes_, bytes_ + kKept); }
    const char* data() const { return pbase(); }
    size_t size() const { return static_cast<size_t>(pptr() - pbase()); }
    bool cut() const { return cut_; }
    char lastCut() const { return lastCut_; }

   protected:
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

   private:
    char bytes_[kKept + 1];
    bool cut_ = false;
    char lastCut_ = 0;
  };

  Text text_;
  std::ostream stream_{&text_};
};

// For its life, lines of the calling thread take their time stamp as the core thread's do: with
// the local-time offset found last (when one is known) instead of asking the C library, whose
// conversion takes a lock any thread may hold. For a library's callback that may run on a
// real-time thread of that library's. Any thread; scopes nest.
class RealTimeLogScope {
 public:
  RealTimeLogScope();
  ~RealTimeLogScope();
  RealTimeLogScope(const RealTimeLogScope&) = delete;
  RealTimeLogScope& operator=(const RealTimeLogScope&) = delete;

 private:
  bool outer_;
};

// Gates. Plain loads, cheap enough to test before every line. Any thread.
bool IsDiagnosticLoggingEnabled();
int32_t GetDiagnosticLogLevel();          // clamped to 1..3
bool IsLogLevelEnabled(int32_t level);    // enabled and level <= GetDiagnosticLogLevel()
bool IsVerboseLogEnabled(int32_t sw);     // enabled, sw > 0 and level 3

// Switches logging on or off and returns the previous value (the preferences publish calls it,
// then starts or stops the writer on a change).
bool ExchangeDiagnosticLoggingEnabled(bool enabled);
// Stores the diagnostic level, clamped to 1..3.
void SetDiagnosticLogLevel(int32_t level);

// "<per-user folder>/Tarnwick/tarnwick_log.txt", creating the folder; the bare name
// "tarnwick_log.txt" (current directory) when no per-user folder can be made. Any thread.
std::string GetLogFilePath();

// Starts the writer thread (truncating the log file), first backing every page of the line ring,
// so that a thread writing a line never waits for the kernel to map one. When the thread
// cannot be created, logging falls back to off so that a later switch-on starts it again;
// returns false then. Returns true when the writer runs (also when it already ran).
bool StartLogWriter();
// Stops the writer after a final drain of every committed line, then flushes and closes the
// file. Never called from the writer thread itself.
void StopLogWriter();
bool IsLogWriterRunning();

// Test seams: a hook run just before the writer thread is created (it may throw to simulate a
// failed start), and a hook that holds the writer between drains (to stall it).
void SetLogWriterStartHookForTesting(std::function<void()> hook);
void SetLogWriterStallForTesting(bool stalled);
// A hook run by every producer between claiming its ring entry and publishing it (to stall a
// producer in the middle of its line); null for none.
void SetLogCommitHookForTesting(void (*hook)());
// Whether the writer sleeps until the next line (the ring was empty when it looked last).
bool IsLogWriterAsleepForTesting();
// Number of lines waiting in the ring (0..8191), counting lines still being copied in.
uint32_t PendingLogLineCount();

}  // namespace tw

// A one-pass loop rather than an if/else, so that a site inside an unbraced if of its own
// never meets a dangling else.
#define TW_LOG(gateLevel, tagLevel)                                                   \
  for (bool twLogOpen_ = ::tw::IsLogLevelEnabled(gateLevel); twLogOpen_; twLogOpen_ = false) \
  ::tw::LogLine((tagLevel), __func__, static_cast<uint32_t>(__LINE__)).stream()
