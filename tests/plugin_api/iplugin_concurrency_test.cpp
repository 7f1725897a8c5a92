// A plug-in's link to its slot holder against the core thread's slot hand-over: the core reads
// and replaces the link without waiting for a thread that stopped in the middle of reading or
// replacing it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/snapshot_cell.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_test_fixture.h"
#include "support/sleeping_holder.h"
#include "support/snapshot_cell_test_access.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

// A plug-in that lets the test reach its link and the lock its writers take.
class LinkedPlugin : public test::StubPlugin {
 public:
  LinkedPlugin() : StubPlugin(nullptr, 48000.0, 64, "Linked", "/plugins/linked.vst3") {}
  SnapshotCell<PluginOwnerLink>& link() { return ownerLink_; }
  PiMutex& linkWriters() { return ownerWriters_; }
};

class IPluginOwnerRace : public test::PluginFactoryFixture {};

TEST_F(IPluginOwnerRace, CoreHandsThePluginOverWhileALowerPriorityThreadSleepsMidReadOrMidPublish) {
  struct Case {
    const char* what;
    std::function<void(LinkedPlugin&, PluginFactory& elsewhere, const test::Sleep&)> hold;
    bool coreMoves;  // a move names a new holder, which would wait for the holder's lock
  };
  const Case cases[] = {
      {"a reader stopped after pinning the plug-in's link",
       [](LinkedPlugin& p, PluginFactory&, const test::Sleep& sleep) {
         void* pinned = SnapshotCellTestAccess::pin(p.link());
         sleep();
         SnapshotCellTestAccess::unpin(p.link(), pinned);
       },
       true},
      {"a writer stopped, holding the writers' lock, between filling a slot and publishing it",
       [](LinkedPlugin& p, PluginFactory& elsewhere, const test::Sleep& sleep) {
         std::lock_guard lock(p.linkWriters());
         void* staged = SnapshotCellTestAccess::stage(
             p.link(), std::shared_ptr<const PluginOwnerLink>(PluginOwnerLinkFor(&elsewhere)));
         sleep();
         SnapshotCellTestAccess::commit(p.link(), staged);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginFactory from;
    PluginFactory to;
    PluginFactory elsewhere;
    auto plugin = std::make_shared<LinkedPlugin>();
    from.adoptPlugin(std::shared_ptr<IPlugin>(plugin));
    PluginFactory* seen = nullptr;
    PluginFactory* afterMove = nullptr;
    const bool finished = test::CoreStepRunsWhileAHolderSleeps(
        [&](const test::Sleep& sleep) { c.hold(*plugin, elsewhere, sleep); },
        [&] {
          seen = plugin->getOwner();
          if (c.coreMoves) {
            from.movePluginTo(&to);
            afterMove = plugin->getOwner();
          }
        });
    EXPECT_TRUE(finished) << "the core thread waited for the sleeping holder";
    EXPECT_EQ(seen, &from);
    if (c.coreMoves) {
      EXPECT_EQ(afterMove, &to);
      EXPECT_EQ(to.getPlugin().get(), plugin.get());
    }
    drain();
  }
}

}  // namespace
}  // namespace tw
