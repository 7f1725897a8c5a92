#include "support/real_time_call_counter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

#include "runtime/core_wait.h"

// The sanitizer runtime's hooks and symbolizer; absent (null) in a build without one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out, size_t size) __attribute__((weak));

namespace tw::test {
namespace {

constexpr int kMaxFrames = 48;
constexpr size_t kSlots = 1024;

// One caller's count: the full stack at the call, filled once by the thread that claimed the
// slot; the counts are added to by every thread that makes the same call.
struct Slot {
  std::atomic<uint64_t> key{0};  // 0: free
  std::atomic<bool> filled{false};
  RtThread thread = RtThread::kNone;
  RtCall call = RtCall::kAllocation;
  const char* what = nullptr;
  int depth = 0;
  std::array<void*, kMaxFrames> frames{};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> waitNs{0};
};

std::array<Slot, kSlots> gSlots;
std::atomic<uint64_t> gLost{0};  // calls that found the table full
std::atomic<bool> gCounting{false};  // from Install() on
// The bits of a C library mutex's kind that say it inherits priority (0: no mutex does).
std::atomic<int> gPriorityInheritanceBits{0};
thread_local RtThread tMarked = RtThread::kNone;
thread_local bool tRecording = false;  // a call the recording itself makes is not counted

uint64_t KeyOf(RtThread thread, RtCall call, const char* what, void* const* frames, int depth) {
  uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(thread) << 8 | static_cast<uint64_t>(call));
  h ^= reinterpret_cast<uintptr_t>(what);
  h *= 1099511628211ull;
  for (int i = 0; i < depth; ++i) {
    h ^= reinterpret_cast<uintptr_t>(frames[i]);
    h *= 1099511628211ull;
  }
  return h | 1;
}

void Record(RtThread thread, RtCall call, uint64_t waitNs, const char* what = nullptr) {
  if (tRecording) return;
  tRecording = true;
  std::array<void*, kMaxFrames> frames{};
  const int depth = backtrace(frames.data(), kMaxFrames);
  const uint64_t key = KeyOf(thread, call, what, frames.data(), depth);
  size_t i = key % kSlots;
  bool counted = false;
  for (size_t probe = 0; probe < kSlots && !counted; ++probe, i = (i + 1) % kSlots) {
    Slot& s = gSlots[i];
    uint64_t seen = s.key.load(std::memory_order_acquire);
    if (seen == 0 && s.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
      s.thread = thread;
      s.call = call;
      s.what = what;
      s.depth = depth;
      s.frames = frames;
      s.filled.store(true, std::memory_order_release);
      seen = key;
    }
    if (seen != key) continue;
    // Another counted thread may be filling the slot it just claimed for the same call.
    while (!s.filled.load(std::memory_order_acquire)) {
    }
    s.count.fetch_add(1, std::memory_order_relaxed);
    s.waitNs.fetch_add(waitNs, std::memory_order_relaxed);
    counted = true;
  }
  if (!counted) gLost.fetch_add(1, std::memory_order_relaxed);
  tRecording = false;
}

void AllocationHook(const volatile void*, size_t) {
  const RtThread thread = RealTimeCallCounter::CountedThread();
  if (thread != RtThread::kNone) Record(thread, RtCall::kAllocation, 0);
}

void FreeHook(const volatile void*) {
  const RtThread thread = RealTimeCallCounter::CountedThread();
  if (thread != RtThread::kNone) Record(thread, RtCall::kFree, 0);
}

// A frame of code at a return address: the function and its "file:line", inlined calls first.
struct Frame {
  std::string function;
  std::string file;
  std::string line;
};

std::vector<Frame> Symbolize(void* returnAddress) {
  std::vector<Frame> out;
  // The call itself lies just before its return address.
  void* pc = static_cast<char*>(returnAddress) - 1;
  if (__sanitizer_symbolize_pc != nullptr) {
    std::array<char, 8192> text{};
    __sanitizer_symbolize_pc(pc, "%f\t%S", text.data(), text.size() - 2);
    // One frame per inlined call, each ended by a NUL; an empty one ends the list.
    for (const char* at = text.data(); *at != '\0' && at < text.data() + text.size() - 2; at += std::strlen(at) + 1) {
      const std::string entry = at;
      const size_t tab = entry.find('\t');
      Frame f;
      f.function = entry.substr(0, tab);
      const std::string where = tab == std::string::npos ? std::string() : entry.substr(tab + 1);
      const size_t colon = where.rfind(':');
      f.file = colon == std::string::npos ? where : where.substr(0, colon);
      f.line = colon == std::string::npos ? std::string() : where.substr(colon + 1);
      out.push_back(std::move(f));
    }
  }
  if (out.empty()) {
    Frame f;
    Dl_info info{};
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      f.function = status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    } else {
      char raw[32];
      std::snprintf(raw, sizeof raw, "%p", returnAddress);
      f.function = raw;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The counter's own frames: its hooks and the lock and file functions that wrap the system's.
bool IsCounterFrame(const Frame& f) {
  if (f.file.find("real_time_lock_waits.h") != std::string::npos ||
      f.file.find("real_time_file_calls.h") != std::string::npos) {
    return true;
  }
  return f.file.find("real_time_call_counter.cpp") != std::string::npos &&
         f.function.find("Exercise") == std::string::npos;
}

// Where a file of ours starts in a path: the objects of a build may come from a compiler cache
// filled in another checkout, so the paths name whichever folder that was, absolute or relative.
size_t OursAt(const std::string& file) {
  if (StartsWith(file, "/usr/") || file.find("libsanitizer") != std::string::npos) return std::string::npos;
  for (const char* folder : {"src/", "tests/"}) {
    if (StartsWith(file, folder)) return 0;
    const size_t at = file.rfind(std::string("/") + folder);
    if (at != std::string::npos) return at + 1;
  }
  return std::string::npos;
}

bool IsOurs(const Frame& f) { return OursAt(f.file) != std::string::npos; }

// "tw::CoreThread::fillPdcRouteSnapshot_() const" -> "CoreThread::fillPdcRouteSnapshot_": no
// namespace of ours, template arguments or parameter list.
std::string ShortName(const std::string& function) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    if (c == '<' && !(i > 7 && function.compare(i - 8, 8, "operator") == 0)) ++depth;
    if (depth == 0) {
      if (c == '(' && !(i > 7 && function.compare(i - 8, 8, "operator") == 0)) break;
      out += c;
    }
    if (c == '>' && depth > 0) --depth;
  }
  if (StartsWith(out, "tw::")) out.erase(0, 4);
  return out;
}

// The path below src/ (or from tests/ on) and the line.
std::string ShortFile(const Frame& f) {
  std::string file = f.file;
  const size_t at = OursAt(file);
  if (at != std::string::npos) {
    file.erase(0, at);
    if (StartsWith(file, "src/")) file.erase(0, 4);
  }
  return file + ":" + f.line;
}

std::string CallerOf(const Slot& slot) {
  std::vector<Frame> frames;
  for (int i = 0; i < slot.depth; ++i) {
    for (Frame& f : Symbolize(slot.frames[static_cast<size_t>(i)])) frames.push_back(std::move(f));
  }
  // Past the allocator's and the counter's own frames: the hooks run inside the call.
  size_t first = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (IsCounterFrame(frames[i])) first = i + 1;
  }
  // Five of the program's frames: a record's box is made two frames below the publisher, whose
  // own caller names the edit.
  std::string caller;
  int ours = 0;
  for (size_t i = first; i < frames.size() && ours < 5; ++i) {
    if (!IsOurs(frames[i])) continue;
    if (ours++ > 0) caller += " < ";
    caller += ShortName(frames[i].function) + " (" + ShortFile(frames[i]) + ")";
  }
  if (caller.empty() && first < frames.size()) caller = ShortName(frames[first].function);
  return caller.empty() ? std::string("(unknown)") : caller;
}

}  // namespace

const char* RtThreadName(RtThread thread) {
  switch (thread) {
    case RtThread::kCore:
      return "core";
    case RtThread::kCallback:
      return "callback";
    case RtThread::kOther:
      return "other";
    case RtThread::kNone:
      break;
  }
  return "none";
}

const char* RtCallName(RtCall call) {
  switch (call) {
    case RtCall::kAllocation:
      return "allocation";
    case RtCall::kFree:
      return "free";
    case RtCall::kLockWait:
      return "lock wait";
    case RtCall::kPlainLock:
      return "plain lock";
    case RtCall::kFileCall:
      return "file call";
    case RtCall::kMemoryMap:
      return "memory map";
  }
  return "?";
}

// A mutex made with and one made without priority inheritance differ in the bits of their kind
// (the C library's own field) that say so. Learnt from the library rather than assumed; 0 where
// the system refuses such a mutex, as runtime/pi_mutex.h then makes plain ones.
int LearnPriorityInheritanceBits() {
  pthread_mutexattr_t plainAttributes;
  pthread_mutexattr_t inheritingAttributes;
  pthread_mutexattr_init(&plainAttributes);
  pthread_mutexattr_init(&inheritingAttributes);
  int bits = 0;
  pthread_mutex_t plain;
  pthread_mutex_t inheriting;
  if (pthread_mutexattr_setprotocol(&inheritingAttributes, PTHREAD_PRIO_INHERIT) == 0 &&
      pthread_mutex_init(&plain, &plainAttributes) == 0) {
    if (pthread_mutex_init(&inheriting, &inheritingAttributes) == 0) {
      bits = plain.__data.__kind ^ inheriting.__data.__kind;
      pthread_mutex_destroy(&inheriting);
    }
    pthread_mutex_destroy(&plain);
  }
  pthread_mutexattr_destroy(&plainAttributes);
  pthread_mutexattr_destroy(&inheritingAttributes);
  return bits;
}

bool RealTimeCallCounter::Install() {
  static const bool installed = [] {
    gPriorityInheritanceBits.store(LearnPriorityInheritanceBits(), std::memory_order_relaxed);
    // The system's stack walker loads its unwinder on first use, allocating: not inside a hook.
    std::array<void*, 4> frames{};
    backtrace(frames.data(), static_cast<int>(frames.size()));
    gCounting.store(true, std::memory_order_release);
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
    return __sanitizer_install_malloc_and_free_hooks(&AllocationHook, &FreeHook) != 0;
  }();
  return installed;
}

void RealTimeCallCounter::MarkThisThread(RtThread thread) { tMarked = thread; }

RtThread RealTimeCallCounter::CountedThread() {
  if (!gCounting.load(std::memory_order_relaxed)) return RtThread::kNone;
  if (tMarked != RtThread::kNone) return tMarked;
  return IsCoreWaitThread() ? RtThread::kCore : RtThread::kNone;
}

void RealTimeCallCounter::NoteLockWait(RtThread thread, uint64_t waitNs) { Record(thread, RtCall::kLockWait, waitNs); }

void RealTimeCallCounter::NoteCall(RtThread thread, RtCall call, const char* what) { Record(thread, call, 0, what); }

bool RealTimeCallCounter::InheritsPriority(const pthread_mutex_t& mutex) {
  const int bits = gPriorityInheritanceBits.load(std::memory_order_relaxed);
  return bits != 0 && (mutex.__data.__kind & bits) == bits;
}

std::vector<RtCallRow> RealTimeCallCounter::Take() {
  std::map<std::tuple<RtThread, RtCall, std::string, std::string>, RtCallRow> merged;
  for (Slot& s : gSlots) {
    if (!s.filled.load(std::memory_order_acquire)) continue;
    const uint64_t count = s.count.exchange(0, std::memory_order_relaxed);
    const uint64_t waitNs = s.waitNs.exchange(0, std::memory_order_relaxed);
    if (count == 0) continue;
    const std::string caller = CallerOf(s);
    const std::string what = s.what ? s.what : "";
    RtCallRow& row = merged[{s.thread, s.call, what, caller}];
    row.thread = s.thread;
    row.call = s.call;
    row.what = what;
    row.caller = caller;
    row.count += count;
    row.waitNs += waitNs;
  }
  std::vector<RtCallRow> rows;
  for (auto& [key, row] : merged) rows.push_back(std::move(row));
  const uint64_t lost = gLost.exchange(0, std::memory_order_relaxed);
  if (lost > 0) rows.push_back({RtThread::kOther, RtCall::kAllocation, lost, 0, "", "(calls the full table lost)"});
  std::stable_sort(rows.begin(), rows.end(), [](const RtCallRow& a, const RtCallRow& b) {
    return std::tie(a.thread, b.count, a.call) < std::tie(b.thread, a.count, b.call);
  });
  return rows;
}

uint64_t RealTimeCallCounter::Total(const std::vector<RtCallRow>& rows, RtThread thread, RtCall call) {
  uint64_t total = 0;
  for (const RtCallRow& row : rows) {
    if (row.thread == thread && row.call == call) total += row.count;
  }
  return total;
}

std::string RealTimeCallCounter::Format(const std::vector<RtCallRow>& rows, const std::string& prefix) {
  std::ostringstream out;
  if (rows.empty()) out << prefix << "(none)\n";
  for (const RtCallRow& row : rows) {
    char head[96];
    std::snprintf(head, sizeof head, "%-8s %-10s %7llu", RtThreadName(row.thread), RtCallName(row.call),
                  static_cast<unsigned long long>(row.count));
    out << prefix << head;
    if (row.call == RtCall::kLockWait) {
      char wait[48];
      std::snprintf(wait, sizeof wait, " (%.3f ms waited)", static_cast<double>(row.waitNs) / 1e6);
      out << wait;
    }
    out << "  ";
    if (!row.what.empty()) out << row.what << ": ";
    out << row.caller << '\n';
  }
  return out.str();
}

__attribute__((noinline)) void RealTimeCallCounter::Exercise(std::mutex& held) {
  char* volatile block = new char[64];
  block[0] = 1;
  delete[] block;
  held.lock();
  held.unlock();
  struct stat root {};
  ::stat("/", &root);
}

bool RealTimeCallCounter::Exercised(const std::vector<RtCallRow>& rows, RtThread thread) {
  bool seen[std::size(kAllRtCalls)] = {};
  for (const RtCallRow& row : rows) {
    const auto kind = static_cast<size_t>(row.call);
    if (row.thread == thread && kind < std::size(seen) &&
        row.caller.find("RealTimeCallCounter::Exercise") != std::string::npos) {
      seen[kind] = true;
    }
  }
  return std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; });
}

}  // namespace tw::test
