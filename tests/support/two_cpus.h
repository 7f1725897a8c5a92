#pragma once
// Two CPUs to load on purpose: the last two of those the calling thread may run on, so that a
// test or benchmark keeps its busy work on CPUs of its own. Header-only (benchmarks use it).
#include <sched.h>

namespace tw::test {

inline cpu_set_t LastTwoAllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return two;
}

}  // namespace tw::test
