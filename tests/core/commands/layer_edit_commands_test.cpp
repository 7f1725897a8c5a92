// Layer edit commands through the real command bus and core loop: each value edit's clamps and
// its history record, refusals that change nothing, coalescing and gestures, mute and solo,
// batch deletion and its master-clip repair, and the late acknowledgements of page requests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/float_limits.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/take_supply.h"

namespace tw {
namespace {

using test::kInf;
using test::kNaN;
// Cmd() addresses this cell unless told otherwise. Tests that need a layer in the playing scene
// use scene 0 instead.
constexpr int kEditTrack = 0;
constexpr int kEditScene = 1;

// A payload with the fields `fill` sets; the rest keep their defaults.
template <class P, class Fill>
P Set(Fill fill) {
  // Value initialisation gives fields without a default initialiser a zero value before `fill`
  // runs.
  P payload{};
  fill(payload);
  return payload;
}

// Writes the address last, over anything `fill` put there. The payload type must have trackId,
// sceneIndex and layerId; commands without them, such as the undo gesture ones, are wrapped in
// CoreCommand directly.
template <class P>
CoreCommand Cmd(P payload, int32_t layerId, int32_t track = kEditTrack, int32_t scene = kEditScene) {
  payload.trackId = track;
  payload.sceneIndex = scene;
  payload.layerId = layerId;
  return CoreCommand(payload);
}

// Adds the request id that makes an edit answer with a LayerRequestResult. It takes no track or
// scene, so tests on scene 0 set the id by hand and call Cmd().
template <class P>
CoreCommand WithRequest(P payload, int32_t layerId, const char* requestId) {
  payload.requestId = HeapBox<std::string>::make(requestId);
  return Cmd(payload, layerId);
}

class LayerEditCommandsTest : public ::testing::Test {
 protected:
  Song& song() { return rig.song(); }
  SessionHistory& history() { return rig.loop().history(); }
  // Posts the whole list before the single pass, so the commands of one call are handled as one
  // batch. Splitting them over two calls changes what the history may coalesce.
  void Run(std::initializer_list<CoreCommand> commands) {
    for (const CoreCommand& c : commands) ASSERT_TRUE(rig.post(c));
    rig.runPasses(1);
  }
  // Empties the event queue and drops events of other kinds, so a second call returns only answers
  // from later passes.
  std::vector<LayerRequestResult> Acks() {
    std::vector<LayerRequestResult> out;
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* r = e.getIf<LayerRequestResult>()) out.push_back(*r);
    }
    return out;
  }

  // Two tracks with four scenes; the refusal cases use track 9 and scene 9 as places that do not
  // exist.
  test::CoreLoopRig rig{2, 4};
};

// One value edit: the command, the layer kind it runs on, what the layer holds after it, and the
// history record it leaves (kind and sub-kind; kind 0 for none).
struct ValueEditCase {
  // Appears in the failure trace, since the cases share the same checks.
  const char* name;
  bool midiLayer;
  // May be null when the layer's starting values already suit the case.
  std::function<void(Layer&)> prepare;
  std::function<CoreCommand(int32_t layerId)> command;
  std::function<void(const Layer&)> expect;
  uint32_t kind;
  // A value of -1 skips the comparison, for record kinds that SubKindOf() does not tell apart.
  int32_t subKind;
};

// The field that names the edited parameter depends on the record's kind, so reading a fixed one
// would return a value that has no meaning for the other kinds. Kinds without such a field give
// -1.
int32_t SubKindOf(const SessionHistoryAction& a) {
  switch (a.kind) {
    case SessionHistoryKind::LayerMixValue:
      return a.layerMixParam;
    case SessionHistoryKind::LayerTimingValue:
      return a.layerTimingParam;
    case SessionHistoryKind::LayerSetting:
      return a.layerSettingParam;
    default:
      return -1;
  }
}

TEST_F(LayerEditCommandsTest, ValueEditsStoreTheirClampedValueAndRecordOneStep) {
  // The two numbers that end an entry are the record's kind and sub-kind. Limits show in the
  // stored values: a tune of 30 becomes 24, and MIDI playback bars of NaN and 5000 become 0.25 and
  // 1024. Original bars of 0.5 rise to 1 on audio but stay 0.5 on MIDI. Kind 0 marks edits that
  // leave the value as it was, such as playback bars on an audio layer.
  const std::vector<ValueEditCase> cases = {
      {"volume", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.5f; }), id); },
       [](const Layer& l) { EXPECT_FLOAT_EQ(l.Volume, 0.5f); }, 21, 0},
      {"pan", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPan>([](auto& p) { p.pan01 = 0.25f; }), id); },
       [](const Layer& l) { EXPECT_FLOAT_EQ(l.Pan, 0.25f); }, 21, 1},
      {"gain", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetGain>([](auto& p) { p.gain = 2.0f; }), id); },
       [](const Layer& l) { EXPECT_FLOAT_EQ(l.Gain, 2.0f); }, 21, 2},
      {"fade in limited by the selection and the fade out", false,
       [](Layer& l) {
         // The selection is 3000 frames long and the fade out takes 1000 of them, so a requested
         // fade in of 5000.9 is cut to the remaining 2000.
         l.StartPoint = 0;
         l.EndPoint = 3000;
         l.FadeOut = 1000;
       },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetFadeIn>([](auto& p) { p.fadeIn = 5000.9f; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.FadeIn, 2000); }, 21, 3},
      {"negative fade out", false, [](Layer& l) { l.FadeOut = 300; },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetFadeOut>([](auto& p) { p.fadeOut = -5.0f; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.FadeOut, 0); }, 21, 4},
      {"fade on a MIDI layer has no room", true, [](Layer& l) { l.FadeIn = 0; },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetFadeIn>([](auto& p) { p.fadeIn = 100.0f; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.FadeIn, 0); }, 0, 0},
      {"double original bpm", false, [](Layer& l) { l.OriginalBpm = 100; },
       [](int32_t id) { return Cmd(cmd::LayerDoubleOriginalBpm{}, id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.OriginalBpm, 200.0); }, 22, 0},
      {"halve original bpm", false, [](Layer& l) { l.OriginalBpm = 100; },
       [](int32_t id) { return Cmd(cmd::LayerHalveOriginalBpm{}, id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.OriginalBpm, 50.0); }, 22, 0},
      {"playback bpm stored as given", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlaybackBpm>([](auto& p) { p.bpm = 333.0; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.PlaybackBpm, 333.0); }, 22, 1},
      {"tune rounded to cents and limited", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetTune>([](auto& p) { p.semitones = 30.0; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.TuneSemitones, 24.0); }, 22, 2},
      {"playback bars NaN on a MIDI layer", true, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlaybackBars>([](auto& p) { p.bars = std::nan(""); }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.PlaybackBars.load(), 0.25); }, 22, 3},
      {"playback bars 5000 on a MIDI layer", true, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlaybackBars>([](auto& p) { p.bars = 5000.0; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.PlaybackBars.load(), 1024.0); }, 22, 3},
      {"playback bars on an audio layer change nothing", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlaybackBars>([](auto& p) { p.bars = 8.0; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.PlaybackBars.load(), 1.0); }, 0, 0},
      {"original bars 0.5 on an audio layer", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetOriginalBars>([](auto& p) { p.bars = 0.5; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.OriginalBars, 1.0); }, 22, 4},
      {"original bars 0.5 on a MIDI layer", true, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetOriginalBars>([](auto& p) { p.bars = 0.5; }), id); },
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.OriginalBars, 0.5); }, 22, 4},
      {"reverse", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetReverse>([](auto& p) { p.reverse = true; }), id); },
       [](const Layer& l) { EXPECT_TRUE(l.Reverse); }, 23, 0},
      {"play mode", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlayMode>([](auto& p) { p.mode = 0; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.PlayMode, 0); }, 23, 1},
      {"start mode above 2", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetStartMode>([](auto& p) { p.mode = 7; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.StartMode.load(), 2); }, 23, 2},
      {"time stretch", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetTimeStretch>([](auto& p) { p.enabled = true; }), id); },
       [](const Layer& l) { EXPECT_TRUE(l.TimeStretchEnabled); }, 23, 3},
      {"selection switch", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetRegionEnabled>([](auto& p) { p.enabled = false; }), id); },
       [](const Layer& l) { EXPECT_FALSE(l.UseSelection); }, 23, 4},
      {"note tails", true, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetMidiNoteTails>([](auto& p) { p.allow = true; }), id); },
       [](const Layer& l) { EXPECT_TRUE(l.AllowMidiNoteTailsAcrossLoop); }, 23, 5},
      {"tail overlap mode", true, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetMidiTailOverlapMode>([](auto& p) { p.mode = 1; }), id); },
       [](const Layer& l) { EXPECT_EQ(l.MidiTailOverlapMode, 1); }, 23, 6},
      {"range with the end before the start", false, nullptr,
       [](int32_t id) {
         // The end lies before the start, so it is raised to the start: 500 and 100 become an
         // empty range at 500.
         return Cmd(Set<cmd::LayerSetRange>([](auto& p) {
                      p.start = 500;
                      p.end = 100;
                    }),
                    id);
       },
       [](const Layer& l) {
         EXPECT_FLOAT_EQ(l.StartPoint, 500.0f);
         EXPECT_FLOAT_EQ(l.EndPoint, 500.0f);
       },
       24, -1},
      {"start point beyond the end pushes the end", false, [](Layer& l) { l.EndPoint = 400; },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetStartPoint>([](auto& p) { p.frame = 600; }), id); },
       [](const Layer& l) {
         // The point being edited wins: a start of 600 against an end of 400 moves the end to 600.
         EXPECT_FLOAT_EQ(l.StartPoint, 600.0f);
         EXPECT_FLOAT_EQ(l.EndPoint, 600.0f);
       },
       24, -1},
      {"end point before the start pulls the start", false, [](Layer& l) { l.StartPoint = 700; },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetEndPoint>([](auto& p) { p.frame = 300; }), id); },
       [](const Layer& l) {
         // The mirror case: an end of 300 against a start of 700 pulls the start down to 300.
         EXPECT_FLOAT_EQ(l.StartPoint, 300.0f);
         EXPECT_FLOAT_EQ(l.EndPoint, 300.0f);
       },
       24, -1},
      {"start point on a whole-clip layer keeps the clip's end", false, [](Layer& l) { l.EndPoint = -1; },
       [](int32_t id) { return Cmd(Set<cmd::LayerSetStartPoint>([](auto& p) { p.frame = 200; }), id); },
       [](const Layer& l) {
         // An end of -1 stands for the end of the clip and is no frame number. Comparing it with
         // the new start of 200 as if it were one would push it to 200 and lose the whole-clip
         // setting.
         EXPECT_FLOAT_EQ(l.StartPoint, 200.0f);
         EXPECT_FLOAT_EQ(l.EndPoint, -1.0f);
       },
       24, -1},
      {"play start past the clip", false, nullptr,
       [](int32_t id) { return Cmd(Set<cmd::LayerSetPlayStartPoint>([](auto& p) { p.frame = 50000; }), id); },
       [](const Layer& l) { EXPECT_FLOAT_EQ(l.PlayStart, 9999.0f); }, 24, -1},
  };
  for (const ValueEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the exact undo count valid and stops one case's edit from
    // becoming the next one's starting value.
    test::CoreLoopRig local{2, 4};
    // The audio clip's 10000 frames matter to the last case: a play start of 50000 is limited to
    // 9999, the last frame.
    Layer* layer = c.midiLayer ? test::AddMidiLayer(local.song(), kEditTrack, kEditScene, {{0x90, 60, 100, 10}}, 1000)
                               : test::AddAudioLayer(local.song(), kEditTrack, kEditScene, 10000);
    ASSERT_NE(layer, nullptr);
    if (c.prepare) c.prepare(*layer);
    // Read after the layer is added and prepared, so a later rise comes from the command alone.
    const uint64_t revision = local.song().editRevision.load();
    ASSERT_TRUE(local.post(c.command(layer->Id)));
    local.runPasses(1);
    c.expect(*layer);
    const auto& undo = local.loop().history().undoStack();
    // An edit that changes nothing must leave neither a step nor a new revision. The loop then
    // moves on, as the checks below read the last undo record and there is none.
    if (c.kind == 0) {
      EXPECT_TRUE(undo.empty());
      EXPECT_EQ(local.song().editRevision.load(), revision);
      continue;
    }
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo.back().kind, c.kind);
    if (c.subKind >= 0) {
      EXPECT_EQ(SubKindOf(undo.back()), c.subKind);
    }
    // The record refers to the edited layer itself, not to a copy of it.
    EXPECT_EQ(undo.back().layer, layer);
    EXPECT_GT(local.song().editRevision.load(), revision);
  }
}

TEST_F(LayerEditCommandsTest, RefusedEditsChangeNothing) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  const int32_t id = layer->Id;
  const struct {
    const char* name;
    // Built once, before the loop, against a single layer. The id 9999 is out of reach, while id +
    // 5 names a slot where no layer was added. The last case asks for the mute state the layer
    // already has, which counts as no edit.
    CoreCommand command;
  } cases[] = {
      {"missing track", Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.1f; }), id, 9)},
      {"missing scene", Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.1f; }), id, kEditTrack, 9)},
      {"missing layer", Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.1f; }), 9999)},
      {"free slot", Cmd(Set<cmd::LayerSetGain>([](auto& p) { p.gain = 0.1f; }), id + 5)},
      {"NaN volume", Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = kNaN; }), id)},
      {"infinite volume", Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = kInf; }), id)},
      {"infinite gain", Cmd(Set<cmd::LayerSetGain>([](auto& p) { p.gain = -kInf; }), id)},
      {"NaN pan", Cmd(Set<cmd::LayerSetPan>([](auto& p) { p.pan01 = kNaN; }), id)},
      {"NaN fade", Cmd(Set<cmd::LayerSetFadeIn>([](auto& p) { p.fadeIn = kNaN; }), id)},
      {"infinite playback bpm",
       Cmd(Set<cmd::LayerSetPlaybackBpm>([](auto& p) { p.bpm = std::numeric_limits<double>::infinity(); }), id)},
      {"NaN range", Cmd(Set<cmd::LayerSetRange>([](auto& p) {
                          p.start = kNaN;
                          p.end = 10;
                        }),
                        id)},
      {"NaN start point", Cmd(Set<cmd::LayerSetStartPoint>([](auto& p) { p.frame = kNaN; }), id)},
      {"mute already in that state", Cmd(Set<cmd::LayerToggleMute>([](auto& p) { p.wanted = false; }), id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rig.fingerprint();
    const uint64_t revision = song().editRevision.load();
    // Compared exactly, next to the fingerprint: a NaN that got through would fail here too,
    // because NaN is not equal to itself.
    const float gain = layer->Gain;
    ASSERT_TRUE(rig.post(c.command));
    rig.runPasses(1);
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(layer->Gain, gain);
    // NaN and infinity must be turned away rather than clamped, so both values stay finite.
    EXPECT_TRUE(std::isfinite(layer->Volume) && std::isfinite(layer->Pan));
    EXPECT_EQ(song().editRevision.load(), revision);
    // All cases run on one rig, so a step left by an earlier one would still be on the stack.
    EXPECT_TRUE(history().undoStack().empty());
    EXPECT_TRUE(history().redoStack().empty());
  }
}

TEST_F(LayerEditCommandsTest, VolumeStepsOfOneBatchCoalesceAndAGestureMergesLaterSteps) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  // Both steps reach the loop in one pass and become one record, although no gesture is open.
  Run({Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.5f; }), layer->Id),
       Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.8f; }), layer->Id)});
  EXPECT_FLOAT_EQ(layer->Volume, 0.8f);
  ASSERT_EQ(history().undoStack().size(), 1u);
  // The merged record keeps the volume from before the first step, 0.7, and not the 0.5 in
  // between, so a single undo goes back past both.
  EXPECT_FLOAT_EQ(history().undoStack().back().oldFloat, 0.7f);

  // The gesture opens in the same batch as its first step and stays open across passes, which lets
  // the step in the next Run() join it.
  Run({CoreCommand(Set<cmd::UndoGestureBegin>([](auto& p) { p.gestureId = 42; })),
       Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.3f; }), layer->Id)});
  Run({Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.2f; }), layer->Id)});
  Run({CoreCommand(Set<cmd::UndoGestureEnd>([](auto& p) { p.gestureId = 42; }))});
  // One record for the batch and one for the gesture. The second runs from 0.8 to 0.2, and the 0.3
  // between them leaves no record of its own.
  ASSERT_EQ(history().undoStack().size(), 2u);
  EXPECT_FLOAT_EQ(history().undoStack().back().oldFloat, 0.8f);
  EXPECT_FLOAT_EQ(history().undoStack().back().newFloat, 0.2f);

  // The gesture has ended and this is a new pass, so the step is not merged into the record before
  // it.
  Run({Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.1f; }), layer->Id)});
  EXPECT_EQ(history().undoStack().size(), 3u);
}

TEST_F(LayerEditCommandsTest, MuteAndSoloRecordTheCellsStatesAroundTheToggle) {
  Layer* a = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  // The second layer shows that a toggle records the states of the whole cell: both lists hold two
  // entries although one layer changed.
  Layer* b = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_TRUE(a && b);
  Run({Cmd(Set<cmd::LayerToggleMute>([](auto& p) { p.wanted = true; }), a->Id)});
  EXPECT_TRUE(a->Mute);
  ASSERT_EQ(history().undoStack().size(), 1u);
  // A reference into the undo stack, read before the next Run() adds another step to that stack.
  const SessionHistoryAction& mute = history().undoStack().back();
  EXPECT_EQ(mute.kind, SessionHistoryKind::LayerMuteSolo);
  ASSERT_EQ(mute.oldLayerMuteSolo.size(), 2u);
  ASSERT_EQ(mute.newLayerMuteSolo.size(), 2u);
  // Entry 0 belongs to layer a, the first one added, which goes from 0 to 1.
  EXPECT_EQ(mute.oldLayerMuteSolo[0].mute, 0);
  EXPECT_EQ(mute.newLayerMuteSolo[0].mute, 1);

  Run({Cmd(Set<cmd::LayerToggleSolo>([](auto& p) { p.wanted = true; }), b->Id)});
  EXPECT_TRUE(b->Solo);
  EXPECT_EQ(history().undoStack().size(), 2u);
}

// A recording stopped before any input reached it: its empty layer goes from the cell and its
// empty clip from the pool, as no step could undo them; a take with audio stays and is one step.
TEST_F(LayerEditCommandsTest, ATakeThatCaughtNothingLeavesNoLayerNorClipBehind) {
  struct Case {
    const char* name;
    int blocks;  // of input captured before the stop
    size_t layers;
    size_t steps;
  };
  const Case cases[] = {{"nothing captured", 0, 0, 0}, {"one block captured", 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's rig, so the steps of the previous case are dropped before
    // counting.
    history().undoStack().clear();
    Track& track = *song().get_track_by_id(kEditTrack);
    Scene* cell = track.get_current_scene();
    ASSERT_NE(cell, nullptr);
    cell->clear_layers();
    // The pool may still hold clips from before this take, so the check below is made against this
    // size and not against zero.
    const size_t pool = song().clipPool.size();
    track.record();
    Layer* take = nullptr;
    // record() does not hand back its layer, so it is found by its recording flag. Entries in the
    // list can be null.
    for (Layer* l : cell->layers) {
      if (l && l->recording) take = l;
    }
    ASSERT_NE(take, nullptr);
    constexpr int kBlock = 256;
    // One channel of 256 samples at a constant 0.25, mapped to input 0.
    std::vector<float> input(kBlock, 0.25f);
    const float* channels[1] = {input.data()};
    const int map[1] = {0};
    for (int b = 0; b < c.blocks; ++b) {
      take->capture_input(channels, map, 1, 1, kBlock);
      // The test moves the playhead itself, one block per capture, and then lets the take catch up
      // before the next block.
      take->playhead += static_cast<float>(kBlock);
      test::ServiceTakeAndCatchUp(*take);
    }
    track.stop_recording();
    // The take is settled in the pass after the stop, so the counts below are read only then.
    rig.runPasses(1);
    size_t used = 0;
    // A removed layer can stay in the list as a free slot, so the length of the list would not
    // tell how many are in use.
    for (const Layer* l : cell->layers) used += l && !l->slotFree ? 1 : 0;
    EXPECT_EQ(used, c.layers);
    // The take brings one clip with its layer: with nothing captured the pool is back at its old
    // size, and with one block it is larger by one.
    EXPECT_EQ(song().clipPool.size(), pool + c.layers) << "no empty clip left in the pool";
    EXPECT_EQ(history().undoStack().size(), c.steps);
  }
}

// Adds the delete command and a supply of layers to the shared fixture. A delete names its targets
// either through the id list or through the single id, and carries the session generation it was
// made for.
class LayerBatchDeleteTest : public LayerEditCommandsTest {
 protected:
  CoreCommand Delete(std::vector<int32_t> ids, uint64_t generation, int32_t single = 0) {
    // The list and the single id are separate fields of one command. Callers that use the single
    // id pass an empty list.
    cmd::LayerDeleteBatch p;
    p.trackId = kEditTrack;
    p.sceneIndex = kEditScene;
    p.layerId = single;
    p.layerIds = HeapBox<std::vector<int32_t>>::make(std::move(ids));
    p.sessionGeneration = generation;
    return CoreCommand(p);
  }
  std::vector<Layer*> AddLayers(int n) {
    std::vector<Layer*> layers;
    for (int i = 0; i < n; ++i) layers.push_back(test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000));
    return layers;
  }
};

TEST_F(LayerBatchDeleteTest, AListDeletesEveryLayerAsOneGesture) {
  const std::vector<Layer*> layers = AddLayers(3);
  const uint64_t generation = song().projectSessionGeneration.load();
  // Three layers give three records, which the gesture id below ties together.
  Run({Delete({layers[0]->Id, layers[1]->Id, layers[2]->Id}, generation)});
  const auto& undo = history().undoStack();
  ASSERT_EQ(undo.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(layers[i]->slotFree);
    // A deleted slot is free but still reserved: its record needs the layer for an undo, so the
    // slot must not be given to a new one.
    EXPECT_TRUE(layers[i]->slotReserved) << "held by its history record";
    EXPECT_EQ(undo[i].kind, SessionHistoryKind::LayerRestore);
    // Zero means no gesture, so equal ids alone would not prove that the records were grouped.
    EXPECT_NE(undo[i].gestureId, 0u);
    EXPECT_EQ(undo[i].gestureId, undo[0].gestureId);
  }
  // Read as entries, the three records count as a single step.
  EXPECT_EQ(historyEntryNames(undo, true).size(), 1u);
}

TEST_F(LayerBatchDeleteTest, ASingleIdDeletesWithoutGesture) {
  const std::vector<Layer*> layers = AddLayers(2);
  // The second layer is the target, so the test also shows that the id picks the layer and its
  // neighbour stays.
  Run({Delete({}, song().projectSessionGeneration.load(), layers[1]->Id)});
  EXPECT_TRUE(layers[1]->slotFree);
  EXPECT_FALSE(layers[0]->slotFree);
  ASSERT_EQ(history().undoStack().size(), 1u);
  EXPECT_EQ(history().undoStack().back().gestureId, 0u);
}

TEST_F(LayerBatchDeleteTest, RefusedBatchesDeleteNothing) {
  const std::vector<Layer*> layers = AddLayers(3);
  const uint64_t generation = song().projectSessionGeneration.load();
  // The ids run from 0 to 128 without repeats, so this case does not depend on the rule against
  // repeated ids.
  std::vector<int32_t> tooMany(129);
  for (size_t i = 0; i < tooMany.size(); ++i) tooMany[i] = static_cast<int32_t>(i);
  // The generation must equal the current one: one above it and zero are both refused. A list with
  // a single id is refused as well; one layer is deleted through the single id field, as in the
  // test above.
  const struct {
    const char* name;
    std::vector<int32_t> ids;
    uint64_t generation;
  } cases[] = {
      {"129 ids", tooMany, generation},
      {"one id in the list", {layers[0]->Id}, generation},
      {"stale generation", {layers[0]->Id, layers[1]->Id}, generation + 1},
      {"generation zero", {layers[0]->Id, layers[1]->Id}, 0},
      {"repeated id", {layers[0]->Id, layers[0]->Id}, generation},
      {"an id that does not resolve", {layers[0]->Id, 9999}, generation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rig.fingerprint();
    Run({Delete(c.ids, c.generation)});
    // A batch is carried out whole or not at all: in the last case the first id is valid, yet its
    // layer must stay because 9999 does not resolve.
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_TRUE(history().undoStack().empty());
  }
}

TEST_F(LayerBatchDeleteTest, DeletingTheLastMaterialClearsTheMasterClipAndResetsTheTempo) {
  const std::vector<Layer*> layers = AddLayers(1);
  {
    // The scope ends before Run(), so the structure mutex is free again when the loop makes its
    // pass.
    std::lock_guard lock(song().structureMutex);
    song().masterClipId = layers[0]->clip->id;
    // Any tempo other than 120 would do; it makes the reset visible.
    song().set_bpm(97.0);
  }
  // Drops what the setup published, so the event found below comes from the delete.
  rig.takeEvents();
  Run({Delete({}, song().projectSessionGeneration.load(), layers[0]->Id)});
  EXPECT_EQ(song().masterClipId, -1);
  EXPECT_DOUBLE_EQ(song().get_bpm(), 120.0);
  bool masterEvent = false;
  for (const UiEvent& e : rig.takeEvents()) {
    // Each MasterClipChanged overwrites the flag, so the last one published decides the result.
    if (const auto* m = e.getIf<MasterClipChanged>()) masterEvent = m->masterClipId == -1;
  }
  EXPECT_TRUE(masterEvent);
}

TEST_F(LayerBatchDeleteTest, DeletingTheMasterLayerMakesTheNextMaterialTheMaster) {
  const std::vector<Layer*> layers = AddLayers(2);
  // Two layers with a clip each: once the first is gone, the master moves to the second layer's
  // clip instead of being cleared to -1.
  song().masterClipId = layers[0]->clip->id;
  Run({Delete({}, song().projectSessionGeneration.load(), layers[0]->Id)});
  EXPECT_EQ(song().masterClipId, layers[1]->clip->id);
}

// Covers the two ways an edit's answer is sent: in the same pass when the layer is not audible, or
// later, from pendingLayerPlaybackPhaseAcks, when the engine has to report a position first.
class LayerAckTest : public LayerEditCommandsTest {};

TEST_F(LayerAckTest, AnInaudibleLayerIsAnsweredInTheSamePass) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  rig.takeEvents();
  // Reverse is turned on for a layer on a track that is not playing, so there is no engine
  // position to wait for.
  Run({WithRequest(Set<cmd::LayerSetReverse>([](auto& p) { p.reverse = true; }), layer->Id, "r-1")});
  const std::vector<LayerRequestResult> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].requestId, "r-1");
  EXPECT_EQ(acks[0].op, "layer:setParam");
  EXPECT_EQ(acks[0].param, "reverse");
  EXPECT_TRUE(acks[0].ok);
  // The edit succeeded without a snapshot: ok and phaseSnapshotReady are separate answers, and a
  // reader must not take one for the other.
  EXPECT_FALSE(acks[0].phaseSnapshotReady);
  EXPECT_FALSE(acks[0].corrected);
  // The answer carries the layer's phase revision as it stands after the edit.
  EXPECT_EQ(acks[0].phaseRevision, layer->get_phase_revision());
}

TEST_F(LayerAckTest, RangeEditsAnswerUnderTheirOwnOperation) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  rig.takeEvents();
  Run({WithRequest(Set<cmd::LayerSetRange>([](auto& p) {
                     p.start = 10;
                     p.end = 20;
                   }),
                   layer->Id, "r-2")});
  const std::vector<LayerRequestResult> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  // Single-value edits answer as layer:setParam with the value's name, while a range has an
  // operation of its own.
  EXPECT_EQ(acks[0].op, "layer:setRange");
  EXPECT_EQ(acks[0].param, "range");
}

TEST_F(LayerAckTest, AnAudibleLayerWaitsForTheEngineSnapshot) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, 0, 1000);
  ASSERT_NE(layer, nullptr);
  Track* track = song().get_track_by_id(kEditTrack);
  // The layer counts as audible through these three together: an active track, scene 0 as its
  // current scene, and a running engine.
  track->set_engine_active(true);
  track->currentSceneIndex = 0;
  rig.setEngineRunning(true);
  rig.takeEvents();
  // The mode itself keeps its default, as the test is about the answer. WithRequest() cannot be
  // used because it addresses scene 1.
  cmd::LayerSetPlayMode mode{};
  mode.requestId = HeapBox<std::string>::make("r-3");
  Run({Cmd(mode, layer->Id, kEditTrack, 0)});
  EXPECT_TRUE(Acks().empty());
  // The request is held rather than lost: there is no answer yet, but one entry is waiting.
  ASSERT_EQ(rig.core().pendingLayerPlaybackPhaseAcks.size(), 1u);

  // The epoch and the phase revision are read at this moment, so the snapshot belongs to the
  // current transport and to the state after the edit.
  layer->publish_audio_playback_snapshot(0.5, 0.5, 4.0, 0.0, 1.0, -1.0, -1.0, false, 0, 0.0,
                                         song().engine_transport_epoch(), layer->get_phase_revision());
  rig.runPasses(1);
  const std::vector<LayerRequestResult> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].ok);
  EXPECT_TRUE(acks[0].phaseSnapshotReady);
  // An answered request leaves the waiting list, so it cannot be answered a second time.
  EXPECT_TRUE(rig.core().pendingLayerPlaybackPhaseAcks.empty());
  rig.setEngineRunning(false);
}

TEST_F(LayerAckTest, AWaitingRequestWhoseLayerWasDeletedIsAnsweredWithAnError) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, 0, 1000);
  ASSERT_NE(layer, nullptr);
  Track* track = song().get_track_by_id(kEditTrack);
  track->set_engine_active(true);
  track->currentSceneIndex = 0;
  rig.setEngineRunning(true);
  cmd::LayerSetPlayMode mode{};
  mode.requestId = HeapBox<std::string>::make("r-4");
  Run({Cmd(mode, layer->Id, kEditTrack, 0)});
  // Clears the events so far, so the single answer counted below is the one that the delete brings
  // about.
  rig.takeEvents();
  cmd::LayerDeleteBatch remove;
  remove.trackId = kEditTrack;
  remove.sceneIndex = 0;
  remove.layerId = layer->Id;
  remove.sessionGeneration = song().projectSessionGeneration.load();
  // The delete runs while the request is still waiting. No snapshot is published afterwards, so
  // the error has to come from the missing layer.
  Run({CoreCommand(remove)});
  const std::vector<LayerRequestResult> acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].ok);
  EXPECT_EQ(acks[0].error, "layerTargetUnavailable");
  rig.setEngineRunning(false);
}

// A request waiting for the engine while the track list changes is answered for the layer it
// edited: under the id its track has now after a move, and as unavailable once its track is
// deleted, never for the layer of another track that took the old id.
TEST_F(LayerAckTest, AWaitingRequestFollowsItsTrackThroughMovesAndDeletes) {
  // The discarders are set process-wide rather than on one rig, so they are installed before the
  // loop and put back to the default at the end. Here a discarded track is simply deleted.
  HistoryResourceDiscarders discarders;
  discarders.deleteTrack = [](Track* t) { delete t; };
  SetHistoryResourceDiscarders(discarders);
  for (const bool deleteIt : {false, true}) {
    SCOPED_TRACE(deleteIt ? "deleted" : "moved");
    // Moving or deleting a track changes the ids, so each round starts from a new rig.
    test::CoreLoopRig fresh(2, 4);
    Layer* layer = test::AddAudioLayer(fresh.song(), kEditTrack, 0, 1000);
    Layer* other = test::AddAudioLayer(fresh.song(), kEditTrack + 1, 0, 1000);
    ASSERT_NE(layer, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->Id, layer->Id);  // the other track's layer answers to the same place
    Track* track = fresh.song().get_track_by_id(kEditTrack);
    // Both tracks are made audible, so the other layer could answer just as well if the request
    // were matched by id alone.
    for (Track* t : fresh.song().tracks) {
      t->set_engine_active(true);
      t->currentSceneIndex = 0;
    }
    fresh.setEngineRunning(true);
    cmd::LayerSetPlayMode mode{};
    mode.requestId = HeapBox<std::string>::make("r-5");
    ASSERT_TRUE(fresh.post(Cmd(mode, layer->Id, kEditTrack, 0)));
    fresh.runPasses(1);
    fresh.takeEvents();
    // Confirms that the request is waiting before the track list changes; otherwise the test would
    // prove nothing about following it.
    ASSERT_EQ(fresh.core().pendingLayerPlaybackPhaseAcks.size(), 1u);

    if (deleteIt) {
      cmd::TrackDelete remove;
      remove.trackId = kEditTrack;
      ASSERT_TRUE(fresh.post(CoreCommand(std::move(remove))));
    } else {
      // Swaps the two tracks: the edited one goes from id 0 to id 1, and the other takes over id
      // 0.
      ASSERT_TRUE(fresh.post(CoreCommand(cmd::TrackReorder{0, 1})));
    }
    fresh.runPasses(1);
    // Published in both rounds. After the move it completes the request, while after the delete it
    // must not turn the error into a success.
    layer->publish_audio_playback_snapshot(0.5, 0.5, 4.0, 0.0, 1.0, -1.0, -1.0, false, 0, 0.0,
                                           fresh.song().engine_transport_epoch(), layer->get_phase_revision());
    fresh.runPasses(1);
    std::vector<LayerRequestResult> acks;
    for (const UiEvent& e : fresh.takeEvents()) {
      if (const auto* r = e.getIf<LayerRequestResult>()) acks.push_back(*r);
    }
    // Exactly one answer over both passes, whether it came at the change or after the snapshot.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].requestId, "r-5");
    if (deleteIt) {
      EXPECT_FALSE(acks[0].ok);
      EXPECT_EQ(acks[0].error, "layerTargetUnavailable");
      // A deleted track has no new id, so the error goes out under the one the request was made
      // with.
      EXPECT_EQ(acks[0].trackId, kEditTrack);
    } else {
      EXPECT_TRUE(acks[0].ok) << acks[0].error;
      // The answer uses the track's present id, and the next check confirms that this has really
      // changed from 0 to 1.
      EXPECT_EQ(acks[0].trackId, track->id);
      EXPECT_EQ(track->id, kEditTrack + 1);
      EXPECT_TRUE(acks[0].phaseSnapshotReady);
    }
    fresh.setEngineRunning(false);
    // The undo records can hold the deleted track, so they are dropped while the discarder above
    // is still installed.
    fresh.loop().history().undoStack().clear();
  }
  SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
}

TEST_F(LayerEditCommandsTest, VolumeEditsAreLogged) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  // Capture starts after the layer is added, so the text covers the edit and not the setup.
  test::LogCapture log;
  Run({Cmd(Set<cmd::LayerSetVolume>([](auto& p) { p.volume = 0.5f; }), layer->Id)});
  const std::string text = log.Finish();
  EXPECT_NE(
      text.find("[UI->Core] LayerSetVolume track=0 scene=1 layerIdx=" + std::to_string(layer->Id) + " volume=0.5"),
      std::string::npos);
}

TEST_F(LayerEditCommandsTest, WaveformViewIsClampedAndMarksTheSongModifiedWithoutHistory) {
  Layer* layer = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000);
  ASSERT_NE(layer, nullptr);
  // Cleared after the layer is added, so that the flag can only have been set again by the view
  // command.
  song().dirty.store(false);
  const uint64_t revision = song().editRevision.load();
  Run({Cmd(Set<cmd::LayerSetWaveformView>([](auto& p) {
             // A zoom of 500 is limited to 128. The NaN centre becomes 0.5 and does not cause a
             // refusal, unlike a NaN volume or pan.
             p.zoomX = 500.0;
             p.viewCenter = std::nan("");
           }),
           layer->Id)});
  EXPECT_DOUBLE_EQ(layer->WaveformZoomX, 128.0);
  EXPECT_DOUBLE_EQ(layer->WaveformViewCenter, 0.5);
  EXPECT_TRUE(song().dirty.load());
  // The view needs saving but is no edit of the song's content: the dirty flag is set while the
  // revision and the history stay as they were.
  EXPECT_EQ(song().editRevision.load(), revision);
  EXPECT_TRUE(history().undoStack().empty());
}

TEST_F(LayerEditCommandsTest, WaveformRequestsAnswerWithOnePeakPerPoint) {
  Layer* audio = test::AddAudioLayer(song(), kEditTrack, kEditScene, 1000, 2);
  Layer* midi = test::AddMidiLayer(song(), kEditTrack, kEditScene, {{0x90, 60, 100, 0}}, 100);
  ASSERT_TRUE(audio && midi);
  const struct {
    const char* name;
    int32_t layerId;
    size_t points;
    // The audio clip has 1000 frames, and 10 points over them give 100 samples per point. A MIDI
    // or unknown layer still gets an answer, with no peaks and 1 sample per point.
    int32_t samplesPerPoint;
  } cases[] = {
      {"audio layer", audio->Id, 10, 100},
      {"MIDI layer", midi->Id, 0, 1},
      {"unknown layer", 9999, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.takeEvents();
    cmd::RequestLayerWaveform p;
    p.trackId = kEditTrack;
    p.sceneIndex = kEditScene;
    p.layerId = c.layerId;
    p.requestTag = 7;
    p.pointCount = 10;
    Run({CoreCommand(p)});
    const LayerWaveform* wave = nullptr;
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* w = e.getIf<LayerWaveform>()) wave = w;
    }
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->requestTag, 7);
    ASSERT_NE(wave->peaks, nullptr);
    ASSERT_EQ(wave->peaks->size(), c.points);
    for (float v : *wave->peaks) EXPECT_FLOAT_EQ(v, 0.25f);
    EXPECT_EQ(wave->samplesPerPoint, c.samplesPerPoint);
    EXPECT_EQ(wave->sampleRate, 44100);
  }
}

}  // namespace
}  // namespace tw
