/*
 * Checks how a layer's MIDI events are normalised, copied between layers and rewound, with no song
 * or metronome involved. The normalisation tests load events and a length into the fixture's clip,
 * normalise them in place and read the same clip back. The others set playback fields or pending
 * events by hand and check what a rewind, reset or copy leaves.
 */
#include <gtest/gtest.h>

#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

using test::Ev;

// A layer of the one cell of a MIDI track, holding an empty MIDI clip.
class LayerMidiTest : public testing::Test {
 protected:
  void SetUp() override {
    track.set_type(1);
    // A fatal failure in SetUp keeps the test body from running, so the tests use the clip and its
    // note state unchecked.
    ASSERT_TRUE(layer.set_midi_clip(new MidiClip()));
    ASSERT_NE(layer.midiNotes, nullptr);
  }
  void Give(std::vector<MidiEvent> events, uint32_t length) {
    layer.midi->events = std::move(events);
    layer.midi->lengthSamples = length;
  }
  const std::vector<MidiEvent>& events() { return layer.midi->events; }
  // Must stay declared before the layer: members are constructed in declaration order, and the
  // layer's initialiser reads track.scenes[0].
  Track track{0, 1, 0};
  Layer layer{&track, track.scenes[0]};
};

TEST_F(LayerMidiTest, FullPanicBurstAtTheLastTickIsRemoved) {
  std::vector<MidiEvent> e = {Ev(0x90, 60, 100, 0), Ev(0x80, 60, 0, 100)};
  // Two controllers on 16 channels make 32 events at 3999, the last tick of 4000; with the note
  // pair that is 34, of which only the pair may remain.
  for (uint8_t ch = 0; ch < 16; ++ch) {
    e.push_back(Ev(0xB0 | ch, 123, 0, 3999));
    e.push_back(Ev(0xB0 | ch, 120, 0, 3999));
  }
  Give(e, 4000);
  layer.normalize_midi_events();
  EXPECT_EQ(events().size(), 2u);

  // Give took a copy, so e still holds all 34 events here.
  e.pop_back();  // channel 15 lacks all-sound-off: nothing is removed
  Give(e, 4000);
  layer.normalize_midi_events();
  EXPECT_EQ(events().size(), 33u);
}

TEST_F(LayerMidiTest, HangingNotesGetNoteOffsAtTheLastTick) {
  // In MIDI a note-on with velocity 0 is a release, so note 60 ends at 40.
  Give({Ev(0x91, 64, 90, 10), Ev(0x91, 64, 90, 20), Ev(0x90, 60, 90, 30), Ev(0x90, 60, 0, 40),
        Ev(0x92, 70, 80, 3999), Ev(0x90, 61, 1, 5000)},
       4000);
  layer.normalize_midi_events();
  int offs64 = 0, offs61 = 0, offs70 = 0;
  for (const MidiEvent& e : events()) {
    EXPECT_LT(e.sampleOffset, 4000u);
    if (e.status == 0x81 && e.data1 == 64 && e.sampleOffset == 3999) ++offs64;
    if (e.status == 0x80 && e.data1 == 61) ++offs61;
    if (e.status == 0x82 && e.data1 == 70) ++offs70;
  }
  EXPECT_EQ(offs64, 2);  // struck twice, never released
  EXPECT_EQ(offs61, 0);  // moved to 3999 from 5000: its last note-on is at the last tick
  EXPECT_EQ(offs70, 0);
  EXPECT_TRUE(std::is_sorted(events().begin(), events().end(), MidiEventLess));
}

TEST_F(LayerMidiTest, LengthComesFromTheLastEventWhenUnset) {
  // The last event at 250 gives length 251, which keeps its offset below the length.
  Give({Ev(0x90, 60, 100, 0), Ev(0x80, 60, 0, 250)}, 0);
  layer.normalize_midi_events();
  EXPECT_EQ(layer.midi->lengthSamples, 251u);
  Give({}, 0);
  layer.normalize_midi_events();
  EXPECT_EQ(layer.midi->lengthSamples, 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(LayerMidiTest, RewindAndResetClearThePlaybackState) {
  layer.playhead = 500.0f;
  layer.midiCursor = 7;
  layer.midiNextEvent = 3;
  layer.midiNotes->activeNotes[2][60] = 40000;  // wide counts: no overflow past 32767
  layer.midiNotes->pendingNotes[5].active = true;
  layer.midiLoopKey.ratio = 2.0;
  layer.rewind_midi_playback(true);
  EXPECT_FLOAT_EQ(layer.playhead, 0.0f);
  EXPECT_TRUE(layer.midiResync);
  EXPECT_EQ(layer.midiCursor, -1);
  EXPECT_EQ(layer.midiNextEvent, 0u);
  EXPECT_EQ(layer.midiNotes->activeNotes[2][60], 0);
  EXPECT_FALSE(layer.midiNotes->pendingNotes[5].active);
  EXPECT_DOUBLE_EQ(layer.midiLoopKey.ratio, -1.0);
  layer.reset_midi_playback_state();
  EXPECT_TRUE(layer.midiResync);  // reset leaves the resync request alone
}

TEST_F(LayerMidiTest, CopyFromLayerClampsAndSortsOrRemoves) {
  std::vector<MidiEvent> e = {Ev(0x90, 60, 100, 9000), Ev(0x80, 60, 0, 5)};
  // The copy must clamp 9000 to 999 and put the event at 5 first, so the clamped one becomes
  // events[1].
  MidiClip::set_pending_events(layer.midi, e, 1000);
  Layer target(&track, nullptr);
  target.midiCursor = 4;
  MidiClip::copy_from_layer(&layer, &target);
  ASSERT_NE(target.midi, nullptr);
  ASSERT_EQ(target.midi->events.size(), 2u);
  EXPECT_EQ(target.midi->lengthSamples, 1000u);
  EXPECT_EQ(target.midi->events[1].sampleOffset, 999u);
  EXPECT_EQ(target.midiCursor, -1);
  Layer empty(&track, nullptr);
  MidiClip::copy_from_layer(&empty, &target);
  EXPECT_EQ(target.midi, nullptr);
  // A null target only has to be survived, so nothing is asserted afterwards.
  MidiClip::copy_from_layer(&layer, nullptr);
}

}  // namespace
}  // namespace tw
