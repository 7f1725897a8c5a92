// One-bar takes recorded through the engine block as a performer records a scene on every armed
// track: the input counts frames, the engine renders block after block (its bar pass ends each
// row's takes and starts the next row's on the same bar), the takes' worker drains their capture
// rings, and every finished take must hold its bar of input frame for frame: the frames of its
// bar line on, no frame shifted, dropped or doubled, on stereo, swapped and mono inputs. Rows go
// down the scenes (each take in a cell of its own, whose first frames before capture began are
// silence and the previous take keeps them) or stay in one cell under continuous overdub (each
// take begins with the frames the previous one kept, so that the takes hold every frame once).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/session_test_util.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/output_ring_feeder.h"
#include "support/take_supply.h"

namespace tw {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kBlock = 256;
constexpr int64_t kBar = 96000;  // 120 BPM
constexpr int kRows = 4;

// An armed track's input channels, and the sign its first recorded channel carries the count
// with (the input's right channel is the negated count).
struct Input {
  std::vector<int32_t> channels;
  float sign;
};
const Input kInputs[] = {{{0, 1}, 1.0f}, {{1, 0}, -1.0f}, {{0}, 1.0f}};

class TakeRowsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    CreateUiBuses();
    server_ = AudioServer::instance();
    rateBefore_ = server_->sampleRate.load();
    blockBefore_ = server_->framesPerBuffer.load();
    server_->init(static_cast<uint64_t>(kRate), kBlock, 2, 2);
    server_->inputReadIndex.store(server_->inputWriteIndex.load());
    song_ = std::make_shared<Song>();
    song_->set_scene_count(kRows + 2);
    song_->audioCfg_ = server_;
    song_->metro->sampleRate = kRate;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    // The bar lines fall inside blocks: each take's first bar has frames before its capture began.
    song_->metro->barPosition.store(130.0f);
    for (size_t i = 0; i < std::size(kInputs); ++i) {
      Track* track = song_->add_track(static_cast<int>(i), 0, QuantizeMode::kOneBar, true);
      track->set_inChs(kInputs[i].channels);
      track->set_armed(true);
      track->set_continuous_overdub(GetParam());
      tracks_.push_back(track);
    }
    song_->transportRunning.store(true);
    song_->metro->playing.store(true);
    server_->setSong(song_);
  }

  void TearDown() override {
    server_->setSong(nullptr);
    for (Track* track : tracks_) track->set_armed(false);
    song_.reset();
    Drain();
    DestroyUiBuses();
    server_->blockInputAligned = 0;
    server_->blockSequence = 0;
    // The process-wide engine's rate and block size are what tracks of no engine of their own
    // take theirs from: the tests after this one find them as they were.
    server_->sampleRate.store(rateBefore_);
    server_->framesPerBuffer.store(blockBefore_);
    ResetPreferencesForTesting();
  }

  // One block as the device and the core thread see it: the callback's part (the next block of
  // the count in, the last block out), the engine block with its bar pass, and the core's part
  // between blocks. Every 32 blocks the test lets the takes' worker catch up with the rings, as
  // it does in real time. Returns whether a bar line passed.
  bool Block() {
    test::PushCountingInputBlock(*server_, frame_, kBlock);
    server_->outputReadIndex.store(server_->outputWriteIndex.load());
    const int bar = song_->metro->barCounter.load();
    server_->updateBuffers();
    for (Track* track : tracks_) track->service_layer_record_pools();
    Drain();
    if (++blocks_ % 32 == 0) {
      for (Layer* take : Recording()) test::ServiceTakeAndCatchUp(*take);
    }
    return song_->metro->barCounter.load() != bar;
  }

  void UntilBar() {
    for (int i = 0; i < 2 * kBar / static_cast<int>(kBlock); ++i) {
      if (Block()) return;
    }
    ADD_FAILURE() << "no bar line passed";
  }

  std::vector<Layer*> Recording() {
    std::vector<Layer*> layers;
    for (Track* track : tracks_) {
      for (Scene* cell : track->scenes) {
        for (Layer* l : cell->layers) {
          if (l && l->recording) layers.push_back(l);
        }
      }
    }
    return layers;
  }

  // The track's finished takes, in the order they were recorded.
  std::vector<Layer*> Finished(Track* track) {
    std::vector<Layer*> layers;
    for (Scene* cell : track->scenes) {
      for (Layer* l : cell->layers) {
        if (l && !l->slotFree && !l->recording && l->clip) layers.push_back(l);
      }
    }
    return layers;
  }

  void StartRow(int scene) {
    for (Track* track : tracks_) song_->queue_timed_action(new TimedAction(TimedAction::StartRecording, track->id, scene));
  }

  static void Drain() {
    if (CoreCommandBusRef bus = AcquireCoreCommandBus()) {
      CoreCommand command;
      while (bus->tryPop(command)) ReleaseCoreCommand(command);
    }
    if (UiEventBusRef bus = AcquireUiEventBus()) {
      UiEvent event;
      while (bus->tryPop(event)) {
        ReleaseUiEvent(event);
        event = UiEvent{};
      }
    }
  }

  test::SessionTestFolder folder_;
  AudioServer* server_ = nullptr;
  double rateBefore_ = 0.0;
  uint64_t blockBefore_ = 0;
  std::shared_ptr<Song> song_;
  std::vector<Track*> tracks_;
  uint64_t frame_ = 0;
  uint64_t blocks_ = 0;
};

TEST_P(TakeRowsTest, EveryOneBarTakeHoldsItsBarOfInputFrameForFrame) {
  const bool overdub = GetParam();
  for (int i = 0; i < 10; ++i) Block();
  StartRow(0);
  UntilBar();
  ASSERT_EQ(Recording().size(), std::size(kInputs)) << "the first row's takes did not start";
  for (int row = 1; row <= kRows; ++row) {
    // The next row is asked for once this row's takes have started (under continuous overdub
    // each take asks for the next itself).
    if (!overdub) StartRow(row);
    UntilBar();
    ASSERT_EQ(Recording().size(), std::size(kInputs)) << "row " << row;
  }
  for (size_t t = 0; t < tracks_.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const std::vector<Layer*> takes = Finished(tracks_[t]);
    ASSERT_EQ(takes.size(), static_cast<size_t>(kRows));
    const float sign = kInputs[t].sign;
    const size_t c = kInputs[t].channels.size();
    int64_t barLine = -1;
    for (size_t r = 0; r < takes.size(); ++r) {
      SCOPED_TRACE("take " + std::to_string(r));
      Layer* take = takes[r];
      test::WaitForTakeFinished(*take);
      ASSERT_EQ(take->clip->channels, static_cast<int>(c));
      ASSERT_EQ(take->clip->frames, kBar) << "the take was not aligned to its bar";
      EXPECT_TRUE(take->playing);
      const ClipSamples& x = take->clip->samples;
      // The frames before capture began: the first take's are silence, and so are those of a
      // take in a cell of its own; under continuous overdub a take begins with the frames the
      // one before kept.
      const auto d = static_cast<int64_t>(std::llround(take->firstCapture.barHeadFrames));
      ASSERT_GT(d, 0);
      ASSERT_LT(d, static_cast<int64_t>(kBlock));
      const int64_t line = static_cast<int64_t>(sign * x[static_cast<size_t>(d) * c]) - d;
      if (barLine >= 0) {
        EXPECT_EQ(line, barLine + kBar) << "the take does not begin on the next bar line";
      }
      barLine = line;
      const bool carried = overdub && r > 0;
      int64_t wrong = -1;
      for (int64_t i = 0; i < kBar && wrong < 0; ++i) {
        const float expected = i < d && !carried ? 0.0f : sign * static_cast<float>(line + i);
        const size_t at = static_cast<size_t>(i) * c;
        if (x[at] != expected || (c == 2 && x[at + 1] != -expected)) wrong = i;
      }
      EXPECT_EQ(wrong, -1) << "first frame that is not the input's";
      // What came in past the closing bar line is kept, in order, for the next take.
      const std::vector<float>& tail = take->carryTail;
      if (!overdub || r + 1 == takes.size()) {
        ASSERT_GT(tail.size(), 0u);
        for (size_t i = 0; i < tail.size() / c; ++i) {
          ASSERT_EQ(tail[i * c], sign * static_cast<float>(line + kBar + static_cast<int64_t>(i))) << i;
        }
      } else {
        EXPECT_TRUE(tail.empty()) << "the next take did not begin with the frames this one kept";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RowsAndOverdub, TakeRowsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ContinuousOverdubInOneCell" : "RowsDownTheScenes";
                         });

}  // namespace
}  // namespace tw
