// A build without the VST2 host: this program's slot holder and track and master load paths are
// compiled with the switch off. Each refuses VST2 plug-ins with its log line and leaves the
// slot as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_test_fixture.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// Tries to put VST2 plug-ins into a slot by three routes: straight through the slot holder,
// through a track and through the master. Each test runs two paths, the file the fixture has put
// in a configured folder and a .dll path the fixture does not create, and starts a log capture
// before the load so that the refusal's line can be looked for afterwards. The assertion here
// stops the build if the switch is on, so these tests cannot run against the wrong configuration.
static_assert(!kVst2Enabled, "this program checks the build without the VST2 host");

class Vst2SwitchOffTest : public test::PluginFactoryFixture {
 protected:
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    env_ = std::make_unique<test::ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    // A configured folder with a shared object in it: only the switch stands in the way.
    plugin_ = (dir_.path() / "Echo.so").string();
    // The temporary stream closes at the end of this statement, so the file is on disk before its
    // folder is registered.
    std::ofstream(plugin_) << "x";
    PluginLibraryService::instance().setPluginDirectories({dir_.path().string()});
  }
  void TearDown() override {
    // The service is a single instance that outlives the test, so its folder list is emptied here,
    // before dir_ is destroyed with the fixture.
    PluginLibraryService::instance().setPluginDirectories({});
    PluginFactoryFixture::TearDown();
  }

  test::ScopedTempDir dir_;
  // Declared after dir_ and so destroyed before it: the variable's override ends while the folder
  // it names still exists.
  std::unique_ptr<test::ScopedEnv> env_;
  std::string plugin_;
};

TEST_F(Vst2SwitchOffTest, TheSlotHolderRefusesVst2AndKeepsItsPlugin) {
  PluginFactory holder;
  // A native plug-in goes in first, so that a refusal that emptied or replaced the slot would
  // show.
  holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0);
  ASSERT_TRUE(holder.hasPlugin());
  for (const std::string& path : {plugin_, std::string("/plugins/Old.dll")}) {
    // A new capture for each path keeps the first refusal's line from satisfying the second check.
    test::LogCapture log;
    holder.createPlugin(PluginType::VST2, path, 44100, 512, 0);
    EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed) << path;
    ASSERT_TRUE(holder.hasPlugin()) << path;
    EXPECT_EQ(holder.getPlugin()->getPath(), "native:gain");
    const std::string text = log.Finish();
    // The log line is required for the configured file only; the other path is held just to the
    // failed state and the kept plug-in.
    if (path == plugin_) {
      EXPECT_NE(text.find("PluginFactory::createPlugin: VST2 disabled by build flag. Path=" + path),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(Vst2SwitchOffTest, TheTrackRefusesVst2PathsAndKeepsTheSlotsPlugin) {
  test::ScopedUiThread ui;
  test::TrackBlockRig rig{48000.0, 256};
  Track* t = rig.track;
  t->loadVSTPluginUtf8("native:delay", 4);
  // No plug-in type is passed on this route, only the path; the second one has a space and an
  // upper-case extension.
  for (const std::string& path : {plugin_, std::string("/plugins/Old Synth.DLL")}) {
    test::LogCapture log;
    t->loadVSTPlugin(path.c_str(), 4);
    ASSERT_TRUE(t->pluginSlots[4]->hasPlugin()) << path;
    EXPECT_EQ(t->pluginSlots[4]->getPlugin()->getPath(), "native:delay") << path;
    EXPECT_NE(log.Finish().find("Track::loadVSTPluginInternal abort: VST2 disabled by build flag. Path=" + path),
              std::string::npos)
        << path;
  }
}

TEST_F(Vst2SwitchOffTest, TheMasterRefusesVst2PathsBeforeTheSlotLoads) {
  test::MasterRig rig;
  Master master{&rig.song};
  int slot = 0;
  for (const std::string& path : {plugin_, std::string("/plugins/effect.dll")}) {
    test::LogCapture log;
    master.loadVSTPlugin(path, slot);
    drain();
    PluginFactory* holder = master.plugin_slot(slot);
    ASSERT_NE(holder, nullptr) << path << ": the holder is made all the same";
    EXPECT_FALSE(holder->hasPlugin()) << path;
    EXPECT_NE(log.Finish().find("Master::loadVSTPlugin abort: VST2 disabled by build flag. Path=" + path),
              std::string::npos)
        << path;
    // Each path gets a slot of its own, 0 and then 1, so the second check does not look at a
    // holder left by the first.
    ++slot;
  }
}

}  // namespace
}  // namespace tw
