/*
 * Checks the commands that set parameters of built-in effects in a track's plugin slots. Each test
 * loads an effect into a slot, notes its instance serial and the song's edit revision, and then
 * posts commands that name slot, instance and parameter. An applied edit raises the revision by
 * one and republishes the track's plugin chain; a dropped one does neither. Reading the chains
 * also empties the event queue, so it is done once before a command whose publishing is to be
 * counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "core/history/history_test_session.h"
#include "dsp/effects/native_effect_catalog.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"

namespace tw::test {
namespace {

class NativeParameterTest : public ::testing::Test {
 public:
  // Puts a new built-in effect into slot `slot` of track 0 and returns it.
  IPlugin* load(const std::string& id, int slot) {
    PluginFactory* holder = TrackAt(rig, 0)->plugin_slot_holder(slot);
    // Ownership moves from the factory's pointer into a shared one that the slot adopts. The
    // returned raw pointer is good while the slot keeps the effect, so it should not be used after
    // another load into the same slot.
    std::shared_ptr<IPlugin> effect(CreateNativeEffect(id, holder, 44100, 256).release());
    IPlugin* raw = effect.get();
    holder->adoptPlugin(std::move(effect));
    return raw;
  }

  // Works for the command types that share these five fields; the mastering command also needs a
  // session and a reset flag and is built by hand. The single pass means the outcome can be read
  // on return.
  template <class P>
  void post(int slot, uint64_t instance, uint32_t parameter, double value) {
    P p;
    p.trackId = 0;
    p.slot = slot;
    p.instanceId = instance;
    p.parameter = parameter;
    p.value = value;
    ASSERT_TRUE(rig.post(CoreCommand(p)));
    rig.runPasses(1);
  }

  // The chains published since the last call.
  std::vector<PluginSlotsChanged> chains() {
    std::vector<PluginSlotsChanged> out;
    // Taking the events removes every kind, not just the chains kept here, so other events from
    // the same passes are lost to the test.
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* r = e.getIf<PluginSlotsChanged>()) out.push_back(*r);
    }
    return out;
  }

  CoreLoopRig rig{1, 2};
};

// Cases sit on both sides of an index limit where possible: reverb takes 8 but not 9, gain takes 0
// but not 1. The reverb command sent to a delay uses a valid index, so only the effect's family
// can be the reason it is dropped.
TEST_F(NativeParameterTest, AFamilyCommandReachesOnlyItsFamilyWithinItsIndexes) {
  struct Case {
    const char* name;
    const char* effect;
    std::function<void(NativeParameterTest&, int slot, uint64_t instance)> send;
    bool applied;
  };
  auto reverb = [](uint32_t index) {
    // The index is captured by value because the returned lambda is called long after this helper
    // has ended.
    return [index](NativeParameterTest& t, int slot, uint64_t id) {
      t.post<cmd::TrackSetNativeReverbParameter>(slot, id, index, 0.31);
    };
  };
  auto gain = [](uint32_t index) {
    return [index](NativeParameterTest& t, int slot, uint64_t id) {
      t.post<cmd::TrackSetNativeGainParameter>(slot, id, index, 0.31);
    };
  };
  const std::vector<Case> cases = {
      {"reverb index 8", "native:reverb", reverb(8), true},
      {"reverb index 9", "native:reverb", reverb(9), false},
      {"reverb command on a delay", "native:delay", reverb(0), false},
      {"gain index 0", "native:gain", gain(0), true},
      {"gain index 1", "native:gain", gain(1), false},
      {"eq index 7", "native:eq",
       [](NativeParameterTest& t, int slot, uint64_t id) { t.post<cmd::TrackSetNativeEqParameter>(slot, id, 7, 0.31); },
       true},
      {"compressor index 7", "native:compressor",
       [](NativeParameterTest& t, int slot, uint64_t id) {
         t.post<cmd::TrackSetNativeCompressorParameter>(slot, id, 7, 0.31);
       },
       false},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPlugin* effect = load(c.effect, slot);
    const uint64_t revision = rig.song().editRevision.load();
    // Empties the queue after loading, so the count below covers the command alone.
    chains();
    c.send(*this, slot, effect->getInstanceSerial());
    EXPECT_EQ(rig.song().editRevision.load(), revision + (c.applied ? 1 : 0));
    const std::vector<PluginSlotsChanged> published = chains();
    ASSERT_EQ(published.size(), c.applied ? 1u : 0u) << "the chain is republished only for an applied edit";
    if (c.applied) {
      EXPECT_EQ(published[0].trackId, 0);
      EXPECT_EQ(published[0].changedSlot, slot);
      EXPECT_TRUE(published[0].occupied[slot]);
    }
    // Every case gets a fresh slot, which keeps the effects apart and lets changedSlot be checked
    // against a different number each time.
    ++slot;
  }
}

TEST_F(NativeParameterTest, TheFilterCommandLeavesTheIndexToTheEffect) {
  IPlugin* filter = load("native:filter", 3);
  const uint64_t revision = rig.song().editRevision.load();
  post<cmd::TrackSetNativeFilterParameter>(3, filter->getInstanceSerial(), 2, 0.4);
  EXPECT_NEAR(filter->getNativeParameter(2), 0.4, 1e-6);
  EXPECT_EQ(rig.song().editRevision.load(), revision + 1);
  // Index 40 is passed on to the effect, and its refusal must count as no edit: the revision stays
  // at the one step made by index 2.
  post<cmd::TrackSetNativeFilterParameter>(3, filter->getInstanceSerial(), 40, 0.4);
  EXPECT_EQ(rig.song().editRevision.load(), revision + 1) << "the effect refused the index";
}

TEST_F(NativeParameterTest, CommandsForAnotherInstanceOrABadAddressAreDropped) {
  IPlugin* first = load("native:reverb", 2);
  // The serial is read before the second load replaces the effect in slot 2, since first may no
  // longer be valid afterwards.
  const uint64_t oldInstance = first->getInstanceSerial();
  IPlugin* second = load("native:reverb", 2);
  const double kept = second->getNativeParameter(0);
  const uint64_t revision = rig.song().editRevision.load();
  // Each command has one fault: the replaced instance's serial, serial 0, slot 32, a NaN value,
  // and finally slot 5, which holds no effect. The rest of each address is right, so every check
  // is tested by itself.
  post<cmd::TrackSetNativeReverbParameter>(2, oldInstance, 0, 0.77);
  post<cmd::TrackSetNativeReverbParameter>(2, 0, 0, 0.77);
  post<cmd::TrackSetNativeReverbParameter>(32, second->getInstanceSerial(), 0, 0.77);
  post<cmd::TrackSetNativeReverbParameter>(2, second->getInstanceSerial(), 0, std::nan(""));
  post<cmd::TrackSetNativeReverbParameter>(5, second->getInstanceSerial(), 0, 0.77);
  // Compared exactly, without a tolerance, because the value must not have been written at all.
  EXPECT_EQ(second->getNativeParameter(0), kept);
  EXPECT_EQ(rig.song().editRevision.load(), revision);
}

TEST_F(NativeParameterTest, MasteringChecksTheSessionAndItsLoudnessResetMarksNothing) {
  IPlugin* mastering = load("native:mastering", 0);
  const uint64_t instance = mastering->getInstanceSerial();
  const uint64_t generation = rig.song().projectSessionGeneration.load();
  const uint64_t revision = rig.song().editRevision.load();
  auto send = [&](uint64_t session, uint32_t parameter, bool reset) {
    cmd::TrackSetNativeMasteringParameter p;
    p.trackId = 0;
    p.slot = 0;
    p.instanceId = instance;
    p.parameter = parameter;
    p.value = 0.25;
    p.sessionGeneration = session;
    p.resetLoudness = reset;
    ASSERT_TRUE(rig.post(CoreCommand(p)));
    rig.runPasses(1);
  };
  // A generation one too high, generation 0 and parameter 11 are each refused, so the revision is
  // compared once after all three.
  send(generation + 1, 0, false);
  send(0, 0, false);
  send(generation, 11, false);
  EXPECT_EQ(rig.song().editRevision.load(), revision);
  chains();
  // Same address and value as the edit that follows, differing only in the reset flag, so the flag
  // alone decides that nothing is marked or published.
  send(generation, 0, true);
  EXPECT_EQ(rig.song().editRevision.load(), revision) << "a loudness reset marks nothing";
  EXPECT_TRUE(chains().empty()) << "nor publishes";
  send(generation, 0, false);
  EXPECT_EQ(rig.song().editRevision.load(), revision + 1);
  const std::vector<PluginSlotsChanged> published = chains();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].masteringSlots.size(), 1u);
  // The published value is compared with the effect's own reading instead of the 0.25 sent, so it
  // must report what the effect really holds.
  EXPECT_NEAR(published[0].masteringSlots[0].params[0], mastering->getNativeParameter(0), 1e-9);
}

}  // namespace
}  // namespace tw::test
