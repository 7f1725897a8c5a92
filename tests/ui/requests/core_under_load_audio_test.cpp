// The core thread under load on the real stream. The test pins itself (the UI thread, the core
// thread and the load) to two CPUs and keeps both busy with threads of normal priority, as
// compilers do on a performer's machine; further threads read and publish the song's track list
// and queue notes for a VST2 instrument from the UI side (the core queues its own from a MIDI loop
// on the same instrument), and the UI thread sends a page request every 100 ms, for 60 s. The
// core thread runs at real-time priority, so the load alone never keeps it from its blocks: a long
// gap means it waited for one of those threads.
//
// It prints the core's gap distribution (the longest gap between two of its passes in each of
// its 500 ms reports), every underrun, the runs of silence the listener heard and what the log
// says around each long gap, and fails on a gap longer than four blocks unless the JACK server
// itself (its backend, not a late client) started a cycle late around it by about as much: a
// machine that stalls holds up both. A machine that grants no real-time priority skips it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "records/midi_event.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"
#include "ui/requests/playing_session_rig.h"

namespace tw {
namespace {

constexpr int kLoadAudioTrack = 0;  // plays the clip all along
constexpr int kLoadSynthTrack = 1;  // a MIDI loop into the VST2 instrument
constexpr size_t kLoadCpuCount = 2;
constexpr auto kLoadRun = std::chrono::seconds(60);
constexpr double kLoadGapLimitBlocks = 4.0;

// The CPUs this process may run on, lowest first.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

cpu_set_t CpuSetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

void ForEachThreadOfProcess(const std::function<void(pid_t)>& fn) {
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

void PinThisThread(int cpu) {
  const cpu_set_t set = CpuSetOf({cpu});
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Empty when a thread of this process may run under SCHED_FIFO, else why not.
std::string RealTimeRefusal() {
  std::string refusal;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0) refusal = std::strerror(rc);
  }).join();
  return refusal;
}

// One line per thread of the process: its name, scheduling policy, real-time priority, nice
// value and CPUs.
std::string ThreadPriorities() {
  std::ostringstream out;
  ForEachThreadOfProcess([&](pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // The fields after the name, which ends at the last ')': field 3 (state) onwards.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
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
int64_t LocalDayMs(std::chrono::system_clock::time_point when) {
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
std::vector<LoggedLine> ReadLogLines(const std::string& log) {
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
int64_t LoggedValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// What the UI thread saw every 100 ms: the late cycles the JACK server reported so far, and how
// late the server itself started a cycle since the previous sample.
struct LoadSample {
  int64_t dayMs = 0;
  int xruns = 0;
  double serverLateMs = 0.0;
};

class CoreUnderLoadTest : public test::PlayingSessionRig {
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
    test::PlayingSessionRig::SetUp();
  }

  // This thread, the core thread and the load share the test's CPUs. The JACK clients' threads
  // (the engine's callback, the listener) stay off them: they would run at real-time priority
  // under a real-time server, so a cycle the server reports late is the server's own.
  void StreamStarted() override { pin_.emplace(cpus_); }

  void TearDown() override {
    test::PlayingSessionRig::TearDown();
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
    fakeModule_ = dlopen(test::Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fakeModule_, nullptr) << dlerror();
    reinterpret_cast<void (*)()>(dlsym(fakeModule_, "TwFakeVst2Reset"))();
    fakeControl_ = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(fakeModule_, "TwFakeVst2ControlBlock"))();
    fakeControl_->flags.store(fakeControl_->flags.load() | (1 << 8));  // a synth
    PluginLibraryService::instance().setPluginDirectories(
        {std::filesystem::path(test::Vst2FakePluginPath()).parent_path().string()});
    Track* synth = AddTrack(kLoadSynthTrack);
    ASSERT_NE(synth, nullptr);
    synth->set_type(1);
    synth->loadVSTPluginUtf8(test::Vst2FakePluginPath(), 0);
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
    ASSERT_NE(test::AddMidiLayer(*song_, kLoadSynthTrack, 0, notes, bar), nullptr);
    synth->fire(false);
  }

  ~CoreUnderLoadTest() override {
    if (fakeModule_) dlclose(fakeModule_);
  }

  std::vector<int> cpus_;
  std::optional<ScopedThreadPin> pin_;
  std::optional<test::LogCapture> log_;
  void* fakeModule_ = nullptr;
  TwFakeVst2Control* fakeControl_ = nullptr;
  std::shared_ptr<IPlugin> synth_;
};

TEST_F(CoreUnderLoadTest, NoCoreGapLongerThanFourBlocksWhileNormalThreadsKeepItsCpusBusy) {
  const double blockMs = kBlock * 1000.0 / rate_;
  const double limitMs = kLoadGapLimitBlocks * blockMs;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> spins{0}, reads{0}, publications{0}, notesQueued{0};
  std::vector<std::thread> load;
  // Normal-priority threads that keep each of the test's CPUs busy.
  for (int cpu : cpus_) {
    load.emplace_back([&, cpu] {
      PinThisThread(cpu);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if ((++n & 0xFFFFF) == 0) spins.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Readers of the published track list, as the page's lookups and the state publishers read it.
  for (int r = 0; r < 2; ++r) {
    load.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const size_t tracks = song_->get_track_snapshot()->size() + song_->engine_track_snapshot()->size();
        reads.fetch_add(tracks > 0 ? 1 : 0, std::memory_order_relaxed);
      }
    });
  }
  // A publisher of the track list, as a structure change publishes it.
  load.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lock(song_->structureMutex);
        song_->publish_track_snapshot();
      }
      publications.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Notes for the VST2 instrument from the UI side, beside those the core sends it from its loop.
  if (synth_) {
    load.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        synth_->sendNoteEvent(1, 84, true, 90.0f, 0);
        synth_->sendNoteEvent(1, 84, false, 0.0f, 0);
        notesQueued.fetch_add(2, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // The UI thread: a page request every 100 ms (mixer changes the core applies, and lookups).
  const std::vector<nlohmann::json> requests = {
      {{"type", "setTrackVolume"}, {"trackId", kLoadAudioTrack}, {"value", 0.9}},
      {{"type", "midiMap:getAll"}},
      {{"type", "setTrackPan"}, {"trackId", kLoadAudioTrack}, {"value", 0.45}},
      {{"type", "setTrackVolume"}, {"trackId", kLoadAudioTrack}, {"value", 1.0}},
      {{"type", "midiMap:getGlobal"}},
      {{"type", "setTrackPan"}, {"trackId", kLoadAudioTrack}, {"value", 0.5}},
  };
  std::vector<LoadSample> samples;
  const size_t firstFrame = capture_.frames();
  const uint64_t underrunsBefore = server_->underrunCount.load();
  const int xrunsBefore = capture_.xruns();
  const auto end = Clock::now() + kLoadRun;
  auto sample = [&] {
    samples.push_back({LocalDayMs(std::chrono::system_clock::now()), capture_.xruns(),
                       capture_.takeServerLateUs() / 1000.0});
  };
  capture_.takeServerLateUs();
  for (size_t i = 0; Clock::now() < end; ++i) {
    sample();
    Send(requests[i % requests.size()]);
    Idle(100);
  }
  sample();
  stop.store(true);
  for (std::thread& t : load) t.join();
  const size_t lastFrame = capture_.frames();
  const uint64_t underruns = server_->underrunCount.load() - underrunsBefore;
  const int xruns = capture_.xruns() - xrunsBefore;
  const std::string threads = ThreadPriorities();
  Idle(700);  // the core's last report of the run
  const std::vector<LoggedLine> lines = ReadLogLines(log_->Finish());

  std::string scheduling;
  for (const LoggedLine& l : lines) {
    if (l.text.find("[DIAG] CoreThreadScheduling") != std::string::npos) scheduling = l.text;
  }
  std::printf("[ LOAD     ] CPUs");
  for (int cpu : cpus_) std::printf(" %d", cpu);
  std::printf(", %d Hz, %d-frame blocks (%.2f ms), limit %.0f blocks (%.1f ms)\n", rate_, kBlock, blockMs,
              kLoadGapLimitBlocks, limitMs);
  std::printf("[ LOAD     ] the core's scheduling: %s\n[ LOAD     ] threads:\n%s", scheduling.c_str(), threads.c_str());
  std::printf("[ LOAD     ] busy-loop rounds %llu, list reads %llu, publications %llu, UI-side notes %llu, "
              "instrument events %d\n",
              static_cast<unsigned long long>(spins.load()), static_cast<unsigned long long>(reads.load()),
              static_cast<unsigned long long>(publications.load()),
              static_cast<unsigned long long>(notesQueued.load()),
              fakeControl_ ? fakeControl_->midiEventsReceived.load() : 0);
  ASSERT_FALSE(scheduling.empty()) << "the core never reported its scheduling";
  if (LoggedValue(scheduling, "threadPriority") <= 0) {
    GTEST_SKIP() << "the core thread got no real-time priority: " << scheduling;
  }

  // The gap distribution, in blocks, over the core's reports; the long gaps with what the log
  // says around them.
  const double bounds[] = {1, 2, 4, 8, 16, 64};
  std::vector<int> histogram(std::size(bounds) + 1, 0);
  double worstMs = 0.0;
  int reports = 0, longGaps = 0, unexplained = 0;
  std::vector<std::string> failures;
  for (size_t i = 0; i < lines.size(); ++i) {
    const LoggedLine& l = lines[i];
    if (l.text.find("[DIAG] CoreThreadGapInterval") == std::string::npos) continue;
    const double gapMs = static_cast<double>(LoggedValue(l.text, "maxGapUs")) / 1000.0;
    ++reports;
    worstMs = std::max(worstMs, gapMs);
    size_t bucket = 0;
    while (bucket < std::size(bounds) && gapMs >= bounds[bucket] * blockMs) ++bucket;
    ++histogram[bucket];
    if (gapMs <= limitMs) continue;
    ++longGaps;
    // The gap lies in the report's half second (or began before it, when longer). A machine that
    // stalls holds up the JACK server as long as the core: the gap is explained when the server
    // itself started a cycle late around it by what the gap exceeds the limit.
    const int64_t from = l.dayMs - 500 - static_cast<int64_t>(gapMs) - 200;
    const int64_t to = l.dayMs + 200;
    double serverLateMs = 0.0;
    int lateCycles = 0;
    for (size_t k = 1; k < samples.size(); ++k) {
      if (samples[k].dayMs < from || samples[k - 1].dayMs > to) continue;
      serverLateMs = std::max(serverLateMs, samples[k].serverLateMs);
      lateCycles += samples[k].xruns - samples[k - 1].xruns;
    }
    const bool serverLate = serverLateMs >= gapMs - limitMs;
    std::printf("[ LOAD     ] gap of %.1f ms (%.1f blocks); the server itself up to %.1f ms late, %d late cycles%s\n",
                gapMs, gapMs / blockMs, serverLateMs, lateCycles, serverLate ? "  (explained: not judged)" : "");
    for (const LoggedLine& around : lines) {
      if (around.dayMs < l.dayMs - 600 || around.dayMs > l.dayMs + 100) continue;
      const std::string& t = around.text;
      if (t.find("Gap") != std::string::npos || t.find("UpdateBuffersInterval") != std::string::npos ||
          t.find("Wait") != std::string::npos || t.find("XRUN") != std::string::npos ||
          t.find("Underflow") != std::string::npos || t.find("LATE") != std::string::npos) {
        std::printf("[ LOAD     ]     %s\n", t.c_str());
      }
    }
    if (!serverLate) {
      ++unexplained;
      failures.push_back(l.text);
    }
  }
  std::printf("[ LOAD     ] core reports %d, worst gap %.1f ms (%.1f blocks), gaps over %.0f blocks: %d (%d unexplained)\n",
              reports, worstMs, worstMs / blockMs, kLoadGapLimitBlocks, longGaps, unexplained);
  std::printf("[ LOAD     ] longest gap per report, in blocks:");
  for (size_t b = 0; b < histogram.size(); ++b) {
    if (b < std::size(bounds)) {
      std::printf("  <%g: %d", bounds[b], histogram[b]);
    } else {
      std::printf("  >=%g: %d", bounds[b - 1], histogram[b]);
    }
  }
  std::printf("\n");

  // Every underrun the engine counted and what the log says of it, and the silence heard.
  const test::ZeroRuns zeros = test::FindZeroRuns(capture_.channel(0), capture_.channel(1), firstFrame, lastFrame);
  double serverLateMs = 0.0;
  for (const LoadSample& s : samples) serverLateMs = std::max(serverLateMs, s.serverLateMs);
  std::printf("[ LOAD     ] underruns %llu, JACK late cycles %d (the server itself up to %.1f ms late), runs of "
              "silence heard %zu (longest %zu frames)\n",
              static_cast<unsigned long long>(underruns), xruns, serverLateMs, zeros.count, zeros.longest);
  for (const LoggedLine& l : lines) {
    if (l.text.find("[DIAG] XRUN") != std::string::npos || l.text.find("CallbackOutputUnderflow") != std::string::npos) {
      std::printf("[ LOAD     ]     %s\n", l.text.c_str());
    }
  }

  EXPECT_GT(reports, 60) << "the core reported too seldom to judge its gaps";
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(publications.load(), 0u);
  EXPECT_EQ(unexplained, 0) << "the core thread went longer than " << kLoadGapLimitBlocks
                            << " blocks without a pass while the JACK server kept time:\n"
                            << (failures.empty() ? std::string() : failures.front());
}

}  // namespace
}  // namespace tw
