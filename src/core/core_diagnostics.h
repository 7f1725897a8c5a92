#pragma once
// The core thread's periodic diagnostic records. Core thread only.
#include "core/core_pass.h"

namespace tw {

class CoreDiagnostics {
 public:
  // The 500 ms and 1 s reports while the engine runs.
  void periodic(CorePacingContext&, const CorePassFlags&) {}
};

}  // namespace tw
