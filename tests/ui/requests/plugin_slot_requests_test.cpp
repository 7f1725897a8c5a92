/*
 * Drives the page's plug-in slot requests (load, move, eject, bypass, window, built-in parameters)
 * against a song rig and a plug-in library built from copies of a test bundle. Each request passes
 * two stages: send() gives the immediate JSON reply, and settle() then lets the core and the UI
 * thread carry out what was queued. A reply with ok true therefore means accepted, not done, so
 * the tests settle before they look at a slot, a bypass flag or the edit revision. Slots keep
 * their contents from one step of a test to the next, and later checks rely on that. To reach the
 * replies for a full queue, a test fills the command ring and drains it afterwards.
 */
#include "ui/requests/plugin_slot_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bus/ui_buses.h"
#include "engine/master.h"
#include "plugin_api/plugin_info.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_session_access.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "session/song/song_plugin_access.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"
#include "ui/requests/track_request_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The library entries made here share one vendor, and the name shown equals the name. The disabled
// VST2 "Gain" and the VST3 "Gain" thus differ only in type, path and enabled flag, which makes
// them twins although their paths have nothing in common.
PluginInfo Entry(const std::string& type, const std::string& path, bool enabled, const std::string& name) {
  PluginInfo info;
  info.type = type;
  info.path = path;
  info.enabled = enabled;
  info.name = name;
  info.nameShown = name;
  info.vendor = "Tarnwick Tests";
  return info;
}

// The plug-in library over copies of the VST3 test bundle: "Inside" in the configured plug-in
// folder, "Listed" in a subfolder of it and a library entry, "Stranger" outside it (a library
// entry too, which lets nothing outside the folder in); a disabled VST2 entry "Old Gain" whose
// enabled VST3 twin is "Twin" (in the folder, listed).
class PluginSlotRequestsTest : public TrackRequestFixture {
 protected:
  // The bundles are copied before the library is told of them, because CopyTo returns the paths
  // that the entries need.
  void SetUp() override {
    InstallSongPluginSessionAccess();
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    inside_ = TestBundle::CopyTo(folder_, "Inside");
    listed_ = TestBundle::CopyTo(folder_ / "vendor", "Listed");
    stranger_ = TestBundle::CopyTo(outside_, "Stranger");
    twin_ = TestBundle::CopyTo(folder_, "Twin");
    PluginLibraryService& library = PluginLibraryService::instance();
    // Only the top folder is configured. "Listed" lies one level down in "vendor", and "Stranger"
    // lies beside the folder, not in it.
    library.setPluginDirectories({folder_.string()});
    // "Inside" is left out of the entries on purpose of the test data: its load has to be accepted
    // for its place in the folder alone.
    library.setPluginsForTesting({Entry("VST3", listed_, true, "Listed"), Entry("VST2", "/nowhere/Old Gain.dll", false, "Gain"),
                                  Entry("VST3", twin_, true, "Gain"), Entry("VST3", stranger_, true, "Stranger")});
    // The context holds plain pointers to the rig's song and the library, so both must outlive its
    // use by the request handlers.
    RuntimeContext context;
    context.song = &rig.song();
    context.pluginLibrary = &library;
    context.published = true;
    PublishRuntimeContext(context);
  }
  // The library is one instance for the whole process. Its folders and entries are emptied here,
  // or the next test would start with paths into a temporary directory that goes away with this
  // fixture.
  void TearDown() override {
    PluginLibraryService& library = PluginLibraryService::instance();
    library.setPluginDirectories({});
    library.setPluginsForTesting({});
    SetPluginSessionAccess({});
  }

  // Target -2 stands for the master, whose slots hang on a different object than a track's; any
  // other target is a track id. Gives null both when there is no holder and when the holder is
  // empty, so a test can use it to check for an empty slot.
  std::shared_ptr<IPlugin> plugin(int32_t target, int32_t slot) {
    PluginFactory* holder = target == -2 ? rig.song().master->plugin_slot(slot) : track(target).plugin_slot_holder(slot);
    return holder ? holder->getPlugin() : nullptr;
  }
  // The slot itself rather than its plug-in, for state kept on the holder such as the bypass flag.
  // Callers here use the result unchecked, so the slot must exist.
  PluginFactory* holder(int32_t target, int32_t slot) {
    return target == -2 ? rig.song().master->plugin_slot(slot) : track(target).plugin_slot_holder(slot);
  }
  // Sends a load, lets the core queue it, the UI thread create it and the core settle it.
  json load(const json& request) {
    // The reply is taken before anything settles, so it tells only whether the request was
    // accepted. A test that needs the plug-in must still check the slot.
    json reply = send(request);
    settle(4);
    return reply;
  }
  // Posts until the ring refuses one, so the next request that passes its own checks fails at the
  // post. The filler is built anew after each success, so no post depends on what the last one
  // left in it. Drain the ring before going on, or later requests find no room.
  void fillCommandRing() {
    CoreCommand filler(cmd::RequestTrackState{-1});
    while (TryPostCoreCommand(filler)) filler = CoreCommand(cmd::RequestTrackState{-1});
  }

  // Must stay ahead of the members below: they build their paths from it, and members are
  // initialised in the order they are declared.
  ScopedTempDir dir_;
  ScopedEnv localAppData_{"LOCALAPPDATA", dir_.path().string()};
  fs::path folder_ = dir_.path() / "plugins";
  fs::path outside_ = dir_.path() / "elsewhere";
  // Kept as the strings CopyTo returned, since the tests compare them directly with the path a
  // loaded plug-in reports.
  std::string inside_, listed_, stranger_, twin_;
};

// The track id is JSON because the reply repeats it in the page's form, "t1" or "master". The
// window flag is a plain bool here even where the request held something else: "yes" comes back as
// true.
json LoadReply(json trackId, int slot, const std::string& path, bool open) {
  return {{"ok", true}, {"trackId", trackId}, {"slot", slot}, {"path", path}, {"openWindowWhenReady", open}};
}

// The first accepted load leaves "Inside" in slot 1 of t1, and the refusals further down aim
// mostly at that slot, so a load that slipped through would replace a known occupant.
TEST_F(PluginSlotRequestsTest, LoadsPassThePathPolicyBeforeAnythingIsPosted) {
  // Accepted: the plug-in is then in the slot and the page is told.
  struct Case {
    // Given without its type, which the loop adds.
    json request;
    // Holds the path that will be loaded, not always the one sent: the VST2 request is answered
    // with the path of its VST3 twin.
    json reply;
    // The number plugin() takes for the page's id: "t1" is 0, "t3" is 2 and "master" is -2.
    int32_t target;
    int32_t slot;
    std::string loadedPath;
  } accepted[] = {
      {{{"trackId", "t1"}, {"slot", 1}, {"path", inside_}, {"openWindowWhenReady", false}},
       LoadReply("t1", 1, inside_, false), 0, 1, inside_},
      {{{"trackId", "t3"}, {"slot", 0}, {"path", listed_}, {"openWindowWhenReady", "yes"}},
       LoadReply("t3", 0, listed_, true), 2, 0, listed_},
      // A disabled VST2 entry gives way to its enabled VST3 twin, which the policy allows.
      {{{"trackId", "t5"}, {"slot", 2}, {"path", "/NOWHERE/old gain.DLL"}, {"openWindowWhenReady", false}},
       LoadReply("t5", 2, twin_, false), kReturn, 2, twin_},
      // A built-in effect never opens a window, whatever the reply says.
      {{{"trackId", "master"}, {"slot", 0}, {"path", "native:gain"}, {"openWindowWhenReady", true}},
       LoadReply("master", 0, "native:gain", true), -2, 0, "native:gain"},
  };
  for (const Case& c : accepted) {
    json request = c.request;
    request["type"] = "trackLoadPlugin";
    EXPECT_EQ(send(request), c.reply) << request.dump();
    std::vector<json> messages;
    // Unlike load(), this keeps the messages of all four rounds, because the page may be told in
    // any of them.
    for (int i = 0; i < 4; ++i) {
      const auto some = settle();
      messages.insert(messages.end(), some.begin(), some.end());
    }
    const std::shared_ptr<IPlugin> loaded = plugin(c.target, c.slot);
    ASSERT_TRUE(loaded) << request.dump();
    EXPECT_EQ(loaded->getPath(), c.loadedPath) << request.dump();
    bool told = false;
    for (const json& m : messages) {
      // The type is tested first, so the lookups of trackId and occupied are skipped for other
      // messages, which need not have those keys. The flag at the loaded slot's index must be
      // true; a message sent while the slot was still empty does not count.
      told = told || (m.value("type", "") == "pluginSlotsChanged" && m["trackId"] == (c.target == -2 ? "master" : c.reply["trackId"]) &&
                      m["occupied"][static_cast<size_t>(c.slot)] == true);
    }
    EXPECT_TRUE(told) << request.dump();
  }

  // Refused: nothing posted, the module never opened, the slot keeps its occupant.
  TestBundle strangerModule(stranger_);
  // Links in the folder that lead into the program's own folder, to a bundle and to a module.
  const std::string kept = TestBundle::CopyTo(GetPerUserFolder() / "kept", "LinkOut");
  // Gives access to the kept bundle's call counter, read after the refusals. Both links lead to
  // this bundle, one to its folder and one to its module file.
  TestBundle keptModule(kept);
  const fs::path linkOut = folder_ / "LinkOut.vst3";
  fs::create_symlink(kept, linkOut);
  const std::string linkedModule = TestBundle::CopyTo(folder_, "LinkedModule");
  // Here the bundle's folder is real and inside the plug-in folder; only the module file within it
  // leads out. A policy that resolved just the bundle's path would let it in.
  const fs::path moduleFile = fs::path(linkedModule) / "Contents" / "x86_64-linux" / "LinkedModule.so";
  // The copied module has to go first, since create_symlink fails when the name is taken.
  fs::remove(moduleFile);
  fs::create_symlink(fs::path(kept) / "Contents" / "x86_64-linux" / "LinkOut.so", moduleFile);
  // Builds the refusal with the fields as the handler reports them, which is not always as sent: a
  // slot of "1" comes back as -1, a path of 7 as an empty string, and a missing track id as an
  // empty string.
  auto refusal = [](json trackId, json slot, json path, const char* error) {
    return json{{"ok", false}, {"error", error}, {"trackId", trackId}, {"slot", slot}, {"path", path}};
  };
  // Joining paths does not resolve "..", so the string still begins with the allowed folder while
  // it names the bundle outside it.
  const std::string upAndOut = (folder_ / ".." / "elsewhere" / "Stranger.vst3").string();
  const Refused refused[] = {
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", stranger_}},
       refusal("t1", 1, stranger_, "pluginPathNotAllowed")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", upAndOut}},
       refusal("t1", 1, upAndOut, "pluginPathNotAllowed")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", linkOut.string()}},
       refusal("t1", 1, linkOut.string(), "pluginPathNotAllowed")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", linkedModule}},
       refusal("t1", 1, linkedModule, "pluginPathNotAllowed")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", "/usr/lib/x86_64-linux-gnu/libz.so.1"}},
       refusal("t1", 1, "/usr/lib/x86_64-linux-gnu/libz.so.1", "pluginPathNotAllowed")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", "/plugins/Other.DLL"}},
       refusal("t1", 1, "/plugins/Other.DLL", "vst2Disabled")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", ""}},
       refusal("t1", 1, "", "invalidPluginLoadRequest")},
      {{{"type", "trackLoadPlugin"}, {"trackId", -2}, {"slot", 1}, {"path", "native:eq"}},
       refusal(-2, 1, "native:eq", "invalidPluginLoadRequest")},
      {{{"type", "trackLoadPlugin"}, {"slot", 1}, {"path", "native:eq"}}, refusal("", 1, "native:eq", "invalidPluginLoadRequest")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", "1"}, {"path", "native:eq"}},
       refusal("t1", -1, "native:eq", "invalidPluginLoadRequest")},
      {{{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", 7}}, refusal("t1", 1, "", "invalidPluginLoadRequest")},
  };
  for (const Refused& c : refused) {
    expectRefused(c);
    // Slot 1 of t1 must still hold the first accepted plug-in after each refusal.
    EXPECT_EQ(plugin(0, 1)->getPath(), inside_) << c.request.dump();
  }
  // An unchanged slot alone would not show that the module stayed unopened; the counters show that
  // neither bundle was initialised along the way.
  EXPECT_EQ(strangerModule.control().initializeCalls.load(), 0);
  EXPECT_EQ(keptModule.control().initializeCalls.load(), 0);

  // Left to the core: a track that does not exist, a slot past the last.
  EXPECT_EQ(send({{"type", "trackLoadPlugin"}, {"trackId", 5}, {"slot", 0}, {"path", "native:eq"}})["ok"], true);
  EXPECT_EQ(send({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 40}, {"path", "native:eq"}})["ok"], true);
  settle(4);

  // The request itself is valid, so the refusal can come only from the full ring.
  fillCommandRing();
  json reply = send({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 3}, {"path", "native:eq"}});
  EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
  EXPECT_TRUE(reply.contains("uiBus"));
  DrainCoreCommandQueue(false);
}

// The chorus loaded into t1 moves to slot 0 of t2 and stays there, where the later requests on t2
// find it.
TEST_F(PluginSlotRequestsTest, SlotRequestsCheckIdsAndRangesAndLeaveTheRestToTheCore) {
  load({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 1}, {"path", "native:chorus"}});
  load({{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 3}, {"path", "native:gain"}});
  ASSERT_TRUE(plugin(0, 1));
  ASSERT_TRUE(plugin(-2, 3));

  EXPECT_EQ(send({{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 1}, {"bypassed", true}}),
            json({{"ok", true}, {"trackId", "t1"}, {"slot", 1}, {"bypassed", true}}));
  settle();
  EXPECT_TRUE(holder(0, 1)->isBypassed());
  // Without the "bypassed" key the request means false, so it switches the bypass off again.
  EXPECT_EQ(send({{"type", "trackSetPluginBypass"}, {"trackId", "t1"}, {"slot", 1}})["bypassed"], false);
  settle();
  EXPECT_FALSE(holder(0, 1)->isBypassed());

  // The two ids come back differently: the source as the page sent it, the destination as its
  // number, so "t2" becomes 1. A missing "copy" is reported as false.
  EXPECT_EQ(send({{"type", "trackMovePlugin"}, {"fromTrackId", "t1"}, {"fromSlot", 1}, {"toTrackId", "t2"}, {"toSlot", 0}}),
            json({{"ok", true}, {"fromTrackId", "t1"}, {"fromSlot", 1}, {"toTrackId", 1}, {"toSlot", 0}, {"copy", false}}));
  settle(4);
  // A move without copy must empty the source as well as fill the destination.
  EXPECT_FALSE(plugin(0, 1));
  ASSERT_TRUE(plugin(1, 0));
  EXPECT_EQ(plugin(1, 0)->getPath(), "native:chorus");

  EXPECT_EQ(send({{"type", "trackEjectPlugin"}, {"trackId", "master"}, {"slot", 3}}),
            json({{"ok", true}, {"trackId", "master"}, {"slot", 3}}));
  settle();
  EXPECT_FALSE(plugin(-2, 3));

  EXPECT_EQ(send({{"type", "trackRequestPluginSlots"}, {"trackId", "master"}}), json({{"ok", true}, {"trackId", "master"}}));
  EXPECT_EQ(rig.queuedCommands(), 1u);  // no track state to republish for the master
  settle();
  // An empty slot's window: taken here, ignored by the core.
  EXPECT_EQ(send({{"type", "trackTogglePluginWindow"}, {"trackId", "t1"}, {"slot", 5}}),
            json({{"ok", true}, {"trackId", "t1"}, {"slot", 5}, {"accepted", true}, {"applied", false}, {"publishPending", true}}));
  // Past the last slot: taken here, the core ignores it.
  EXPECT_EQ(send({{"type", "trackEjectPlugin"}, {"trackId", "t1"}, {"slot", 32}})["ok"], true);
  settle(2);

  // The numbers -2 and 0 are refused as track ids here, although "master" and "t1" stand for those
  // same targets. A missing slot and a slot sent as text are both reported as -1. Move and window
  // requests refuse slot 32 at once, while the eject above left it to the core.
  const Refused refused[] = {
      {{{"type", "trackEjectPlugin"}, {"trackId", "t1"}},
       {{"ok", false}, {"error", "invalidPluginSlot"}, {"trackId", "t1"}, {"slot", -1}}},
      {{{"type", "trackEjectPlugin"}, {"trackId", "t1"}, {"slot", "1"}},
       {{"ok", false}, {"error", "invalidPluginSlot"}, {"trackId", "t1"}, {"slot", -1}}},
      {{{"type", "trackMovePlugin"}, {"fromTrackId", "t2"}, {"fromSlot", 32}, {"toTrackId", "t2"}, {"toSlot", 0}},
       {{"ok", false}, {"error", "invalidRequest"}, {"fromTrackId", "t2"}, {"fromSlot", 32}, {"toTrackId", 1}, {"toSlot", 0}}},
      {{{"type", "trackMovePlugin"}, {"fromTrackId", "t2"}, {"fromSlot", 0}, {"toTrackId", "master"}, {"toSlot", 0},
        {"copy", "yes"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"fromTrackId", "t2"}, {"fromSlot", 0}, {"toTrackId", -2}, {"toSlot", 0}}},
      {{{"type", "trackSetPluginBypass"}, {"trackId", -2}, {"slot", 0}, {"bypassed", true}},
       {{"ok", false}, {"error", "invalidPluginBypassRequest"}, {"trackId", -2}, {"slot", 0}, {"bypassed", true}}},
      {{{"type", "trackRequestPluginSlots"}, {"trackId", ""}}, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", ""}}},
      {{{"type", "trackRequestPluginSlots"}, {"trackId", 0}}, {{"ok", false}, {"error", "invalidTrackId"}, {"trackId", 0}}},
      {{{"type", "trackTogglePluginWindow"}, {"trackId", "t1"}, {"slot", 32}},
       {{"ok", false}, {"error", "invalidPluginWindowRequest"}, {"trackId", "t1"}, {"slot", 32}, {"accepted", false},
        {"applied", false}, {"publishPending", false}}},
  };
  for (const Refused& c : refused) expectRefused(c);

  fillCommandRing();
  // A move names a full ring "queueFull" and sends no ids back, whereas the eject below uses
  // another error name.
  EXPECT_EQ(send({{"type", "trackMovePlugin"}, {"fromTrackId", "t2"}, {"fromSlot", 0}, {"toTrackId", "t1"}, {"toSlot", 0}}),
            json({{"ok", false}, {"error", "queueFull"}}));
  EXPECT_EQ(send({{"type", "trackEjectPlugin"}, {"trackId", "t2"}, {"slot", 0}})["error"], "queueUnavailableOrFull");
  DrainCoreCommandQueue(false);

  // An empty context takes the song away. The first request has a bad slot too and must get the
  // slot's error, which shows that arguments are checked before the song; the second is well
  // formed and gets as far as the missing song.
  PublishRuntimeContext({});
  EXPECT_EQ(send({{"type", "trackTogglePluginWindow"}, {"trackId", "t1"}, {"slot", -1}})["error"], "invalidPluginWindowRequest");
  EXPECT_EQ(send({{"type", "trackTogglePluginWindow"}, {"trackId", "master"}, {"slot", 0}})["error"], "songNotAvailable");
}

TEST_F(PluginSlotRequestsTest, BuiltInParametersReachOnlyTheInstanceThePageMeans) {
  load({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 2}, {"path", "native:filter"}});
  load({{"type", "trackLoadPlugin"}, {"trackId", "master"}, {"slot", 0}, {"path", "native:mastering"}});
  ASSERT_TRUE(plugin(0, 2));
  ASSERT_TRUE(plugin(-2, 0));
  // The page names the effect it means by this serial, so that a value meant for an earlier
  // occupant of the slot does not reach the present one.
  const uint64_t filter = plugin(0, 2)->getInstanceSerial();
  const uint64_t mastering = plugin(-2, 0)->getInstanceSerial();
  const uint64_t generation = rig.song().projectSessionGeneration.load();

  // The table tries the edges of each check: filter parameter 3 is taken and 4 refused; mastering
  // parameter 10 takes 2 but neither 1.5 nor 3. Mastering requests also need the session
  // generation, and one without it is stale. A loudness reset is accepted yet leaves the edit
  // revision alone.
  struct Case {
    json request;
    json reply;
    bool edits;  // the effect takes the value (the edit revision moves)
  } cases[] = {
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 3}, {"instanceId", filter},
        {"value", 0.25}},
       {{"ok", true}}, true},
      // A serial the slot no longer holds: taken here, dropped by the core.
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0}, {"instanceId", 1e30},
        {"value", 0.5}},
       {{"ok", true}}, false},
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 4}, {"instanceId", filter},
        {"value", 0.5}},
       {{"ok", false}, {"error", "invalidNativeFilterParameter"}}, false},
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0}, {"instanceId", filter}},
       {{"ok", false}, {"error", "invalidNativeFilterParameter"}}, false},
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0}, {"instanceId", -5},
        {"value", 0.5}},
       {{"ok", false}, {"error", "invalidNativeFilterParameter"}}, false},
      {{{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0}, {"instanceId", filter},
        {"value", "0.5"}},
       {{"ok", false}, {"error", "invalidNativeFilterParameter"}}, false},
      {{{"type", "trackSetNativeGainParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 1}, {"instanceId", filter},
        {"value", 0.5}},
       {{"ok", false}, {"error", "invalidNativeGainParameter"}}, false},
      {{{"type", "trackSetNativeEqParameter"}, {"trackId", -2}, {"slot", 0}, {"parameter", 0}, {"instanceId", mastering},
        {"value", 0.5}},
       {{"ok", false}, {"error", "invalidNativeEqParameter"}}, false},
      {{{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"parameter", 10},
        {"instanceId", mastering}, {"value", 2}, {"sessionGeneration", generation}},
       {{"ok", true}}, true},
      {{{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"parameter", 10},
        {"instanceId", mastering}, {"value", 1.5}, {"sessionGeneration", generation}},
       {{"ok", false}, {"error", "invalidNativeMasteringParameter"}}, false},
      {{{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"parameter", 10},
        {"instanceId", mastering}, {"value", 3}, {"sessionGeneration", generation}},
       {{"ok", false}, {"error", "invalidNativeMasteringParameter"}}, false},
      {{{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"parameter", 1},
        {"instanceId", mastering}, {"value", 0.5}},
       {{"ok", false}, {"error", "staleSession"}}, false},
      {{{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"instanceId", mastering},
        {"resetLoudness", true}, {"sessionGeneration", generation}},
       {{"ok", true}}, false},
  };
  for (const Case& c : cases) {
    settle();
    // Read after settling, so an edit left over from an earlier step cannot be counted for this
    // case.
    const uint64_t revision = rig.song().editRevision.load();
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    if (!c.reply["ok"].get<bool>()) {
      // Counted before the core runs, because settling would empty the queue and hide a command
      // posted by a refused request.
      EXPECT_EQ(rig.queuedCommands(), 0u) << c.request.dump();
    }
    settle();
    EXPECT_EQ(rig.song().editRevision.load() != revision, c.edits) << c.request.dump();
  }

  // The project reopened since the page read its generation: refused.
  rig.song().projectSessionGeneration.fetch_add(1);
  // Sends the generation read at the start, now one behind the song's; the rest of the request is
  // valid.
  EXPECT_EQ(send({{"type", "trackSetNativeMasteringParameter"}, {"trackId", "master"}, {"slot", 0}, {"parameter", 1},
                  {"instanceId", mastering}, {"value", 0.5}, {"sessionGeneration", generation}}),
            json({{"ok", false}, {"error", "staleSession"}}));
  rig.song().projectSessionGeneration.fetch_sub(1);

  fillCommandRing();
  // The serial and value are good, so only the ring stands in the way. For a parameter the reply
  // is a bare ok false, without an error name.
  EXPECT_EQ(send({{"type", "trackSetNativeFilterParameter"}, {"trackId", "t1"}, {"slot", 2}, {"parameter", 0},
                  {"instanceId", filter}, {"value", 0.5}}),
            json({{"ok", false}}));
  DrainCoreCommandQueue(false);
}

}  // namespace
}  // namespace tw::test
