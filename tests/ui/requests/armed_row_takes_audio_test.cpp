// Rows of one-bar takes recorded on every armed track at once, heard end to end (the rig of
// playing_session_rig.h, at 256 frames): 32 armed audio tracks in one-bar mode monitor
// an input whose samples count the frames the engine's callback captured, and eight rows are
// recorded one after another, every cell of a row asked for in one page turn and the next row
// asked for once each cell of the last one holds its take. Each take must hold exactly the input
// of its bar: a silent head shorter than a block (the part of the bar that passed before the
// take's first block), then the count running on without a step to the bar's end, and the count
// at its bar line on the same bar grid as every other take's (a dropped or repeated input block
// moves it off). No input block is dropped, the listener hears no run of silence while the rows
// record (the monitored count is never zero), and a second after each row the input ring is back
// at the depth the lead rule keeps. What load cannot change is asserted: the takes' contents and
// the blocks dropped; a run of silence is excused only where the JACK server itself ran late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/loop/render_pacer.h"
#include "engine/audio_server.h"
#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/forwarding_port_audio.h"
#include "ui/requests/playing_session_rig.h"

namespace tw {
namespace {

constexpr int kRows = 8;
constexpr int kTakeBlock = 256;

// Frame f of the fed input is ((f mod 2^23) + 1) / 2^23 on every channel: exact in a float, and
// never zero.
constexpr uint64_t kCountRange = uint64_t{1} << 23;

float CountSample(uint64_t frame) {
  return static_cast<float>(static_cast<double>(frame % kCountRange + 1) / static_cast<double>(kCountRange));
}

// The frame (mod 2^23) a sample of the count names; -1 for any other sample.
int64_t CountOf(float sample) {
  const double x = static_cast<double>(sample) * static_cast<double>(kCountRange);
  if (!(x >= 1.0 && x <= static_cast<double>(kCountRange)) || x != std::floor(x)) return -1;
  return static_cast<int64_t>(x) - 1;
}

int64_t CountMod(int64_t value) {
  const auto range = static_cast<int64_t>(kCountRange);
  return ((value % range) + range) % range;
}

// The real PortAudio, with the engine's input replaced by the count of the frames its callback
// has captured so far.
class CountingInput final : public test::ForwardingPortAudio {
 private:
  static constexpr unsigned long kMaxFrames = 4096;
  static constexpr int kMaxChannels = 8;

  const float* engineInput(const float* in, unsigned long frames, int channels) override {
    if (channels <= 0 || channels > kMaxChannels || frames > kMaxFrames) return in;
    const auto c = static_cast<size_t>(channels);
    for (unsigned long k = 0; k < frames; ++k) {
      const float v = CountSample(fed_ + k);
      for (size_t ch = 0; ch < c; ++ch) buffer_[k * c + ch] = v;
    }
    fed_ += frames;
    return buffer_.data();
  }

  std::vector<float> buffer_ = std::vector<float>(kMaxFrames * kMaxChannels);
  uint64_t fed_ = 0;  // the device thread's
};

// What one take holds, checked against the count.
struct TakeCheck {
  size_t frames = 0;
  size_t head = 0;          // silent frames before the first counted one
  int64_t lineCount = -1;   // the count at the take's bar line (mod 2^23); -1: none counted
  size_t steps = 0;         // frames after the head that do not continue the count
  size_t firstStep = 0;     // where the first of them lies
};

TakeCheck CheckTake(const std::vector<float>& take) {
  TakeCheck check;
  check.frames = take.size();
  while (check.head < take.size() && take[check.head] == 0.0f) ++check.head;
  if (check.head == take.size()) return check;
  const int64_t first = CountOf(take[check.head]);
  if (first < 0) {
    check.steps = take.size() - check.head;
    check.firstStep = check.head;
    return check;
  }
  check.lineCount = CountMod(first - static_cast<int64_t>(check.head));
  for (size_t j = check.head; j < take.size(); ++j) {
    if (CountOf(take[j]) == CountMod(first + static_cast<int64_t>(j - check.head))) continue;
    if (check.steps++ == 0) check.firstStep = j;
  }
  return check;
}

class ArmedRowTakesTest : public test::PlayingSessionRig, public ::testing::WithParamInterface<int> {
 protected:
  int BlockFrames() const override { return kTakeBlock; }
  int Armed() const { return GetParam(); }

  void SetUp() override {
    previous_ = SetPortAudioApi(&input_);
    test::PlayingSessionRig::SetUp();
  }
  void TearDown() override {
    test::PlayingSessionRig::TearDown();
    SetPortAudioApi(previous_);
  }

  // Armed audio tracks in one-bar mode that monitor their input while armed, one cell per row.
  void BuildSession() override {
    song_->set_scene_count(kRows);
    for (int id = 0; id < Armed(); ++id) {
      Track* track = AddTrack(id);
      ASSERT_NE(track, nullptr);
      track->set_monitor_style(MonitorStyle::kAuto);
      track->set_armed(true);
    }
  }

  // The finished take of the track's cell at `scene`: a layer that no longer records and whose
  // clip holds frames; null while there is none.
  const Layer* FinishedTake(int trackId, int scene) {
    Scene* cell = song_->get_scene(trackId, scene);
    for (const Layer* l : cell ? cell->layers : std::vector<Layer*>{}) {
      if (l && !l->slotFree && !l->recording && l->clip && l->clip->frames > 0) return l;
    }
    return nullptr;
  }
  bool RowTaken(int row) {
    std::lock_guard lock(song_->structureMutex);
    for (int id = 0; id < Armed(); ++id) {
      if (!FinishedTake(id, row)) return false;
    }
    return true;
  }
  // The first channel of the take (empty when there is none).
  std::vector<float> TakeSamples(int trackId, int scene) {
    std::lock_guard lock(song_->structureMutex);
    const Layer* take = FinishedTake(trackId, scene);
    if (!take) return {};
    const AudioClip& clip = *take->clip;
    const auto channels = static_cast<size_t>(std::max(clip.channels, 1));
    const auto frames = static_cast<size_t>(clip.frames);
    std::vector<float> left(std::min(frames, clip.samples.size() / channels));
    for (size_t f = 0; f < left.size(); ++f) left[f] = clip.samples[f * channels];
    return left;
  }

  // The input ring's depth at each turn of the UI thread for `ms`: the least and the most seen.
  std::pair<uint64_t, uint64_t> InputDepthsFor(int ms) {
    uint64_t least = UINT64_MAX;
    uint64_t most = 0;
    for (int waited = 0; waited < ms; waited += 16) {
      const uint64_t depth = server_->inputRingDepth();
      least = std::min(least, depth);
      most = std::max(most, depth);
      Idle(16);
    }
    return {least, most};
  }

  CountingInput input_;
  IPortAudioApi* previous_ = nullptr;
};

TEST_P(ArmedRowTakesTest, EveryTakeHoldsItsBarOfInputAndTheInputRingComesBack) {
  // The depth the input ring keeps once a row's takes are in (live input heard, nothing recorded,
  // the song playing): no more than the deepest lead the rule follows it with.
  LeadInputs live;
  live.framesPerBuffer = kTakeBlock;
  live.audible = true;
  live.playing = true;
  live.inputDepth = AudioServer::kRingSize;
  const uint64_t usualDepth = ComputeTargetLead(live);
  const auto barFrames = static_cast<int64_t>(std::lround(60.0 / 120.0 * 4.0 * rate_));

  Idle(1000);
  const uint64_t droppedBefore = server_->overrunCountU64.load();
  const uint64_t underrunsBefore = server_->underrunCount.load();
  // What each row did to the sound, from its request to a second after its takes were in.
  struct RowHeard {
    std::pair<uint64_t, uint64_t> inputDepth;  // the least and the most, in that second
    uint64_t underruns = 0;
    int lateCycles = 0;  // cycles the JACK server itself reported late
    test::ZeroRuns silence;
  };
  std::vector<RowHeard> rows(kRows);
  uint64_t deepest = 0;
  for (int row = 0; row < kRows; ++row) {
    const uint64_t underrunsAtRow = server_->underrunCount.load();
    const int xrunsAtRow = capture_.xruns();
    const size_t heardFrom = capture_.frames();
    const std::string scene = "sc" + std::to_string(row + 1);
    for (int id = 0; id < Armed(); ++id) Send({{"type", "recordCell"}, {"trackId", id}, {"sceneId", scene}});
    bool taken = false;
    for (int tries = 0; tries < 4 && !taken; ++tries) {
      taken = IdleUntil([&] {
        deepest = std::max(deepest, server_->inputRingDepth());
        return RowTaken(row);
      });
    }
    ASSERT_TRUE(taken) << "row " << row + 1 << " does not hold a take in every cell";
    RowHeard& heard = rows[row];
    heard.inputDepth = InputDepthsFor(1000);
    heard.underruns = server_->underrunCount.load() - underrunsAtRow;
    heard.lateCycles = capture_.xruns() - xrunsAtRow;
    heard.silence = test::FindZeroRuns(capture_.channel(0), capture_.channel(1), heardFrom, capture_.frames());
  }
  const uint64_t dropped = server_->overrunCountU64.load() - droppedBefore;
  const uint64_t underruns = server_->underrunCount.load() - underrunsBefore;

  std::printf("[ ROW TAKES] %d armed, %d Hz, %d-frame blocks: input blocks dropped %llu, underruns %llu, deepest input "
              "ring %llu\n",
              Armed(), rate_, kTakeBlock, static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(deepest));
  for (int row = 0; row < kRows; ++row) {
    const RowHeard& heard = rows[row];
    std::printf("[ ROW TAKES] row %d: underruns %llu, late server cycles %d, runs of silence %zu (longest %zu "
                "frames); a second after it the input ring held %llu to %llu blocks (usual %llu)\n",
                row + 1, static_cast<unsigned long long>(heard.underruns), heard.lateCycles, heard.silence.count,
                heard.silence.longest, static_cast<unsigned long long>(heard.inputDepth.first),
                static_cast<unsigned long long>(heard.inputDepth.second), static_cast<unsigned long long>(usualDepth));
  }

  std::optional<int64_t> grid;
  int wrong = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int id = 0; id < Armed(); ++id) {
      const TakeCheck take = CheckTake(TakeSamples(id, row));
      const int64_t onGrid = take.lineCount >= 0 ? take.lineCount % barFrames : -1;
      if (!grid && onGrid >= 0) grid = onGrid;
      const bool right = take.frames == static_cast<size_t>(barFrames) && take.head < kTakeBlock &&
                         take.steps == 0 && onGrid >= 0 && onGrid == grid;
      if (right) continue;
      // The first few wrong takes are named; the rest only counted.
      if (wrong++ < 8) {
        ADD_FAILURE() << "row " << row + 1 << ", track " << id << ": " << take.frames << " frames (a bar is "
                      << barFrames << "), silent head " << take.head << ", " << take.steps
                      << " frames off the count from frame " << take.firstStep << ", bar line at count "
                      << take.lineCount << " (" << onGrid << " into the bar grid, the first take's " << grid.value_or(-1)
                      << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "takes that are not their bar's input";
  EXPECT_EQ(dropped, 0u) << "input blocks dropped while the rows recorded";
  for (int row = 0; row < kRows; ++row) {
    const RowHeard& heard = rows[row];
    EXPECT_LE(heard.inputDepth.first, usualDepth)
        << "the input ring stayed deeper than usual a second after row " << row + 1;
    // A server that ran late itself (the machine held it up) may leave silence of its own.
    if (heard.lateCycles == 0) {
      EXPECT_EQ(heard.silence.count, 0u) << "runs of silence heard while row " << row + 1 << " recorded (longest "
                                         << heard.silence.longest << " frames)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ArmedTracks, ArmedRowTakesTest, ::testing::Values(32),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Armed";
                         });

}  // namespace
}  // namespace tw
