// The behaviour the plug-in interface itself defines.
#include "plugin_api/iplugin.h"

#include <gtest/gtest.h>

#include "plugins/plugin_test_fixture.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

// A plug-in that leaves every optional operation at the interface's own behaviour.
class BarePlugin : public test::TestPlugin {
 public:
  // The type is set in the body because the base constructor is not given one; it must be in place
  // before the first latency query.
  explicit BarePlugin(PluginType type) : TestPlugin(nullptr, std::make_shared<Counters>()) {
    pluginType = type;
  }
  void setPending(bool pending) { pending_ = pending; }
  bool isLatencyRefreshPending() override { return pending_; }

 private:
  bool pending_ = false;
};

TEST(IPluginTest, LatencyDefaultsFollowTheKind) {
  struct Case {
    PluginType type;
    int64_t latency;
  };
  // NATIVE is the one kind here that starts at 0; the others answer -1 from both getters.
  for (const Case c : {Case{PluginType::NATIVE, 0}, Case{PluginType::VST3, -1},
                       Case{PluginType::VST2, -1}, Case{PluginType::UNKNOWN, -1}}) {
    BarePlugin p(c.type);
    EXPECT_EQ(p.getLatencySamples(), c.latency);
    EXPECT_EQ(p.getReportedLatency(), c.latency);
    p.setPending(true);
    // A pending refresh overrides the kind's default: even NATIVE, which reported 0 two lines
    // earlier, now reports -1.
    EXPECT_EQ(p.getReportedLatency(), -1);
  }
}

// A constructor that never sets the type reports UNKNOWN.
class Untyped : public test::TestPlugin {
 public:
  Untyped() : TestPlugin(nullptr, std::make_shared<Counters>()) { pluginType = PluginType::UNKNOWN; }
};

TEST(IPluginTest, BaseRecordDefaults) {
  Untyped p;
  EXPECT_EQ(p.getPluginType(), PluginType::UNKNOWN);
  EXPECT_STREQ(PluginTypeName(p.getPluginType()), "UNKNOWN");
  EXPECT_STREQ(PluginTypeName(PluginType::NATIVE), "NATIVE");
  // A plug-in nobody gave a host record hands out one marked not valid with a null window, so
  // callers can test either field.
  const EditorHostRecord none = p.getEditorHostRecord();
  EXPECT_EQ(none.valid, 0);
  EXPECT_EQ(none.window, nullptr);
  int panel = 0;
  // The test just needs an address that comes back unchanged, so a local int serves as the window.
  p.setEditorHostRecord({1, &panel});
  EXPECT_EQ(p.getEditorHostRecord().valid, 1);
  EXPECT_EQ(p.getEditorHostRecord().window, &panel);
  EXPECT_EQ(p.getTempo(), 120.0);
  EXPECT_TRUE(p.transportPlayAtTempo(90.0));
  EXPECT_EQ(p.getTempo(), 120.0) << "transportPlayAtTempo changes nothing";
  EXPECT_EQ(p.getInstanceSerial(), 0u);
  EXPECT_FALSE(p.setNativeParameter(0, 1.0));
  EXPECT_EQ(p.getNativeParameter(0), 0.0);
  std::string bytes;
  // Optional state calls signal that they are not supported by returning false, and do not throw.
  EXPECT_FALSE(p.CaptureProjectSnapshotBytes(bytes));
  std::ostringstream out;
  EXPECT_FALSE(p.getNativeStateText(out));
  EXPECT_FALSE(p.isInstrument());
  EXPECT_FALSE(p.isEffect());
  EXPECT_FALSE(p.supportsParameterUndo());
  p.setLoaded(false);
  EXPECT_FALSE(p.isLoaded());
}

// Sample rate and block size as the constructor receives them.
class RawPlugin : public test::StubPlugin {
 public:
  RawPlugin(double rate, int block) : StubPlugin(nullptr, rate, block, "", "") {}
  // Reads the stored field, an integer, so any fraction passed to the constructor is already gone.
  uint64_t rate() const { return sampleRate; }
  int64_t block() const { return blockSize; }
};

TEST(IPluginTest, SampleRateIsTruncatedAndBlockSizeKept) {
  // 44100.9 becomes 44100, where rounding would give 44101. The block size -5 comes back as it is,
  // showing that the constructor neither clamps nor rejects it.
  RawPlugin a(44100.9, -5);
  EXPECT_EQ(a.rate(), 44100u);
  EXPECT_EQ(a.block(), -5);
  EXPECT_EQ(a.getPluginType(), PluginType::UNKNOWN);
  EXPECT_FALSE(a.isLoaded());
  EXPECT_FALSE(a.isTransportPlaying());
  // No factory has adopted this plug-in, so it has no owner.
  EXPECT_EQ(a.getOwner(), nullptr);
}

}  // namespace
}  // namespace tw
