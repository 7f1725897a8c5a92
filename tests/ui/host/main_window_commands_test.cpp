/*
 * Checks which core commands the main window queues for its numbered commands and keys, and how
 * its startup placement is computed. The window is installed without a real one; a command or key
 * goes in through its handler, and the resulting core commands are drained from the bus and
 * inspected, since no core runs here to take them. Dialogs and boxes answer from queues the tests
 * fill beforehand. The placement tests need none of this and call plain functions with tables of
 * cases.
 */
#include "ui/host/main_window_commands.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "bus/prepared_track_payload.h"
#include "bus/ui_buses.h"
#include "session/tracks/track.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_ui_scheduler.h"
#include "support/small_song.h"

namespace tw {
namespace {

class MainWindowCommandsTest : public ::testing::Test {
 protected:
  // The buses are created before the window, and the destructor goes the other way, so the window
  // never outlives the buses its commands are queued on.
  MainWindowCommandsTest() : song_(2, {0, 1, 5}), scheduler_(song_.get()) {
    CreateUiBuses();
    window_ = MainShellWindow::InstallWithoutWindowForTesting();
  }
  ~MainWindowCommandsTest() override {
    DestroyMainShellWindowForShutdown();
    DestroyUiBuses();
  }
  // Empties the bus, so a later call returns only what was queued since. Without a bus the result
  // is empty. Whoever drains a command that carries a prepared track also has to release it.
  std::vector<CoreCommand> Drain() {
    std::vector<CoreCommand> out;
    auto bus = AcquireCoreCommandBus();
    CoreCommand c;
    while (bus && bus->tryPop(c)) out.push_back(c);
    return out;
  }
  bool Key(unsigned keyval, bool ctrl = false, bool shift = false, bool alt = false, bool repeat = false) {
    MainShellKeyMessage m;
    m.keyval = keyval;
    m.ctrl = ctrl;
    m.shift = shift;
    m.alt = alt;
    m.repeat = repeat;
    return window_->HandleKeyboardMessage(m);
  }

  // Declared before the scheduler because members are built in this order and the scheduler's
  // constructor takes the song's pointer.
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeMessageBoxService boxes_;
  test::FakeFileDialogService dialogs_;
  MainShellWindow* window_ = nullptr;
};

// The new id is one above the highest id in the song, returns included: ids 0, 1, 5 and 2 give 6,
// and with a return of id 6 the result is 7. Looking only at the ordinary tracks would give 6
// again and clash with that return.
TEST_F(MainWindowCommandsTest, AddedTrackGoesBeforeTheReturnsWithAnIdNoTrackUses) {
  struct Case {
    int returnId;
    int expectedId;
  } cases[] = {{2, 6}, {6, 7}, {9, 10}};
  for (const auto& c : cases) {
    test::SmallSong song(2, {0, 1, 5, c.returnId});
    // Makes the fourth track a return, so the expected insert index 3 is the return's own place
    // and pushes it one further back.
    song->tracks[3]->type = 3;
    PublishRuntimeContext({song.get(), nullptr, nullptr, true, false});
    EXPECT_TRUE(window_->HandleCommand(40013));
    const auto commands = Drain();
    ASSERT_EQ(commands.size(), 1u);
    const auto* add = commands[0].getIf<cmd::TrackAdd>();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->trackId, c.expectedId) << c.returnId;
    EXPECT_EQ(add->insertIndex, 3);
    EXPECT_EQ(add->quantizeMode, 1);
    EXPECT_EQ(add->trackType, 0);
    ASSERT_NE(add->prepared.get(), nullptr);
    Track* prepared = (*add->prepared)->track;
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->id, c.expectedId);
    EXPECT_FALSE(prepared->engineActive.load());
    // No core takes the command in this test, so it is released by hand.
    CoreCommand release = commands[0];
    ReleaseCoreCommand(release);  // destroys the prepared track
  }
  // Each case's song dies at the end of its loop pass, so the context must point at the fixture's
  // song again before anything else reads it.
  PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
}

// The core drops a command it cannot carry out on its own thread: a prepared track in it is
// handed to the UI thread to be freed, not freed where the render runs.
std::atomic<std::thread::id> gCommandsUiThread;

TEST_F(MainWindowCommandsTest, APreparedTrackTheCoreDropsIsFreedOnTheUiThread) {
  gCommandsUiThread.store(std::this_thread::get_id());
  RuntimeUiHooks hooks;
  int64_t version = 0;
  // Starts from the hooks already published, so that only the thread check is replaced and the
  // others stay in force.
  SnapshotRuntimeUiHooks(hooks, version);
  hooks.isUiThread = [] { return std::this_thread::get_id() == gCommandsUiThread.load(); };
  PublishRuntimeUiHooks(hooks);
  ASSERT_TRUE(window_->HandleCommand(40012));
  std::vector<CoreCommand> commands = Drain();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_NE(commands[0].getIf<cmd::TrackAdd>(), nullptr);
  // Counted before the release and again after the join, when the other thread has surely
  // finished, so a difference of one is the posted deletion.
  const size_t before = scheduler_.PendingCalls();
  std::thread core([&commands] { ReleaseCoreCommand(commands[0]); });
  core.join();
  EXPECT_EQ(scheduler_.PendingCalls(), before + 1) << "the track's deletion was posted to the UI thread";
  // Runs the posted deletion here on the UI thread, while the fixture is still alive.
  scheduler_.RunDue();
}

TEST_F(MainWindowCommandsTest, LegacyConversionAsksBeforeReplacingAnUnsavedSession) {
  // Differing edit and saved revisions are what make the session count as unsaved. Cancelling the
  // question must leave the session generation alone, which shows that no other session took its
  // place.
  song_->editRevision = song_->savedRevision + 1;
  const uint64_t generation = song_->projectSessionGeneration;
  dialogs_.answers.push_back("/tmp/legacy.xml");
  boxes_.answers.push_back(platform::MessageBoxResult::Cancel);
  EXPECT_TRUE(window_->HandleCommand(40009));
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].buttons, platform::MessageBoxButtons::YesNoCancel);
  EXPECT_EQ(song_->projectSessionGeneration, generation);

  test::ScopedTempDir folder;
  dialogs_.answers.push_back(folder.path().string());
  boxes_.answers.push_back(platform::MessageBoxResult::No);      // no subfolders
  EXPECT_TRUE(window_->HandleCommand(40010));
  // No XML files there: the batch ends with its information box before touching the session.
  EXPECT_EQ(song_->projectSessionGeneration, generation);
}

TEST_F(MainWindowCommandsTest, KeysQueueTheirCommands) {
  // F1 and Ctrl+Alt+M leave the choice to the core, which makes it from what the commands
  // before them left, so that a second press before it ran the first counts.
  EXPECT_TRUE(Key(GDK_KEY_F1));
  song_->tracks[1]->selected = true;
  song_->tracks[1]->midiOutputMode = 3;
  EXPECT_TRUE(Key(GDK_KEY_M, true, false, true));
  EXPECT_FALSE(Key(GDK_KEY_M, true));
  EXPECT_TRUE(Key(GDK_KEY_KP_Enter));
  EXPECT_TRUE(Key(GDK_KEY_KP_Enter, false, false, false, true));  // a repeat fires nothing more
  EXPECT_FALSE(Key(GDK_KEY_Return));
  EXPECT_TRUE(Key(GDK_KEY_Right, false, false, false, true));
  EXPECT_FALSE(Key(GDK_KEY_space, true));
  // Four commands come from eight key presses. F1, Ctrl+Alt+M, the first keypad Enter and Right
  // queue one each. The repeated keypad Enter is handled but queues nothing, while Right acts on a
  // repeat too. Ctrl+M, the main Enter key and Ctrl+Space are not handled at all.
  const auto commands = Drain();
  ASSERT_EQ(commands.size(), 4u);
  ASSERT_NE(commands[0].getIf<cmd::TransportToggle>(), nullptr);
  EXPECT_EQ(commands[0].getIf<cmd::TransportToggle>()->stop, 1);
  const auto* mode = commands[1].getIf<cmd::TrackSetMidiOutputMode>();
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->trackId, 1);
  EXPECT_EQ(mode->step, 1);
  EXPECT_EQ(commands[2].getIf<cmd::TrackFire>()->trackId, 1);
  EXPECT_EQ(commands[3].getIf<cmd::TrackSelectStep>()->next, 1);
}

// Sizes are held between 800 by 600 and 10000 by 10000 first, then the position is worked out from
// the result: 500 by 300 becomes 800 by 600, centred at (1920 - 800) / 2 = 560 and (1080 - 600) /
// 2 = 240. One coordinate of -1 is enough to centre both, so the stored y of 50 is dropped. A
// window larger than the screen would centre at a negative position and starts at 0 instead.
TEST(MainShellPlacementTest, SizesAreClampedAndMissingPositionsCentre) {
  struct Case {
    int x, y, w, h;
    int screenW, screenH;
    MainShellPlacement expected;
  } cases[] = {
      {-1, -1, 500, 300, 1920, 1080, {560, 240, 800, 600, true}},
      {10, 20, 20000, 20000, 1920, 1080, {10, 20, 10000, 10000, false}},
      {-1, 50, 1890, 1050, 1920, 1080, {15, 15, 1890, 1050, true}},
      {-1, -1, 3000, 2000, 1920, 1080, {0, 0, 3000, 2000, true}},
  };
  for (const auto& c : cases) {
    SongSettings prefs;
    prefs.mainFramePosX = c.x;
    prefs.mainFramePosY = c.y;
    prefs.mainFrameWidth = c.w;
    prefs.mainFrameHeight = c.h;
    const MainShellPlacement p = ComputeStartupPlacement(prefs, c.screenW, c.screenH);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
    EXPECT_EQ(p.centred, c.expected.centred);
  }
}

// The default size is larger than many screens: the window must start inside the work area
// of its monitor, wherever the stored placement would put it.
TEST(MainShellPlacementTest, PlacementFitsTheWorkArea) {
  // The size is cut to the area, then the position is moved until the window lies inside: at x
  // 1500 a width of 800 would end at 2300, so x becomes 1920 - 800 = 1120, and y becomes 1080 -
  // 600 = 480. Areas need not start at zero, as with the top panel and the second monitor. An area
  // of zero size changes nothing, and the centred flag is passed through in each case.
  struct Case {
    const char* name;
    MainShellPlacement placement;
    MainShellWorkArea area;
    MainShellPlacement expected;
  } cases[] = {
      {"default size on a 1280x1024 screen", {0, 0, 1890, 1050, true}, {0, 0, 1280, 1024}, {0, 0, 1280, 1024, true}},
      {"fits already", {100, 100, 800, 600, false}, {0, 0, 1920, 1080}, {100, 100, 800, 600, false}},
      {"sticks out right and below", {1500, 900, 800, 600, false}, {0, 0, 1920, 1080}, {1120, 480, 800, 600, false}},
      {"under a top panel", {0, 0, 1280, 800, true}, {0, 32, 1280, 992}, {0, 32, 1280, 800, true}},
      {"second monitor", {2000, 100, 1890, 1050, false}, {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024, false}},
      {"left of the area", {-50, -20, 800, 600, false}, {0, 0, 1920, 1080}, {0, 0, 800, 600, false}},
      {"no work area known", {10, 20, 10000, 10000, false}, {0, 0, 0, 0}, {10, 20, 10000, 10000, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MainShellPlacement p = FitPlacementToWorkArea(c.placement, c.area);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
    EXPECT_EQ(p.centred, c.expected.centred);
  }
}

}  // namespace
}  // namespace tw
