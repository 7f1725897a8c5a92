// Slot rules and the chain picture over real tracks and slot holders with scripted occupants.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/small_song.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

enum class Kind { Instrument, AudioFx, MidiFx };

// Occupant that turns a Kind into the answers the rules ask for: an instrument says so and has 0
// inputs and 2 outputs, an audio effect has 2 and 2, a MIDI effect has 0 and 0.
class Scripted : public test::StubPlugin {
 public:
  Scripted(Kind kind, std::string name = "Scripted", std::string path = "/plugins/x.vst3",
           PluginType type = PluginType::VST3, uint64_t serial = 0)
      : StubPlugin(nullptr, 48000, 64, std::move(name), std::move(path)), kind_(kind), type_(type), serial_(serial) {}
  bool isInstrument() override { return kind_ == Kind::Instrument; }
  int64_t getNumInputs() override { return kind_ == Kind::AudioFx ? 2 : 0; }
  int64_t getNumOutputs() override { return kind_ == Kind::MidiFx ? 0 : 2; }
  PluginType getPluginType() override { return type_; }
  uint64_t getInstanceSerial() override { return serial_; }
  // There is no range check, so callers must keep the index within 0 to 10.
  double getNativeParameter(int index) override { return params[index]; }
  // All values differ, so a parameter copied to the wrong position shows up in a comparison. Index
  // 10 is the one the mastering test overwrites.
  double params[11] = {0.5, 0.25, 0.125, 1, 2, 3, 4, 5, 6, 7, 0};

 private:
  Kind kind_;
  PluginType type_;
  uint64_t serial_;
};

class PluginSlotRulesTest : public ::testing::Test {
 protected:
  // The type doubles as the track id, so each type from 0 to 3 gets its own track, and asking
  // again for a type gives back the same track. The result of the lookup is not checked, so other
  // numbers must not be passed.
  Track* track(int type) {
    Track* t = song->get_track_by_id(type);
    t->set_type(type);
    return t;
  }
  void put(Track* t, int slot, Kind kind) { t->plugin_slot_holder(slot)->adoptPlugin(std::make_shared<Scripted>(kind)); }

  test::SmallSong song{2, {0, 1, 2, 3}};
};

// Each row fills a chain, then asks about one candidate for one slot without putting it there. The
// expected reason also gives the expected verdict: empty means allowed.
TEST_F(PluginSlotRulesTest, PlacementTable) {
  struct Placed {
    int slot;
    Kind kind;
  };
  struct Case {
    const char* name;
    int trackType;
    std::vector<Placed> chain;
    int slot;
    Kind candidate;
    const char* reason;  // empty: allowed
  };
  // Slot order decides for effects on a MIDI track: with the instrument in slot 3, slot 5 is
  // allowed and slot 1 refused. An instrument aimed at slot 2, where the only instrument sits, is
  // allowed, so the occupant being replaced does not count as a second one.
  const Case cases[] = {
      {"fx after the instrument", 1, {{3, Kind::Instrument}}, 5, Kind::AudioFx, ""},
      {"fx before the instrument", 1, {{3, Kind::Instrument}}, 1, Kind::AudioFx,
       "audio FX on MIDI track without preceding VSTi"},
      {"fx without instrument", 1, {}, 0, Kind::AudioFx, "audio FX on MIDI track without preceding VSTi"},
      {"midi fx without instrument", 1, {}, 0, Kind::MidiFx, ""},
      {"instrument after a midi fx", 1, {{0, Kind::MidiFx}}, 1, Kind::Instrument, ""},
      {"instrument after an audio fx", 1, {{0, Kind::AudioFx}}, 2, Kind::Instrument,
       "audio FX before VSTi on MIDI track"},
      {"second instrument", 1, {{4, Kind::Instrument}}, 1, Kind::Instrument, "second VSTi on MIDI track"},
      {"instrument replacing the only one", 1, {{2, Kind::Instrument}}, 2, Kind::Instrument, ""},
      {"instrument on audio", 0, {}, 0, Kind::Instrument, "VSTi on non-MIDI track"},
      {"instrument on record-monitor", 2, {}, 0, Kind::Instrument, "VSTi on non-MIDI track"},
      {"instrument on return", 3, {}, 0, Kind::Instrument, "VSTi on non-MIDI track"},
      {"fx on audio", 0, {}, 0, Kind::AudioFx, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track* t = track(c.trackType);
    // Rows with the same track type share one track, so occupants from the previous row must be
    // taken out or they would change the verdict. Slots without a holder are null and are skipped.
    for (int s = 0; s < 32; ++s) {
      if (PluginFactory* h = t->pluginSlots[static_cast<size_t>(s)]) h->takePlugin();
    }
    for (const Placed& p : c.chain) put(t, p.slot, p.kind);
    // Starts non-empty so that an allowed placement passes only if the call clears the text.
    std::string reason = "left over";
    const bool refused = describePluginPlacementViolation(t, nullptr, c.slot, std::make_shared<Scripted>(c.candidate), reason);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(refused, *c.reason != '\0');
  }
}

// The master is checked by passing it with a null track; a track is checked the other way round. A
// null candidate is allowed even on a MIDI track.
TEST_F(PluginSlotRulesTest, MasterBusRefusesOnlyInstrumentsAndNoCandidateIsAllowed) {
  Master* master = song->master;
  ASSERT_NE(master, nullptr);
  std::string reason;
  EXPECT_TRUE(describePluginPlacementViolation(nullptr, master, 0, std::make_shared<Scripted>(Kind::Instrument), reason));
  EXPECT_EQ(reason, "VSTi on master");
  EXPECT_FALSE(describePluginPlacementViolation(nullptr, master, 0, std::make_shared<Scripted>(Kind::AudioFx), reason));
  EXPECT_EQ(reason, "");
  reason = "stale";
  EXPECT_FALSE(describePluginPlacementViolation(track(1), nullptr, 0, nullptr, reason));
  EXPECT_EQ(reason, "") << "the reason is cleared first";
}

// The trailing space in "VSTi on master " is enough to lose the specific message, so codes are
// compared whole. Unknown and empty codes share the general message.
TEST(PluginSlotCompatibility, MessagesMatchWholeCodesOnly) {
  EXPECT_EQ(checkPluginSlotCompatibility("second VSTi on MIDI track"),
            "Plugin not loaded: this MIDI track already has a VSTi. Only one VSTi is allowed per MIDI track.");
  EXPECT_EQ(checkPluginSlotCompatibility("VSTi on master"),
            "Plugin not loaded: the master bus only accepts audio effects, not VST instruments.");
  EXPECT_EQ(checkPluginSlotCompatibility("VSTi on master "), "Plugin not loaded: incompatible plugin type for this slot.");
  EXPECT_EQ(checkPluginSlotCompatibility(""), "Plugin not loaded: incompatible plugin type for this slot.");
}

TEST_F(PluginSlotRulesTest, ChainPictureReportsNamesBypassMissingAndBuiltInBlocks) {
  Track* t = track(0);
  // Neither the path nor the type marks this as a built-in, which leaves the name "Filter" as the
  // only thing it can be recognised by.
  auto filter = std::make_shared<Scripted>(Kind::AudioFx, "Filter", "/plugins/user-filter.vst3", PluginType::VST3, 77);
  t->plugin_slot_holder(1)->adoptPlugin(filter);
  t->plugin_slot_holder(1)->setBypassed(true);
  t->set_missing_plugin(2, "Lost Synth");
  auto unnamed = std::make_shared<Scripted>(Kind::AudioFx, "Gain", "native:gain", PluginType::NATIVE, 0);
  t->plugin_slot_holder(3)->adoptPlugin(unnamed);

  PluginSlotsChanged record;
  // Slot 5 stays empty on the track, so this text disappears only if the capture also resets slots
  // that have no occupant.
  record.names[5] = "stale";
  capturePluginChainState(record, t);
  EXPECT_TRUE(record.occupied[1]);
  EXPECT_TRUE(record.bypassed[1]);
  EXPECT_EQ(record.names[1], "Filter");
  EXPECT_EQ(record.filterInstanceId[1], 77u) << "recognised by its display name";
  EXPECT_EQ(record.filterParams[1][3], 1.0);
  EXPECT_FALSE(record.occupied[2]);
  EXPECT_TRUE(record.missing[2]);
  EXPECT_EQ(record.names[2], "Lost Synth");
  EXPECT_EQ(record.gainInstanceId[3], 0u);
  EXPECT_EQ(record.gainParams[3][0], 0.0) << "a serial of 0 reads no parameters";
  EXPECT_EQ(record.names[5], "");
}

// The mode is read from parameter 10. A fraction is cut off, so 2.7 gives the 341 samples of mode
// 2, and the out-of-range 7 gives 0. A serial of 0 yields no entry at all, even with mode 2.
TEST_F(PluginSlotRulesTest, MasteringLatencyFollowsTheLookaheadMode) {
  struct Case {
    double mode;
    uint64_t serial;
    size_t entries;
    uint64_t latency;
  };
  const Case cases[] = {{0, 9, 1, 0}, {1, 9, 1, 149}, {2, 9, 1, 341}, {2.7, 9, 1, 341}, {7, 9, 1, 0}, {2, 0, 0, 0}};
  Master* master = song->master;
  master->loadVSTPlugin("native:gain", 6);  // makes the slot holder; the creation itself is not run here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto mastering =
        std::make_shared<Scripted>(Kind::AudioFx, "Mastering", "native:mastering", PluginType::NATIVE, c.serial);
    mastering->params[10] = c.mode;
    // Each row replaces the previous row's occupant in the same slot.
    master->plugin_slot(6)->adoptPlugin(mastering);
    // A new record for each row, so the entry count reflects this capture alone.
    PluginSlotsChanged record;
    capturePluginChainState(record, master);
    ASSERT_EQ(record.masteringSlots.size(), c.entries);
    if (c.entries == 0) continue;
    EXPECT_EQ(record.masteringSlots[0].slot, 6);
    EXPECT_EQ(record.masteringSlots[0].sampleRate, 48000u);
    EXPECT_EQ(record.masteringSlots[0].latencySamples, c.latency);
    EXPECT_FALSE(record.missing[6]);
  }
}

}  // namespace
}  // namespace tw
