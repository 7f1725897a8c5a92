#pragma once
// Runs a call into foreign code (a hosted plug-in's teardown) so that a fatal signal raised
// inside it returns control to the caller instead of ending the process. The fatal-signal
// handlers jump back to the innermost guarded call of the faulting thread; a fault outside any
// guarded call still takes the crash path. Only calls whose interruption leaves no lock of ours
// or of the C library held may be guarded (never the loader's dlclose).
#include <type_traits>

namespace tw::platform {

// Calls call(context) under the guard; true when it returned, false when a fatal signal hit
// inside it (the call's remaining frames are abandoned). Installs the fatal-signal handlers
// when nothing installed them yet. Any thread; nests.
bool RunFaultGuarded(void (*call)(void* context), void* context);

// RunFaultGuarded for a callable.
template <class Fn>
bool RunFaultGuardedCall(Fn&& fn) {
  return RunFaultGuarded([](void* c) { (*static_cast<std::remove_reference_t<Fn>*>(c))(); },
                         static_cast<void*>(&fn));
}

// Called first by the fatal-signal handlers: when the thread is inside a guarded call, jumps
// back to it and never returns; otherwise returns. Async-signal-safe.
void JumpBackIfFaultGuarded(int signal);

}  // namespace tw::platform
