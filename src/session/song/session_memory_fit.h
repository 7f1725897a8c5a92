#pragma once
// How large a new session the machine can hold: every cell makes its pool of empty slots, so a
// session's memory grows with tracks x scenes. A count asked for beyond that is lowered.
#include <cstdint>
#include <vector>

namespace tw {

struct SessionFit {
  int tracks = 0;
  int scenes = 0;
};

// The counts that fit `budgetBytes`. `trackCellBytes` holds what one cell of each wanted track
// costs, in build order; `fixedRowBytes` what the cells of the columns every session has (the
// Return tracks) cost per scene. Scenes are lowered first, to no fewer than 1; when even one
// scene does not fit, the tracks are cut from the end until it does. A scene count of 0 or less
// is left as it is. Any thread.
SessionFit FitSessionToMemory(const std::vector<uint64_t>& trackCellBytes, uint64_t fixedRowBytes, int scenes,
                              uint64_t budgetBytes);

// The memory a new session may take: half of what the machine has available (MemAvailable of
// /proc/meminfo, else the physical pages), so that clips, plug-ins and the rest keep room.
// Any thread.
uint64_t SessionMemoryBudgetBytes();

}  // namespace tw
