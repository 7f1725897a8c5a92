/*
 * Checks the path of a track's MIDI notes from clip or live input to the instrument plugin: the
 * order of events within a block, swing, looping, and the release of notes that would otherwise
 * hang. A ScriptedPlugin in an effect slot records what it receives, and the tests render whole
 * blocks and compare those records. Playback tests repeat for several rates and block sizes, so
 * they add each block's start to the offsets to get absolute frames. The panic tests write the
 * track's held-note tables directly, then check both the messages sent and that the counts return
 * to zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "engine/midi_server.h"
#include "session/layers/ready_layers.h"
#include "session/media/midi_clip.h"
#include "session/media/midi_event_order.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

using test::ScriptedPlugin;
using test::TrackBlockRig;

TEST(BlockMidiOrderTest, OffsetThenNoteOffsControllersNoteOnsThenBytes) {
  // Fields are status, data1, data2, offset and a last value that the comparison leaves out. The
  // input is shuffled on purpose, with the event at offset 2 in the middle.
  std::vector<MidiInputEvent> ev = {
      {0x90, 60, 100, 5, -1}, {0x80, 60, 0, 5, -1}, {0xB0, 7, 10, 5, -1}, {0xE0, 0, 64, 5, -1},
      {0x90, 60, 0, 5, -1},   {0x91, 10, 1, 2, -1}, {0x80, 59, 0, 5, -1}, {0x90, 59, 90, 5, -1},
  };
  SortBlockMidiEvents(ev.data(), ev.data() + ev.size());
  // Rows are offset, status, data1, data2. Equal kinds at one offset go by key and then by data2,
  // so note-off 59 precedes 60. A 0x90 with velocity 0 sorts among the note-ons, not the
  // note-offs, and pitch bend comes last.
  const std::vector<std::array<int, 4>> want = {
      {2, 0x91, 10, 1}, {5, 0x80, 59, 0}, {5, 0x80, 60, 0}, {5, 0xB0, 7, 10},
      {5, 0x90, 59, 90}, {5, 0x90, 60, 0}, {5, 0x90, 60, 100}, {5, 0xE0, 0, 64},
  };
  ASSERT_EQ(ev.size(), want.size());
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ((std::array<int, 4>{static_cast<int>(ev[i].offset), ev[i].status, ev[i].data1, ev[i].data2}), want[i]) << i;
  }
}

// Swing moves the middle of each grid step to ratio times the step and scales both halves to fit.
// At 0.75 on a 12000 step, 0 to 6000 stretches over 0 to 9000, and 6000 to 12000 shrinks into 9000
// to 12000.
TEST(BlockMidiOrderTest, SwingMovesTheOffbeatAndUnswingUndoesIt) {
  // A 96000-sample loop of 4 beats: 24000 samples a beat, an eighth-note grid of 12000.
  EXPECT_DOUBLE_EQ(SwingPosition(6000.0, 96000, 4.0, 0.75, 1), 9000.0);
  EXPECT_DOUBLE_EQ(SwingPosition(6000.0, 96000, 4.0, 0.8, 1), 9000.0);  // limited to 0.75
  EXPECT_DOUBLE_EQ(SwingPosition(6000.0, 96000, 4.0, 0.5, 1), 6000.0);  // no swing
  // Resolution 0 doubles the step to a whole beat of 24000, so its middle at 12000 moves to 18000.
  EXPECT_DOUBLE_EQ(SwingPosition(12000.0, 96000, 4.0, 0.75, 0), 18000.0);
  // A negative position is raised to 0, and a loop of length 0 returns the position unchanged.
  EXPECT_DOUBLE_EQ(SwingPosition(-3.0, 96000, 4.0, 0.75, 1), 0.0);
  EXPECT_DOUBLE_EQ(SwingPosition(100.0, 0, 4.0, 0.75, 1), 100.0);
  // The round trip must also hold for resolutions such as -1 and 7, and the 1234.5 stride reaches
  // positions off the grid in both halves of a step.
  for (int res : {-1, 0, 1, 2, 7}) {
    for (double ratio : {0.55, 0.66, 0.75}) {
      for (double pos = 0.0; pos < 96000.0; pos += 1234.5) {
        const double swung = SwingPosition(pos, 96000, 4.0, ratio, res);
        EXPECT_NEAR(UnswingPosition(swung, 96000, 4.0, ratio, res), pos, 1e-6) << res << " " << ratio << " " << pos;
      }
    }
  }
}

// A MIDI track with an instrument in slot 0 and one MIDI layer of one bar.
class MidiTrackTest : public testing::TestWithParam<test::BlockShape> {
 protected:
  // NoteTailsAcrossTheLoopFollowTheLayerSettings also calls this once per case, to get a new
  // instrument and layer.
  void SetUp() override {
    instrument = std::make_shared<ScriptedPlugin>(GetParam().rate, GetParam().frames);
    instrument->instrument = true;
    rig.adopt(0, instrument);
    rig.track->set_midi_output_mode(1);
    layer = rig.cell->add_layer();
    layer->set_midi_clip(new MidiClip());
  }
  void setEvents(std::vector<MidiEvent> events, uint32_t length) {
    MidiClip::set_events(layer->midi, events, length);
    layer->set_playback_bars(1.0);
    layer->playing = true;
    rig.track->set_playing(true);
  }
  // Note events the instrument got, as (absolute frame, key, on).
  std::vector<std::tuple<int64_t, int, bool>> run(int64_t totalFrames) {
    std::vector<std::tuple<int64_t, int, bool>> got;
    // Renders whole blocks, so the last one can run past totalFrames and report later notes. The
    // record is cleared before each block because its offsets count from that block's start.
    for (int64_t done = 0; done < totalFrames; done += rig.frames) {
      instrument->notes.clear();
      rig.block();
      for (const auto& n : instrument->notes) got.emplace_back(done + n.offset, n.key, n.on);
    }
    return got;
  }

  TrackBlockRig rig{GetParam().rate, GetParam().frames, 1};
  std::shared_ptr<ScriptedPlugin> instrument;
  Layer* layer = nullptr;
};

TEST_P(MidiTrackTest, LayerNotesArriveInOrderSwungAndLooped) {
  rig.song->set_global_midi_swing_ratio(0.75f);
  rig.song->set_global_midi_swing_resolution(1);
  // The events are given out of time order, and at 12000 the note-on of 62 stands before the
  // note-off of 60; the instrument must still get them by time, with the release first.
  setEvents({{0x90, 60, 100, 0}, {0x90, 62, 90, 12000}, {0x80, 60, 0, 12000}, {0x90, 64, 80, 6000},
             {0x80, 64, 0, 7000}, {0x80, 62, 0, 90000}},
            96000);
  // The two extra blocks reach into the second pass, where key 60 starts again at 96000.
  const auto got = run(96000 + 2 * rig.frames);
  using E = std::tuple<int64_t, int, bool>;
  // 6000 and 7000 lie after the eighth-note grid line at 0: swung to 9000 and 9500; 90000
  // lies half-way into its eighth: swung to 93000.
  const std::vector<E> want = {E{0, 60, true},     E{9000, 64, true},  E{9500, 64, false}, E{12000, 60, false},
                               E{12000, 62, true}, E{93000, 62, false}, E{96000, 60, true}};
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(rig.track->instrumentNoteCount, 1);  // C4 of the second pass is sounding
  EXPECT_TRUE(layer->playing);
}

TEST_P(MidiTrackTest, OneShotLayerReleasesItsNotesAtTheEndAndTheTrackStops) {
  layer->PlayMode = 0;
  setEvents({{0x90, 60, 100, 0}, {0x90, 67, 100, 500}}, 4000);
  const auto got = run(4000 + 2 * rig.frames);
  // The release is expected on the clip's end frame. With 256-frame blocks, endBlock is 15 * 256 =
  // 3840 and w is 160, which gives 4000.
  const int64_t endBlock = (4000 / rig.frames) * rig.frames;
  const int64_t w = std::min<int64_t>(rig.frames - 1, 4000 - endBlock);
  int offs = 0;
  for (const auto& [at, key, on] : got) {
    if (!on) {
      ++offs;
      EXPECT_EQ(at, endBlock + w) << key;
    }
  }
  // The clip holds no note-offs, so both releases come from the end of the layer, one for each
  // key.
  EXPECT_EQ(offs, 2);
  EXPECT_FALSE(layer->playing);
  EXPECT_FALSE(rig.track->isPlaying.load());
  EXPECT_EQ(rig.track->instrumentNoteCount, 0);
}

TEST_P(MidiTrackTest, MutedLayerKeepsItsPlaceAndEmitsNothing) {
  setEvents({{0x90, 60, 100, 0}, {0x80, 60, 0, 100}}, 96000);
  layer->Mute = true;
  const auto got = run(3 * rig.frames);
  EXPECT_TRUE(got.empty());
  // The playhead moves on by the rendered frames even though the layer is muted, so unmuting
  // resumes in time with the song.
  EXPECT_FLOAT_EQ(layer->playhead, static_cast<float>(3 * rig.frames % 96000));
}

// A MIDI layer left without note tables (memory ran out when it took them) plays as an audio
// layer does on a MIDI track: nothing reaches the instrument, and the block render neither
// crashes nor allocates for it.
TEST_P(MidiTrackTest, LayerWithoutNoteTablesPlaysNothing) {
  // The exchange leaves the layer with a null pointer, so it no longer refers to the tables it
  // gave back.
  GiveBackLayerMidiNotes(std::exchange(layer->midiNotes, nullptr));
  setEvents({{0x90, 60, 100, 0}, {0x80, 60, 0, 100}, {0x90, 62, 100, 200}}, 96000);
  const auto got = run(3 * rig.frames);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(rig.track->instrumentNoteCount, 0);
}

// A note held over the end of a partial region: cut at the wrap, ringing on to its own note-off,
// or cut by the next pass's note-on of the same note.
TEST_P(MidiTrackTest, NoteTailsAcrossTheLoopFollowTheLayerSettings) {
  using E = std::tuple<int64_t, int, bool>;
  struct Case {
    bool tails;
    uint8_t overlap;
    std::vector<E> want;
  };
  // The wrap release lands on the wrap, or on the last frame of a block that ends there.
  const int64_t wrap = 48000 % rig.frames == 0 ? 47999 : 48000;
  // The note-off at 60000 lies outside the region. Without tails the wrap cuts the note; with
  // tails and overlap 0 it rings until 60000. With overlap 1 the new note-on at 49000 is preceded
  // by a release, and the old note-off at 60000 is no longer sent.
  const Case cases[] = {
      {false, 0, {E{1000, 60, true}, E{wrap, 60, false}, E{49000, 60, true}}},
      {true, 0, {E{1000, 60, true}, E{49000, 60, true}, E{60000, 60, false}}},
      {true, 1, {E{1000, 60, true}, E{49000, 60, false}, E{49000, 60, true}}},
  };
  for (const Case& c : cases) {
    SetUp();
    layer->AllowMidiNoteTailsAcrossLoop = c.tails;
    layer->MidiTailOverlapMode = c.overlap;
    // The end point is inclusive: 0 to 47999 is 48000 frames, so the note at 1000 returns at
    // 49000.
    layer->set_end_point(47999.0f);  // the region is the first half of the clip
    setEvents({{0x90, 60, 100, 1000}, {0x80, 60, 0, 60000}}, 96000);
    auto got = run(62000);
    // Drops notes from the part of the last block beyond 62000, which differs with the block size.
    std::erase_if(got, [](const E& e) { return std::get<0>(e) >= 62000; });
    EXPECT_EQ(got, c.want) << "tails " << c.tails << " overlap " << int(c.overlap);
    // Removing the layer and silencing the track keeps this case's notes out of the next one.
    rig.cell->remove_layer(layer);
    rig.track->all_notes_off();
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MidiTrackTest, testing::ValuesIn(test::kBlockShapes),
                         [](const testing::TestParamInfo<test::BlockShape>& info) {
                           // The rate is cast to int because a test name may not contain the
                           // decimal point that to_string gives a double. A rate of 48000 with 256
                           // frames becomes 48000Hz_256.
                           return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                  std::to_string(info.param.frames);
                         });

class MidiPanicTest : public testing::Test {
 protected:
  void SetUp() override {
    instrument = std::make_shared<ScriptedPlugin>(48000.0, 256);
    instrument->instrument = true;
    rig.adopt(2, instrument);
    rig.adopt(4, std::make_shared<ScriptedPlugin>(48000.0, 256));  // an effect: left alone
  }
  TrackBlockRig rig{48000.0, 256, 1};
  std::shared_ptr<ScriptedPlugin> instrument;
};

TEST_F(MidiPanicTest, PluginNotesOffReleasesHeldNotesThenSilencesEveryChannel) {
  // The table is indexed by channel * 128 + key and holds how many note-ons are open. A count of 3
  // therefore needs three note-offs, while instrumentNoteCount is 1 for the single key.
  rig.track->instrumentNotes[0 * 128 + 60] = 3;
  rig.track->instrumentNoteCount = 1;
  rig.track->midiResetPending = true;
  rig.track->all_plugin_notes_off();
  ASSERT_EQ(instrument->notes.size(), 3u);
  for (const auto& n : instrument->notes) {
    EXPECT_EQ(n.key, 60);
    EXPECT_FALSE(n.on);
  }
  // Each of the 16 channels gets controller 123 (all notes off) and then 120 (all sound off),
  // which makes 32 messages ending on channel 15.
  ASSERT_EQ(instrument->controllers.size(), 32u);
  EXPECT_EQ(instrument->controllers[0][1], 123);
  EXPECT_EQ(instrument->controllers[1][1], 120);
  EXPECT_EQ(instrument->controllers[31][0], 15);
  EXPECT_EQ(rig.track->instrumentNoteCount, 0);
  EXPECT_FALSE(rig.track->midiResetPending);
}

TEST_F(MidiPanicTest, AllNotesOffReachesTheOutputRingAndTheInstruments) {
  rig.track->instrumentNotes[64] = 2;
  rig.song->midiServer->stopPolling();  // the messages stay in the ring to be counted here
  rig.track->all_notes_off();
  // Each channel sends 128 note-offs and 2 controllers. The instrument also gets the 2 releases
  // owed to key 64, on top of a note-off for every key.
  EXPECT_EQ(rig.song->midiServer->pendingOutputCount(), 16u * 130u);
  EXPECT_EQ(instrument->notes.size(), 2u + 16u * 128u);
  EXPECT_EQ(instrument->controllers.size(), 32u);
  EXPECT_EQ(rig.track->instrumentNotes[64], 0);
}

TEST_F(MidiPanicTest, NotesHeldAtACellSwitchAreReleasedByTheNextBlock) {
  rig.track->instrumentNotes[60] = 2;
  rig.track->thruNotes[60] = 1;
  rig.track->instrumentNoteCount = 1;
  rig.track->set_midi_output_mode(1);
  rig.track->release_held_notes();
  rig.block();
  // Key 60 is counted twice in instrumentNotes and once in thruNotes, yet a single note-off goes
  // out, at the start of the block.
  ASSERT_EQ(instrument->notes.size(), 1u);
  EXPECT_EQ(instrument->notes[0].key, 60);
  EXPECT_FALSE(instrument->notes[0].on);
  EXPECT_EQ(instrument->notes[0].offset, 0);
  EXPECT_FALSE(rig.track->releasePending);
}

TEST_F(MidiPanicTest, CountedInputNotesNeverGoBelowZero) {
  // A note-off with no note-on before it must leave the count at 0, or a later held note would be
  // counted as silent.
  rig.track->count_note_event(0x80, 60, 0);
  EXPECT_EQ(rig.track->soundingInputNotes.load(), 0);
  rig.track->count_note_event(0x90, 60, 100);
  // A note-on with velocity 0 counts as a note-off; the second one is surplus and must not take
  // the count to -1.
  rig.track->count_note_event(0x90, 60, 0);
  rig.track->count_note_event(0x90, 60, 0);
  EXPECT_EQ(rig.track->soundingInputNotes.load(), 0);
  // Two seconds expressed in blocks: 96000 / 256 = 375.
  EXPECT_EQ(rig.track->inputHoldBlocks.load(), static_cast<int>(48000.0 * 2 / 256));
}

TEST_F(MidiPanicTest, ThroughNotesOfAnArmedTrackAreReleasedWhenItIsDisarmed) {
  rig.track->set_midi_output_mode(1);
  rig.track->set_armed(true);
  rig.track->set_monitor_style(0);
  const MidiInputEvent on{0x90, 48, 100, 10, 0};
  rig.block(&on, 1);
  ASSERT_EQ(instrument->notes.size(), 1u);
  EXPECT_EQ(rig.track->thruNoteCount, 1);
  // No note-off for key 48 ever arrives from the input, so the next block has to make one itself
  // once the track is disarmed.
  rig.track->set_armed(false);
  instrument->notes.clear();
  rig.block();
  ASSERT_EQ(instrument->notes.size(), 1u);
  EXPECT_FALSE(instrument->notes[0].on);
  EXPECT_EQ(rig.track->thruNoteCount, 0);
  EXPECT_EQ(rig.track->instrumentNoteCount, 0);
}

}  // namespace
}  // namespace tw
