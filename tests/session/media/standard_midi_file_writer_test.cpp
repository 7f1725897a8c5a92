/*
 * Checks the MIDI writer by reading its output back through the project's own parser and through
 * libsmf, by comparing one file with a stored one, and by testing how files are replaced on disk.
 * Event lists go in with sample offsets and come back rounded to ticks of 480 per quarter. The
 * round trip therefore compares status and data bytes exactly but positions only within a
 * tolerance. The helpers build event lists and work out that tolerance from the tempo the file
 * really holds.
 */
#include "session/media/standard_midi_file_writer.h"

#include <gtest/gtest.h>
#include <smf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "session/media/standard_midi_file.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"

namespace tw {
namespace {

// Takes the offset first, although MidiEvent stores it last.
MidiEvent SmfEv(uint32_t at, uint8_t status, uint8_t d1 = 60, uint8_t d2 = 100) { return MidiEvent{status, d1, d2, at}; }

// The same event list in the order the reader gives it back.
void ReaderOrder(std::vector<MidiEvent>& events) {
  // All four fields take part, so events that compare equal are identical and it doesn't matter
  // that std::sort is not stable.
  std::sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
    if (a.status != b.status) return a.status < b.status;
    if (a.data1 != b.data1) return a.data1 < b.data1;
    return a.data2 < b.data2;
  });
}

// Samples per tick at the tempo the file holds.
double SamplesPerTick(double bpm, double rate) {
  // Microseconds per quarter become samples per quarter, then samples per tick: 120 BPM at 44100
  // gives 22050 / 480 = 45.9375.
  return rate * StandardMidiFileTempo(bpm) / 1e6 / 480.0;
}

std::vector<MidiEvent> LongClip(double bpm, double rate, uint8_t seed) {
  std::mt19937 random(seed);
  // Three ticks between events leave room for the jitter of up to two samples, and keep neighbours
  // more than a tick apart even when the list is written at 96000. If two shared a tick, the
  // reader would order them by status and the index-by-index comparison would fail. At 133 BPM and
  // 44100 the spacing is 125 samples.
  const double spacing = std::ceil(SamplesPerTick(bpm, rate) * 3);
  std::vector<MidiEvent> events;
  for (uint32_t i = 0; i < 5000; ++i) {
    const uint8_t kind = static_cast<uint8_t>(0x80 + 0x10 * (random() % 7));
    // A note-on never gets velocity 0 here, since the reader would return it as a note-off and the
    // status would not match.
    const uint8_t data2 = kind == 0x90 ? static_cast<uint8_t>(1 + random() % 127) : static_cast<uint8_t>(random() % 128);
    events.push_back(SmfEv(static_cast<uint32_t>(i * spacing + random() % 3), static_cast<uint8_t>(kind | (i % 16)),
                        static_cast<uint8_t>(random() % 128), kind == 0xC0 || kind == 0xD0 ? 0 : data2));
  }
  return events;
}

struct RoundTripCase {
  const char* name;
  std::vector<std::vector<MidiEvent>> lists;  // one: format 0; more: format 1
  double bpm;
};

// What the file reader and libsmf make of what the writer wrote: the same events, each within
// half a tick of where it was (the reader's time base is the tempo the file holds).
TEST(StandardMidiFileWriterTest, FilesReadBackThroughTheReaderAndLibsmf) {
  std::vector<RoundTripCase> cases = {
      {"empty", {{}}, 120},
      {"off and on at one offset", {{SmfEv(1000, 0x90, 60), SmfEv(1000, 0x80, 60, 0), SmfEv(5000, 0x80, 60, 0)}}, 120},
      {"one data byte", {{SmfEv(0, 0xC3, 5, 0), SmfEv(300, 0xD3, 90, 0), SmfEv(900, 0xB3, 7, 64)}}, 97.5},
      {"statuses outside the channel messages are left out",
       {{SmfEv(0, 0x90), SmfEv(10, 0xF8, 0, 0), SmfEv(20, 0x70, 1, 2), SmfEv(44100, 0x80, 60, 0), SmfEv(50000, 0xFF, 0, 0)}}, 120},
      {"1 BPM", {{SmfEv(0, 0x90), SmfEv(2000000, 0x80, 60, 0), SmfEv(9000000, 0xE0, 0, 64)}}, 1},
      {"999 BPM", {LongClip(999, 44100, 1)}, 999},
      {"a long clip", {LongClip(133, 44100, 2)}, 133},
      {"format 1", {LongClip(128, 44100, 3), {}, {SmfEv(0, 0x91, 40), SmfEv(22050, 0x81, 40, 0)}}, 128},
  };
  for (const RoundTripCase& c : cases) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(static_cast<int>(rate)));
      const std::vector<uint8_t> file = c.lists.size() == 1
                                            ? BuildStandardMidiFileSingleTrack(c.lists[0], c.bpm, rate, 480)
                                            : BuildStandardMidiFileMultiTrack(c.lists, c.bpm, rate, 480);
      std::vector<MidiEvent> expected;
      for (const auto& list : c.lists) {
        for (const MidiEvent& e : list) {
          // This mirrors what the writer is expected to do: leave out anything that is not a
          // channel message, and drop the second data byte of 0xC and 0xD messages, which have
          // only one.
          if (e.status < 0x80 || e.status > 0xEF) continue;
          MidiEvent kept = e;
          if ((kept.status >> 4) == 0xC || (kept.status >> 4) == 0xD) kept.data2 = 0;
          expected.push_back(kept);
        }
      }
      DecodedMidiFile read;
      std::string error;
      ASSERT_TRUE(ParseStandardMidiFile(file.data(), file.size(), rate, &read, &error)) << error;
      ASSERT_EQ(read.events.size(), expected.size());
      // Each event rounds to its tick; the tempo field holds whole microseconds, which moves
      // later events a little more; the last one may also be pulled one sample inside the
      // clip's length.
      const double exactTempo = c.bpm > 0 ? std::max(60e6 / c.bpm, 0.0) : 500000.0;
      const uint32_t written = StandardMidiFileTempo(c.bpm);
      // 0xFFFFFF is the largest value the three-byte tempo field can hold. At 1 BPM the wanted
      // 60000000 doesn't fit, and allowing no drift here requires the writer to place its ticks by
      // the capped tempo, not the requested one.
      const double tempoError = written == 0xFFFFFF ? 0.0 : std::abs(written - exactTempo) / exactTempo;
      // Must come before the comparison, as the lists were collected track by track while the
      // reader returns one merged, sorted list.
      ReaderOrder(expected);
      for (size_t i = 0; i < expected.size(); ++i) {
        const MidiEvent& got = read.events[i];
        ASSERT_EQ(got.status, expected[i].status) << i;
        ASSERT_EQ(got.data1, expected[i].data1) << i;
        ASSERT_EQ(got.data2, expected[i].data2) << i;
        // At 120 BPM and 44100 this allows 22.97 samples for rounding, nothing for drift and one
        // for the pulled-in last event.
        const double tolerance = SamplesPerTick(c.bpm, rate) / 2 + expected[i].sampleOffset * tempoError + 1;
        ASSERT_LE(std::abs(static_cast<double>(got.sampleOffset) - expected[i].sampleOffset), tolerance) << i;
      }

      smf_t* smf = smf_load_from_memory(file.data(), static_cast<int>(file.size()));
      ASSERT_NE(smf, nullptr);
      EXPECT_EQ(smf->format, c.lists.size() == 1 ? 0 : 1);
      EXPECT_EQ(smf->ppqn, 480);
      EXPECT_EQ(smf->number_of_tracks, static_cast<int>(c.lists.size()));
      // The tempo, tracks and events that libsmf returns belong to smf, so they may only be used
      // before smf_delete.
      smf_tempo_t* tempo = smf_get_tempo_by_pulses(smf, 0);
      ASSERT_NE(tempo, nullptr);
      EXPECT_EQ(static_cast<uint32_t>(tempo->microseconds_per_quarter_note), StandardMidiFileTempo(c.bpm));
      size_t channelEvents = 0;
      // libsmf numbers tracks and events from 1, hence the inclusive upper bounds.
      for (int t = 1; t <= smf->number_of_tracks; ++t) {
        smf_track_t* track = smf_get_track_by_number(smf, t);
        ASSERT_NE(track, nullptr);
        for (int n = 1; n <= track->number_of_events; ++n) {
          smf_event_t* event = smf_track_get_event_by_number(track, n);
          ASSERT_NE(event, nullptr);
          // The tempo and end-of-track events are metadata and have no counterpart in the expected
          // list.
          if (smf_event_is_metadata(event)) continue;
          ++channelEvents;
          EXPECT_GE(event->midi_buffer[0], 0x80);
          EXPECT_LE(event->midi_buffer[0], 0xEF);
        }
      }
      EXPECT_EQ(channelEvents, expected.size());
      smf_delete(smf);
    }
  }
}

TEST(StandardMidiFileWriterTest, TheLayoutIsTheFormatsByteForByte) {
  // The file written by hand from the format's layout: tempo 120 BPM, a note, a program change
  // half a beat in, the note's end on the beat.
  const std::string golden = test::ReadFile(test::Fixture("session/note_program_change_format0.mid"));
  ASSERT_FALSE(golden.empty());
  // The list goes in backwards, so the match also proves that the writer sorts. The 99 must vanish
  // because a program change has one data byte. Offsets 11025 and 22050 are ticks 240 and 480.
  const std::vector<uint8_t> written = BuildStandardMidiFileSingleTrack(
      {SmfEv(22050, 0x80, 60, 0), SmfEv(11025, 0xC0, 5, 99), SmfEv(0, 0x90, 60, 100)}, 120, 44100, 480);
  EXPECT_EQ(std::string(written.begin(), written.end()), golden);

  // Tempos that are zero, negative or NaN fall back to 120 BPM. 140 BPM is 428571.43, rounded to
  // the nearest whole; 3.5763 still fits in three bytes, while 3.57 would need 16806723 and is
  // capped.
  struct {
    double bpm;
    uint32_t tempo;
  } tempos[] = {{120, 500000}, {140, 428571}, {0, 500000}, {-3, 500000}, {NAN, 500000}, {3.5763, 16777116}, {3.57, 0xFFFFFF},
                {1, 0xFFFFFF}, {999, 60060}};
  for (const auto& t : tempos) EXPECT_EQ(StandardMidiFileTempo(t.bpm), t.tempo) << t.bpm;

  // 14 bytes of header chunk, 8 of track chunk header, 7 for the tempo event and 4 for the end of
  // track.
  EXPECT_EQ(BuildStandardMidiFileSingleTrack({}, 120, 44100, 480).size(), 33u);
  EXPECT_TRUE(BuildStandardMidiFileMultiTrack({}, 120, 44100, 480).empty());
  const std::vector<uint8_t> three = BuildStandardMidiFileMultiTrack({{}, {}, {}}, 120, 44100, 480);
  // Bytes 10 and 11 hold the track count, and empty lists still count as tracks.
  EXPECT_EQ(three[11], 3);
  // Half a tick rounds up; one byte shorter for a program change.
  const std::vector<uint8_t> half = BuildMidiTrackChunkData({SmfEv(23, 0x90)}, 120, 44100, 480);  // 0.5006 tick
  // The chunk data comes without its 8-byte header and starts with the 7-byte tempo event, so
  // index 7 is the first note's delta time.
  EXPECT_EQ(half[7], 1);
  EXPECT_EQ(BuildMidiTrackChunkData({SmfEv(0, 0xC0)}, 120, 44100, 480).size() + 1,
            BuildMidiTrackChunkData({SmfEv(0, 0xB0)}, 120, 44100, 480).size());
}

TEST(StandardMidiFileWriterTest, AFileIsReplacedWholeOrNotAtAll) {
  test::ScopedTempDir temp;
  const std::string path = (temp.path() / "take.mid").string();
  // The stream is a temporary, so the text is flushed and the file closed before the writer runs.
  std::ofstream(temp.path() / "take.mid.tmp", std::ios::binary) << "keep";  // a file of the user's beside it
  EXPECT_TRUE(WriteBytesToFile(path, {1, 2, 3}));
  EXPECT_EQ(test::ReadFile(path), std::string("\x01\x02\x03"));
  EXPECT_TRUE(WriteBytesToFile(path, {}));
  EXPECT_EQ(test::ReadFile(path), "");
  EXPECT_EQ(test::ReadFile(temp.path() / "take.mid.tmp"), "keep");
  EXPECT_FALSE(WriteBytesToFile((temp.path() / "missing" / "x.mid").string(), {1}));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing"));
  // Only take.mid and the user's take.mid.tmp remain: the writer leaves no working file behind
  // after success or failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace tw
