#pragma once
// Callbacks on GLib's default main context (the UI loop): a watch on a file descriptor and a
// repeating timer. Each returns a source id (never 0) that RemoveGlibSource removes; the
// callable is destroyed with its source. UI thread.
#include <cstdint>
#include <functional>

namespace tw::platform {

// Calls `onReady` each time `fd` is readable (or hung up / in error).
unsigned AddFdWatch(int fd, std::function<void()> onReady);
// Calls `onTimer` every `milliseconds` (at least 1).
unsigned AddRepeatingTimer(uint64_t milliseconds, std::function<void()> onTimer);
// Removes a source added above; nothing for 0 or an id already gone.
void RemoveGlibSource(unsigned id);

}  // namespace tw::platform
