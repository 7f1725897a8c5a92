/*
 * Drives a plug-in holder through creating, removing, moving, swapping and bypassing, and checks
 * the slot, the load and snapshot tokens, the bypass flag, the logged lines and the recorded
 * editor calls after each. The test body counts as the UI thread, so direct calls finish before
 * they return. Calls wrapped in OnCoreThread are queued instead and take effect at drain(), which
 * returns how many tasks ran; the state between the two is what many tests look at. When the fake
 * UI thread is stopped, nothing can be queued and the holder must settle the request on the spot.
 */
#include "plugins/plugin_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"
#include "dsp/effects/native_effect.h"
#include "plugins/plugin_test_fixture.h"

namespace tw {
namespace {

using test::FakeUiThread;
using test::OnCoreThread;
using test::TestPlugin;

class PluginFactoryTest : public test::PluginFactoryFixture {
 protected:
  std::shared_ptr<IPlugin> makeTest(PluginFactory* owner) {
    return std::make_shared<TestPlugin>(owner, counters_);
  }
  // Held by the fixture as well as by the plug-ins, so cleanups can still be read after the
  // plug-in and its holder are gone.
  std::shared_ptr<TestPlugin::Counters> counters_ = std::make_shared<TestPlugin::Counters>();
};

TEST_F(PluginFactoryTest, CreatesEveryBuiltInEffectOnTheUiThread) {
  for (const char* id : {"native:filter", "native:reverb", "native:delay", "native:eq",
                         "native:phaser", "native:chorus", "native:flanger", "native:gain",
                         "native:compressor", "native:mastering"}) {
    PluginFactory holder;
    holder.createPlugin(PluginType::NATIVE, id, 48000, 256, 0);
    // No drain is needed: a creation asked for on the UI thread has already reached its final
    // token here.
    EXPECT_EQ(holder.loadState(), PluginFactory::kTokenDone) << id;
    ASSERT_TRUE(holder.hasPlugin());
    EXPECT_EQ(holder.getPlugin()->getPath(), id);
    EXPECT_EQ(holder.getPlugin()->getOwner(), &holder);
    EXPECT_EQ(holder.getPlugin()->getSampleRate(), 48000);
  }
}

TEST_F(PluginFactoryTest, RefusedCreationsEndFailedWithTheirLogLines) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  struct Case {
    PluginType type;
    std::string path;
    bool occupied;        // whether the slot held a plug-in before
    bool slotEmptyAfter;  // the old plug-in was taken out
    std::string logLine;
  };
  const std::string missing = (dir.path() / "nope.vst3").string();
  const std::string existing = (dir.path() / "real.vst3").string();
  // The file has to exist, so that its cases get past the missing_file check and reach the later
  // refusals.
  std::ofstream(existing) << "x";
  // Two kinds of refusal. An empty path, a missing file or a path that is not allowed is caught
  // before the slot is touched, so the old plug-in stays. An unknown built-in id or an unsupported
  // type is found only after the old plug-in was taken out, so the slot ends empty.
  const Case cases[] = {
      {PluginType::NATIVE, "", true, false, "[DIAG] PluginError name=(empty) code=empty_path"},
      {PluginType::VST3, missing, true, false, "code=missing_file"},
      {PluginType::VST2, existing, true, false, "name=" + existing + " code=path_not_allowed"},
      {PluginType::NATIVE, "native:nothing", true, true, "name=native:nothing code=create_failed"},
      {PluginType::UNKNOWN, existing, true, true, "tipo no soportado."},
      {PluginType::VST3, existing, true, false, "name=" + existing + " code=path_not_allowed"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    PluginFactory holder;
    holder.adoptPlugin(makeTest(&holder));
    holder.setBypassed(true);
    gui_.calls.clear();
    // The counters are shared by all the cases, and holders of earlier cases add to them when
    // destroyed, so only the difference made by this creation is compared.
    const int cleanupsBefore = counters_->cleanups;
    holder.createPlugin(c.type, c.path, 44100, 512, 3);
    EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed) << c.logLine;
    EXPECT_EQ(holder.hasPlugin(), !c.slotEmptyAfter) << c.logLine;
    EXPECT_EQ(counters_->cleanups - cleanupsBefore, c.slotEmptyAfter ? 1 : 0) << c.logLine;
    if (c.slotEmptyAfter) {
      EXPECT_FALSE(holder.isBypassed()) << "a replacement clears the bypass flag even when it fails";
      EXPECT_EQ(gui_.calls, (std::vector<std::string>{"closeEditorRetained", "destroyEditorWindow"}));
    }
    const std::string text = log.Finish();
    EXPECT_NE(text.find(c.logLine), std::string::npos) << c.logLine << "\n" << text;
    EXPECT_NE(text.find("[createPlugin:"), std::string::npos) << "lines name the operation";
  }
}

TEST_F(PluginFactoryTest, SuccessfulCreationLogsAndClearsBypass) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  PluginFactory holder;
  holder.adoptPlugin(makeTest(&holder));
  holder.setBypassed(true);
  holder.createPlugin(PluginType::NATIVE, "native:eq", 44100, 512, 0);
  EXPECT_FALSE(holder.isBypassed());
  EXPECT_EQ(counters_->cleanups, 1);
  EXPECT_NE(log.Finish().find("[DIAG] PluginLoad name=native:eq type=NATIVE"), std::string::npos);
}

TEST_F(PluginFactoryTest, SongTempoReachesBuiltInEffectsOfTheMasterBusOnly) {
  struct Case {
    double songTempo;
    bool master;
    double expected;
  };
  // The tempo 128 arrives only with the master index -2. On index 4 without a song the effect
  // keeps 120, and so it does when the master's song reports 0 or NaN.
  const Case cases[] = {{128.0, true, 128.0}, {128.0, false, 120.0},
                        {0.0, true, 120.0},   {std::numeric_limits<double>::quiet_NaN(), true, 120.0}};
  for (const Case& c : cases) {
    PluginSessionAccess access;
    access.songTempo = [&](Song*) { return c.songTempo; };
    SetPluginSessionAccess(access);
    PluginFactory holder;
    // The tempo callback ignores its argument, so any non-null address can play the song; it must
    // not be dereferenced.
    int fakeSong = 0;
    holder.setOwner(c.master ? reinterpret_cast<Song*>(&fakeSong) : nullptr, c.master ? -2 : 4);
    holder.createPlugin(PluginType::NATIVE, "native:compressor", 44100, 512, 0);
    ASSERT_TRUE(holder.hasPlugin());
    EXPECT_EQ(holder.getPlugin()->getTempo(), c.expected) << c.songTempo << " " << c.master;
  }
}

TEST_F(PluginFactoryTest, CreationFromTheCoreThreadWaitsForTheUiThread) {
  PluginFactory holder;
  holder.adoptPlugin(makeTest(&holder));
  // Kept only to compare identity: until the queued creation runs, the slot must still hold this
  // same plug-in.
  const IPlugin* old = holder.getPlugin().get();
  OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenRunning);
  EXPECT_EQ(holder.getPlugin().get(), old);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenDone);
  EXPECT_EQ(holder.getPlugin()->getPath(), "native:gain");
}

TEST_F(PluginFactoryTest, CreationFromTheCoreThreadWithoutRuntimeFailsAtOnce) {
  // With no UI loop to post to, the creation must fail at once rather than leave the token running
  // with nobody to finish it.
  FakeUiThread::get().stop();
  PluginFactory holder;
  OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed);
  EXPECT_FALSE(holder.hasPlugin());
}

TEST_F(PluginFactoryTest, AQueuedCreationNeverLeavesTheTokenLoading) {
  // Dropped unrun (runtime torn down before the UI thread got to it).
  {
    PluginFactory holder;
    OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
    EXPECT_EQ(holder.loadState(), PluginFactory::kTokenRunning);
    // The task is destroyed without being run, and that alone has to turn the running token into a
    // failed one.
    FakeUiThread::get().discard();
    EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed);
  }
  // The holder destroyed while the creation is queued: the task later does nothing.
  std::shared_ptr<std::atomic<int32_t>> observed;
  {
    auto holder = std::make_unique<PluginFactory>();
    OnCoreThread([&] { holder->createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
    holder.reset();
  }
  // The count of 1 shows that the task outlived its holder and did run, so it has to notice by
  // itself that the holder is gone.
  EXPECT_EQ(drain(), 1);
  // Shutting down when the task runs.
  PluginFactory holder;
  OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
  // Set after the request was queued, so the creation is accepted first and refused only when its
  // task runs.
  FakeUiThread::get().setShuttingDown(true);
  drain();
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenFailed);
  EXPECT_FALSE(holder.hasPlugin());
}

TEST_F(PluginFactoryTest, AnOlderDroppedRequestDoesNotFailANewerOne) {
  PluginFactory holder;
  OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 512, 0); });
  FakeUiThread::get().stop();  // the queued task is now stale
  FakeUiThread::get().start();
  OnCoreThread([&] { holder.createPlugin(PluginType::NATIVE, "native:eq", 44100, 512, 0); });
  // The newer request has a token of its own; whatever becomes of the stale task must not turn
  // this one to failed.
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenRunning);
  drain();
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenDone);
  EXPECT_EQ(holder.getPlugin()->getPath(), "native:eq");
}

TEST_F(PluginFactoryTest, RemovalFromTheCoreThreadIsPostedButRenewsTokensAtOnce) {
  PluginFactory holder;
  holder.createPlugin(PluginType::NATIVE, "native:eq", 44100, 512, 0);
  // Without a current session the restore finds its target stale and fails its token.
  EXPECT_TRUE(holder.beginDeferredSnapshotApply("/nonexistent/state"));
  EXPECT_EQ(holder.snapshotApplyState(), PluginFactory::kTokenFailed);
  // Tokens go back to idle during the call, while the plug-in stays in the slot until the UI
  // thread runs the removal. An idle token therefore does not prove that the slot is empty.
  OnCoreThread([&] { holder.removePlugin(); });
  EXPECT_TRUE(holder.hasPlugin());
  EXPECT_EQ(holder.loadState(), PluginFactory::kTokenIdle);
  EXPECT_EQ(holder.snapshotApplyState(), PluginFactory::kTokenIdle);
  drain();
  EXPECT_FALSE(holder.hasPlugin());
}

TEST_F(PluginFactoryTest, RemovalOfAnEmptySlotStillDropsTheEditorWindow) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  PluginFactory holder;
  holder.removePlugin();
  EXPECT_EQ(gui_.calls, std::vector<std::string>{"destroyEditorWindow"});
  EXPECT_NE(log.Finish().find("PluginFactory::removePlugin: no hay plugin."), std::string::npos);
  // From here there is no UI loop. The core thread cannot destroy a window itself, so the holder's
  // window is only forgotten, while the plug-in is still cleaned up once.
  FakeUiThread::get().stop();
  gui_.calls.clear();
  holder.adoptPlugin(makeTest(&holder));
  OnCoreThread([&] { holder.removePlugin(); });
  EXPECT_FALSE(holder.hasPlugin()) << "without a UI loop the removal happens at once";
  EXPECT_EQ(gui_.calls, std::vector<std::string>{"forgetEditorWindow"});
  EXPECT_EQ(counters_->cleanups, 1);
}

TEST_F(PluginFactoryTest, MovesAndSwapsCarryPluginsAndBypassFlags) {
  PluginFactory a, b;
  a.adoptPlugin(makeTest(&a));
  a.setBypassed(true);
  const IPlugin* p = a.getPlugin().get();
  a.movePluginTo(&b);
  EXPECT_FALSE(a.hasPlugin());
  EXPECT_FALSE(a.isBypassed());
  EXPECT_EQ(b.getPlugin().get(), p);
  EXPECT_TRUE(b.isBypassed());
  EXPECT_EQ(b.getPlugin()->getOwner(), &b);

  // Only this holder has a plug-in: it ends empty and unbypassed, the other gets flag and owner.
  PluginFactory c;
  b.swapPluginWith(&c);
  EXPECT_FALSE(b.hasPlugin());
  EXPECT_FALSE(b.isBypassed());
  EXPECT_EQ(c.getPlugin().get(), p);
  EXPECT_TRUE(c.isBypassed());
  EXPECT_EQ(p->getOwner(), &c);

  // Both slots are full now: c holds p bypassed and d holds q unbypassed. After the swap c has q
  // with the flag clear and d has p with it set, so each flag travels with its plug-in.
  PluginFactory d;
  d.createPlugin(PluginType::NATIVE, "native:gain", 44100, 64, 0);
  const IPlugin* q = d.getPlugin().get();
  c.swapPluginWith(&d);
  EXPECT_EQ(c.getPlugin().get(), q);
  EXPECT_FALSE(c.isBypassed());
  EXPECT_EQ(d.getPlugin().get(), p);
  EXPECT_TRUE(d.isBypassed());
  EXPECT_EQ(q->getOwner(), &c);
}

TEST_F(PluginFactoryTest, TheNameFollowsThePluginThroughEveryChangeOfItsSlot) {
  const auto name = [](const PluginFactory& holder) { return std::string(holder.nameText().text); };
  PluginFactory a, b;
  EXPECT_EQ(name(a), "");
  a.adoptPlugin(makeTest(&a));
  EXPECT_EQ(name(a), "Test");
  b.createPlugin(PluginType::NATIVE, "native:gain", 44100, 64, 0);
  // The name is read from the effect instead of being spelled out. It must not be empty, or the
  // comparisons below could match an empty slot by accident.
  const std::string gain = b.getPlugin()->getName();
  ASSERT_FALSE(gain.empty());
  EXPECT_EQ(name(b), gain);
  a.swapPluginWith(&b);
  EXPECT_EQ(name(a), gain);
  EXPECT_EQ(name(b), "Test");
  b.movePluginTo(&a);
  EXPECT_EQ(name(a), "Test");
  EXPECT_EQ(name(b), "");
  // The plug-in stays alive in this variable, so the name is seen to go when the slot empties, not
  // when the plug-in dies.
  std::shared_ptr<IPlugin> taken = a.takePlugin();
  EXPECT_EQ(name(a), "");
  // A name longer than the record keeps its first 63 bytes.
  const std::string longName(100, 'n');
  a.adoptPlugin(std::make_shared<test::StubPlugin>(&a, 44100.0, 512, longName, "/plugins/long.vst3"));
  EXPECT_EQ(name(a), longName.substr(0, 63));
}

// A self-move that emptied its source first would lose the plug-in or its flag, so both must come
// through untouched.
TEST_F(PluginFactoryTest, MovesToNullOrSelfChangeNothing) {
  PluginFactory a;
  a.adoptPlugin(makeTest(&a));
  a.setBypassed(true);
  const IPlugin* p = a.getPlugin().get();
  a.movePluginTo(nullptr);
  a.movePluginTo(&a);
  a.swapPluginWith(nullptr);
  a.swapPluginWith(&a);
  EXPECT_EQ(a.getPlugin().get(), p);
  EXPECT_TRUE(a.isBypassed());
}

TEST_F(PluginFactoryTest, MovesRenewTokensButTakeAndAdoptDoNot) {
  PluginFactory a, b;
  a.createPlugin(PluginType::NATIVE, "native:eq", 44100, 64, 0);
  EXPECT_EQ(a.loadState(), PluginFactory::kTokenDone);
  a.movePluginTo(&b);
  EXPECT_EQ(a.loadState(), PluginFactory::kTokenIdle);
  EXPECT_EQ(b.loadState(), PluginFactory::kTokenIdle);
  EXPECT_EQ(b.snapshotApplyState(), PluginFactory::kTokenIdle);
  // The failed restore gives b a token that differs from idle, so a renewal by takePlugin or
  // adoptPlugin would show up as a change.
  EXPECT_TRUE(b.beginDeferredSnapshotApply("/x"));
  const int32_t before = b.snapshotApplyState();
  EXPECT_EQ(before, PluginFactory::kTokenFailed);
  auto taken = b.takePlugin();
  EXPECT_EQ(b.snapshotApplyState(), before);
  b.adoptPlugin(std::move(taken));
  EXPECT_EQ(b.snapshotApplyState(), before);
  EXPECT_TRUE(b.hasPlugin());
}

// The result says whether the flag changed, not what it is now: clearing a set flag returns true,
// setting it twice returns false the second time.
TEST_F(PluginFactoryTest, SetBypassedReportsChanges) {
  PluginFactory a;
  EXPECT_FALSE(a.setBypassed(false));
  EXPECT_TRUE(a.setBypassed(true));
  EXPECT_TRUE(a.isBypassed());
  EXPECT_FALSE(a.setBypassed(true));
  EXPECT_TRUE(a.setBypassed(false));
}

TEST_F(PluginFactoryTest, ShutdownEmptiesTheSlotAndKeepsTheLoadToken) {
  PluginFactory a;
  a.createPlugin(PluginType::NATIVE, "native:delay", 44100, 64, 0);
  a.setBypassed(true);
  gui_.calls.clear();
  a.shutdownPlugin();
  EXPECT_FALSE(a.hasPlugin());
  EXPECT_FALSE(a.isBypassed());
  // The token records how the last load ended, so after a shutdown it reads done although the slot
  // is empty.
  EXPECT_EQ(a.loadState(), PluginFactory::kTokenDone);
  EXPECT_EQ(gui_.calls, (std::vector<std::string>{"closeEditorRetained", "destroyEditorWindow"}));
}

TEST_F(PluginFactoryTest, EditorRequestsGoToTheEditorManager) {
  PluginFactory a;
  // The slot is still empty, so this request must reach no editor; the expected list below starts
  // with the second Show.
  a.Show();
  a.adoptPlugin(makeTest(&a));
  a.Show();
  a.Hide();
  EXPECT_EQ(gui_.calls, (std::vector<std::string>{"openEditor", "closeEditor"}));
  gui_.calls.clear();
  a.closeEditorForMove();  // on the UI thread: nothing
  OnCoreThread([&] {
    a.Show();
    a.Hide();
    a.closeEditorForMove();
  });
  EXPECT_TRUE(gui_.calls.empty());
  // Each of the three requests posts one task, and the tasks run in the order they were asked for.
  EXPECT_EQ(drain(), 3);
  EXPECT_EQ(gui_.calls, (std::vector<std::string>{"openEditor", "closeEditor", "closeEditorRetained"}));
  // A holder without a window shows no editor: off the UI thread, closing one posts nothing.
  gui_.calls.clear();
  gui_.window = false;
  OnCoreThread([&] {
    a.Hide();
    a.closeEditorForMove();
  });
  EXPECT_EQ(drain(), 0);
  EXPECT_TRUE(gui_.calls.empty());
}

TEST_F(PluginFactoryTest, DestroyingAHolderWhileItsTasksAreQueuedIsSafe) {
  auto holder = std::make_unique<PluginFactory>();
  holder->adoptPlugin(makeTest(holder.get()));
  OnCoreThread([&] {
    holder->Show();
    holder->removePlugin();
  });
  holder.reset();
  // Destroying the holder cleans up its plug-in at once, without waiting for the queued removal,
  // which must not clean it up again.
  EXPECT_EQ(counters_->cleanups, 1);
  gui_.calls.clear();
  EXPECT_EQ(drain(), 2);
  EXPECT_TRUE(gui_.calls.empty()) << "tasks of a destroyed holder do nothing";
}

TEST_F(PluginFactoryTest, MasteringStyleResetRequestsReachBuiltInEffects) {
  // Moves, swaps, adoption and bypass changes raise the effect's reset request; the built-in
  // effects other than mastering ignore it, so this only checks it is safe on all of them.
  PluginFactory a, b;
  a.createPlugin(PluginType::NATIVE, "native:filter", 44100, 64, 0);
  EXPECT_TRUE(a.setBypassed(true));
  a.movePluginTo(&b);
  // The move left a empty, so this swap has a plug-in on one side only and brings it back to a.
  b.swapPluginWith(&a);
  EXPECT_TRUE(a.hasPlugin());
}

}  // namespace
}  // namespace tw
