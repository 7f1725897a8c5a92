// A hosted plug-in path is loaded only from below a configured plug-in folder, links followed to
// a module outside the program's own folders; anything else, a library entry outside the folders
// included, is refused before its module is opened.
#include <filesystem>
#include <fstream>

#include "plugins/plugin_library_service.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Two sibling folders stand in one temporary directory and only `plugins` is configured, so a
// bundle's place alone decides whether it may load. Members are destroyed in reverse order, so
// `env_` goes before the directory its value names.
class Vst3PathPolicyTest : public PluginFactoryFixture {
 protected:
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    folder_ = dir_.path() / "plugins";
    outside_ = dir_.path() / "elsewhere";
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    PluginLibraryService::instance().setPluginDirectories({folder_.string()});
  }
  // The library service is one shared instance, so the folder list and the metadata set here would
  // reach later tests unless replaced. The temporary stream closes at the end of its statement, so
  // the file is complete when `loadMetadata` reads it. The directory still exists, since members
  // outlive `TearDown`.
  void TearDown() override {
    PluginLibraryService& library = PluginLibraryService::instance();
    library.setPluginDirectories({});
    const std::string empty = (dir_.path() / "empty.json").string();
    std::ofstream(empty) << "null";
    library.loadMetadata(empty);
    PluginFactoryFixture::TearDown();
  }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  fs::path folder_;
  fs::path outside_;
};

TEST_F(Vst3PathPolicyTest, OnlyPathsBelowAPluginFolderAreLoaded) {
  const std::string inside = TestBundle::CopyTo(folder_, "Inside");
  const std::string stranger = TestBundle::CopyTo(outside_, "Stranger");
  const std::string listed = TestBundle::CopyTo(outside_ / "listed", "Listed");
  // A bundle in the folder whose module file links out of it.
  const std::string linkedModule = TestBundle::CopyTo(folder_, "LinkedModule");
  const fs::path moduleFile = fs::path(linkedModule) / "Contents" / "x86_64-linux" / "LinkedModule.so";
  // `create_symlink` throws when the name already exists, so the copied module has to go first.
  fs::remove(moduleFile);
  fs::create_symlink(fs::path(stranger) / "Contents" / "x86_64-linux" / "Stranger.so", moduleFile);
  // A link in the folder that leads to a bundle outside it.
  const fs::path linkedBundle = folder_ / "Stranger.vst3";
  fs::create_symlink(stranger, linkedBundle);

  const std::string cache = (dir_.path() / "library.json").string();
  // The path is spliced into the JSON unescaped, so this relies on a temporary path without quotes
  // or backslashes.
  std::ofstream(cache) << R"({"plugins": [{"type": "VST3", "isValid": true, "path": ")" << listed
                       << R"("}]})";
  PluginLibraryService::instance().loadMetadata(cache);

  struct Case {
    std::string path;
    bool loads;
  };
  // `listed` is in the library metadata loaded above and is still refused, while both links load
  // because the path asked for lies below the folder.
  const Case cases[] = {
      {inside, true},
      {listed, false},
      {stranger, false},
      {linkedModule, true},
      {linkedBundle.string(), true},
  };
  TestBundle strangerSwitchboard(stranger);
  for (const Case& cs : cases) {
    // Both linked cases lead to Stranger's module too, so the count starts from zero for each
    // case.
    strangerSwitchboard.control().initializeCalls.store(0);
    PluginFactory holder;
    // The capture must exist before `createPlugin` and is finished before the checks, so `text`
    // holds this one load.
    LogCapture log;
    holder.createPlugin(PluginType::VST3, cs.path, 48000, 64, 0);
    const std::string text = log.Finish();
    EXPECT_EQ(holder.loadState(),
              cs.loads ? PluginFactory::kTokenDone : PluginFactory::kTokenFailed) << cs.path;
    EXPECT_EQ(holder.hasPlugin(), cs.loads) << cs.path;
    if (!cs.loads) {
      EXPECT_NE(text.find("[DIAG] PluginError name=" + cs.path + " code=path_not_allowed"),
                std::string::npos)
          << text;
      EXPECT_EQ(strangerSwitchboard.control().initializeCalls.load(), 0)
          << "refused before the module ran: " << cs.path;
    } else {
      EXPECT_NE(text.find("[DIAG] PluginLoad name=" + cs.path + " type=VST3"), std::string::npos);
    }
  }
}

// The stranger is a complete bundle, so its location is what fails it. The load state reports the
// latest request, while the slot still holds the native plug-in created before.
TEST_F(Vst3PathPolicyTest, RefusalKeepsTheSlotAsItWas) {
  const std::string stranger = TestBundle::CopyTo(outside_, "Stranger");
  PluginFactory holder;
  holder.createPlugin(PluginType::NATIVE, "native:eq", 48000, 64, 0);
  ASSERT_TRUE(holder.hasPlugin());
  holder.createPlugin(PluginType::VST3, stranger, 48000, 64, 0);
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed);
  ASSERT_TRUE(holder.hasPlugin());
  EXPECT_EQ(holder.getPlugin()->getPath(), "native:eq");
}

}  // namespace
}  // namespace tw::test
