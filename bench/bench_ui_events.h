#pragma once
// Empties the page's event bus, as the event pump would, for a benchmark that runs the core's
// passes itself and times none of the pump's work.
#include <cstddef>

#include "bus/ui_buses.h"
#include "bus/ui_event.h"

namespace tw::bench {

// Returns how many events it took.
inline size_t DrainUiEvents() {
  tw::UiEventBusRef bus = tw::AcquireUiEventBus();
  if (!bus) return 0;
  size_t taken = 0;
  tw::UiEvent event;
  while (bus->tryPop(event)) {
    tw::ReleaseUiEvent(event);
    event = tw::UiEvent{};
    ++taken;
  }
  return taken;
}

}  // namespace tw::bench
