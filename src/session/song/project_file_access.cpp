/*
 * Keeps one process-wide table of function pointers behind a mutex and hands it out by value, so
 * callers use their copy after the lock is released.
 */
#include "session/song/project_file_access.h"

#include <mutex>

namespace tw {
namespace {

std::mutex g_accessMutex;
ProjectFileAccess g_access;  // guarded by g_accessMutex

}  // namespace

void InstallProjectFileAccess(const ProjectFileAccess& access) {
  std::lock_guard<std::mutex> lock(g_accessMutex);
  g_access = access;
}

ProjectFileAccess GetProjectFileAccess() {
  std::lock_guard<std::mutex> lock(g_accessMutex);
  return g_access;
}

}  // namespace tw
