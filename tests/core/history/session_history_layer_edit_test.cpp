// Layer edits through the commands, undone and redone step by step: each undo gives the session
// as it was before that step and each redo as it was after it, including the values the edits
// derive (an audio layer's playback bars, a MIDI layer's loop length and region).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/history/history_test_session.h"

namespace tw::test {
namespace {

// These numbers serve both as the slot the layer is added to and as the trackId of its commands,
// so a slot and its track's id have to agree. The test calls renumber_tracks() before it uses
// them.
constexpr int kAudioTrack = 0;
constexpr int kLayerMidiTrack = 1;

// One command on the case's layer (cell 0 of its track), or on none.
using Make = std::function<CoreCommand(int32_t trackId, int32_t layerId)>;

// P is the command type and fill sets what is particular to it. The address goes in first, then
// fill runs on the same payload. The closure keeps its own copy of fill, so the table of cases can
// be built before any rig or layer exists and the ids are handed over later.
template <class P, class Fill>
Make On(Fill fill) {
  return [fill](int32_t trackId, int32_t layerId) {
    P p;
    p.trackId = trackId;
    p.sceneIndex = 0;
    p.layerId = layerId;
    fill(p);
    return CoreCommand(p);
  };
}

Make Range(float start, float end) {
  return On<cmd::LayerSetRange>([=](auto& p) {
    p.start = start;
    p.end = end;
  });
}
Make OriginalBars(double bars) {
  return On<cmd::LayerSetOriginalBars>([=](auto& p) { p.bars = bars; });
}
Make PlaybackBpm(double bpm) {
  return On<cmd::LayerSetPlaybackBpm>([=](auto& p) { p.bpm = bpm; });
}
Make TailOverlap(int32_t mode) {
  return On<cmd::LayerSetMidiTailOverlapMode>([=](auto& p) { p.mode = mode; });
}
Make Warp(std::vector<WarpMarker> markers) {
  return On<cmd::LayerSetWarpState>([=](auto& p) {
    p.enabled = true;
    // Boxed anew on each call from the captured vector, which stays intact for the next call.
    p.markers = HeapBox<std::vector<WarpMarker>>::make(markers);
  });
}
Make Notes(uint32_t length) {
  return On<cmd::MidiClipSetNotes>([=](auto& p) {
    // One note: on at sample 0, off at sample 2000. Just the loop length differs between the
    // cases, so it has to stay above 2000 for the note to end inside the loop.
    p.events = HeapBox<std::vector<MidiEvent>>::make(std::vector<MidiEvent>{{0x90, 64, 100, 0}, {0x80, 64, 0, 2000}});
    p.lengthSamples = length;
  });
}
// A gesture belongs to no layer, so both ids are ignored. Begin and end carry the same number,
// which is what pairs them.
Make Gesture(bool begin) {
  return [=](int32_t, int32_t) {
    return begin ? CoreCommand(cmd::UndoGestureBegin{77}) : CoreCommand(cmd::UndoGestureEnd{77});
  };
}

// One undo step: its commands, each in a pass of its own.
using Step = std::vector<Make>;

struct Case {
  const char* name;
  bool midi;
  std::vector<Step> steps;
  // What the layer holds once every step is made.
  std::function<void(const Layer&)> after = nullptr;
};

// Asks the clip for its length through get_events, as a reader of the notes would, and drops the
// events that come with it.
uint32_t LengthInForce(const Layer& layer) {
  std::vector<MidiEvent> events;
  uint32_t length = 0;
  MidiClip::get_events(layer.midi, events, length);
  return length;
}

TEST(SessionHistoryLayerEdit, EachUndoAndRedoGivesTheSessionOfItsStep) {
  // Worked numbers for the expectations below: a start point at 2205 of 4410 frames leaves half
  // the audio, so 4 original bars play as 2. At 44100 Hz 88200 samples are four beats at 120 BPM;
  // at 150 BPM a beat takes 17640 samples, so the same four take 70560.
  const std::vector<Case> cases = {
      {"audio range set twice", false, {{Range(1000, 3000)}, {Range(0, 1000)}}},
      {"audio start point after the original bars", false, {{OriginalBars(4)}, {On<cmd::LayerSetStartPoint>([](auto& p) { p.frame = 2205; })}},
       [](const Layer& l) { EXPECT_DOUBLE_EQ(l.PlaybackBars.load(), 4.0 * 2205 / 4410) << "as a reload derives them"; }},
      {"audio selection switched off after a range", false,
       {{Range(0, 2204)}, {On<cmd::LayerSetRegionEnabled>([](auto& p) { p.enabled = false; })}}},
      {"audio range on warp markers", false, {{Warp({{2205, 2.0}})}, {Range(0, 2204)}}},
      {"original tempo of a warped layer doubled", false,
       {{Warp({{2205, 2.0}})}, {On<cmd::LayerDoubleOriginalBpm>([](auto&) {})}, {Range(0, 3000)}}},
      {"tail overlap mode above the last mode", true, {{TailOverlap(2)}, {TailOverlap(0)}}},
      {"MIDI region under a shorter loop", true, {{Range(40000, 80000)}, {OriginalBars(0.25)}}},
      {"MIDI region under a faster playback tempo", true, {{Range(40000, 80000)}, {PlaybackBpm(240)}}},
      {"MIDI drag to a faster tempo and back", true,
       {{Range(40000, 80000)}, {Gesture(true), PlaybackBpm(240), PlaybackBpm(120), Gesture(false)}}},
      {"MIDI loop length a note edit set, then the bars", true, {{Notes(100000)}, {OriginalBars(2)}}},
      {"MIDI whole loop under a shorter loop", true, {{OriginalBars(0.5)}},
       [](const Layer& l) { EXPECT_LT(l.EndPoint, 0.0f) << "the region still reaches the loop's end"; }},
      {"MIDI tempo while a note edit waits for the render", true, {{Notes(88200)}, {PlaybackBpm(150)}},
       [](const Layer& l) { EXPECT_EQ(LengthInForce(l), 70560u) << "four beats at 150 BPM"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a rig of its own, so its undo stack starts empty and the depths below count
    // from zero.
    CoreLoopRig rig{2, 2};
    rig.song().renumber_tracks();
    const int track = c.midi ? kLayerMidiTrack : kAudioTrack;
    Layer* layer = c.midi ? AddMidiLayer(rig, track, 0) : AddAudioLayer(rig, track, 0);
    // Has to come before the first fingerprint, so that whatever it settles already belongs to the
    // state the last undo is compared with.
    SettleMasterClip(rig);
    // The assertion leaves just this lambda: a refused command is reported, but the loop over the
    // steps goes on.
    const auto post = [&](const CoreCommand& command) {
      ASSERT_TRUE(rig.post(command));
      rig.runPasses(1);
    };
    // atDepth[n] is the session after n steps, so the index is also the size of the undo stack at
    // that point.
    std::vector<std::string> atDepth = {rig.fingerprint()};
    for (const Step& step : c.steps) {
      for (const Make& make : step) post(make(track, layer->Id));
      // Checked before the push, when atDepth.size() equals the number of steps made: 1 after the
      // first. The gesture step posts four commands and still has to leave a single record.
      ASSERT_EQ(History(rig).undoStack().size(), atDepth.size()) << "one record per step";
      atDepth.push_back(rig.fingerprint());
    }
    // Runs before the first undo, while all steps are still in force.
    if (c.after) c.after(*layer);
    ExpectUndoAndRedoThroughDepths(rig, atDepth, post);
  }
}

}  // namespace
}  // namespace tw::test
