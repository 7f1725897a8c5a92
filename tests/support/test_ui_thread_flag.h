#pragma once
// The thread a test counts as the UI thread: a fixture sets the flag on its own thread and
// publishes TestIsUiThread as the runtime's UI-thread hook.
namespace tw::test {

inline thread_local bool tIsUiThread = false;
inline bool TestIsUiThread() { return tIsUiThread; }

}  // namespace tw::test
