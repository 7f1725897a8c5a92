// A program of the sanitizer build that itself releases a shared pointer a weak one watches (so
// it carries its own checked copy of that release path), then calls a library built without
// RTTI that does the same. It must exit 0: the library's release runs the library's own code,
// never the program's checked copy, whose type check cannot know a control block without type
// information and would stop the program.
#include <memory>

extern "C" int TwNoRttiLibraryReleaseWatchedObject();

namespace {

struct Watched {
  virtual ~Watched() = default;
};

}  // namespace

int main() {
  auto owner = std::make_shared<Watched>();
  const std::weak_ptr<Watched> watcher = owner;
  owner.reset();
  if (!watcher.expired()) return 2;
  return TwNoRttiLibraryReleaseWatchedObject();
}
