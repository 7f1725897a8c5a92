// Restoring a saved state into a slot's plug-in on the UI thread, after the fact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "plugins/plugin_test_fixture.h"
#include "plugins/plugin_factory.h"

namespace tw {
namespace {

using test::FakeUiThread;
using test::OnCoreThread;
using test::TestPlugin;

// The tests start a restore with beginDeferredSnapshotApply and follow it through the token state
// from snapshotApplyState() and the loadChunks count of the test plug-in. On the test's own
// thread, which acts as the UI thread, the restore is finished when the call returns. Through
// OnCoreThread it is only queued, the token reads running, and drain() runs the job. Many tests
// change the session, the slot or the UI thread between those two steps. A token serves one
// restore, so a repeat on the same holder first calls renewSnapshotApplyToken_().
constexpr int32_t kIdle = PluginFactory::kTokenIdle;
constexpr int32_t kRunning = PluginFactory::kTokenRunning;
constexpr int32_t kDone = PluginFactory::kTokenDone;
constexpr int32_t kFailed = PluginFactory::kTokenFailed;

// A session with one track (id 5) and the master bus, whose slots the test fills.
class DeferredSnapshotApplyTest : public test::PluginFactoryFixture {
 protected:
  // The session is two lambdas that read the fixture's members when they are called, not when they
  // are set. A test therefore changes the session just by assigning generation_, track5_ or
  // master_, even with a job already queued.
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    PluginSessionAccess access;
    access.currentSessionGeneration = [this] { return generation_; };
    // True only if the holder is listed on that track and still holds this very plug-in. For
    // example, track 5 with holder_ listed but another plug-in inside gives false, and so does any
    // track id other than 5 and -2.
    access.slotHolds = [this](int trackId, const PluginFactory* holder, const IPlugin* plugin) {
      const std::vector<PluginFactory*>& slots = trackId == -2 ? master_ : track5_;
      if (trackId != -2 && trackId != 5) return false;
      for (PluginFactory* slot : slots) {
        // The first matching holder decides; a different plug-in in it ends the search with false.
        if (slot == holder) return slot->getPlugin().get() == plugin;
      }
      return false;
    };
    SetPluginSessionAccess(access);
    holder_.setOwner(nullptr, 5);
    // holder_ stands second, so the lookup has to get past another slot to find it.
    track5_ = {&other_, &holder_};
    holder_.adoptPlugin(std::make_shared<TestPlugin>(&holder_, counters_));
  }

 public:
  // These members are public because the lambdas in StaleTargetsAreNotTouched reach them through a
  // reference to this base class, which protected access would not allow from a derived test.
  uint64_t generation_ = 7;
  std::vector<PluginFactory*> track5_;
  std::vector<PluginFactory*> master_;
  PluginFactory other_;
  PluginFactory holder_;
  std::shared_ptr<TestPlugin::Counters> counters_ = std::make_shared<TestPlugin::Counters>();
};

// No drain() is needed here: the load count, the path and the finished token are all checked right
// after the call.
TEST_F(DeferredSnapshotApplyTest, OnTheUiThreadTheStateIsAppliedBeforeReturning) {
  EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/state/a.fxb"));
  EXPECT_EQ(counters_->loadChunks, 1);
  EXPECT_EQ(counters_->lastChunk, "/state/a.fxb");
  EXPECT_EQ(holder_.snapshotApplyState(), kDone);
}

TEST_F(DeferredSnapshotApplyTest, MasterBusSlotsAreFoundToo) {
  // Owner -2 sends the lookup to master_. track5_ is emptied below, so the restore can succeed
  // only by way of the master bus.
  holder_.setOwner(nullptr, -2);
  master_ = {&holder_};
  track5_.clear();
  EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/state/m.fxb"));
  EXPECT_EQ(holder_.snapshotApplyState(), kDone);
}

TEST_F(DeferredSnapshotApplyTest, EmptyPathOrClaimedTokenIsRefused) {
  // An empty path is turned down before the token is claimed, so it stays idle and the next call
  // can still use it.
  EXPECT_FALSE(holder_.beginDeferredSnapshotApply(""));
  EXPECT_EQ(holder_.snapshotApplyState(), kIdle);
  EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/s"));
  EXPECT_FALSE(holder_.beginDeferredSnapshotApply("/s")) << "a finished token cannot be claimed again";
  holder_.renewSnapshotApplyToken_();
  EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/s"));
  // Two loads for three calls with a good path: the one in the middle met a finished token and
  // loaded nothing.
  EXPECT_EQ(counters_->loadChunks, 2);
  // A holder without a plug-in has nothing to restore into and refuses at once.
  PluginFactory empty;
  EXPECT_FALSE(empty.beginDeferredSnapshotApply("/s"));
}

TEST_F(DeferredSnapshotApplyTest, FromTheCoreThreadTheRestoreRunsWhenTheUiThreadGetsToIt) {
  bool started = false;
  OnCoreThread([&] { started = holder_.beginDeferredSnapshotApply("/s"); });
  EXPECT_TRUE(started);
  EXPECT_EQ(holder_.snapshotApplyState(), kRunning);
  // A running token refuses a second claim, even from the UI thread, so the drain below finds one
  // restore and loads once.
  EXPECT_FALSE(holder_.beginDeferredSnapshotApply("/s"));
  drain();
  EXPECT_EQ(holder_.snapshotApplyState(), kDone);
  EXPECT_EQ(counters_->loadChunks, 1);
}

TEST_F(DeferredSnapshotApplyTest, StaleTargetsAreNotTouched) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  struct Case {
    const char* name;
    std::function<void(DeferredSnapshotApplyTest&)> change;
  };
  // Each change is made after the job is queued and before it runs. The job has to notice that the
  // plug-in is gone or is another one, that the generation moved from 7 to 8 or to 0, or that
  // track 5 no longer lists the holder.
  const Case cases[] = {
      {"taken out", [](DeferredSnapshotApplyTest& t) { (void)t.holder_.takePlugin(); }},
      {"replaced by adoption",
       [](DeferredSnapshotApplyTest& t) {
         t.holder_.adoptPlugin(std::make_shared<TestPlugin>(&t.holder_, t.counters_));
       }},
      {"new project", [](DeferredSnapshotApplyTest& t) { t.generation_ = 8; }},
      {"holder left the track", [](DeferredSnapshotApplyTest& t) { t.track5_ = {&t.other_}; }},
      {"no song", [](DeferredSnapshotApplyTest& t) { t.generation_ = 0; }},
  };
  for (const Case& c : cases) {
    // The row before may have left another generation, a track without the holder, an empty holder
    // and a failed token, so all of it is set up again.
    generation_ = 7;
    track5_ = {&other_, &holder_};
    holder_.adoptPlugin(std::make_shared<TestPlugin>(&holder_, counters_));
    holder_.renewSnapshotApplyToken_();
    counters_->loadChunks = 0;
    test::LogCapture log;
    OnCoreThread([&] { EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/s.fxb")); });
    c.change(*this);
    drain();
    EXPECT_EQ(counters_->loadChunks, 0) << c.name;
    // The holder keeps its token through these changes, so the aborted job shows up as failed;
    // compare SlotChangesCancelTheRestoreSilently, where the token is replaced.
    EXPECT_EQ(holder_.snapshotApplyState(), kFailed) << c.name;
    const std::string text = log.Finish();
    EXPECT_NE(text.find("[DIAG] DeferredSnapshotApply aborted: stale target trackId=5 snapshot=/s.fxb"),
              std::string::npos)
        << c.name;
    EXPECT_NE(text.find("[operator ():"), std::string::npos);
  }
}

TEST_F(DeferredSnapshotApplyTest, SlotChangesCancelTheRestoreSilently) {
  // Moving, swapping, removing and creating each give the holder a new token, so the queued job's
  // outcome no longer shows there and the state reads idle instead of failed.
  const std::function<void(PluginFactory&, PluginFactory&)> changes[] = {
      [](PluginFactory& h, PluginFactory& o) { h.movePluginTo(&o); },
      [](PluginFactory& h, PluginFactory& o) { h.swapPluginWith(&o); },
      [](PluginFactory& h, PluginFactory&) { h.removePlugin(); },
      [](PluginFactory& h, PluginFactory&) {
        h.createPlugin(PluginType::NATIVE, "native:gain", 44100, 64, 0);
      },
  };
  for (const auto& change : changes) {
    // The row before took the plug-in away or replaced it. The test plug-ins in both holders share
    // counters_, so a load into one that went over to other_ would be counted too.
    holder_.adoptPlugin(std::make_shared<TestPlugin>(&holder_, counters_));
    holder_.renewSnapshotApplyToken_();
    counters_->loadChunks = 0;
    OnCoreThread([&] { EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/s")); });
    // Read before the change, to show that a job really was queued and that the missing load is
    // due to the change.
    const int before = FakeUiThread::get().pending();
    change(holder_, other_);
    drain();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(counters_->loadChunks, 0);
    EXPECT_EQ(holder_.snapshotApplyState(), kIdle) << "the holder has a fresh token";
  }
}

TEST_F(DeferredSnapshotApplyTest, FailuresAlwaysEndTheToken) {
  // Not published: refused at once.
  FakeUiThread::get().stop();
  // Starts as true so that false can only come from the call. With the UI thread stopped the job
  // cannot be posted, and the token claimed for it must end as failed, not stay running.
  bool started = true;
  OnCoreThread([&] { started = holder_.beginDeferredSnapshotApply("/s"); });
  EXPECT_FALSE(started);
  EXPECT_EQ(holder_.snapshotApplyState(), kFailed);
  FakeUiThread::get().start();

  // The plug-in refuses the state.
  holder_.renewSnapshotApplyToken_();
  // The exception does not reach the caller: the call still returns true, because the restore was
  // started, and the failure is told by the token alone.
  counters_->throwOnLoadChunk = true;
  EXPECT_TRUE(holder_.beginDeferredSnapshotApply("/s"));
  EXPECT_EQ(holder_.snapshotApplyState(), kFailed);
  counters_->throwOnLoadChunk = false;

  // The posted job is dropped unrun.
  holder_.renewSnapshotApplyToken_();
  OnCoreThread([&] { holder_.beginDeferredSnapshotApply("/s"); });
  // Drops the queued job without running it. The token must end all the same, or the holder would
  // read running for good and refuse each later restore.
  FakeUiThread::get().discard();
  EXPECT_EQ(holder_.snapshotApplyState(), kFailed);

  // Shutdown begins before the job runs.
  holder_.renewSnapshotApplyToken_();
  OnCoreThread([&] { holder_.beginDeferredSnapshotApply("/s"); });
  // Set between queueing and draining, so the job finds the shutdown under way when its turn comes
  // and ends the token as failed.
  FakeUiThread::get().setShuttingDown(true);
  drain();
  EXPECT_EQ(holder_.snapshotApplyState(), kFailed);
  EXPECT_FALSE(holder_.beginDeferredSnapshotApply("/s")) << "no restore starts during shutdown";
}

TEST_F(DeferredSnapshotApplyTest, TheHolderDestroyedWhileTheJobIsQueued) {
  // On the heap, unlike the fixture's holders, so that its life can end between queueing and
  // draining. counters_ is shared with the plug-in and outlives both, which keeps the count
  // readable afterwards.
  auto holder = std::make_unique<PluginFactory>();
  holder->setOwner(nullptr, 5);
  holder->adoptPlugin(std::make_shared<TestPlugin>(holder.get(), counters_));
  OnCoreThread([&] { EXPECT_TRUE(holder->beginDeferredSnapshotApply("/s")); });
  // The queued task's guard is inactive: nothing is loaded into the orphaned plug-in.
  holder.reset();
  drain();
  EXPECT_EQ(counters_->loadChunks, 0);
}

TEST_F(DeferredSnapshotApplyTest, BuiltInEffectStateIsRestoredThroughTheHolder) {
  test::ScopedTempDir dir;
  const auto path = (dir.path() / "eq.fxb").string();
  // A header line, then the value that parameter 0 must show after the restore.
  std::ofstream(path) << "TW_NATIVE_GAIN_V1\n-6.5\n";
  PluginFactory holder;
  holder.setOwner(nullptr, 5);
  // The local holder has to be listed on track 5 before the job runs; otherwise slotHolds would
  // answer false and the restore would end as a stale target.
  track5_ = {&holder};
  // A real built-in effect takes the place of the test plug-in here, so the result is read from
  // its parameter and not from counters_.
  holder.createPlugin(PluginType::NATIVE, "native:gain", 44100, 64, 0);
  OnCoreThread([&] { EXPECT_TRUE(holder.beginDeferredSnapshotApply(path)); });
  drain();
  EXPECT_EQ(holder.snapshotApplyState(), kDone);
  EXPECT_EQ(holder.getPlugin()->getNativeParameter(0), -6.5);
}

}  // namespace
}  // namespace tw
