#pragma once
// Lets a test leave a SeqLockCell as a writer stopped half-way through a write would leave it.
#include "queue/seq_lock_cell.h"

namespace tw {

struct SeqLockCellTestAccess {
  // Makes the counter odd without storing anything: every read from now on meets a write in
  // progress that never ends.
  template <typename T>
  static void open_write_forever(SeqLockCell<T>& cell) {
    cell.sequence_.fetch_add(1);
  }
};

}  // namespace tw
