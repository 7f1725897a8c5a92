// One rule for the plug-in paths the scan lists, the probe describes and a slot loads: every path
// of a tree of links around a plug-in folder gets the same answer from all three, and a load
// gets it before a scan as after one. A path saved in a project is loaded by the same rule, but
// for the target of a plug-in the scan listed by a link, which is loaded by the listed path.
// Plug-ins are copies of the VST3 test bundle.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/user_folders.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_link_policy.h"
#include "plugins/plugins_test_support.h"
#include "support/vst3_test_paths.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Builds one folder tree full of links, loops, deep folders and broken modules, and asks about
// each path in several ways: the policy function, the scan's list, the probe's description, a real
// load before and after the scan, and the path a saved project would use. One table holds the
// expected verdict for each path, and the other answers must agree with it. The library is a
// shared instance, so SetUp() points it at the tree and TearDown() empties it again. Loads go
// through PluginFactory and rely on the fake UI thread that the base fixture starts.
class PluginLinkRuleTest : public PluginFactoryFixture {
 protected:
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    // Listed paths are compared as exact strings, so a temporary folder that is itself reached by
    // a link has to be resolved first.
    root_ = fs::canonical(dir_.path());
    localAppData_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", (root_ / "user").string());
    runtimeDir_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (root_ / "run").string());
    folder_ = root_ / "vst3";
    elsewhere_ = root_ / "elsewhere";
    fs::create_directories(folder_);
    fs::create_directories(elsewhere_);
    PluginLibraryService& library = PluginLibraryService::instance();
    library.setPluginDirectories({folder_.string()});
    library.setProbeProgram(PluginProbeProgram());
    library.loadMetadata((root_ / "plugin_metadata.json").string());  // not there; the scan's cache
  }
  void TearDown() override {
    PluginLibraryService& library = PluginLibraryService::instance();
    // The instance outlives the test, so its folders and its list would carry over into later
    // ones. Reading a cache that holds null is what empties the list, and it must happen while the
    // temporary folder still exists.
    library.setPluginDirectories({});
    const fs::path empty = root_ / "empty.json";
    std::ofstream(empty) << "null";
    library.loadMetadata(empty.string());
    PluginFactoryFixture::TearDown();
  }

  // Whether a slot takes the plug-in at `path`.
  bool loads(const std::string& path) {
    PluginFactory holder;
    holder.createPlugin(PluginType::VST3, path, 48000, 64, 0);
    // Both conditions count: the load has to be finished and the holder has to own a plug-in. No
    // drain() comes first, so the answer is the state that createPlugin() leaves on return.
    return holder.loadState() == PluginFactory::kTokenDone && holder.hasPlugin();
  }
  // What the scan hands the probe for a bundle path: its module file.
  static std::string ModuleOf(const fs::path& bundle) {
    // Built from the stem of the given path: "Away.vst3" gives
    // "Away.vst3/Contents/x86_64-linux/Away.so". A link must therefore bear its target's name for
    // the module to be found through it.
    return (bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so")).string();
  }

  ScopedTempDir dir_;
  fs::path root_;
  std::unique_ptr<ScopedEnv> localAppData_;
  std::unique_ptr<ScopedEnv> runtimeDir_;
  fs::path folder_;
  fs::path elsewhere_;
};

TEST_F(PluginLinkRuleTest, ScanProbeAndLoadGiveEveryPathTheSameAnswer) {
  const fs::path uploads = platform::GetPrivateTempFolder() / "Tarnwick_Imported";
  const fs::path perUser = root_ / "user" / "Tarnwick";
  fs::create_directories(uploads);
  fs::create_directories(perUser);

  TestBundle::CopyTo(folder_, "Plain");
  fs::create_directory_symlink(TestBundle::CopyTo(elsewhere_, "Away"), folder_ / "Away.vst3");
  TestBundle::CopyTo(elsewhere_ / "suite", "Suite");
  fs::create_directory_symlink(elsewhere_ / "suite", folder_ / "suite");
  fs::create_directory_symlink(TestBundle::CopyTo(uploads, "Up"), folder_ / "Up.vst3");
  TestBundle::CopyTo(perUser / "mine", "Mine");
  fs::create_directory_symlink(perUser / "mine", folder_ / "mine");
  const fs::path smuggled = TestBundle::CopyTo(folder_, "Smuggled");
  // The bundle folder is a real one inside the plug-in folder, and only its module is swapped for
  // a link. A check that resolved the bundle path alone would let it through.
  fs::remove(ModuleOf(smuggled));
  fs::create_symlink(ModuleOf(uploads / "Up.vst3"), ModuleOf(smuggled));
  fs::create_symlink("Loop.vst3", folder_ / "Loop.vst3");
  // The relative target is resolved from the plug-in folder itself, so "again/again/..." never
  // ends. The scan has to stop by itself and still list Plain just once.
  fs::create_directory_symlink(".", folder_ / "again");
  fs::path atLimit = folder_;
  // Starting at 1 adds one folder fewer than the limit, which makes Edge.vst3 itself the last
  // level. With a limit of 4 the path would be d1/d2/d3/Edge.vst3, and "one more" pushes Deep.vst3
  // to level 5.
  for (int i = 1; i < kMaxPluginFolderDepth; ++i) atLimit /= "d" + std::to_string(i);
  TestBundle::CopyTo(atLimit, "Edge");
  TestBundle::CopyTo(atLimit / "one more", "Deep");
  fs::create_directories(elsewhere_ / "Text.vst3" / "Contents" / "x86_64-linux");
  std::ofstream(ModuleOf(elsewhere_ / "Text.vst3")) << "not a module";
  fs::create_directory_symlink(elsewhere_ / "Text.vst3", folder_ / "Text.vst3");
  // A plain file with a bundle's extension. It is a good module, so the refusal rests on its
  // lacking the bundle layout.
  fs::copy_file(ModuleOf(folder_ / "Plain.vst3"), folder_ / "Single.vst3");
  TestBundle::CopyTo(elsewhere_, "Lone");

  struct Case {
    const char* what;
    fs::path path;
    PluginPathVerdict verdict;
    // May differ from the path itself: "elsewhere/Away.vst3" is refused under its own name, but
    // the scan listed it through a link, so a project naming it loads "vst3/Away.vst3".
    fs::path saved = {};  // what a project naming the path loads by after the scan; empty: nothing
  };
  using V = PluginPathVerdict;
  const Case cases[] = {
      {"a bundle in the folder", folder_ / "Plain.vst3", V::kAllowed, folder_ / "Plain.vst3"},
      {"a user's link to a bundle elsewhere", folder_ / "Away.vst3", V::kAllowed, folder_ / "Away.vst3"},
      {"a bundle in a linked folder", folder_ / "suite" / "Suite.vst3", V::kAllowed, folder_ / "suite" / "Suite.vst3"},
      {"a bundle as deep as the walk goes", atLimit / "Edge.vst3", V::kAllowed, atLimit / "Edge.vst3"},
      {"the target of a link, named itself", elsewhere_ / "Away.vst3", V::kNotInPluginFolder, folder_ / "Away.vst3"},
      {"a bundle of a linked folder, named by its target", elsewhere_ / "suite" / "Suite.vst3",
       V::kNotInPluginFolder, folder_ / "suite" / "Suite.vst3"},
      {"a bundle elsewhere that no link leads to", elsewhere_ / "Lone.vst3", V::kNotInPluginFolder},
      {"the target of a link into the uploads folder", uploads / "Up.vst3", V::kNotInPluginFolder},
      {"the target of a linked bundle whose module is text", elsewhere_ / "Text.vst3", V::kNotInPluginFolder},
      {"a link into the uploads folder", folder_ / "Up.vst3", V::kInProgramFolders},
      {"a linked folder inside the per-user folder", folder_ / "mine" / "Mine.vst3", V::kInProgramFolders},
      {"a bundle whose module links into the uploads", smuggled, V::kInProgramFolders},
      {"a link to itself", folder_ / "Loop.vst3", V::kMissing},
      {"a folder linked into itself", folder_ / "again" / "Plain.vst3", V::kFolderLoop, folder_ / "Plain.vst3"},
      {"out through a folder link and back by name", folder_ / "suite" / ".." / "Away.vst3", V::kParentReference,
       folder_ / "Away.vst3"},
      {"a bundle deeper than the walk goes", atLimit / "one more" / "Deep.vst3", V::kTooDeep},
      {"a linked bundle whose module is text", folder_ / "Text.vst3", V::kNotSharedObject},
      {"a module file named as a bundle", folder_ / "Single.vst3", V::kNoModule},
  };

  PluginLibraryService& library = PluginLibraryService::instance();
  std::vector<bool> loadedBeforeScan;
  // Has to come before the scan, while the library is still empty. A rule that depended on the
  // listed plug-ins would give other answers here than in the later loop.
  for (const Case& c : cases) loadedBeforeScan.push_back(loads(c.path.string()));
  library.scan(false);
  std::set<std::string> listed;
  for (const PluginInfo& info : library.getPlugins()) listed.insert(info.path);

  std::set<std::string> allowed;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const bool expected = c.verdict == V::kAllowed;
    if (expected) allowed.insert(c.path.string());
    EXPECT_EQ(PluginPathVerdictCode(DecidePluginPath(PluginType::VST3, c.path, {folder_.string()})),
              std::string(PluginPathVerdictCode(c.verdict)));
    EXPECT_EQ(listed.count(c.path.string()) == 1, expected) << "scan";
    std::error_code ec;
    // A bundle is probed by its module file, but Single.vst3 is a regular file and is handed over
    // as it is. The error code overload keeps the self-linked Loop.vst3 from throwing.
    const std::string probed = fs::is_regular_file(c.path, ec) ? c.path.string() : ModuleOf(c.path);
    EXPECT_EQ(library.loadPluginInfo(probed).isValid, expected) << "probe";
    EXPECT_EQ(loadedBeforeScan[i], expected) << "load before the scan";
    EXPECT_EQ(loads(c.path.string()), expected) << "load after the scan";
    // Works from what the scan listed, so it is asked only after the scan. A path that no listed
    // plug-in accounts for comes back unchanged, and loading it must then fail.
    const std::string saved = PluginPathForSavedPath(PluginType::VST3, c.path.string());
    EXPECT_EQ(saved, c.saved.empty() ? c.path.string() : c.saved.string()) << "a project's path";
    EXPECT_EQ(loads(saved), !c.saved.empty()) << "a project's path";
  }
  // The per-case checks cover only the paths in the table. Comparing the whole sets also catches
  // an entry that no case names, such as a second path through "again".
  EXPECT_EQ(listed, allowed) << "each plug-in listed once, under the path it was found at";
}

}  // namespace
}  // namespace tw::test
