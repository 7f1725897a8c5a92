// Plug-in instances and clips the history lets go of: which plug-ins outlive their release, and
// what happens to a clip a reader still pins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/plugin_work/plugin_retirement.h"
#include "core/history/session_history_action.h"
#include "core/history/session_history_apply.h"
#include "session/media/audio_clip.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

class TypedPlugin : public test::StubPlugin {
 public:
  TypedPlugin(PluginType type, std::string name, std::string path)
      : StubPlugin(nullptr, 48000, 64, std::move(name), std::move(path)) {
    pluginType = type;
  }
};

struct RetirementCase {
  PluginType type;
  const char* name;
  const char* path;
  bool retired;
};

// The VST2 rows show that either the path or the name is enough: "MaSsIvE X.so" is retired under
// the plain name "Synth", and "MASSIVE" is retired with the path "x.so". Case is ignored in both.
TEST(PluginRetirementTest, Vst3AndMassiveInstancesOutliveTheirRelease) {
  const RetirementCase cases[] = {
      {PluginType::VST3, "Gain", "/plugins/gain.vst3", true},
      {PluginType::VST2, "Synth", "/plugins/MaSsIvE X.so", true},
      {PluginType::VST2, "MASSIVE", "/plugins/x.so", true},
      {PluginType::VST2, "Synth", "/plugins/synth.so", false},
      {PluginType::NATIVE, "Filter", "native:filter", false},
  };
  EXPECT_FALSE(IsPluginRetiredOnRelease(nullptr));
  for (const RetirementCase& c : cases) {
    auto p = std::make_shared<TypedPlugin>(c.type, c.name, c.path);
    EXPECT_EQ(IsPluginRetiredOnRelease(p), c.retired) << c.name << " " << c.path;
  }
}

// Only weak pointers outlive the inner block, so whether they have expired tells who still owns
// each instance after the stack is destroyed.
TEST(PluginRetirementTest, ADiscardedUndoEntryKeepsAVst3InstanceAliveAndReleasesOthers) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  InstallSessionHistoryDiscarders();
  std::weak_ptr<IPlugin> vst3;
  std::weak_ptr<IPlugin> builtIn;
  // Must exist before the stack goes away, because the retirement line is logged while the entries
  // are discarded.
  test::LogCapture log;
  {
    std::vector<SessionHistoryAction> stack(2);
    for (SessionHistoryAction& a : stack) a.kind = SessionHistoryKind::PluginRestore;
    stack[0].plugin = std::make_shared<TypedPlugin>(PluginType::VST3, "Gain", "/plugins/gain.vst3");
    stack[1].plugin = std::make_shared<TypedPlugin>(PluginType::NATIVE, "Delay", "native:delay");
    vst3 = stack[0].plugin;
    builtIn = stack[1].plugin;
  }
  EXPECT_FALSE(vst3.expired()) << "retired for the process lifetime";
  EXPECT_TRUE(builtIn.expired());
  EXPECT_NE(log.Finish().find("[DIAG] SessionHistoryProblematicPluginRetired path=/plugins/gain.vst3"),
            std::string::npos);
  // The discarders are set through a free function and would outlast this test, so an empty set is
  // put back.
  SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
}

TEST(PluginRetirementTest, APinnedClipIsParkedAndAFreeOneDeleted) {
  // Under the address sanitizer a deleted pinned clip would be a use after free below, and a
  // free clip kept would be reported as a leak.
  RetireOrDeleteClip(new AudioClip(std::vector<float>(16, 0.5f), 1, 16, 48000));
  auto* pinned = new AudioClip(std::vector<float>(16, 0.5f), 1, 16, 48000);
  pinned->set_id(77);
  pinned->pin();
  RetireOrDeleteClip(pinned);
  // Reads through the raw pointer after the call, which is valid only because a pinned clip is
  // kept.
  EXPECT_EQ(pinned->id, 77);
  pinned->unpin();
  // Null must be accepted without effect.
  RetireOrDeleteClip(nullptr);
}

}  // namespace
}  // namespace tw
