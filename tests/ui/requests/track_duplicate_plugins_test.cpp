// A track copied with its plug-ins, from the page's request to the core: the request makes the
// copy's plug-ins on the UI thread (each a new instance in the same slot, with its source's bypass
// flag and state, which passes through a private state file that is gone before the core takes
// the copy), and the core only links the copy in. The core pass that takes the copy, its undo and
// its redo free nothing and touch no state file, and no later pass has plug-in work left; the page
// learns of the copy's chain.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "plugin_api/iplugin.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_session_access.h"
#include "platform/file_system.h"
#include "platform/user_folders.h"
#include "queue/off_core_reclaimer.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "support/allocation_count.h"
#include "support/fake_ui_publish_host.h"
#include "support/recording_file_system.h"
#include "support/scoped_env.h"
#include "support/track_copy_checks.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"
#include "support/vst3_test_bundle.h"
#include "support/vst3_test_paths.h"
#include "ui/host/request_ids.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::kCopy;
using test::kSource;

struct PassCounts {
  int allocations = 0;
  int frees = 0;
};

// The source's plug-ins of one kind, put in place and given a state away from their defaults,
// and the check that the copy's instances came up with that state.
struct PluginKind {
  const char* name;
  std::vector<int32_t> slots;
  std::vector<int32_t> bypassedSlots;
};

class TrackDuplicatePluginsTest : public ::testing::TestWithParam<PluginKind> {
 protected:
  void SetUp() override {
    InstallSongPluginSessionAccess();
    rig.showSong();
    rig.settle();
  }
  void TearDown() override {
    PluginLibraryService::instance().setPluginDirectories({});
    SetPluginSessionAccess({});
  }

  Song& song() { return rig.core.song(); }
  Track* track(int32_t id) {
    std::lock_guard lock(song().structureMutex);
    return song().get_track_by_id(id);
  }
  PluginFactory* holder(int32_t id, int32_t slot) {
    Track* t = track(id);
    return t ? t->pluginSlots[static_cast<size_t>(slot)] : nullptr;
  }
  std::shared_ptr<IPlugin> plugin(int32_t id, int32_t slot) {
    PluginFactory* h = holder(id, slot);
    return h ? h->getPlugin() : nullptr;
  }
  // The request handler's thread counts as the UI thread here: the load runs at once.
  void occupy(int32_t slot, const std::string& path, bool bypassed = false) {
    track(kSource)->loadVSTPluginUtf8(path, slot);
    ASSERT_TRUE(plugin(kSource, slot)) << path;
    holder(kSource, slot)->setBypassed(bypassed);
  }

  // Core passes with the core's allocations and frees counted, and any file call through the
  // seam made meanwhile noted; then what they let go of is reclaimed and what they published
  // reaches the page, uncounted.
  PassCounts corePasses(int passes) {
    const int allocations = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    for (int i = 0; i < passes; ++i) {
      inCorePass_ = true;
      tCountAllocations = true;
      rig.core.loop().runPass();
      tCountAllocations = false;
      inCorePass_ = false;
      ReclaimRetiredObjects();
    }
    PassCounts counted{gCountedAllocations.load() - allocations, gCountedFrees.load() - frees};
    PumpMainShellSpaEvents(rig.view.get());
    return counted;
  }

  fs::path snapshotFolder() { return platform::GetPrivateTempFolder() / "DuplicatedTrackPluginSnapshots"; }

  test::ScopedTempDir runtimeDir_;
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", runtimeDir_.path().string()};
  // The page's refresh after the copy waits for its clock: held still, it never runs between the
  // counted passes, whose count would then hold the states it asks of the core, as it did
  // whenever a busy machine let the refresh's wait pass on the wall clock.
  test::FakeUiPublishHost uiClock_;
  test::RequestRig rig{2, 4};
  test::RecordingFileSystem files_;
  bool inCorePass_ = false;
  std::vector<std::string> coreFileCalls_;
};

// The source's plug-ins of each kind reach the copy as new instances with their state and bypass
// flags, made before the core takes the copy; the core's passes free nothing and call no file,
// and undo and redo take the copy out and back with the same instances.
TEST_P(TrackDuplicatePluginsTest, TheCopysPluginsAreMadeBeforeTheCoreLinksItWithTheSourcesState) {
  const PluginKind& kind = GetParam();
  // The counter is live: an allocation and a free of this thread are counted.
  {
    const PassCounts before{gCountedAllocations.load(), gCountedFrees.load()};
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - before.allocations, 1);
    ASSERT_EQ(gCountedFrees.load() - before.frees, 1);
  }
  const std::string name = kind.name;
  std::function<void()> checkState;
  void* vst2Module = nullptr;
  std::unique_ptr<test::TestBundle> bundle;
  if (name == "built-in effects") {
    occupy(1, "native:gain");
    occupy(4, "native:eq", true);
    plugin(kSource, 1)->setNativeParameter(0, 0.25);
    const double eq = plugin(kSource, 4)->getNativeParameter(0) * 3.0;
    plugin(kSource, 4)->setNativeParameter(0, eq);
    const double eqValue = plugin(kSource, 4)->getNativeParameter(0);
    checkState = [this, eqValue] {
      EXPECT_EQ(plugin(kCopy, 1)->getNativeParameter(0), 0.25);
      EXPECT_EQ(plugin(kCopy, 4)->getNativeParameter(0), eqValue);
    };
  } else if (name == "VST3") {
    bundle = std::make_unique<test::TestBundle>();
    PluginLibraryService::instance().setPluginDirectories({fs::path(test::Vst3TestBundleDir()).parent_path().string()});
    occupy(2, test::Vst3TestBundleDir());
    bundle->control().gain = 0.3;
    const int stateSets = bundle->control().setStateCalls;
    checkState = [&bundle, stateSets] {
      EXPECT_EQ(bundle->control().setStateCalls, stateSets + 1) << "the source's state was loaded once";
      EXPECT_EQ(bundle->control().lastSetStateBytes, 12) << "the processor state the source gave";
      EXPECT_EQ(bundle->control().gain.load(), 0.3);
      EXPECT_EQ(bundle->control().uiCallViolations.load(), 0) << bundle->control().firstUiCallViolation;
      EXPECT_EQ(bundle->control().stateViolations.load(), 0);
    };
  } else {
    if (!kVst2Enabled) GTEST_SKIP() << "a build without the VST2 host";
    vst2Module = dlopen(test::Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vst2Module, nullptr);
    auto* control = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(vst2Module, "TwFakeVst2ControlBlock"))();
    reinterpret_cast<void (*)()>(dlsym(vst2Module, "TwFakeVst2Reset"))();
    control->chunkBytes.store(40);
    PluginLibraryService::instance().setPluginDirectories({fs::path(test::Vst2FakePluginPath()).parent_path().string()});
    occupy(3, test::Vst2FakePluginPath(), true);
    control->lastSetChunkBytes.store(-1);
    checkState = [control] { EXPECT_EQ(control->lastSetChunkBytes.load(), 40) << "the source's bank reached the copy"; };
  }
  std::vector<std::shared_ptr<IPlugin>> sources;
  for (int32_t slot : kind.slots) sources.push_back(plugin(kSource, slot));
  corePasses(2);

  files_.onCall([this](const std::string& call) {
    if (inCorePass_) coreFileCalls_.push_back(call);
  });
  const platform::ScopedFileSystemOverride seam(files_);
  const json reply = rig.reply({{"type", "duplicateTrack"}, {"trackId", kSource}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  // The state files were written and read by the request, and are gone before the core runs.
  for (int32_t slot : kind.slots) {
    const std::string stem = "trackdup_src0_dst1_slot" + std::to_string(slot) + "_";
    EXPECT_GE(files_.indexOf("rename", (snapshotFolder() / stem).string()), 0) << "slot " << slot;
  }
  EXPECT_TRUE(fs::is_empty(snapshotFolder()));

  const PassCounts made = corePasses(1);
  const PassCounts after = corePasses(3);
  EXPECT_EQ(made.frees, 0) << "the pass that links the copy";
  EXPECT_LE(made.allocations, 16) << "what it posts to the page";
  EXPECT_EQ(after.allocations, 0) << "no plug-in work left for the core";
  EXPECT_EQ(after.frees, 0);
  EXPECT_TRUE(rig.core.core().pendingPluginLoads.empty());
  EXPECT_TRUE(coreFileCalls_.empty()) << coreFileCalls_.front();

  Track* const copyTrack = track(kCopy);
  ASSERT_NE(copyTrack, nullptr);
  std::vector<std::shared_ptr<IPlugin>> copies;
  for (size_t i = 0; i < kind.slots.size(); ++i) {
    const int32_t slot = kind.slots[i];
    SCOPED_TRACE("slot " + std::to_string(slot));
    const std::shared_ptr<IPlugin> copy = plugin(kCopy, slot);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, sources[i]) << "a new instance, not the source's";
    EXPECT_EQ(copy->getPath(), sources[i]->getPath());
    const bool bypassed =
        std::find(kind.bypassedSlots.begin(), kind.bypassedSlots.end(), slot) != kind.bypassedSlots.end();
    EXPECT_EQ(holder(kCopy, slot)->isBypassed(), bypassed);
    EXPECT_EQ(holder(kCopy, slot)->trackId(), kCopy) << "the slot names the copy by its id";
    copies.push_back(copy);
  }
  checkState();
  // The page is told of the copy's chain.
  bool chainSent = false;
  for (const json& m : rig.view->MessagesOfType("pluginSlotsChanged")) {
    if (m.value("trackId", "") != FormatUiTrackId(kCopy)) continue;
    chainSent = true;
    for (int32_t slot : kind.slots) EXPECT_TRUE(m["occupied"][slot].get<bool>()) << "slot " << slot;
  }
  EXPECT_TRUE(chainSent);

  ASSERT_TRUE(rig.reply({{"type", "sessionUndo"}}).value("ok", false));
  const PassCounts undone = corePasses(1);
  EXPECT_NE(track(kCopy), copyTrack) << "the copy is out";
  ASSERT_TRUE(rig.reply({{"type", "sessionRedo"}}).value("ok", false));
  const PassCounts redone = corePasses(1);
  EXPECT_EQ(undone.frees, 0);
  EXPECT_EQ(redone.frees, 0);
  ASSERT_EQ(track(kCopy), copyTrack) << "the copy is back";
  for (size_t i = 0; i < kind.slots.size(); ++i) {
    EXPECT_EQ(plugin(kCopy, kind.slots[i]), copies[i]) << "the copy comes back with its plug-ins";
  }
  checkState();
  EXPECT_TRUE(coreFileCalls_.empty()) << coreFileCalls_.front();
  std::printf("[ COUNT    ] %s: link %d/%d, later passes %d/%d, undo %d/%d, redo %d/%d (allocations/frees)\n", kind.name,
              made.allocations, made.frees, after.allocations, after.frees, undone.allocations, undone.frees,
              redone.allocations, redone.frees);

  // What the copy holds goes before the bundle or module it came from.
  ASSERT_TRUE(rig.reply({{"type", "sessionUndo"}}).value("ok", false));
  corePasses(1);
  rig.core.loop().history().redoStack().clear();
  rig.core.loop().history().undoStack().clear();
  ReclaimRetiredObjects();
  for (int32_t slot : kind.slots) track(kSource)->plugin_slot_holder(slot)->shutdownPlugin();
  copies.clear();
  sources.clear();
  if (vst2Module) dlclose(vst2Module);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TrackDuplicatePluginsTest,
                         ::testing::Values(PluginKind{"built-in effects", {1, 4}, {4}}, PluginKind{"VST3", {2}, {}},
                                           PluginKind{"VST2", {3}, {3}}),
                         [](const ::testing::TestParamInfo<PluginKind>& info) {
                           std::string n = info.param.name;
                           return n == "built-in effects" ? std::string("BuiltIn") : n;
                         });

}  // namespace
}  // namespace tw
