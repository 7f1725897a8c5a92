// The links a plug-in path may pass through: a link the system put into a plug-in folder (a
// package linking its plug-ins there from its own folder) is followed; one a user could have
// planted is refused. A temporary tree stands for the folders; the owners of its entries come
// from a table instead of the disk.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_link_policy.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUser = 1000;

// A module is only taken for one by its ELF header, so the tree's modules carry one.
void WriteSharedObjectHeader(const fs::path& file) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
}

// Every entry is root's and writable by its owner only, unless the table says otherwise.
class OwnerTable {
 public:
  void set(const fs::path& p, uint32_t uid, uint32_t mode) { owners_[p.string()] = {uid, mode}; }
  PathOwnerLookup lookup() const {
    return [this](const std::string& path, PathOwner& owner) {
      const auto it = owners_.find(path);
      owner = it != owners_.end() ? it->second : PathOwner{0, 0755};
      return true;
    };
  }

 private:
  std::map<std::string, PathOwner> owners_;
};

class PluginLinkPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    folder_ = root_ / "vst";
    package_ = root_ / "pkg" / "suite";
    fs::create_directories(folder_);
    fs::create_directories(package_);
    fs::create_directories(root_ / "pkg" / "Linked.vst3" / "Contents" / "x86_64-linux");
    for (const fs::path& file : {folder_ / "Own.so", package_ / "Plug.so",
                                 root_ / "pkg" / "Linked.vst3" / "Contents" / "x86_64-linux" / "Linked.so"}) {
      WriteSharedObjectHeader(file);
    }
    std::ofstream(package_ / "notes.txt") << "notes";
    fs::create_directory_symlink("../pkg/suite", folder_ / "suite");
    fs::create_symlink(package_ / "Plug.so", folder_ / "Direct.so");
    fs::create_symlink("Direct.so", folder_ / "Chain.so");
    fs::create_symlink("../pkg/suite/notes.txt", folder_ / "Notes.so");
    fs::create_symlink("Loop.so", folder_ / "Loop.so");
    fs::create_directory_symlink("../pkg/Linked.vst3", folder_ / "Linked.vst3");
    PluginLibraryService::instance().setPluginDirectories({folder_.string()});
  }
  void TearDown() override { PluginLibraryService::instance().setPluginDirectories({}); }

  test::ScopedTempDir dir_;
  fs::path root_;
  fs::path folder_;
  fs::path package_;
};

TEST_F(PluginLinkPolicyTest, SystemLinksAreFollowedAndLinksAUserCouldPlantAreNot) {
  struct Case {
    const char* what;
    PluginType type;
    std::string path;  // below the tree's root
    std::vector<std::pair<std::string, PathOwner>> owners;
    bool allowed;
  };
  const std::string plug = "vst/suite/Plug.so";
  const Case cases[] = {
      {"a module in the folder", PluginType::VST2, "vst/Own.so", {}, true},
      {"through a system link to the package's folder", PluginType::VST2, plug, {}, true},
      {"a system link to the module itself", PluginType::VST2, "vst/Direct.so", {}, true},
      {"a chain of system links", PluginType::VST2, "vst/Chain.so", {}, true},
      {"a bundle linked into the folder", PluginType::VST3, "vst/Linked.vst3", {}, true},
      {"the link is a user's", PluginType::VST2, plug, {{"vst/suite", {kUser, 0777}}}, false},
      {"the link's folder is writable by its group", PluginType::VST2, plug, {{"vst", {0, 0775}}}, false},
      {"a folder above the link is writable by anyone", PluginType::VST2, plug, {{"", {0, 01777}}}, false},
      {"the link's folder is a user's", PluginType::VST2, plug, {{"vst", {kUser, 0755}}}, false},
      {"a folder on the way to the target is writable", PluginType::VST2, plug, {{"pkg", {0, 0777}}}, false},
      {"the target's folder is a user's", PluginType::VST2, plug, {{"pkg/suite", {kUser, 0755}}}, false},
      {"the module is a user's", PluginType::VST2, plug, {{"pkg/suite/Plug.so", {kUser, 0644}}}, false},
      {"the bundle's module is writable", PluginType::VST3, "vst/Linked.vst3",
       {{"pkg/Linked.vst3/Contents/x86_64-linux/Linked.so", {0, 0666}}}, false},
      {"the link ends at no plug-in module", PluginType::VST2, "vst/Notes.so", {}, false},
      {"a link to itself", PluginType::VST2, "vst/Loop.so", {}, false},
      {"out and back in by name", PluginType::VST2, "vst/suite/../suite/Plug.so", {}, false},
      {"the package's folder itself", PluginType::VST2, "pkg/suite/Plug.so", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTable table;
    for (const auto& [relative, owner] : c.owners) {
      table.set(relative.empty() ? root_ : root_ / relative, owner.uid, owner.mode);
    }
    EXPECT_EQ(PluginPathAllowed(c.type, (root_ / c.path).string(), table.lookup()), c.allowed);
  }
}

TEST_F(PluginLinkPolicyTest, ResolutionGivesTheRealPathOrNothing) {
  OwnerTable table;
  const std::optional<fs::path> chained = ResolveThroughSystemLinks(folder_ / "Chain.so", table.lookup());
  ASSERT_TRUE(chained.has_value());
  EXPECT_EQ(*chained, package_ / "Plug.so");
  EXPECT_FALSE(ResolveThroughSystemLinks(folder_ / "suite" / ".." / "Own.so", table.lookup()).has_value())
      << "\"..\" after a link leads to the link target's parent, where no Own.so is";
  EXPECT_FALSE(ResolveThroughSystemLinks("vst/Own.so", table.lookup()).has_value()) << "relative";
  EXPECT_FALSE(ResolveThroughSystemLinks(folder_ / "Missing.so", table.lookup()).has_value());
}

}  // namespace
}  // namespace tw
