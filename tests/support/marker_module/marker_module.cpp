// Records that it ran the moment a loader maps it, before any entry point is looked up. It also
// carries the entry points of both plug-in kinds, so that only a refusal keeps it from going on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void RecordThatTheModuleRan() {
  const char* path = std::getenv("TW_TEST_MARKER_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char text[] = "ran\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, text, sizeof text - 1);
  ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* GetPluginFactory() { return nullptr; }
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*) { return nullptr; }
