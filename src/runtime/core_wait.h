#pragma once
// Which wait the core thread is in, and the longest wait it sat in since the diagnostics last
// looked. A real-time thread that goes tens of milliseconds without rendering is blocked, not
// preempted; the lock or hand-off that a long gap sat in is named in the gap's log line.
//
// The thread that marks itself with SetCoreWaitThread (the core thread, or a test standing in for
// it) records its waits; every other thread's waits cost one thread-local test and nothing else.
#include <atomic>
#include <cstdint>

namespace tw {

// The waits that the core thread can still meet. The values are what the log prints (by name);
// none is stored.
enum class CoreWait : uint8_t {
  kNone = 0,
  kStructureMutex,    // the Song's structure lock
  kMidiMappingMutex,  // the Song's mapping lock
  kTimedActionMutex,  // the Song's timed-action queue
  kAudioConfigMutex,  // the audio server's configuration lock
  kAudioStreamMutex,  // the process-wide stream lock (open, start, close)
  kEnginePause,       // the engine pause guard's count
  kTrackMutex,        // one of a track's own locks
  kClipMutex,         // a clip's, a MIDI clip's or a cell's lock
  kMasterMutex,       // one of the master's locks
  kWarpHandOff,       // the warp worker's job queue or a layer's render publication
  kMidiPorts,         // the MIDI server's port lists
  kOtherMutex,        // any other lock of ours
  kCount
};

// "none", "structure", "midiMapping", "timedActions", "audioConfig", "audioStream",
// "enginePause", "track", "clip", "master", "warp", "midiPorts", "other"; "?" for a value out of
// range. Any thread.
const char* CoreWaitName(CoreWait wait);

// Marks (or unmarks) the calling thread as the one whose waits are recorded. The core thread
// sets it for its run; a test may set it on the thread that stands in for the core thread.
void SetCoreWaitThread(bool recorded);
// Whether the calling thread records its waits. Any thread; one thread-local load.
bool IsCoreWaitThread();

// The wait the core thread is in now; wait kNone (and start 0) when it waits on nothing. Start
// in steady-clock nanoseconds. Any thread.
struct CoreWaitNow {
  CoreWait wait = CoreWait::kNone;
  int64_t startNs = 0;
};
CoreWaitNow CurrentCoreWait();

// Begins and ends one wait at the given steady-clock times. The recorded thread only (the
// scope below calls them; a test may script a wait with its own times). A wait that ends
// before it began counts as 0 µs long.
void BeginCoreWait(CoreWait wait, int64_t nowNs);
void EndCoreWait(int64_t nowNs);

// The longest wait since the last call (the wait and its length in µs; kNone and 0 when there
// was none), and how many waits ended meanwhile; starts the next interval. The recorded
// thread only (the core diagnostics take it once per pass).
struct CoreWaitLongest {
  CoreWait wait = CoreWait::kNone;
  int64_t waitUs = 0;
  uint64_t waits = 0;
};
CoreWaitLongest TakeLongestCoreWait();

// Steady-clock nanoseconds, as the waits are timed. Any thread.
int64_t CoreWaitClockNs();

// Records the wait that spans its lifetime when the calling thread is the recorded one; on
// any other thread it does nothing. Not nested: an inner scope on the recorded thread is
// ignored while an outer one is open.
class CoreWaitScope {
 public:
  explicit CoreWaitScope(CoreWait wait);
  ~CoreWaitScope();
  CoreWaitScope(const CoreWaitScope&) = delete;
  CoreWaitScope& operator=(const CoreWaitScope&) = delete;

 private:
  bool recorded_ = false;
};

}  // namespace tw
