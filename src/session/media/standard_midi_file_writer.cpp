/*
 * Turns lists of sample-timed events into Standard MIDI File bytes and, as a separate step, puts
 * bytes on disk. Each list is sorted, converted to ticks and encoded as one track's data, then
 * wrapped in a chunk behind the 14-byte file header. Sorting has to come before encoding, because
 * an event is stored as its distance from the one before it.
 */
#include "session/media/standard_midi_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/file_system.h"
#include "platform/replace_file.h"
#include "runtime/paths.h"

namespace tw {
namespace {

constexpr uint32_t kMaxTempo = 0xFFFFFF;
constexpr uint32_t kMaxDelta = 0x0FFFFFFF;

// Splits the value into 7-bit groups, lowest first, then emits them highest first with the top bit
// set on all but the last: 480 becomes 0x83 0x60. Four groups hold 28 bits, so callers must keep
// the value at or below kMaxDelta or its high bits are lost.
void AppendVariableLength(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t groups[4];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && count < 4);
  while (count > 1) out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

double SamplesPerBeat(double bpm, double sampleRate) {
  if (!(sampleRate > 0.0 && bpm > 0.0)) return 22050.0;
  // A tempo too slow for the tempo field is written as the slowest the field holds; the ticks
  // follow the tempo written, so that a reader places every event where it was.
  if (StandardMidiFileTempo(bpm) == kMaxTempo) return sampleRate * kMaxTempo / 1000000.0;
  return sampleRate * 60.0 / bpm;
}

bool IsChannelMessage(uint8_t status) { return status >= 0x80 && status <= 0xEF; }

}  // namespace

uint32_t StandardMidiFileTempo(double bpm) {
  if (!(bpm > 0.0)) return 500000;
  const double us = std::floor(60000000.0 / bpm + 0.5);
  // Compared as a double before the cast, since a tiny bpm gives a quotient that uint32_t cannot
  // hold.
  return us >= kMaxTempo ? kMaxTempo : static_cast<uint32_t>(us);
}

void AppendBigEndian32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void SortEventsForStandardMidiFile(std::vector<MidiEvent>& events) {
  std::sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
    // 0x8 sorts before 0x9, so a key released and struck again at one instant ends its old note
    // first instead of cutting off the new one.
    return (a.status >> 4) < (b.status >> 4);
  });
}

std::vector<uint8_t> BuildMidiTrackChunkData(const std::vector<MidiEvent>& events, double bpm, double sampleRate,
                                             int ppq) {
  std::vector<uint8_t> out;
  out.reserve(events.size() * 6 + 32);
  const uint32_t tempo = StandardMidiFileTempo(bpm);
  out.insert(out.end(), {0x00, 0xFF, 0x51, 0x03, static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
                         static_cast<uint8_t>(tempo)});
  const double samplesPerBeat = SamplesPerBeat(bpm, sampleRate);
  uint32_t previousTick = 0;
  for (const MidiEvent& e : events) {
    if (!IsChannelMessage(e.status)) continue;
    // From the absolute offset every time, so that rounding never adds up along the track.
    const double exact = static_cast<double>(e.sampleOffset) * ppq / samplesPerBeat;
    // At 120 BPM, 44100 Hz and 480 ticks per quarter, offset 11025 gives 11025 * 480 / 22050 =
    // tick 240.
    const uint32_t tick = static_cast<uint32_t>(static_cast<uint64_t>(std::round(exact)));
    // A gap beyond the largest delta the format can hold (nine hours even at 999 BPM) is shortened.
    const uint32_t delta = tick > previousTick ? std::min(tick - previousTick, kMaxDelta) : 0;
    AppendVariableLength(out, delta);
    out.push_back(e.status);
    out.push_back(e.data1);
    const uint8_t kind = e.status >> 4;
    // Program change and channel pressure carry a single data byte; a second one would be read as
    // the next event's delta.
    if (kind != 0xC && kind != 0xD) out.push_back(e.data2);
    // After a shortened gap this holds the position actually written, so the next event makes up
    // the rest: with tick 300,000,000 first, 268,435,455 is written and a second event at that
    // tick gets 31,564,545.
    previousTick = tick >= previousTick ? previousTick + delta : tick;
  }
  // The end marker has delta 0, so the track ends at its last event and silence after it is not
  // recorded.
  out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
  return out;
}

namespace {

// The length field of 6 covers format, track count and division. Masking the division's top bit
// keeps it metrical; with the bit set, readers would take it as SMPTE time.
void AppendHeader(std::vector<uint8_t>& out, uint16_t format, uint16_t tracks, int ppq) {
  out.insert(out.end(), {'M', 'T', 'h', 'd'});
  AppendBigEndian32(out, 6);
  out.insert(out.end(), {static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format),
                         static_cast<uint8_t>(tracks >> 8), static_cast<uint8_t>(tracks),
                         static_cast<uint8_t>((ppq >> 8) & 0x7F), static_cast<uint8_t>(ppq)});
}

void AppendTrack(std::vector<uint8_t>& out, const std::vector<uint8_t>& data) {
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  AppendBigEndian32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

std::vector<uint8_t> BuildStandardMidiFileSingleTrack(std::vector<MidiEvent> events, double bpm, double sampleRate,
                                                      int ppq) {
  SortEventsForStandardMidiFile(events);
  const std::vector<uint8_t> data = BuildMidiTrackChunkData(events, bpm, sampleRate, ppq);
  std::vector<uint8_t> out;
  // 14 bytes of file header plus 8 for the track's tag and length.
  out.reserve(data.size() + 22);
  AppendHeader(out, 0, 1, ppq);
  AppendTrack(out, data);
  return out;
}

std::vector<uint8_t> BuildStandardMidiFileMultiTrack(std::vector<std::vector<MidiEvent>> eventLists, double bpm,
                                                     double sampleRate, int ppq) {
  std::vector<uint8_t> out;
  if (eventLists.empty()) return out;
  std::vector<std::vector<uint8_t>> tracks;
  tracks.reserve(eventLists.size());
  size_t total = 14;
  for (std::vector<MidiEvent>& list : eventLists) {
    SortEventsForStandardMidiFile(list);
    tracks.push_back(BuildMidiTrackChunkData(list, bpm, sampleRate, ppq));
    total += tracks.back().size() + 8;
  }
  out.reserve(total);
  AppendHeader(out, 1, static_cast<uint16_t>(tracks.size()), ppq);
  for (const std::vector<uint8_t>& data : tracks) AppendTrack(out, data);
  return out;
}

bool WriteBytesToFile(const std::string& utf8Path, const std::vector<uint8_t>& bytes) {
  if (utf8Path.empty()) return false;
  // A temporary name of this process alone: a file the user keeps beside the target, whatever
  // its name, is never touched.
  static std::atomic<uint64_t> serial{0};
  // The process id separates processes and the serial separates calls within one, so simultaneous
  // saves to one path use different temporaries.
  const std::string temp = utf8Path + ".tw" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return platform::ReplaceFileThroughTemp(platform::CurrentFileSystem(), utf8Path, temp, text, false,
                                          NewFileModeFor(utf8Path)) == 0;
}

}  // namespace tw
