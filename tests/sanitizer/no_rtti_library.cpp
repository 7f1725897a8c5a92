// A library built the way some system libraries are, without RTTI (the web view's script engine
// is one): it lets go of the last owner of an object that a weak reference still watches, which
// takes the standard library's out-of-line release path.
#include <memory>

extern "C" __attribute__((visibility("default"))) int TwNoRttiLibraryReleaseWatchedObject() {
  auto owner = std::make_shared<int>(7);
  const std::weak_ptr<int> watcher = owner;
  owner.reset();
  return watcher.expired() ? 0 : 1;
}
