/*
 * Limits a new session's tracks and scenes to a memory budget, and derives that budget from the
 * machine. The fit counts in rows, a row being one scene's cells across the tracks.
 */
#include "session/song/session_memory_fit.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tw {

SessionFit FitSessionToMemory(const std::vector<uint64_t>& trackCellBytes, uint64_t fixedRowBytes, int scenes,
                              uint64_t budgetBytes) {
  SessionFit fit;
  fit.tracks = static_cast<int>(trackCellBytes.size());
  fit.scenes = scenes;
  uint64_t rowBytes = fixedRowBytes;
  for (uint64_t cell : trackCellBytes) rowBytes += cell;
  if (rowBytes == 0 || scenes <= 0) return fit;
  const uint64_t scenesThatFit = budgetBytes / rowBytes;
  if (scenesThatFit >= static_cast<uint64_t>(fit.scenes)) return fit;
  // With a budget of 100, cells of 60, 50 and 30 and a fixed 10, a row costs 150 and 0 scenes fit.
  // Scenes become 1, then dropping 30 and 50 leaves a row of 70 with one track.
  fit.scenes = static_cast<int>(std::max<uint64_t>(1, scenesThatFit));
  // Not even one scene of every wanted track fits: keep the tracks that do.
  while (fit.tracks > 0 && rowBytes > budgetBytes) {
    rowBytes -= trackCellBytes[static_cast<size_t>(--fit.tracks)];
  }
  return fit;
}

uint64_t SessionMemoryBudgetBytes() {
  uint64_t available = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") {
      available = kb * 1024;
      break;
    }
    // Skips the unit after the number, which would otherwise be read as the next key and end the
    // loop.
    meminfo.ignore(256, '\n');
  }
  if (available == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) available = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }
  return available / 2;
}

}  // namespace tw
