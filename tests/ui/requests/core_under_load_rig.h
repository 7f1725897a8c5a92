#pragma once
// The rig of the tests that run the real stream while threads of normal priority keep the core
// thread's CPUs busy (playing_session_rig.h): the test pins itself, and so the core thread and
// the load it starts, to two CPUs (the last ones the process may use), while the JACK clients'
// threads stay off them. The session plays a clip on one track and, where the build hosts VST2,
// a MIDI loop into the fake VST2 instrument on another. The core thread runs at real-time
// priority, so the load alone never keeps it from its blocks; a machine that grants no real-time
// priority skips the tests. The log is captured (level 3) from before the core thread starts,
// and the helpers below read its time-stamped lines and the threads' priorities.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_server.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "records/midi_event.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"
#include "ui/requests/playing_session_rig.h"

namespace tw::test {

inline constexpr int kLoadAudioTrack = 0;  // plays the clip all along
inline constexpr int kLoadSynthTrack = 1;  // a MIDI loop into the VST2 instrument
inline constexpr size_t kLoadCpuCount = 2;

// The CPUs this process may run on, lowest first.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

inline cpu_set_t CpuSetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

inline void ForEachThreadOfProcess(const std::function<void(pid_t)>& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    fn(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
}

// Pins the calling thread to `cpus` for its scope (the threads it makes meanwhile inherit the
// mask); destroyed on the same thread.
class ScopedThreadPin {
 public:
  explicit ScopedThreadPin(const std::vector<int>& cpus) {
    CPU_ZERO(&original_);
    pthread_getaffinity_np(pthread_self(), sizeof(original_), &original_);
    const cpu_set_t pinned = CpuSetOf(cpus);
    pthread_setaffinity_np(pthread_self(), sizeof(pinned), &pinned);
  }
  ~ScopedThreadPin() { pthread_setaffinity_np(pthread_self(), sizeof(original_), &original_); }
  ScopedThreadPin(const ScopedThreadPin&) = delete;
  ScopedThreadPin& operator=(const ScopedThreadPin&) = delete;

 private:
  cpu_set_t original_;
};

inline void PinThisThread(int cpu) {
  const cpu_set_t set = CpuSetOf({cpu});
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Empty when a thread of this process may run under SCHED_FIFO, else why not.
inline std::string RealTimeRefusal() {
  std::string refusal;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0) refusal = std::strerror(rc);
  }).join();
  return refusal;
}

// The fields of a thread's /proc stat line after its name, which ends at the last ')': field 3
// (state) onwards, so field n is at n - 3. Empty when the thread is gone.
inline std::vector<std::string> ThreadStatFields(pid_t tid) {
  std::string stat;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat"), stat);
  const size_t nameEnd = stat.rfind(')');
  std::vector<std::string> fields;
  if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) return fields;
  std::istringstream in(stat.substr(nameEnd + 2));
  for (std::string s; in >> s;) fields.push_back(s);
  return fields;
}

// One line per thread of the process: its name, scheduling policy, real-time priority, nice
// value and CPUs.
inline std::string ThreadPriorities() {
  std::ostringstream out;
  ForEachThreadOfProcess([&](pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    const std::vector<std::string> f = ThreadStatFields(tid);
    auto field = [&](size_t n) { return n - 3 < f.size() ? f[n - 3] : std::string("?"); };
    const std::string policy = field(41);
    const char* policyName = policy == "0" ? "OTHER" : policy == "1" ? "FIFO" : policy == "2" ? "RR"
                             : policy == "3" ? "BATCH" : policy == "5" ? "IDLE" : "?";
    std::string cpus;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) cpus = line.substr(line.find_first_not_of(" \t", 18));
    }
    out << "  " << name << " (" << tid << "): " << policyName << " rtprio=" << field(40) << " nice=" << field(19)
        << " cpus=" << cpus << '\n';
  });
  return out.str();
}

// The local time of day in milliseconds, as the log's time stamps give it.
inline int64_t LocalDayMs(std::chrono::system_clock::time_point when) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + ms % 1000;
}

struct LoggedLine {
  int64_t dayMs = -1;  // -1: no time stamp
  std::string text;
};

// The log's lines with their time stamps ("YYYY-MM-DD HH:MM:SS.mmm ...").
inline std::vector<LoggedLine> ReadLogLines(const std::string& log) {
  std::vector<LoggedLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    LoggedLine l;
    int h = 0, m = 0, s = 0, ms = 0;
    if (line.size() > 23 && std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) == 4) {
      l.dayMs = ((h * 60LL + m) * 60 + s) * 1000 + ms;
    }
    l.text = std::move(line);
    lines.push_back(std::move(l));
  }
  return lines;
}

// The number after "key=" in `text`; -1 when absent.
inline int64_t LoggedValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// What one cycle of the JACK server found, as the rig's listener saw it in that cycle (after the
// engine's callback, whose output it listens to).
struct ServerCycle {
  int64_t atNs = 0;             // CLOCK_MONOTONIC, as the listener ran
  uint64_t playedFrames = 0;    // the callback's count of the frames it played
  uint64_t rendered = 0;        // blocks the core thread has put in the output ring (its write index)
  uint64_t taken = 0;           // blocks the callback has taken from it (its read index)
  uint64_t underruns = 0;       // the callback found the ring empty
  uint64_t holdSilence = 0;     // frames of silence the engine's holds left
  bool held = false;            // the engine was held
  int64_t coreCpuWaitNs = -1;   // the core thread's summed wait for a CPU while it could run; -1 unknown
};

// Keeps what each of the server's cycles found, from the listener's process thread, into room
// made beforehand. The server's cycles are the clock the core thread renders for: counted in
// them, a core thread that renders nothing while the server runs no cycle (a stalled server, a
// machine that holds both up) is not behind, and one that renders nothing while the server plays
// block after block is, however busy the machine.
class ServerCycleLog {
 public:
  explicit ServerCycleLog(size_t capacity) : cycles_(capacity) {}
  ~ServerCycleLog() { stop(); }
  ServerCycleLog(const ServerCycleLog&) = delete;
  ServerCycleLog& operator=(const ServerCycleLog&) = delete;

  // Installs the log on the listener; before it opens.
  void attach(JackCaptureClient& listener) { listener.onEveryCycle(&ServerCycleLog::OnCycle, this); }
  // Starts keeping cycles afresh: the engine's ring and counts, and the core thread's waits for a
  // CPU (the kernel's schedstat of thread `core`).
  void start(const AudioServer& server, pid_t core) {
    stop();
    const std::string schedstat = "/proc/self/task/" + std::to_string(core) + "/schedstat";
    coreStat_ = open(schedstat.c_str(), O_RDONLY | O_CLOEXEC);
    // The kernel makes its buffer for the file on the first read: here, off the process thread.
    CpuWaitNs(coreStat_);
    count_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
    server_.store(&server, std::memory_order_release);
  }
  // Stops keeping cycles; those kept stay readable. Waits for a cycle under way.
  void stop() {
    server_.store(nullptr, std::memory_order_seq_cst);
    while (inCycle_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    if (coreStat_ >= 0) close(coreStat_);
    coreStat_ = -1;
  }
  // The cycles kept, oldest first.
  std::vector<ServerCycle> cycles() const {
    const size_t n = count_.load(std::memory_order_acquire);
    return {cycles_.begin(), cycles_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // Cycles that found no room left.
  size_t dropped() const { return dropped_.load(); }

 private:
  static void OnCycle(void* self) {
    auto* me = static_cast<ServerCycleLog*>(self);
    me->inCycle_.store(true, std::memory_order_seq_cst);
    const AudioServer* server = me->server_.load(std::memory_order_seq_cst);
    if (server != nullptr) me->keep(*server);
    me->inCycle_.store(false, std::memory_order_seq_cst);
  }

  void keep(const AudioServer& server) {
    const size_t n = count_.load(std::memory_order_relaxed);
    if (n >= cycles_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ServerCycle& c = cycles_[n];
    c.atNs = MonotonicNs();
    c.playedFrames = server.streamFramePosition.load(std::memory_order_acquire);
    c.taken = server.outputReadIndex.load(std::memory_order_acquire);
    c.rendered = server.outputWriteIndex.load(std::memory_order_acquire);
    c.underruns = server.underrunCount.load(std::memory_order_acquire);
    c.holdSilence = server.holdSilenceFrames.load(std::memory_order_acquire);
    c.held = server.engineHeld.load(std::memory_order_acquire) != 0;
    c.coreCpuWaitNs = CpuWaitNs(coreStat_);
    count_.store(n + 1, std::memory_order_release);
  }

  // The second number of a schedstat file ("ran waited slices"), read into the stack; -1 unknown.
  static int64_t CpuWaitNs(int fd) {
    char text[96];
    const ssize_t read = fd >= 0 ? pread(fd, text, sizeof(text) - 1, 0) : -1;
    if (read <= 0) return -1;
    text[read] = '\0';
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    if (end == text) return -1;
    const char* waited = end;
    const long long ns = std::strtoll(waited, &end, 10);
    return end == waited ? -1 : ns;
  }

  std::vector<ServerCycle> cycles_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> dropped_{0};
  std::atomic<const AudioServer*> server_{nullptr};
  std::atomic<bool> inCycle_{false};
  int coreStat_ = -1;
};

class CoreUnderLoadRig : public PlayingSessionRig {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    const std::string refusal = RealTimeRefusal();
    if (!refusal.empty()) {
      GTEST_SKIP() << "this machine grants no real-time priority (SCHED_FIFO: " << refusal
                   << "): the core thread would share the CPUs as an equal of the load";
    }
    const std::vector<int> allowed = AllowedCpus();
    ASSERT_FALSE(allowed.empty());
    // The last CPUs the process may use: the parallel part of a test run starts on the first.
    cpus_.assign(allowed.end() - static_cast<std::ptrdiff_t>(std::min(kLoadCpuCount, allowed.size())), allowed.end());
    cycleLog_.attach(capture_);
    PlayingSessionRig::SetUp();
  }

  // This thread, the core thread and the load share the test's CPUs. The JACK clients' threads
  // (the engine's callback, the listener) stay off them: they would run at real-time priority
  // under a real-time server, so a cycle the server reports late is the server's own.
  void StreamStarted() override { pin_.emplace(cpus_); }

  void TearDown() override {
    cycleLog_.stop();
    PlayingSessionRig::TearDown();
    synth_.reset();
    log_.reset();
    if (kVst2Enabled) PluginLibraryService::instance().setPluginDirectories({});
    pin_.reset();
  }

  void BuildSession() override {
    // From before the core starts (the rig's set-up switched logging off): its first report names
    // the priority it got.
    log_.emplace();
    AddTrack(kLoadAudioTrack);
    AddClip(kLoadAudioTrack, 0, true);
    if (!kVst2Enabled) return;
    // A MIDI track whose instrument is the fake VST2 plug-in, playing a loop of sixteenth notes.
    fakeModule_ = dlopen(Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fakeModule_, nullptr) << dlerror();
    reinterpret_cast<void (*)()>(dlsym(fakeModule_, "TwFakeVst2Reset"))();
    fakeControl_ = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(fakeModule_, "TwFakeVst2ControlBlock"))();
    fakeControl_->flags.store(fakeControl_->flags.load() | (1 << 8));  // a synth
    PluginLibraryService::instance().setPluginDirectories(
        {std::filesystem::path(Vst2FakePluginPath()).parent_path().string()});
    Track* synth = AddTrack(kLoadSynthTrack);
    ASSERT_NE(synth, nullptr);
    synth->set_type(1);
    synth->loadVSTPluginUtf8(Vst2FakePluginPath(), 0);
    // The plug-in is made off the UI thread and handed over through it.
    for (int i = 0; i < 300 && !synth_; ++i) {
      ui_.pump();
      synth_ = synth->plugin_slot_holder(0)->getPlugin();
      if (!synth_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(synth_, nullptr) << "the VST2 instrument did not load";
    ASSERT_TRUE(synth_->isInstrument());
    const uint32_t bar = static_cast<uint32_t>(rate_) * 2;
    std::vector<MidiEvent> notes;
    for (uint32_t k = 0; k < 16; ++k) {
      notes.push_back(MidiEvent{0x90, static_cast<uint8_t>(48 + k), 100, k * bar / 16});
      notes.push_back(MidiEvent{0x80, static_cast<uint8_t>(48 + k), 0, k * bar / 16 + bar / 32});
    }
    ASSERT_NE(AddMidiLayer(*song_, kLoadSynthTrack, 0, notes, bar), nullptr);
    synth->fire(false);
  }

  // Starts a thread of normal priority on each of the test's CPUs that spins until `stop`,
  // counting its rounds in `spins`, as compilers keep a performer's machine busy.
  void KeepCpusBusy(std::vector<std::thread>& threads, std::atomic<bool>& stop, std::atomic<uint64_t>& spins) {
    for (int cpu : cpus_) {
      threads.emplace_back([&, cpu] {
        PinThisThread(cpu);
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if ((++n & 0xFFFFF) == 0) spins.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }

  // Whether the core thread runs at real-time priority (false until it runs).
  bool CoreRunsRealTime() const {
    const pid_t core = coreThreadId_.load(std::memory_order_acquire);
    if (core == 0) return false;
    const int policy = sched_getscheduler(core);
    return policy == SCHED_FIFO || policy == SCHED_RR;
  }

  ~CoreUnderLoadRig() override {
    if (fakeModule_) dlclose(fakeModule_);
  }

  std::vector<int> cpus_;
  std::optional<ScopedThreadPin> pin_;
  // 100 s of the smallest block the tests run (64 frames at up to 48 kHz).
  ServerCycleLog cycleLog_{48000 / 64 * 100};
  std::optional<LogCapture> log_;
  void* fakeModule_ = nullptr;
  TwFakeVst2Control* fakeControl_ = nullptr;
  std::shared_ptr<IPlugin> synth_;
};

}  // namespace tw::test
