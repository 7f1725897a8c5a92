/*
 * Loads the MP4 writer's shared library on demand and opens writers through its single entry
 * function. The entry is cached together with the path it came from, in one process-wide state
 * behind a mutex. Setting another path loads nothing by itself; the next open sees that the paths
 * differ and loads again.
 */
#include "video/mp4_writer_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "runtime/log.h"
#include "video/mp4_writer_entry.h"

namespace tw {
namespace {

struct Mp4WriterModuleState {
  std::mutex mutex;
  std::string path;  // empty: beside the program
  std::string loadedPath;
  Mp4WriterOpenFunction open = nullptr;  // the entry of the module at loadedPath
};

Mp4WriterModuleState& ModuleState() {
  static Mp4WriterModuleState state;
  return state;
}

std::string ModuleBesideProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the program's own path cannot be read, the bare file name is returned, and dlopen then
  // looks for it in its library search path.
  if (ec) return kMp4WriterModuleFileName;
  return (self.parent_path() / kMp4WriterModuleFileName).string();
}

// The lock is held during loading, so two first callers cannot both load.
Mp4WriterOpenFunction LoadMp4WriterEntry() {
  Mp4WriterModuleState& state = ModuleState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string path = state.path.empty() ? ModuleBesideProgram() : state.path;
  if (state.open != nullptr && path == state.loadedPath) return state.open;
  // Dropped before the attempt, so that after a failure the next call tries again instead of using
  // the old module's entry.
  state.open = nullptr;
  // Never unloaded: the encoders' libraries keep process-wide state of their own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string error;
  if (handle == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : "dlopen failed";
  } else {
    state.open = reinterpret_cast<Mp4WriterOpenFunction>(::dlsym(handle, kMp4WriterEntryName));
    if (state.open == nullptr) {
      const char* text = ::dlerror();
      error = text != nullptr ? text : "no entry point";
      ::dlclose(handle);
    }
  }
  if (state.open == nullptr) {
    TW_LOG(1, 1) << "[VIDEO] MP4 writer not loaded path=" << path << " error=" << error << '\n';
    throw std::runtime_error(kMp4WriterUnavailable);
  }
  state.loadedPath = path;
  TW_LOG(2, 2) << "[VIDEO] MP4 writer loaded path=" << path << '\n';
  return state.open;
}

}  // namespace

std::unique_ptr<VideoRunEncoder> OpenMp4WriterFromModule(const VideoEncoderRequest& request) {
  // The lock is already released here, so a slow opening does not block SetMp4WriterModulePath.
  return std::unique_ptr<VideoRunEncoder>(LoadMp4WriterEntry()(request));
}

void SetMp4WriterModulePath(const std::string& path) {
  Mp4WriterModuleState& state = ModuleState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.path = path;
}

}  // namespace tw
