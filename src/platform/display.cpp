/*
 * Runs gtk_init_check on the first InitDisplay call and keeps its outcome, failure included, in
 * one atomic, which the two query functions read without touching GTK.
 */
#include "platform/display.h"

#include <gtk/gtk.h>

#include <atomic>

namespace tw::platform {
namespace {

std::atomic<int> g_state{0};  // 0 not tried, 1 display, 2 none

}  // namespace

bool InitDisplay() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == 0) {
    state = gtk_init_check(nullptr, nullptr) ? 1 : 2;
    g_state.store(state, std::memory_order_release);
  }
  return state == 1;
}

bool HasDisplay() { return g_state.load(std::memory_order_acquire) == 1; }

bool IsDisplayMissing() { return g_state.load(std::memory_order_acquire) == 2; }

}  // namespace tw::platform
