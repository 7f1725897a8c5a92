#pragma once
// POSIX signal plumbing for crash reports and for the termination signals: handlers on an
// alternate stack, the time bound of the emergency stop, and async-signal-safe helpers that
// the crash path uses to describe a fault.
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace tw::platform {

// The signals that mean the process is broken (in installation order).
inline constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS};

using FatalSignalHandler = void (*)(int signal, siginfo_t* info, void* context);
using TerminationHandler = void (*)(int signal);

// Gives the calling thread an alternate signal stack (once per process), so that a stack
// overflow on that thread still reaches the handler. UI thread; true when the stack is set.
bool EnsureAlternateSignalStack();

// Installs handler for every signal of kFatalSignals with SA_SIGINFO and SA_ONSTACK; while it
// runs, every fatal signal (its own too) stays deliverable, so that a fault inside the handler
// re-enters it instead of killing the process silently. A fault inside a guarded call
// (fault_guard.h) jumps back to that call before handler runs. Any thread; false when any
// sigaction failed.
bool InstallFatalSignalHandlers(FatalSignalHandler handler);

// Installs the handlers with no crash handler of their own (a fault outside a guarded call
// takes the signal's default action) unless InstallFatalSignalHandlers ran already. Any thread.
void EnsureFatalSignalTrampoline();

// Restores the default action of signal and raises it again; called from a handler, the
// signal is delivered once the handler returns. Async-signal-safe.
void RestoreDefaultAndReraise(int signal);

// Installs the SIGINT and SIGTERM handlers. The first of these signals runs firstSignal on a
// watcher thread (never inside the handler, so it may post to other threads and lock); every
// later one calls laterSignal inside the handler. Either may be null: a null firstSignal
// treats the first signal like a later one; a null laterSignal ends the process with code 1.
// Installing again replaces both callbacks and keeps the count. False when the pipe, the
// thread or a sigaction could not be made.
bool InstallTerminationSignalHandlers(TerminationHandler firstSignal, TerminationHandler laterSignal);

// Number of SIGINT/SIGTERM received since installation. Any thread.
int TerminationSignalCount();

// Ends the process with exitCode when the deadline passes before DisarmEmergencyDeadline:
// SIGALRM's handler calls _exit. Async-signal-safe.
void ArmEmergencyDeadline(unsigned seconds, int exitCode);
void DisarmEmergencyDeadline();

// The instruction address of a fault: the interrupted program counter from the signal
// context, else the fault's data address, else 0. Async-signal-safe.
uintptr_t FaultInstructionAddress(const siginfo_t* info, const void* context);

// Copies into out (NUL-terminated) the file path of the mapping in /proc/self/maps that
// contains address; returns its length, or 0 when no file-backed mapping holds it or the path
// does not fit. Only open/read/close; async-signal-safe.
size_t FindMappedFilePath(uintptr_t address, char* out, size_t capacity);

// The kernel id of the calling thread. Async-signal-safe.
long CurrentThreadId();

// Writes text to stderr with write(2), retrying short writes. Async-signal-safe.
void WriteToStderr(const char* text);

}  // namespace tw::platform
