/*
 * Leaves a text report for a fault or an escaped exception and stops audio once on the way out of
 * the process. PrepareCrashReporting must run first: it fills the fixed folder and version buffers
 * and sets the ready flag that the report writer checks, so a handler needs no allocation to name
 * and format its report. InstallAppCrashHandlers later swaps the entry-time fault handlers for
 * ones that also stop audio. Atomic flags shared by the handlers, hooks and exit handler keep the
 * report and the stop to one run each, whichever thread comes first.
 */
#include "app/crash_report.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/audio_server.h"
#include "engine/port_audio_startup.h"
#include "engine/port_audio_api.h"
#include "platform/fatal_signals.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"

namespace tw {
namespace {

constexpr size_t kFolderCapacity = 4096;
// The 128 extra bytes hold the file name after the longest folder: prefix, a version of up to 31
// characters, date, time, two ids and the NUL.
constexpr size_t kNameCapacity = kFolderCapacity + 128;
constexpr size_t kModulePathLimit = 1040;
constexpr size_t kReportCapacity = 1500;
// Long enough for a stream stop that waits out its callback, short enough that a hung driver
// cannot keep a dead process alive.
constexpr unsigned kEmergencyStopSeconds = 2;

// Written once on the UI thread before other threads exist; only read afterwards.
char crashReportFolder[kFolderCapacity];
char crashVersionText[32];
std::atomic<bool> crashReportsReady{false};
// Taken ahead of time, because localtime_r is not async-signal-safe and the report may be written
// inside a handler.
std::atomic<long> utcOffsetSeconds{0};

// Set by the first attempt to write a report and not cleared, even when that attempt fails.
std::atomic<bool> crashReportWritten{false};
std::atomic<bool> emergencyStopDone{false};
std::atomic<AudioServer*> emergencyStopTarget{nullptr};
std::atomic<EmergencyStopFunction> emergencyStopForTesting{nullptr};
std::atomic<QuitRequestFunction> terminationQuitRequest{nullptr};
// Kernel id of the thread handling a fatal signal; 0 while none.
std::atomic<long> fatalSignalOwner{0};
std::atomic<bool> exitHandlerRegistered{false};

const char kDebuggerLine[] = "[DIAG] Unhandled native exception; see Tarnwick CrashReports.\n";

// Appends into a fixed buffer; any overflow marks the whole text as not fitting.
class FixedText {
 public:
  FixedText(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ > 0) out_[0] = '\0';
  }
  FixedText& text(const char* s) {
    while (*s) put(*s++);
    return *this;
  }
  // Digits come out lowest first, so they are collected, padded with zeros and then put in
  // reverse. The do loop gives zero one digit: decimal(7, 2) writes "07" and decimal(0) writes
  // "0".
  FixedText& decimal(unsigned long long v, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < minDigits && n < static_cast<int>(sizeof(digits))) digits[n++] = '0';
    while (n > 0) put(digits[--n]);
    return *this;
  }
  // Works like decimal with four bits per digit: hex(11, 8, true) writes "0000000B".
  FixedText& hex(unsigned long long v, int minDigits, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[20];
    int n = 0;
    do {
      digits[n++] = alphabet[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n < minDigits && n < static_cast<int>(sizeof(digits))) digits[n++] = '0';
    while (n > 0) put(digits[--n]);
    return *this;
  }
  // The length written, or 0 when the text did not fit (with the terminating NUL).
  size_t finish() const {
    // The length test also covers a capacity of 0, where there is no byte for the NUL.
    if (overflow_ || length_ >= capacity_) return 0;
    out_[length_] = '\0';
    return length_;
  }

 private:
  void put(char c) {
    // One byte stays reserved for the NUL: with a capacity of 5, four characters fit and the fifth
    // sets the overflow mark.
    if (length_ + 1 < capacity_) {
      out_[length_++] = c;
    } else {
      overflow_ = true;
    }
  }
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
};

bool CopyText(char* out, size_t capacity, const std::string& text) {
  if (text.size() + 1 > capacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

void RefreshUtcOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local)) utcOffsetSeconds.store(local.tm_gmtoff);
}

bool IsFaultSignal(int signal) {
  for (int s : platform::kFatalSignals) {
    if (s == signal) return true;
  }
  return false;
}

// Lets exactly one thread handle a fault. A fault inside that handling ends the process at
// once; a fault on another thread waits for the owner to end the process.
void ClaimFatalSignal() {
  const long self = platform::CurrentThreadId();
  long expected = 0;
  // On failure the exchange puts the current owner's id into expected, which the next line
  // compares with this thread.
  if (fatalSignalOwner.compare_exchange_strong(expected, self)) return;
  if (expected == self) ::_exit(1);
  for (;;) ::pause();
}

// Entry-time handling leaves audio alone. Raising the signal again with its default action lets
// the process end as the system would end it.
void EntryFaultHandler(int signal, siginfo_t* info, void* context) {
  WriteNativeExceptionReport(static_cast<uint32_t>(signal),
                             platform::FaultInstructionAddress(info, context));
  platform::RestoreDefaultAndReraise(signal);
}

void AppFaultHandler(int signal, siginfo_t* info, void* context) {
  // The claim comes first so that a second faulting thread waits instead of ending the process in
  // the middle of the report. The report comes before the audio stop, because the stop may run
  // into its deadline and end the process there.
  ClaimFatalSignal();
  WriteNativeExceptionReport(static_cast<uint32_t>(signal),
                             platform::FaultInstructionAddress(info, context));
  EmergencyStopAudio();
  ::_exit(1);
}

void OnFirstTerminationSignal(int signal) {
  QuitRequestFunction quit = terminationQuitRequest.load();
  // OnFatalSignal does not return, so the call below is reached only with a non-null function.
  if (!quit) OnFatalSignal(signal);
  quit();
}

void OnLaterTerminationSignal(int signal) { OnFatalSignal(signal); }

}  // namespace

bool PrepareCrashReporting() {
  // Not ready while the buffers are being filled; the flag is set again only once folder and
  // version text are both complete.
  crashReportsReady.store(false);
  crashReportFolder[0] = '\0';
  RefreshUtcOffset();

  std::filesystem::path base = platform::GetLocalAppDataRoot();
  // A root too long for the fixed buffer is treated like a missing one and replaced by the private
  // temporary folder.
  if (base.empty() || base.string().size() >= kFolderCapacity) base = platform::GetPrivateTempFolder();
  bool ready = !base.empty();
  if (ready) {
    // A crash report holds memory contents and paths: only this user may read them.
    const std::filesystem::path folder = base / "Tarnwick" / "CrashReports";
    std::string error;
    // The outer folder has to exist before the inner one, and the chain stops at the first
    // failure.
    ready = platform::EnsureUserOnlyFolder((base / "Tarnwick").string(), error) &&
            platform::EnsureUserOnlyFolder(folder.string(), error) &&
            CopyText(crashReportFolder, sizeof(crashReportFolder), folder.string()) &&
            CopyText(crashVersionText, sizeof(crashVersionText), TARNWICK_VERSION_TEXT);
  }
  if (!ready) crashReportFolder[0] = '\0';
  crashReportsReady.store(ready);

  // The alternate stack comes before the handlers, since a fault from an exhausted stack could not
  // run one on the normal stack. Both are set up even when no folder was found; the report is then
  // skipped and the default handling still follows.
  platform::EnsureAlternateSignalStack();
  platform::InstallFatalSignalHandlers(EntryFaultHandler);
  return ready;
}

bool IsCrashReportingReady() { return crashReportsReady.load(); }

std::string GetCrashReportFolder() { return crashReportsReady.load() ? crashReportFolder : ""; }

bool IsMiniDumpWriterAvailable() { return false; }

void InstallAppCrashHandlers(AudioServer* stopTarget, QuitRequestFunction quitRequest) {
  RefreshUtcOffset();
  // Both targets are stored before any handler that reads them is installed, so a signal arriving
  // at once finds them.
  emergencyStopTarget.store(stopTarget);
  terminationQuitRequest.store(quitRequest);
  std::set_terminate(OnTerminate);
  platform::EnsureAlternateSignalStack();
  platform::InstallFatalSignalHandlers(AppFaultHandler);
  platform::InstallTerminationSignalHandlers(OnFirstTerminationSignal, OnLaterTerminationSignal);
  // The exchange keeps a repeated call from registering the exit handler twice.
  if (!exitHandlerRegistered.exchange(true)) std::atexit(EmergencyStopAudioHook);
}

void SetEmergencyStopTarget(AudioServer* stopTarget) { emergencyStopTarget.store(stopTarget); }

void SetEmergencyStopFunctionForTesting(EmergencyStopFunction stop) { emergencyStopForTesting.store(stop); }

void SetTerminationQuitRequest(QuitRequestFunction quitRequest) {
  terminationQuitRequest.store(quitRequest);
}

bool WriteNativeExceptionReport(uint32_t code, uintptr_t address) {
  if (!crashReportsReady.load()) return false;
  bool expected = false;
  // Claims the single report before any work. A later failure does not give the claim back, so
  // further calls return false.
  if (!crashReportWritten.compare_exchange_strong(expected, true)) return false;

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const CrashLocalTime t = CrashLocalTimeFromUnix(now.tv_sec, utcOffsetSeconds.load());
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  const unsigned long tid = static_cast<unsigned long>(platform::CurrentThreadId());

  char base[kNameCapacity];
  char textPath[kNameCapacity + 8];
  if (FormatCrashReportBaseName(crashReportFolder, crashVersionText, t, pid, tid, base, sizeof(base)) == 0)
    return false;
  if (FixedText(textPath, sizeof(textPath)).text(base).text(".txt").finish() == 0) return false;

  char module[kModulePathLimit + 1];
  // An address of 0, as an escaped exception passes, skips the lookup and the module line reads
  // "(unknown)".
  const size_t moduleLength = address ? platform::FindMappedFilePath(address, module, sizeof(module)) : 0;

  CrashReportFacts facts;
  facts.version = crashVersionText;
  facts.code = code;
  facts.address = address;
  facts.modulePath = moduleLength > 0 ? module : nullptr;
  facts.processId = pid;
  facts.threadId = tid;
  facts.minidumpSaved = false;
  char report[kReportCapacity];
  const size_t length = FormatNativeExceptionReport(facts, report, sizeof(report));
  bool written = false;
  if (length > 0) written = WriteCrashReportFile(textPath, report, length);
  // The stderr line goes out even when the file could not be written.
  platform::WriteToStderr(kDebuggerLine);
  return written;
}

bool WriteEscapedExceptionReport() { return WriteNativeExceptionReport(kEscapedExceptionCode, 0); }

void EmergencyStopAudio() {
  // A second caller returns at once, possibly while the first is still stopping audio.
  if (emergencyStopDone.exchange(true)) return;
  // Armed before the first call that can block, so a hang in any step below ends the process with
  // code 1.
  platform::ArmEmergencyDeadline(kEmergencyStopSeconds, 1);
  if (EmergencyStopFunction stop = emergencyStopForTesting.load()) {
    stop();
  } else {
    if (AudioServer* server = emergencyStopTarget.load()) {
      // The engine is paused and its stream closed before the library under it is terminated.
      server->pause_engine(false);
      server->stop_audio();
    }
    // The library must not be terminated while its early initialisation still runs.
    WaitForPortAudioInitialization();
    PortAudioApi().terminate();
  }
  // Disarmed so that a process still running its normal exit is not ended by the deadline.
  platform::DisarmEmergencyDeadline();
}

void EmergencyStopAudioHook() { EmergencyStopAudio(); }

void OnTerminate() { EmergencyStopAndAbort(); }

void EmergencyStopAndAbort() {
  // Audio is stopped here because abort does not run exit-time handlers.
  EmergencyStopAudio();
  std::abort();
}

void OnFatalSignal(int signal) {
  // Only fault signals compete for ownership; a termination signal goes straight to the stop.
  if (IsFaultSignal(signal)) ClaimFatalSignal();
  EmergencyStopAudio();
  ::_exit(1);
}

CrashLocalTime CrashLocalTimeFromUnix(int64_t unixSeconds, int64_t utcOffset) {
  const int64_t local = unixSeconds + utcOffset;
  int64_t days = local / 86400;
  int64_t secondsOfDay = local % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // second this gives 86399 on day -1, which is 1969-12-31 23:59:59.
  if (secondsOfDay < 0) {
    secondsOfDay += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (era-based, valid for the proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  // Days now count from 0000-03-01 and split into eras of 400 years, 146097 days each. Subtracting
  // 146096 first makes the division round down for negative days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Years start in March here, so a leap day is the last day of its year. Example: 2000-02-29 is
  // day 11016, so z is 730484, era 4, doe 146096, yoe 399 and doy 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March span 153 days, which gives the month without a table. The example
  // continues with mp 11, day 365 - 337 + 1 = 29 and month 2.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 399 + 1600 + 1 =
  // 2000.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  CrashLocalTime t;
  t.year = static_cast<unsigned>(year);
  t.month = static_cast<unsigned>(month);
  t.day = static_cast<unsigned>(day);
  t.hour = static_cast<unsigned>(secondsOfDay / 3600);
  t.minute = static_cast<unsigned>(secondsOfDay % 3600 / 60);
  t.second = static_cast<unsigned>(secondsOfDay % 60);
  return t;
}

size_t FormatNativeExceptionReport(const CrashReportFacts& facts, char* out, size_t capacity) {
  FixedText text(out, capacity);
  text.text("Tarnwick native exception report\n");
  text.text("Version: ").text(facts.version ? facts.version : "").text("\n");
  text.text("Exception code: 0x").hex(facts.code, 8, true).text("\n");
  // The C library's %p form: lower-case hexadecimal after "0x", "(nil)" for a null address.
  text.text("Fault address: ");
  if (facts.address) {
    text.text("0x").hex(facts.address, 1, false);
  } else {
    text.text("(nil)");
  }
  text.text("\n");
  const bool knownModule = facts.modulePath && facts.modulePath[0] != '\0';
  text.text("Faulting module: ").text(knownModule ? facts.modulePath : "(unknown)").text("\n");
  text.text("Process ID: ").decimal(facts.processId).text("\n");
  text.text("Thread ID: ").decimal(facts.threadId).text("\n");
  text.text("Minidump: ").text(facts.minidumpSaved ? "saved alongside this report" : "unavailable").text("\n");
  text.text("Note: minidumps may include private data from process memory.\n");
  // The appends above are not checked one by one; a single overflow among them makes this return
  // 0.
  return text.finish();
}

size_t FormatCrashReportBaseName(const char* folder, const char* version, const CrashLocalTime& t,
                                 unsigned long processId, unsigned long threadId, char* out,
                                 size_t capacity) {
  FixedText text(out, capacity);
  text.text(folder ? folder : "").text("/Tarnwick_").text(version ? version : "").text("_");
  // Fixed widths keep the fields aligned: 5 March 2024, 07:08:09 becomes "20240305_070809".
  text.decimal(t.year, 4).decimal(t.month, 2).decimal(t.day, 2).text("_");
  text.decimal(t.hour, 2).decimal(t.minute, 2).decimal(t.second, 2).text("_");
  text.decimal(processId).text("_").decimal(threadId);
  return text.finish();
}

bool WriteCrashReportFile(const char* path, const char* text, size_t length) {
  // Mode 0600 lets only the owner read the report.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    // A signal may interrupt the write before any byte is taken; that is retried, not counted as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes also ends the loop, which could otherwise spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take only part of the text, so the next one continues after it.
    text += n;
    length -= static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace tw
