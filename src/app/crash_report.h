#pragma once
// Crash reports, terminate handling and the once-only emergency audio stop. A fatal signal
// leaves one text report in the "CrashReports" folder of the per-user folder, stops the audio
// stream and ends the process with exit code 1; SIGINT and SIGTERM first ask for a normal quit.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

class AudioServer;

// Asks the UI loop for a normal quit; called on a watcher thread, never inside a handler.
using QuitRequestFunction = void (*)();
// Replaces the emergency stop's work in tests.
using EmergencyStopFunction = void (*)();

// Process entry, before anything else: finds the per-user folder (the private temporary folder
// when there is none), creates "Tarnwick/CrashReports" below it, pre-computes the texts the
// report needs, gives this thread an alternate signal stack and installs the entry-time fault
// handlers (report, then the system's default handling). UI thread; true when reports can be
// written.
bool PrepareCrashReporting();
// True once PrepareCrashReporting found its folder. Any thread.
bool IsCrashReportingReady();
// The "CrashReports" folder (UTF-8); empty while not ready. Any thread after preparation.
std::string GetCrashReportFolder();
// False: this system has no minidump writer, so every report says so.
bool IsMiniDumpWriterAvailable();

// Registers, in this order: the emergency-stop target, the terminate handler, the fault signal
// handlers (report, emergency stop, exit code 1) replacing the entry-time ones, the SIGINT and
// SIGTERM handlers (the first one calls quitRequest, a second one stops audio and ends the
// process with code 1) and an exit-time handler that stops audio. Either argument may be null;
// without quitRequest a termination signal ends the process at once. UI thread, from
// MyApp::Initialize.
void InstallAppCrashHandlers(AudioServer* stopTarget, QuitRequestFunction quitRequest);
// Replace the targets given to InstallAppCrashHandlers. Any thread.
void SetEmergencyStopTarget(AudioServer* stopTarget);
void SetTerminationQuitRequest(QuitRequestFunction quitRequest);
// Makes the emergency stop call stop instead of stopping the target (null restores). Tests.
void SetEmergencyStopFunctionForTesting(EmergencyStopFunction stop);

// Writes the text report of a fault (code = the signal number, address = the faulting
// instruction) once per process, with async-signal-safe calls only; never overwrites a file.
// Returns true when this call wrote it; false when not ready, already written, a name does not
// fit or the file could not be created.
bool WriteNativeExceptionReport(uint32_t code, uintptr_t address);

// The code an escaped C++ exception's report carries, the one native tools give such exceptions.
constexpr uint32_t kEscapedExceptionCode = 0xE06D7363u;
// The run step's guard: reports an exception that escaped the run step like a fault, with
// kEscapedExceptionCode and no fault address, under the same once-per-process rule. UI thread,
// inside the catch and before the run step's clean-up; true when this call wrote the report.
bool WriteEscapedExceptionReport();

// Once-only audio stop: pauses the target's engine with a normal stream stop, closes its stream
// and terminates PortAudio; ends the process with code 1 when that does not finish within the
// deadline. Later calls do nothing. Any thread, fatal-signal handlers included.
void EmergencyStopAudio();
// The EmergencyStop hook and exit-time handler: EmergencyStopAudio.
void EmergencyStopAudioHook();
// The terminate handler: EmergencyStopAndAbort.
[[noreturn]] void OnTerminate();
[[noreturn]] void EmergencyStopAndAbort();
// A signal that ends the process at once: EmergencyStopAudio, then _exit(1) without exit-time
// handlers or stream flushes.
[[noreturn]] void OnFatalSignal(int signal);

// Pieces of the report, kept free of allocation and locks so the signal path can use them.
struct CrashLocalTime {
  unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// Calendar time of unixSeconds shifted by utcOffsetSeconds (proleptic Gregorian).
CrashLocalTime CrashLocalTimeFromUnix(int64_t unixSeconds, int64_t utcOffsetSeconds);

struct CrashReportFacts {
  const char* version = "";
  uint32_t code = 0;
  uintptr_t address = 0;
  const char* modulePath = nullptr;  // null or empty: "(unknown)"
  unsigned long processId = 0;
  unsigned long threadId = 0;
  bool minidumpSaved = false;
};
// Formats the nine report lines into out (NUL-terminated); returns the length, 0 when the
// text does not fit capacity.
size_t FormatNativeExceptionReport(const CrashReportFacts& facts, char* out, size_t capacity);
// "<folder>/Tarnwick_<version>_YYYYMMDD_HHMMSS_<pid>_<tid>" into out; 0 when it does not fit.
size_t FormatCrashReportBaseName(const char* folder, const char* version, const CrashLocalTime& t,
                                 unsigned long processId, unsigned long threadId, char* out,
                                 size_t capacity);
// Creates path as a new file (never replacing one, never following a link) and writes text.
// False when the file exists or cannot be written completely. Async-signal-safe.
bool WriteCrashReportFile(const char* path, const char* text, size_t length);

}  // namespace tw
