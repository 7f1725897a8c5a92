/*
 * Decodes a Standard MIDI File into one sorted list of channel events with sample offsets, plus
 * its length and tempo. The parser first collects events and tempo changes in ticks across the
 * tracks, then builds the tempo map, and only then converts ticks to samples. That order matters
 * because a tempo change read from a later track can affect events of an earlier one. The result
 * is moved to the caller only on success; a failure leaves an empty result and an error text.
 */
#include "session/media/standard_midi_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "runtime/log.h"


namespace tw {

namespace {

struct RawEvent {
  uint64_t tick;
  MidiEvent event;
};

uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads a variable-length quantity of at most 4 bytes from [pos, end).
bool ReadVlq(const uint8_t* data, size_t& pos, size_t end, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= end) return false;
    uint8_t b = data[pos++];
    value = (value << 7) | (b & 0x7Fu);
    if (!(b & 0x80u)) return true;
  }
  return false;
}

double RoundHalfAway(double x) { return std::round(x); }

// Returns false so that callers can report and leave in one statement; both pointers may be null.
bool Fail(DecodedMidiFile* out, std::string* error, const char* text) {
  if (out) *out = DecodedMidiFile{};
  if (error) *error = text;
  return false;
}

}  // namespace

// Leaves the entries sorted, with unique ticks, a first entry at tick 0 and each entry's position
// in samples. SmfTicksToSamples relies on this shape for its search.
void BuildSmfTempoMap(std::vector<SmfTempoEntry>& tempos, uint16_t ticksPerQuarter,
                      double sampleRate) {
  if (tempos.empty()) tempos.push_back(SmfTempoEntry{0, 500000, 0.0});
  // Stable, so that among entries on one tick the last one added stays last and wins the merge
  // below.
  std::stable_sort(tempos.begin(), tempos.end(),
                   [](const SmfTempoEntry& a, const SmfTempoEntry& b) { return a.tick < b.tick; });
  std::vector<SmfTempoEntry> merged;
  merged.reserve(tempos.size() + 1);
  for (const SmfTempoEntry& e : tempos) {
    if (!merged.empty() && merged.back().tick == e.tick) {
      merged.back().microsecondsPerQuarter = e.microsecondsPerQuarter;
    } else {
      merged.push_back(e);
    }
  }
  // Time before the first tempo change runs at 500000 microseconds per quarter, which is 120 BPM.
  if (merged.front().tick != 0) merged.insert(merged.begin(), SmfTempoEntry{0, 500000, 0.0});
  double position = 0.0;
  merged[0].samplePosition = 0.0;
  for (size_t i = 1; i < merged.size(); ++i) {
    const SmfTempoEntry& prev = merged[i - 1];
    if (prev.tick < merged[i].tick && ticksPerQuarter != 0) {
      // Adds the stretch since the previous entry at that entry's tempo: 960 ticks at 480 per
      // quarter, 500000 microseconds and 48000 Hz add 48000 samples.
      position += static_cast<double>(prev.microsecondsPerQuarter) / 1000000.0 / ticksPerQuarter *
                  static_cast<double>(merged[i].tick - prev.tick) * sampleRate;
    }
    merged[i].samplePosition = position;
  }
  tempos.swap(merged);
}

double SmfTicksToSamples(uint64_t tick, const std::vector<SmfTempoEntry>& map,
                         uint16_t ticksPerQuarter, double sampleRate) {
  if (ticksPerQuarter == 0 || !std::isfinite(sampleRate) || sampleRate <= 0.0 || map.empty())
    return 0.0;
  // Finds the first entry after tick; the one before it is in force. With 500000 from tick 0 and
  // 250000 from tick 960 (sample 48000), tick 1440 at 480 per quarter and 48000 Hz gives 48000 +
  // 12000 = 60000.
  auto it = std::upper_bound(map.begin(), map.end(), tick,
                             [](uint64_t t, const SmfTempoEntry& e) { return t < e.tick; });
  const SmfTempoEntry& e = it == map.begin() ? map.front() : *(it - 1);
  uint64_t delta = e.tick < tick ? tick - e.tick : 0;
  return e.samplePosition + static_cast<double>(e.microsecondsPerQuarter) / 1000000.0 /
                                ticksPerQuarter * static_cast<double>(delta) * sampleRate;
}

// Sums the tempo segments up to tick directly, without using samplePosition, so the entries need
// no BuildSmfTempoMap pass. They must be in tick order, because the loop stops at the first entry
// at or past tick.
double MidiTicksToSamples(uint64_t tick, const std::vector<SmfTempoEntry>& tempos,
                          uint16_t ticksPerQuarter, double sampleRate) {
  if (ticksPerQuarter == 0 || !std::isfinite(sampleRate) || sampleRate <= 0.0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < tempos.size(); ++i) {
    const SmfTempoEntry& e = tempos[i];
    if (e.tick >= tick) break;
    // A segment ends at the next tempo change or at tick, whichever comes first.
    uint64_t end = i + 1 < tempos.size() ? std::min(tempos[i + 1].tick, tick) : tick;
    if (end <= e.tick) continue;
    sum += static_cast<double>(e.microsecondsPerQuarter) / 1000000.0 / ticksPerQuarter *
           static_cast<double>(end - e.tick) * sampleRate;
  }
  return sum;
}

bool ReadStandardMidiFile(const std::string& path, double sampleRate, DecodedMidiFile* out,
                          std::string* error) {
  if (out) *out = DecodedMidiFile{};
  if (error) error->clear();
  std::ifstream in(path, std::ios::binary);
  bool ok = false;
  if (in) {
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = !in.bad() && ParseStandardMidiFile(bytes.data(), bytes.size(), sampleRate, out, error);
    if (in.bad()) Fail(out, error, "could not open file");
  } else {
    Fail(out, error, "could not open file");
  }
  if (!ok) {
    TW_LOG(1, 1) << "[DIAG] MidiFileReadError path=" << path << " error=" << (error ? *error : std::string()) << '\n';
  }
  return ok;
}

bool ParseStandardMidiFile(const uint8_t* data, size_t size, double sampleRate,
                           DecodedMidiFile* out, std::string* error) {
  if (out) *out = DecodedMidiFile{};
  if (error) error->clear();
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0) sampleRate = 44100.0;
  if (!data || size < 14) return Fail(out, error, "file too small");
  if (std::memcmp(data, "MThd", 4) != 0) return Fail(out, error, "missing MThd header");
  const uint32_t headerLength = ReadBe32(data + 4);
  // Widened to 64 bits so that a huge length cannot wrap when 8 is added. Passing this check keeps
  // pos within size, which the unsigned size - pos below depends on.
  if (headerLength < 6 || static_cast<uint64_t>(headerLength) + 8 > size)
    return Fail(out, error, "invalid MIDI header length");
  const uint16_t format = ReadBe16(data + 8);
  const uint16_t trackCount = ReadBe16(data + 10);
  const uint16_t division = ReadBe16(data + 12);
  // A set top bit means time-code based division; the tick conversion here needs ticks per quarter
  // note.
  if (division & 0x8000u) return Fail(out, error, "SMPTE MIDI timing is not supported");
  if (trackCount == 0) return Fail(out, error, "MIDI file has no tracks");
  if (format > 1) return Fail(out, error, "unsupported MIDI format");

  std::vector<SmfTempoEntry> tempos{SmfTempoEntry{0, 500000, 0.0}};
  std::vector<RawEvent> raw;
  uint64_t endTick = 0;
  // Uses the stated header length, so a header longer than 6 bytes is skipped whole.
  size_t pos = 8 + static_cast<size_t>(headerLength);
  for (uint16_t t = 0; t < trackCount; ++t) {
    if (size - pos < 8) return Fail(out, error, "unexpected EOF before MTrk");
    if (std::memcmp(data + pos, "MTrk", 4) != 0) return Fail(out, error, "missing MTrk header");
    const uint32_t length = ReadBe32(data + pos + 4);
    pos += 8;
    // Compared with the bytes left rather than as pos + length, so the sum cannot overflow.
    if (length > size - pos) return Fail(out, error, "track chunk exceeds file size");
    const size_t end = pos + length;
    // Ticks count from 0 in each track, and running status does not carry over from one track to
    // the next.
    uint64_t tick = 0;
    uint8_t running = 0;
    while (pos < end) {
      uint32_t delta = 0;
      if (!ReadVlq(data, pos, end, delta)) return Fail(out, error, "invalid delta-time VLQ");
      tick += delta;
      // Meta events count too, so an end-of-track event after the last note extends the length.
      endTick = std::max(endTick, tick);
      if (pos >= end) return Fail(out, error, "unexpected EOF after delta-time");
      uint8_t status = data[pos];
      if (status < 0x80) {
        if (!running) return Fail(out, error, "running status without previous status");
        // The byte just seen is already the first data byte, so pos stays on it.
        status = running;
      } else {
        ++pos;
        // Only channel messages set running status; a status of 0xF0 or above cancels it.
        running = status < 0xF0 ? status : 0;
      }
      if (status == 0xFF) {
        if (pos >= end) return Fail(out, error, "invalid meta event");
        const uint8_t type = data[pos++];
        uint32_t metaLength = 0;
        if (!ReadVlq(data, pos, end, metaLength) || metaLength > end - pos)
          return Fail(out, error, "invalid meta event length");
        if (type == 0x51 && metaLength == 3) {
          uint32_t tempo = uint32_t(data[pos]) << 16 | uint32_t(data[pos + 1]) << 8 | data[pos + 2];
          // Joins repeated changes on one tick within a track; equal ticks from different tracks
          // are merged in BuildSmfTempoMap.
          if (tempos.back().tick == tick) {
            tempos.back().microsecondsPerQuarter = tempo;
          } else {
            tempos.push_back(SmfTempoEntry{tick, tempo, 0.0});
          }
        }
        pos += metaLength;
      } else if (status == 0xF0 || status == 0xF7) {
        uint32_t sysexLength = 0;
        if (!ReadVlq(data, pos, end, sysexLength) || sysexLength > end - pos)
          return Fail(out, error, "invalid sysex event length");
        pos += sysexLength;
      } else if (status >= 0xF0) {
        if (end - pos < 2) return Fail(out, error, "unexpected EOF in MIDI channel event");
        pos += 2;
      } else {
        const uint8_t kind = status & 0xF0u;
        // Program change and channel pressure carry one data byte, the other channel messages two.
        const size_t dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        if (end - pos < dataBytes) return Fail(out, error, "unexpected EOF in MIDI channel event");
        MidiEvent e;
        e.status = status;
        e.data1 = data[pos];
        e.data2 = dataBytes == 2 ? data[pos + 1] : 0;
        pos += dataBytes;
        raw.push_back(RawEvent{tick, e});
      }
    }
    pos = end;
  }

  BuildSmfTempoMap(tempos, division, sampleRate);
  DecodedMidiFile result;
  result.events.reserve(raw.size());
  for (const RawEvent& r : raw) {
    double s = SmfTicksToSamples(r.tick, tempos, division, sampleRate);
    MidiEvent e = r.event;
    // The double is limited before the cast, since converting a value outside the uint32_t range
    // is undefined.
    e.sampleOffset = (!std::isfinite(s) || s < 0.0)
                         ? 0u
                         : static_cast<uint32_t>(std::min(RoundHalfAway(s), 4294967295.0));
    // A note-on with velocity 0 means note-off. Rewriting it before the sort makes it sort with
    // the other note-offs.
    if ((e.status & 0xF0u) == 0x90 && e.data2 == 0) e.status = static_cast<uint8_t>(0x80 | (e.status & 0x0F));
    result.events.push_back(e);
  }
  const double length = SmfTicksToSamples(endTick, tempos, division, sampleRate);
  if (!std::isfinite(length) || length <= 0.0) {
    // Events that all sit at tick 0 still get a length of one sample, so offset 0 lies inside the
    // clip.
    result.lengthSamples = result.events.empty() ? 0u : 1u;
  } else {
    result.lengthSamples = static_cast<uint32_t>(std::clamp(RoundHalfAway(length), 1.0, 4294967295.0));
  }
  if (result.lengthSamples > 0) {
    for (MidiEvent& e : result.events) {
      // A note-off on the final tick would lie just outside the loop: with length 96000, offset
      // 96000 becomes 95999.
      if (e.sampleOffset >= result.lengthSamples) e.sampleOffset = result.lengthSamples - 1;
    }
  }
  // Comparing the whole status byte puts every note-off before any note-on at the same offset, so
  // a repeated note ends before it starts again.
  std::sort(result.events.begin(), result.events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
    if (a.status != b.status) return a.status < b.status;
    if (a.data1 != b.data1) return a.data1 < b.data1;
    return a.data2 < b.data2;
  });
  double beats = division ? static_cast<double>(endTick) / division : 0.0;
  result.lengthBeats = (std::isfinite(beats) && beats > 0.0) ? beats : 0.0;
  double b = 120.0;
  if (result.lengthSamples > 0 && result.lengthBeats > 0.0) {
    // An average over the whole file, so tempo changes blend: 4 beats in 96000 samples at 48000 Hz
    // give 120.
    b = result.lengthBeats * 60.0 * sampleRate / result.lengthSamples;
  } else if (!tempos.empty() && tempos.front().microsecondsPerQuarter != 0) {
    // Without a usable length the first tempo decides: 60000000 / 500000 = 120.
    b = 60000000.0 / tempos.front().microsecondsPerQuarter;
  }
  result.bpm = (std::isfinite(b) && b > 0.0) ? b : 120.0;
  if (out) *out = std::move(result);
  return true;
}

}  // namespace tw
