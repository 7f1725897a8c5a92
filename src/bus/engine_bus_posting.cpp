/*
 * Connects the engine's transport and tempo hooks to the buses. Rewind, play and pause become
 * commands that share one push path, while tempo goes out as an event.
 */
#include "bus/engine_bus_posting.h"

#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "engine/engine_bus_hooks.h"
#include "engine/output_block_wake.h"

namespace tw {
namespace {

template <class P>
bool PushCommand(const P& payload) noexcept {
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  if (!bus) return false;
  CoreCommand command(payload);
  // The wake comes only after a successful push, so a refused command returns false without
  // bumping.
  if (!bus->tryPush(command)) return false;
  CoreIdleWake().bump();
  return true;
}

bool PostRewind(double position) {
  cmd::TransportResetPosition payload;
  payload.value = position;
  return PushCommand(payload);
}

bool PostPlay() { return PushCommand(cmd::TransportPlay{}); }

bool PostPause() { return PushCommand(cmd::TransportPause{}); }

bool PublishTempo(double bpm) { return PublishTempoChanged(&bpm); }

// Positional order matters: PostPlay and PostPause share a signature, so swapping them would still
// compile.
constexpr EngineBusHooks kHooks{&PostRewind, &PostPlay, &PostPause, &PublishTempo};

}  // namespace

void InstallEngineBusPosting() { InstallEngineBusHooks(&kHooks); }

}  // namespace tw
