// Two clips that tell their position, launched from the page as a performer does and heard end to
// end (the rig of playing_session_rig.h): P, one bar of four beats on a track of quantize mode 1,
// on the left channel, and Q, two bars of eight beats on a track of quantize mode 2, on the right.
// Each beat opens with a loud mark of a fixed length and goes on with a quiet tone of its own, so
// the listener reads, for every beat it hears, where the beat began (where the mark ends, less
// its length: a de-click ramp at a start never moves that edge) and which beat it is (the tone).
//
// Each case launches the clips with the transport stopped (or one of them while it plays) and
// asks that each clip is heard from its start, every beat in turn and exactly a beat after the
// last, and that neither clip moves against the other: clips started together start on the same
// frame; a clip launched while the transport plays starts within one block after a bar line.
//
// A run in which the engine missed a block, or the listener did not hear exactly the engine's next
// block in some cycle, says nothing of the positions (the output lost or shifted frames) and is
// run again, a few times at most. A cycle the server ran late that kept both clients in step loses
// nothing, and a loaded machine has such cycles in most runs, so it does not void a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/requests/playing_session_rig.h"

namespace tw {
namespace {
namespace launch_position {

constexpr int kP = 0;  // one bar, four beats, quantize mode 1, left channel
constexpr int kQ = 1;  // two bars, eight beats, quantize mode 2, right channel
constexpr size_t kMark = 2048;      // frames of each beat's mark
constexpr float kMarkLevel = 0.4f;  // the mark: a constant level
constexpr float kToneLevel = 0.04f;
constexpr size_t kToneWindow = 8192;  // frames of a beat's tone read to tell the beat
constexpr int64_t kTolerance = 2;     // frames
constexpr int kAttempts = 4;

// The tone of beat `beat` (0-based).
double ToneHz(int beat) { return 300.0 + 200.0 * beat; }

// One beat as heard: where it began in the recording and which beat of its clip it is.
struct HeardBeat {
  int64_t begin = 0;
  int beat = -1;
};

// The power of `hz` in frames [from, from + n) of `x` (Goertzel).
double Power(const std::vector<float>& x, size_t from, size_t n, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = from; i < from + n; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The beats of a clip of `beats` beats heard on `x` between `from` and `to`.
std::vector<HeardBeat> ReadBeats(const std::vector<float>& x, size_t from, size_t to, int beats, double rate) {
  float peak = 0.0f;
  for (size_t i = from; i < to; ++i) peak = std::max(peak, x[i]);
  std::vector<HeardBeat> out;
  if (peak < kMarkLevel / 4) return out;
  const float threshold = peak / 2;
  for (size_t i = from + 1; i + kToneWindow + 256 < to; ++i) {
    // A mark ends: the loud stretch gives way to the quiet tone.
    if (!(x[i - 1] > threshold && x[i] <= threshold)) continue;
    HeardBeat beat;
    beat.begin = static_cast<int64_t>(i) - static_cast<int64_t>(kMark);
    double best = -1.0;
    for (int b = 0; b < beats; ++b) {
      const double p = Power(x, i + 256, kToneWindow, ToneHz(b), rate);
      if (p > best) {
        best = p;
        beat.beat = b;
      }
    }
    out.push_back(beat);
  }
  return out;
}

std::string Describe(const std::vector<HeardBeat>& beats, int64_t origin) {
  std::string text;
  for (const HeardBeat& b : beats) {
    text += "  beat " + std::to_string(b.beat + 1) + " at " + std::to_string(b.begin - origin) + "\n";
  }
  return text;
}

enum class Launch { kFireTrack, kFireScene, kFireCell, kFireCellWhilePlaying };

struct Case {
  const char* name;
  Launch launch;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LaunchPositionTest : public test::PlayingSessionRig, public ::testing::WithParamInterface<Case> {
 protected:
  // Q waits in the second scene for the launch while playing, so that the transport start (which
  // plays every track's current cell) leaves it stopped; otherwise both clips are in the first.
  int QScene() const { return GetParam().launch == Launch::kFireCellWhilePlaying ? 1 : 0; }

  void BuildSession() override {
    Track* p = AddTrack(kP);
    Track* q = AddTrack(kQ);
    ASSERT_TRUE(p && q);
    q->quantizeMode = QuantizeMode::kBars;
    AddBeats(kP, 0, 4, 0);
    AddBeats(kQ, QScene(), 8, 1);
    capture_.followPlayer(&server_->streamFramePosition);
  }

  // A clip of `beats` beats at 120 BPM on output channel `channel`, the other channel silent.
  void AddBeats(int trackId, int scene, int beats, int channel) {
    const size_t beat = static_cast<size_t>(rate_) / 2;
    const size_t frames = beat * static_cast<size_t>(beats);
    std::vector<float> samples(frames * 2, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
      const size_t inBeat = i % beat;
      const double t = static_cast<double>(inBeat) / rate_;
      const float v = inBeat < kMark ? kMarkLevel
                                     : kToneLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi *
                                                                                ToneHz(static_cast<int>(i / beat)) * t));
      samples[i * 2 + static_cast<size_t>(channel)] = v;
    }
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, static_cast<int>(frames), rate_, -1);
    ASSERT_NE(clip, nullptr);
    Track* track = song_->get_track_by_id(trackId);
    Layer* layer = track->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
    ASSERT_NE(layer, nullptr);
    layer->FadeIn = 0;
    layer->FadeOut = 0;
    layer->playing = false;
  }

  bool Playing(int trackId) {
    std::lock_guard lock(song_->structureMutex);
    const Track* t = song_->get_track_by_id(trackId);
    return t && t->isPlaying.load();
  }

  // The rig starts the transport; each run starts from a full stop.
  bool StopEverything() {
    Send({{"type", "transportStop"}});
    const bool stopped = IdleUntil([&] {
      return song_->playState.load() == PlayState::kStopped && !Playing(kP) && !Playing(kQ) &&
             !core_->deferredTransportStopBusy();
    });
    Idle(300);
    return stopped;
  }

  void LaunchClips() {
    switch (GetParam().launch) {
      case Launch::kFireTrack:
        Send({{"type", "fireTrack"}, {"trackId", kP}});
        Send({{"type", "fireTrack"}, {"trackId", kQ}});
        Send({{"type", "transportPlay"}});
        break;
      case Launch::kFireScene:
        Send({{"type", "fireScene"}, {"sceneId", "sc1"}});
        Send({{"type", "transportPlay"}});
        break;
      case Launch::kFireCell:
        // The cell's fire starts the transport, which plays Q's cell with it.
        Send({{"type", "fireCell"}, {"trackId", kP}, {"sceneId", "sc1"}});
        break;
      case Launch::kFireCellWhilePlaying:
        // The transport start puts every track on the song's scene, where Q has nothing to play.
        Send({{"type", "transportPlay"}});
        IdleUntil([&] { return Playing(kP); });
        Idle(500);
        Send({{"type", "fireCell"}, {"trackId", kQ}, {"sceneId", "sc2"}});
        break;
    }
  }

  // One run; false when the engine missed a block or the server ran late in it.
  bool Run(int attempt) {
    if (!StopEverything()) {
      ADD_FAILURE() << "the transport did not stop";
      return true;
    }
    const uint64_t underruns = server_->underrunCount.load();
    const int outOfStep = capture_.outOfStepCycles();
    const size_t from = capture_.frames();
    LaunchClips();
    if (!IdleUntil([&] { return Playing(kP) && Playing(kQ); })) {
      ADD_FAILURE() << "the clips did not both start";
      return true;
    }
    // Two and a half bars of both, and the output's lead.
    Idle(5500);
    const size_t to = capture_.frames();
    const uint64_t missed = server_->underrunCount.load() - underruns;
    const int unheard = capture_.outOfStepCycles() - outOfStep;
    if (missed != 0 || unheard != 0) {
      std::printf("run %d: the engine missed %llu blocks and the listener %d; run again\n", attempt,
                  static_cast<unsigned long long>(missed), unheard);
      return false;
    }
    const double rate = rate_;
    const std::vector<HeardBeat> p = ReadBeats(capture_.channel(0), from, to, 4, rate);
    const std::vector<HeardBeat> q = ReadBeats(capture_.channel(1), from, to, 8, rate);
    if (p.empty() || q.empty()) {
      ADD_FAILURE() << "a clip was not heard: P " << p.size() << " beats, Q " << q.size();
      return true;
    }
    const size_t firstHeard = static_cast<size_t>(std::min(p.front().begin, q.front().begin));
    if (test::FindZeroRuns(capture_.channel(0), capture_.channel(1), firstHeard, to).count > 0) {
      std::printf("run %d: a block came too late; run again\n", attempt);
      return false;
    }
    const int64_t origin = p.front().begin;
    const std::string heard = "P:\n" + Describe(p, origin) + "Q:\n" + Describe(q, origin);
    std::printf("run %d, frames from P's first beat:\n%s", attempt, heard.c_str());

    // Each clip from its start, every beat in turn, each a beat after the one before.
    const int64_t beat = rate_ / 2;
    for (const auto& [clip, beats, count] : {std::tuple{"P", &p, 4}, std::tuple{"Q", &q, 8}}) {
      EXPECT_GE(beats->size(), 9u) << clip << ": too few beats heard\n" << heard;
      // The first beat out of turn or out of place is reported; the ones after it follow from it.
      for (size_t i = 0; i < beats->size(); ++i) {
        const HeardBeat& b = (*beats)[i];
        const int64_t due = beats->front().begin + beat * static_cast<int64_t>(i);
        if (b.beat == static_cast<int>(i) % count && std::llabs(b.begin - due) <= kTolerance) continue;
        ADD_FAILURE() << clip << ": the " << i + 1 << "th beat heard is beat " << b.beat + 1 << " at "
                      << b.begin - origin << ", not beat " << static_cast<int>(i) % count + 1 << " at " << due - origin
                      << "\n" << heard;
        break;
      }
    }
    // Neither moves against the other.
    if (GetParam().launch == Launch::kFireCellWhilePlaying) {
      // Q starts on the first bar line of P after its fire, within the block the bar falls in.
      const int64_t qStart = q.front().begin;
      int64_t bar = -1;
      for (const HeardBeat& b : p) {
        if (b.beat == 0 && b.begin <= qStart + kTolerance) bar = b.begin;
      }
      if (bar < 0) {
        ADD_FAILURE() << "Q started before P's first bar line\n" << heard;
        return true;
      }
      EXPECT_GE(qStart - bar, -kTolerance) << heard;
      EXPECT_LE(qStart - bar, BlockFrames() + kTolerance) << "Q started later than the block of the bar line\n"
                                                          << heard;
    } else {
      EXPECT_NEAR(static_cast<double>(q.front().begin - p.front().begin), 0.0, kTolerance)
          << "the clips did not start together\n" << heard;
    }
    return true;
  }
};

TEST_P(LaunchPositionTest, EachClipIsHeardFromItsStartAndNeitherMovesAgainstTheOther) {
  bool judged = false;
  for (int attempt = 1; attempt <= kAttempts && !judged && !HasFailure(); ++attempt) judged = Run(attempt);
  EXPECT_TRUE(judged) << "every run of the launch lost a block";
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchPositionTest,
                         ::testing::Values(Case{"FireTrackBeforeTheStart", Launch::kFireTrack},
                                           Case{"FireSceneBeforeTheStart", Launch::kFireScene},
                                           Case{"FireCellBeforeTheStart", Launch::kFireCell},
                                           Case{"FireCellWhilePlaying", Launch::kFireCellWhilePlaying}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace launch_position
}  // namespace
}  // namespace tw
