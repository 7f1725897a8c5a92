// The first takes of freshly armed tracks, as the core thread runs them: the test's thread stands
// in for the core (each block is the engine's render with its bar pass, then the core loop's
// pass, on a clock the test moves), 66 one-bar tracks are armed, and once the take worker has
// made ready what their takes need, a row is recorded on two of them (so that the code, the
// sanitizers' tables and the stack a row of takes runs through were used before), then a row on
// the other 64. From the pass that takes that request to the last block of the takes' first bar,
// the core writes the 64 fresh capture rings, the page's events, a full batch of commands and,
// with the diagnostic log on, the log's lines: every page it writes there was backed before, so
// the thread's minor-fault count does not move. Only the core's own work is counted (the test's
// feeding of the input and draining of the events are not), and a count does not depend on the
// machine's speed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/history/session_history_action.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "runtime/core_wait.h"
#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/layers/take_space.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_core_clock.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace tw {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kBlock = 256;
constexpr int kArmed = 64;
constexpr int kBarBlocks = 375;  // a bar at 120 BPM
constexpr int kWarmUp = 2;       // the tracks of the row recorded first

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

class CoreTakeBarFaultsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    HistoryResourceDiscarders discarders;
    discarders.deleteScene = [](Scene* cell) { delete cell; };
    SetHistoryResourceDiscarders(discarders);
    CreateUiBuses();
    server_ = AudioServer::instance();
    rateBefore_ = server_->sampleRate.load();
    blockBefore_ = server_->framesPerBuffer.load();
    server_->init(static_cast<uint64_t>(kRate), kBlock, 2, 2);
    server_->inputReadIndex.store(server_->inputWriteIndex.load());
    server_->outputReadIndex.store(server_->outputWriteIndex.load());
    song_ = std::make_shared<Song>();
    song_->set_scene_count(2);
    song_->audioCfg_ = server_;
    song_->metro->sampleRate = kRate;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    for (int id = 0; id < kWarmUp + kArmed; ++id) {
      Track* track = song_->add_track(id, 0, QuantizeMode::kOneBar, true);
      track->set_inChs({0, 1});
      track->set_armed(true);
      tracks_.push_back(track);
    }
    song_->transportRunning.store(true);
    song_->metro->playing.store(true);
    server_->setSong(song_);
    core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr, clock_);
    loop_ = std::make_unique<CoreLoop>(*core_);
    SetCoreWaitThread(true);
  }

  void TearDown() override {
    SetCoreWaitThread(false);
    loop_.reset();
    core_.reset();
    server_->setSong(nullptr);
    for (Track* track : tracks_) track->set_armed(false);
    song_.reset();
    DrainEvents();
    DestroyUiBuses();
    SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
    server_->blockInputAligned = 0;
    server_->blockSequence = 0;
    server_->sampleRate.store(rateBefore_);
    server_->framesPerBuffer.store(blockBefore_);
    ResetPreferencesForTesting();
  }

  // One block: the callback's part (the next input block in, the last output block taken), then
  // the core's (the engine's render and the loop's pass), whose minor faults are added to
  // `faults`. Every 32 blocks the take worker is let catch up with the rings, as it does in real
  // time. Returns whether a bar line passed.
  bool Block(long& faults) {
    test::PushCountingInputBlock(*server_, frame_, kBlock);
    server_->outputReadIndex.store(server_->outputWriteIndex.load());
    clock_.advanceNs(static_cast<int64_t>(static_cast<double>(kBlock) / kRate * 1e9));
    const int bar = song_->metro->barCounter.load();
    const long before = ThreadMinorFaults();
    {
      const CoreLoop::RefreshScope pass(*loop_);
      server_->updateBuffers();
    }
    loop_->runPass();
    faults += ThreadMinorFaults() - before;
    DrainEvents();
    if (++blocks_ % 32 == 0) CatchUpWithTakes();
    return song_->metro->barCounter.load() != bar;
  }

  void CatchUpWithTakes() {
    TakeSpaces::instance().wake().bump();
    test::WaitUntil([&] {
      for (Track* track : tracks_) {
        for (Scene* cell : track->scenes) {
          for (Layer* l : cell->layers) {
            if (l && l->takeSpace && !l->takeSpace->caught_up()) return false;
          }
        }
      }
      return true;
    });
  }

  // How many of the tracks [first, first + count) record.
  int Recording(int first, int count) const {
    int n = 0;
    for (int id = first; id < first + count; ++id) n += tracks_[static_cast<size_t>(id)]->isRecording.load() ? 1 : 0;
    return n;
  }

  // Asks each of the tracks [first, first + count) to record its first cell from the next bar.
  static void RecordRow(int first, int count) {
    for (int id = first; id < first + count; ++id) {
      cmd::CellRecord record;
      record.trackId = id;
      record.sceneId = 0;
      record.expectedLayerId = -1;
      CoreCommand command(record);
      if (!TryPostCoreCommand(command)) ReleaseCoreCommand(command);
    }
  }

  // Records a row on the tracks [first, first + count): the pass that takes the request, the
  // blocks up to the bar line where the takes start, and those of their first bar (up to the
  // block whose bar line ends them), whose faults go to `faults`; then the rest, uncounted, until
  // the takes are finished. False when the takes did not start.
  bool RecordOneBar(int first, int count, long& faults) {
    RecordRow(first, count);
    bool started = false;
    for (int i = 0; i < 2 * kBarBlocks && !started; ++i) started = Block(faults);
    if (!started || Recording(first, count) != count) return false;
    for (int i = 0; i < 2 * kBarBlocks && Recording(first, count) == count; ++i) {
      long blockFaults = 0;
      const bool bar = Block(blockFaults);
      if (!bar) faults += blockFaults;
    }
    long ignored = 0;
    for (int i = 0; i < 32; ++i) Block(ignored);
    return true;
  }

  static void DrainEvents() {
    UiEventBusRef bus = AcquireUiEventBus();
    if (!bus) return;
    UiEvent event;
    while (bus->tryPop(event)) {
      ReleaseUiEvent(event);
      event = UiEvent{};
    }
  }

  test::ScopedTempDir folder_;
  test::ScopedEnv appData_{"LOCALAPPDATA", folder_.path().string()};
  test::FakeCoreClock clock_;
  AudioServer* server_ = nullptr;
  double rateBefore_ = 0.0;
  uint64_t blockBefore_ = 0;
  std::shared_ptr<Song> song_;
  std::vector<Track*> tracks_;
  std::unique_ptr<CoreThread> core_;
  std::unique_ptr<CoreLoop> loop_;
  uint64_t frame_ = 0;
  uint64_t blocks_ = 0;
};

TEST_P(CoreTakeBarFaultsTest, TheFirstTakeBarOfFreshlyArmedTracksFaultsNoPageOnTheCore) {
  std::optional<test::LogCapture> log;
  if (GetParam()) log.emplace();
  TakeSpaces& supply = TakeSpaces::instance();
  const int armed = kWarmUp + kArmed;
  ASSERT_TRUE(test::WaitUntil([&] {
    return supply.ready_spaces() >= armed && supply.ready_midi_kits() >= armed && supply.clips().ready() >= armed &&
           supply.layers().ready() >= armed;
  })) << "the takes of the armed tracks were not made ready";
  long ignored = 0;
  for (int i = 0; i < 16; ++i) Block(ignored);
  ASSERT_TRUE(RecordOneBar(0, kWarmUp, ignored)) << "the first row's takes did not start";

  long faults = 0;
  ASSERT_TRUE(RecordOneBar(kWarmUp, kArmed, faults)) << "the takes of the freshly armed tracks did not start";
  EXPECT_EQ(faults, 0) << "minor faults on the core from the request to the end of the takes' first bar";
}

INSTANTIATE_TEST_SUITE_P(DiagnosticLog, CoreTakeBarFaultsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AtLevel3" : "Off"; });

}  // namespace
}  // namespace tw
