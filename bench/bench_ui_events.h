#pragma once
// Empties the page's event bus, as the event pump would, for a benchmark that runs the core's
// passes itself and times none of the pump's work.
#include "bus/ui_buses.h"
#include "bus/ui_event.h"

namespace tw::bench {

inline void DrainUiEvents() {
  tw::UiEventBusRef bus = tw::AcquireUiEventBus();
  if (!bus) return;
  tw::UiEvent event;
  while (bus->tryPop(event)) {
    tw::ReleaseUiEvent(event);
    event = tw::UiEvent{};
  }
}

}  // namespace tw::bench
