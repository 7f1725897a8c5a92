// The engine's transport and tempo posts reach the buses through the hooks the buses install.
#include "bus/engine_bus_posting.h"

#include <gtest/gtest.h>

#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "engine/engine_bus_hooks.h"

namespace tw {
namespace {

// The hooks pointer follows the life of the buses: null before CreateUiBuses, set while they
// exist, null again after DestroyUiBuses. A bus left alive by an earlier test in the same process
// would fail the first assertion.
TEST(EngineBusPostingTest, HooksLiveWithTheBusesAndPostInOrder) {
  ClearRuntimeContext();
  ASSERT_EQ(GetEngineBusHooks(), nullptr);
  CreateUiBuses();
  const EngineBusHooks* hooks = GetEngineBusHooks();
  ASSERT_NE(hooks, nullptr);
  EXPECT_TRUE(hooks->postTransportResetPosition(0.0));
  EXPECT_TRUE(hooks->postTransportPlay());
  EXPECT_TRUE(hooks->postTransportPause());
  EXPECT_TRUE(hooks->publishTempoChanged(123.5));
  {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    ASSERT_TRUE(bus);
    CoreCommand c;
    ASSERT_TRUE(bus->tryPop(c));
    // Commands come out in the order posted: rewind, play, pause. The failed fourth pop shows that
    // the tempo change did not land on this bus as well.
    const auto* rewind = c.getIf<cmd::TransportResetPosition>();
    ASSERT_NE(rewind, nullptr);
    EXPECT_DOUBLE_EQ(rewind->value, 0.0);
    ASSERT_TRUE(bus->tryPop(c));
    const auto* play = c.getIf<cmd::TransportPlay>();
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->fromLaunch, 0);
    ASSERT_TRUE(bus->tryPop(c));
    EXPECT_TRUE(c.holds<cmd::TransportPause>());
    EXPECT_FALSE(bus->tryPop(c));
  }
  {
    // Tempo travels on the event bus, so it has no order relative to the three commands.
    UiEventBusRef events = AcquireUiEventBus();
    ASSERT_TRUE(events);
    UiEvent e;
    ASSERT_TRUE(events->tryPop(e));
    const TempoChanged* tempo = e.getIf<TempoChanged>();
    ASSERT_NE(tempo, nullptr);
    EXPECT_DOUBLE_EQ(tempo->bpm, 123.5);
    ReleaseUiEvent(e);
  }
  DestroyUiBuses();
  EXPECT_EQ(GetEngineBusHooks(), nullptr);
  ClearRuntimeContext();
}

}  // namespace
}  // namespace tw
