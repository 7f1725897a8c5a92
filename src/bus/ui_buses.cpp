#include "bus/ui_buses.h"

#include <new>
#include <vector>

#include "platform/memory_pages.h"
#include "queue/press_ledger.h"
#include "runtime/core_thread_control.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "bus/engine_bus_posting.h"
#include "engine/engine_bus_hooks.h"
#include "engine/output_block_wake.h"

namespace tw {

std::atomic<uint8_t> CoarseFullRefreshPending{0};

namespace {

constinit BusSlot<CoreCommandQueue> g_commandBus;
constinit BusSlot<UiEventQueue> g_eventBus;

template <class Q>
void CreateBus(BusSlot<Q>& slot) {
  if (slot.present()) {
    return;
  }
  Q* queue = new (std::nothrow) Q(kUiBusCapacity);
  if (queue == nullptr) return;
  if (!slot.install(queue)) {
    delete queue;
    return;
  }
  // Its cells were written as it was made; the core pushes into them at every bar, and a fork
  // must not turn them copy-on-write under it.
  platform::KeepOutOfForks(queue->cells(), queue->cellBytes());
}

// Frees a retired bus's ring, its pages copied at a fork again first: the allocator may hand them
// to anything next.
template <class Q>
void FreeBus(Q* queue) noexcept {
  platform::CopyIntoForks(queue->cells(), queue->cellBytes());
  delete queue;
}

bool IsDeferredPluginRestore(const CoreCommand& command) noexcept {
  const auto* load = command.getIf<cmd::TrackLoadPlugin>();
  return load != nullptr && load->projectRestore != 0;
}

// Commands whose loss a reset makes up for: requests for state (the new session's snapshot
// follows the reset), moves of the transport (the reset stops and rewinds it; a rebuild posts a
// stop of its own just before it) and history bookkeeping (a MIDI mapping edit is made on the
// UI thread and only recorded by the core; the reset starts a new history).
bool MootAfterReset(const CoreCommand& command) noexcept {
  return command.holds<cmd::RequestTrackState>() || command.holds<cmd::RequestCellLayers>() ||
         command.holds<cmd::RequestMasterOutChannels>() || command.holds<cmd::RequestPflOutChannels>() ||
         command.holds<cmd::RequestMetronomeState>() || command.holds<cmd::ClipsPoolRequestState>() ||
         command.holds<cmd::RequestLayerWarpState>() || command.holds<cmd::RequestLayerWaveform>() ||
         command.holds<cmd::TrackRequestPluginSlots>() || command.holds<cmd::TransportPlay>() ||
         command.holds<cmd::TransportStop>() || command.holds<cmd::TransportFullStop>() ||
         command.holds<cmd::TransportPause>() || command.holds<cmd::TransportToggle>() ||
         command.holds<cmd::TransportResetPosition>() || command.holds<cmd::UndoGestureBegin>() ||
         command.holds<cmd::UndoGestureEnd>() || command.holds<cmd::MidiMappingHistoryEdit>();
}

}  // namespace

CoreCommandBusRef AcquireCoreCommandBus() noexcept { return CoreCommandBusRef(g_commandBus); }
UiEventBusRef AcquireUiEventBus() noexcept { return UiEventBusRef(g_eventBus); }

void CreateUiBuses() {
  CreateBus(g_commandBus);
  CreateBus(g_eventBus);
  PrepareSessionHistoryStates();
  PrepareInfoMessages();
  InstallEngineBusPosting();
}

void DestroyUiBuses() noexcept {
  InstallEngineBusHooks(nullptr);
  if (CoreCommandQueue* commands = g_commandBus.retire()) {
    CoreCommand command;
    while (commands->tryPop(command)) {
      ReleaseCoreCommand(command);
    }
    FreeBus(commands);
  }
  if (UiEventQueue* events = g_eventBus.retire()) {
    UiEvent event;
    while (events->tryPop(event)) {
      ReleaseUiEvent(event);
    }
    FreeBus(events);
  }
}

bool TryPostCoreCommand(CoreCommand& command) noexcept {
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  if (!bus || IsAppShuttingDown()) {
    return false;
  }
  if (!bus->tryPush(command)) {
    return false;
  }
  CoreIdleWake().bump();
  return true;
}

void PostCoreCommand(CoreCommand& command) noexcept {
  if (!TryPostCoreCommand(command)) {
    ReleaseCoreCommand(command);
  }
}

uint64_t CoreCommandQueueDroppedCount() noexcept {
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  return bus ? bus->dropped() : 0;
}

uint64_t GetUiBusDropCounters() noexcept {
  UiEventBusRef bus = AcquireUiEventBus();
  return bus ? bus->dropped() : 0;
}

void PublishUiEvent(UiEvent& event) noexcept {
  if (!TryPublishUiEvent(event)) {
    ReleaseUiEvent(event);
  }
}

bool TryPublishUiEvent(UiEvent& event) noexcept {
  UiEventBusRef bus = AcquireUiEventBus();
  return bus && bus->tryPush(event);
}

CoreQueueDrainCounts DrainCoreCommandQueue(bool keepDeferredPluginLoads) {
  CoreQueueDrainCounts counts;
  // The command bus has one consumer, the core thread: while its loop runs, a drain from here
  // would be a second one, so the commands are left to the core.
  const CoreThreadControl* core = GetRuntimeCoreThread();
  if (core && core->isRunning()) {
    counts.commandsLeftToCore = true;
    TW_LOG(1, 1) << "[DIAG] CoreQueueDrainSkipped reason=core_running\n";
  } else if (CoreCommandBusRef bus = AcquireCoreCommandBus()) {
    std::vector<CoreCommand> kept;
    CoreCommand command;
    while (bus->tryPop(command)) {
      if (keepDeferredPluginLoads && IsDeferredPluginRestore(command)) {
        kept.push_back(command);
      } else {
        if (!MootAfterReset(command)) ++counts.edits;
        // A dropped press leaves what the core holds: its ledger waits for it no longer.
        PressLedger::NotePressStampRun(CoreCommandPressStamp(command));
        ReleaseCoreCommand(command);
        ++counts.commands;
      }
    }
    for (CoreCommand& again : kept) {
      if (!bus->tryPush(again)) {
        ReleaseCoreCommand(again);
        ++counts.commands;
      }
    }
  }
  if (UiEventBusRef bus = AcquireUiEventBus()) {
    // State of the session being replaced goes; what the user is told (an edit refused, a save
    // warning) is about what already happened and still reaches the page, in its order.
    std::vector<UiEvent> kept;
    UiEvent event;
    while (bus->tryPop(event)) {
      if (event.holds<InfoMessage>()) {
        kept.push_back(event);
      } else {
        ReleaseUiEvent(event);
        ++counts.events;
      }
      event = UiEvent{};
    }
    for (UiEvent& again : kept) {
      if (!bus->tryPush(again)) {
        ReleaseUiEvent(again);
        ++counts.events;
      }
    }
  }
  return counts;
}

namespace {
thread_local CoreRefreshSink* t_refreshSink = nullptr;
}  // namespace

void SetCoreRefreshSinkForThisThread(CoreRefreshSink* sink) noexcept { t_refreshSink = sink; }

CoreRefreshSink* CoreRefreshSinkOfThisThread() noexcept { return t_refreshSink; }

void PostSceneLayersRefreshCommand(uint64_t packedTrackAndScene) noexcept {
  cmd::RequestCellLayers refresh;
  refresh.trackId = static_cast<int32_t>(static_cast<uint32_t>(packedTrackAndScene));
  refresh.sceneId = static_cast<int32_t>(static_cast<uint32_t>(packedTrackAndScene >> 32));
  if (CoreRefreshSink* sink = t_refreshSink) {
    sink->refreshSceneLayers(refresh.trackId, refresh.sceneId);
    return;
  }
  CoreCommand command(refresh);
  TryPostCoreCommand(command);
}

}  // namespace tw
