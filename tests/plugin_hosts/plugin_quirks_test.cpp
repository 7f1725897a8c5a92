/*
 * Checks a table of quirk rules against plug-in paths and names, pairing texts that match with
 * near misses for the same rule.
 */
#include "plugin_hosts/plugin_quirks.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Rules look for a fragment anywhere in the text, so a bare name works as well as a full path.
// "MaSsIvE" matches whatever its case, "mass ive" fails on the space, and the heavy-restore row
// wants "Massive X", not just "Massive". An empty text has no shell fragment to find.
TEST(PluginQuirksTest, RowsMatchAsTheirRulesSay) {
  struct {
    PluginQuirk quirk;
    const char* text;
    bool expected;
  } cases[] = {
      {PluginQuirk::kHybridInstrument, "/vst3/REAKTOR 6.vst3 Reaktor", true},
      {PluginQuirk::kHybridInstrument, "/vst3/Solaris.vst3", true},
      {PluginQuirk::kHybridInstrument, "/vst3/Other.vst3", false},
      {PluginQuirk::kOutlivesRelease, "MaSsIvE", true},
      {PluginQuirk::kOutlivesRelease, "mass ive", false},
      {PluginQuirk::kHeavyRestore, "/vst3/Massive X.vst3", true},
      {PluginQuirk::kHeavyRestore, "/vst3/Massive.vst3", false},
      // The live-state row needs the VST3 suffix as well.
      {PluginQuirk::kLiveStateNotSaved, "/plugins/MASSIVE X.VST3", true},
      {PluginQuirk::kLiveStateNotSaved, "/plugins/Massive X.so", false},
      // The maker and shell rows compare byte for byte.
      {PluginQuirk::kMakerFilesNotProbed, "/vst3/Groove Agent SE.vst3", true},
      {PluginQuirk::kMakerFilesNotProbed, "/vst3/steinberg/x.vst3", false},
      {PluginQuirk::kShellContainer, "/vst/WaveShell1-VST 14.so", true},
      {PluginQuirk::kShellContainer, "/vst/shell.so", false},
      {PluginQuirk::kShellContainer, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPluginQuirk(c.quirk, c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tw
