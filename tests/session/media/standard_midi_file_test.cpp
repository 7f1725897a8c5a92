/*
 * Feeds hand-built MIDI files to the parser and checks the decoded events, length and tempo, then
 * tests the tempo map by itself. Most tests go through Parse, which also checks that the error
 * text agrees with the return value. Expected offsets follow from ticks / division * microseconds
 * per quarter * sample rate. An event that would fall on the clip's length is pulled back one
 * sample, so offsets stay below the length.
 */
#include "session/media/standard_midi_file.h"

#include <gtest/gtest.h>

#include "session/session_test_util.h"
#include "session/smf_builder.h"

namespace tw {
namespace {

using test::SmfBuilder;

// Hands back the output even after a failed parse, so that tests can check what a failure leaves
// in it.
DecodedMidiFile Parse(const std::vector<uint8_t>& bytes, double rate, std::string* error = nullptr) {
  DecodedMidiFile out;
  std::string err;
  bool ok = ParseStandardMidiFile(bytes.data(), bytes.size(), rate, &out, &err);
  EXPECT_EQ(ok, err.empty());
  if (error) *error = err;
  return out;
}

TEST(StandardMidiFileTest, OneQuarterNoteAtDefaultTempoEndsOneSampleBeforeTheLength) {
  auto file = SmfBuilder(0, 480).track().event(0, {0x90, 60, 100}).event(480, {0x80, 60, 0}).endOfTrack().build();
  std::string err;
  DecodedMidiFile d = Parse(file, 48000, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].status, 0x90);
  EXPECT_EQ(d.events[0].sampleOffset, 0u);
  EXPECT_EQ(d.events[1].status, 0x80);
  // 480 ticks are one quarter, 0.5 s at the default 500000 microseconds, or 24000 samples. The
  // note-off would land exactly on the length and moves to 23999.
  EXPECT_EQ(d.events[1].sampleOffset, 23999u);
  EXPECT_EQ(d.lengthSamples, 24000u);
  EXPECT_DOUBLE_EQ(d.lengthBeats, 1.0);
  EXPECT_DOUBLE_EQ(d.bpm, 120.0);
}

TEST(StandardMidiFileTest, TempoAtTickZeroScalesPositionsAndTempo) {
  auto file = SmfBuilder(0, 480).track().tempo(0, 400000).event(0, {0x90, 60, 100}).event(480, {0x80, 60, 0}).build();
  DecodedMidiFile d = Parse(file, 48000);
  ASSERT_EQ(d.events.size(), 2u);
  // 0.4 s per quarter is 19200 samples, less one for the last event; 60000000 / 400000 gives the
  // 150 BPM.
  EXPECT_EQ(d.events[1].sampleOffset, 19199u);
  EXPECT_EQ(d.lengthSamples, 19200u);
  EXPECT_DOUBLE_EQ(d.bpm, 150.0);
}

TEST(StandardMidiFileTest, ZeroVelocityNoteOnBecomesNoteOffOnItsChannel) {
  auto file = SmfBuilder(0, 96).track().event(0, {0x93, 64, 90}).event(96, {0x93, 64, 0}).event(96, {0xB3, 7, 100}).build();
  DecodedMidiFile d = Parse(file, 44100);
  ASSERT_EQ(d.events.size(), 3u);
  // The channel nibble survives the change: 0x93 with velocity 0 becomes 0x83. The controller
  // event at tick 192 ends the clip, so this note-off isn't the last event.
  EXPECT_EQ(d.events[1].status, 0x83);
  EXPECT_EQ(d.events[1].data1, 64);
  EXPECT_EQ(d.events[1].data2, 0);
}

TEST(StandardMidiFileTest, LaterTrackTempoAtTheSameTickWins) {
  auto file = SmfBuilder(1, 480)
                  .track().tempo(0, 600000).endOfTrack()
                  .track().tempo(0, 300000).event(0, {0x90, 60, 1}).event(480, {0x80, 60, 0})
                  .build();
  DecodedMidiFile d = Parse(file, 48000);
  // The first track's 600000 would have given 28800 samples, so the length shows which tempo was
  // used.
  EXPECT_EQ(d.lengthSamples, 14400u);  // 0.3 s per quarter
  EXPECT_DOUBLE_EQ(d.bpm, 200.0);
}

TEST(StandardMidiFileTest, TempoChangeAppliesFromItsTick) {
  // 2 quarters at 120 BPM (1 s = 48000), then 1 quarter at 60 BPM (48000).
  auto file = SmfBuilder(1, 480)
                  .track().tempo(960, 1000000)
                  .track().event(0, {0x90, 60, 1}).event(960, {0x90, 62, 1}).event(480, {0x80, 62, 0}).event(0, {0x80, 60, 0})
                  .build();
  DecodedMidiFile d = Parse(file, 48000);
  ASSERT_EQ(d.events.size(), 4u);
  // This note sits on the tick of the tempo change, so the ticks before it are all counted at the
  // old tempo.
  EXPECT_EQ(d.events[1].sampleOffset, 48000u);
  EXPECT_EQ(d.lengthSamples, 96000u);
  EXPECT_EQ(d.events[3].sampleOffset, 95999u);
  EXPECT_DOUBLE_EQ(d.lengthBeats, 3.0);
  // With several tempos the reported value is an average over the clip: 3 beats in 2 s make 90
  // BPM, which is neither of the tempos in the file.
  EXPECT_DOUBLE_EQ(d.bpm, 3.0 * 60.0 * 48000.0 / 96000.0);
}

TEST(StandardMidiFileTest, EventsAllAtTickZero) {
  auto file = SmfBuilder(0, 480).track().event(0, {0x90, 60, 1}).event(0, {0xC0, 5}).build();
  DecodedMidiFile d = Parse(file, 48000);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].sampleOffset, 0u);
  EXPECT_EQ(d.events[1].sampleOffset, 0u);
  EXPECT_EQ(d.events[0].status, 0x90);  // sorted by status: 0x90 before 0xC0
  EXPECT_EQ(d.events[1].data2, 0);
  // The length is at least one sample, which keeps offset 0 inside the clip even when it spans no
  // time. With no beats to average, the tempo is the default 120.
  EXPECT_EQ(d.lengthSamples, 1u);
  EXPECT_DOUBLE_EQ(d.lengthBeats, 0.0);
  EXPECT_DOUBLE_EQ(d.bpm, 120.0);
}

TEST(StandardMidiFileTest, DivisionZeroPlacesEverythingAtZero) {
  // A division of zero gives ticks no duration, so the note-off at tick 100 lands on sample 0 with
  // the note-on.
  auto file = SmfBuilder(0, 0).track().event(0, {0x90, 60, 1}).event(100, {0x80, 60, 0}).build();
  DecodedMidiFile d = Parse(file, 48000);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].sampleOffset, 0u);
  EXPECT_DOUBLE_EQ(d.lengthBeats, 0.0);
  EXPECT_EQ(d.lengthSamples, 1u);
}

TEST(StandardMidiFileTest, SampleRateZeroReadsAs44100AndRunningStatusWorks) {
  // The second event has no status byte: it reuses 0x90, and its zero velocity then turns it into
  // 0x80. Half a second at 44100 is 22050 samples.
  auto file = SmfBuilder(0, 480).track().event(0, {0x90, 60, 100}).event(480, {60, 0}).build();
  DecodedMidiFile d = Parse(file, 0.0);
  EXPECT_EQ(d.lengthSamples, 22050u);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].status, 0x90);
  EXPECT_EQ(d.events[1].status, 0x80);
  EXPECT_EQ(d.events[1].sampleOffset, 22049u);
}

TEST(StandardMidiFileTest, SysexAndSystemMessagesAreSkipped) {
  // The skipped messages must be consumed to their exact size: the sysex by its length field, 0xF2
  // by its two data bytes. Otherwise the next delta time would be read from the wrong place and
  // the note lost.
  auto file = SmfBuilder(0, 480)
                  .track().event(0, {0xF0, 0x03, 1, 2, 0xF7}).event(0, {0xF2, 1, 2}).event(0, {0x90, 60, 1})
                  .event(0, {0xFF, 0x01, 0x02, 'h', 'i'})
                  .build();
  DecodedMidiFile d = Parse(file, 48000);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].status, 0x90);
}

TEST(StandardMidiFileTest, MalformedFilesFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto valid = [] { return SmfBuilder(0, 480).track().event(0, {0x90, 60, 1}).build(); };
  std::vector<uint8_t> badMagic = valid();
  badMagic[0] = 'X';
  std::vector<uint8_t> lyingChunk = valid();
  // The header chunk takes 14 bytes and the MTrk id 4 more, so the big-endian length is at 18 to
  // 21 and this sets its low byte, claiming at least 64 bytes.
  lyingChunk[21] = 0x40;  // MTrk length far past the file
  std::vector<uint8_t> hugeHeader = valid();
  // This is the top byte of the header length, which now claims over two billion bytes. It fails
  // with the same message as a header shorter than 6.
  hugeHeader[4] = 0x7F;
  // Each entry breaks one rule. A variable-length quantity may have at most four bytes, so the
  // five of "long vlq" are refused, and 0x81 at the end promises another byte that never comes. A
  // set top bit in the division marks SMPTE timing. In "running across meta" the meta event
  // cancels running status, so the bare {60, 0} has no status to reuse.
  const Case cases[] = {
      {"tiny", {'M', 'T', 'h', 'd', 0, 0, 0, 6}, "file too small"},
      {"magic", badMagic, "missing MThd header"},
      {"short header", SmfBuilder(0, 480, 5).track().event(0, {0x90, 1, 1}).build(), "invalid MIDI header length"},
      {"header past end", hugeHeader, "invalid MIDI header length"},
      {"smpte", SmfBuilder(0, 0xE728).track().event(0, {0x90, 1, 1}).build(), "SMPTE MIDI timing is not supported"},
      {"no tracks", SmfBuilder(0, 480).trackCount(0).between({0, 0, 0, 0, 0, 0, 0, 0}).build(), "MIDI file has no tracks"},
      {"format 2", SmfBuilder(2, 480).track().event(0, {0x90, 1, 1}).build(), "unsupported MIDI format"},
      {"missing track", SmfBuilder(0, 480).trackCount(2).track().event(0, {0x90, 1, 1}).build(), "unexpected EOF before MTrk"},
      {"unknown chunk", SmfBuilder(0, 480).between({'X', 'Y', 'Z', 'W', 0, 0, 0, 0}).track().event(0, {0x90, 1, 1}).build(), "missing MTrk header"},
      {"lying chunk", lyingChunk, "track chunk exceeds file size"},
      {"long vlq", SmfBuilder(0, 480).track().bytes({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1}).build(), "invalid delta-time VLQ"},
      {"data byte first", SmfBuilder(0, 480).track().bytes({0x00, 0x3C, 0x40}).build(), "running status without previous status"},
      {"cut vlq at end", SmfBuilder(0, 480).track().bytes({0x00, 0x90, 1, 1, 0x81}).build(), "invalid delta-time VLQ"},
      {"nothing after delta", SmfBuilder(0, 480).track().bytes({0x00, 0x90, 1, 1, 0x00}).build(), "unexpected EOF after delta-time"},
      {"running across meta", SmfBuilder(0, 480).track().event(0, {0x90, 60, 1}).event(0, {0xFF, 0x01, 0x00}).event(0, {60, 0}).build(), "running status without previous status"},
      {"meta at end", SmfBuilder(0, 480).track().bytes({0x00, 0xFF}).build(), "invalid meta event"},
      {"meta length", SmfBuilder(0, 480).track().bytes({0x00, 0xFF, 0x01, 0x05, 'a'}).build(), "invalid meta event length"},
      {"sysex length", SmfBuilder(0, 480).track().bytes({0x00, 0xF0, 0x85}).build(), "invalid sysex event length"},
      {"channel cut", SmfBuilder(0, 480).track().bytes({0x00, 0x90, 60}).build(), "unexpected EOF in MIDI channel event"},
      {"system cut", SmfBuilder(0, 480).track().bytes({0x00, 0xF3, 1}).build(), "unexpected EOF in MIDI channel event"},
  };
  for (const auto& c : cases) {
    std::string err;
    DecodedMidiFile d = Parse(c.bytes, 48000, &err);
    EXPECT_EQ(err, c.error) << c.name;
    // A failure leaves the output at its defaults, with no events from the part that was read
    // before the error.
    EXPECT_TRUE(d.events.empty()) << c.name;
    EXPECT_EQ(d.lengthSamples, 0u) << c.name;
    EXPECT_DOUBLE_EQ(d.bpm, 120.0) << c.name;
  }
}

TEST(StandardMidiFileTest, ReadsFromDiskAndReportsMissingFiles) {
  test::SessionTestFolder dir;
  test::WriteBytes(dir.file("a.mid"), SmfBuilder(0, 480).track().event(0, {0x90, 60, 1}).event(960, {0x80, 60, 0}).build());
  DecodedMidiFile d;
  // Starts non-empty to show that success clears the old message. Likewise d still holds the
  // events of the first read when the second one fails, and must come back without them.
  std::string err = "x";
  EXPECT_TRUE(ReadStandardMidiFile(dir.file("a.mid"), 44100, &d, &err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(d.lengthSamples, 44100u);
  EXPECT_FALSE(ReadStandardMidiFile(dir.file("none.mid"), 44100, &d, &err));
  EXPECT_EQ(err, "could not open file");
  EXPECT_TRUE(d.events.empty());
}

TEST(SmfTempoMapTest, TicksToSamplesAgreesWithTheSummedConversion) {
  // Deliberately out of order, with two entries at tick 480. Building sorts by tick and keeps the
  // one listed later, so entries at one tick must not change places while sorting.
  std::vector<SmfTempoEntry> list = {{480, 250000, 0}, {0, 600000, 0}, {480, 400000, 0}, {2000, 1000000, 0}};
  std::vector<SmfTempoEntry> map = list;
  BuildSmfTempoMap(map, 480, 44100);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[1].microsecondsPerQuarter, 400000u);  // later entry at tick 480 wins
  // The ticks lie at and on both sides of the tempo changes, where two conversions would differ
  // first if one assigned a boundary tick to the wrong tempo.
  for (uint64_t tick : {0ull, 1ull, 479ull, 480ull, 481ull, 1999ull, 2000ull, 5000ull}) {
    EXPECT_NEAR(SmfTicksToSamples(tick, map, 480, 44100), MidiTicksToSamples(tick, map, 480, 44100), 1e-6) << tick;
  }
  EXPECT_DOUBLE_EQ(SmfTicksToSamples(480, map, 480, 44100), 0.6 * 44100);
  // A zero division, an empty map or a negative rate gives position 0 instead of a division by
  // zero or a meaningless offset.
  EXPECT_EQ(SmfTicksToSamples(480, map, 0, 44100), 0.0);
  EXPECT_EQ(SmfTicksToSamples(480, {}, 480, 44100), 0.0);
  EXPECT_EQ(MidiTicksToSamples(480, map, 480, -1.0), 0.0);
  std::vector<SmfTempoEntry> late = {{960, 1000000, 0}};
  BuildSmfTempoMap(late, 480, 1000);
  // A map that starts late gets an entry at tick 0 with the default tempo. The 960 ticks before
  // the change are then two quarters of 0.5 s, or 1000 samples at this rate.
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].tick, 0u);
  EXPECT_DOUBLE_EQ(late[1].samplePosition, 1000.0);
  std::vector<SmfTempoEntry> empty;
  BuildSmfTempoMap(empty, 480, 1000);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].microsecondsPerQuarter, 500000u);
}

}  // namespace
}  // namespace tw
