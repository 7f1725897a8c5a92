#pragma once
// Runs a step of the core thread's while a thread of the lowest priority there is, on the same
// CPU, sleeps in the middle of something the step also touches (a read, a publication). The
// sleeper wakes only once the step is done or the limit ran out, so a step that waited for it
// would wait for good.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tw::test {

// Stops where it is called until the step is done.
using Sleep = std::function<void()>;

// Runs `hold` on a thread at SCHED_IDLE, which calls `sleep` where it stops; once it sleeps,
// runs `meanwhile` (when given) on the calling thread, then `step` on a thread at the lowest
// SCHED_FIFO priority (kept at normal priority where the machine refuses it), both pinned to one
// CPU. Returns whether the step finished within `limit`; returns only once both threads ended.
inline bool CoreStepRunsWhileAHolderSleeps(const std::function<void(const Sleep& sleep)>& hold,
                                           const std::function<void()>& step,
                                           const std::function<void()>& meanwhile = {},
                                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  const auto pinHere = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  };

  std::promise<void> holding;
  std::promise<void> wake;
  std::shared_future<void> woken = wake.get_future().share();
  std::thread holder([&] {
    pinHere();
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    hold([&] {
      holding.set_value();
      woken.wait();
    });
  });
  holding.get_future().wait();
  if (meanwhile) meanwhile();
  std::future<void> done = std::async(std::launch::async, [&] {
    pinHere();
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    step();
  });
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  wake.set_value();
  holder.join();
  done.wait();
  return finished;
}

}  // namespace tw::test
