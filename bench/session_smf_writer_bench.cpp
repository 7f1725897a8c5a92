// The Standard MIDI File writer of the MIDI exports beside libsmf, building and saving the same
// events in the same run: one clip of 100,000 events (format 0) and 64 clips of 2,000 events
// (format 1), with the ratio of their times.
#include <benchmark/benchmark.h>
#include <smf.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "session/media/standard_midi_file_writer.h"

namespace {

constexpr double kBpm = 128.0;
constexpr double kRate = 48000.0;
constexpr int kPpq = 480;

std::vector<tw::MidiEvent> Clip(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<tw::MidiEvent> events;
  events.reserve(count);
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    at += random() % 400;
    const uint8_t kind = static_cast<uint8_t>(0x80 + 0x10 * (random() % 7));
    events.push_back({static_cast<uint8_t>(kind | (i % 16)), static_cast<uint8_t>(random() % 128),
                      static_cast<uint8_t>(1 + random() % 127), at});
  }
  return events;
}

std::string TempPath(const char* name) { return "/tmp/tw-bench-" + std::to_string(::getpid()) + "-" + name; }

// libsmf given the same events, ticks counted as the writer counts them.
void SaveWithLibsmf(const std::vector<std::vector<tw::MidiEvent>>& lists, const std::string& path) {
  smf_t* smf = smf_new();
  if (smf_set_ppqn(smf, kPpq) != 0) std::abort();
  const double samplesPerBeat = kRate * 60.0 / kBpm;
  for (const auto& list : lists) {
    smf_track_t* track = smf_track_new();
    smf_add_track(smf, track);
    const uint32_t us = tw::StandardMidiFileTempo(kBpm);
    const unsigned char meta[] = {0xFF, 0x51, 0x03, static_cast<unsigned char>(us >> 16),
                                  static_cast<unsigned char>(us >> 8), static_cast<unsigned char>(us)};
    smf_track_add_event_pulses(track, smf_event_new_from_pointer(const_cast<unsigned char*>(meta), 6), 0);
    std::vector<tw::MidiEvent> sorted = list;
    tw::SortEventsForStandardMidiFile(sorted);
    for (const tw::MidiEvent& e : sorted) {
      const int pulses = static_cast<int>(std::round(static_cast<double>(e.sampleOffset) * kPpq / samplesPerBeat));
      const uint8_t kind = e.status >> 4;
      smf_event_t* event = kind == 0xC || kind == 0xD ? smf_event_new_from_bytes(e.status, e.data1, -1)
                                                      : smf_event_new_from_bytes(e.status, e.data1, e.data2);
      smf_track_add_event_pulses(track, event, pulses);
    }
  }
  if (smf_save(smf, path.c_str()) != 0) std::abort();
  smf_delete(smf);
}

double Seconds(const std::chrono::steady_clock::time_point& a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

std::vector<std::vector<tw::MidiEvent>> Lists(int64_t count) {
  if (count == 1) return {Clip(100000, 1)};
  std::vector<std::vector<tw::MidiEvent>> lists;
  for (unsigned i = 0; i < static_cast<unsigned>(count); ++i) lists.push_back(Clip(2000, 100 + i));
  return lists;
}

// Both build and save the same events in each iteration; the counters give each one's time
// and libsmf's time over the writer's (above 1: the writer is faster).
void BM_WriterVersusLibsmf(benchmark::State& state) {
  const auto lists = Lists(state.range(0));
  size_t events = 0;
  for (const auto& list : lists) events += list.size();
  const std::string ours = TempPath("writer.mid");
  const std::string theirs = TempPath("libsmf.mid");
  double writerSeconds = 0.0;
  double libsmfSeconds = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool written = lists.size() == 1
                             ? tw::WriteBytesToFile(ours, tw::BuildStandardMidiFileSingleTrack(lists[0], kBpm, kRate, kPpq))
                             : tw::WriteBytesToFile(ours, tw::BuildStandardMidiFileMultiTrack(lists, kBpm, kRate, kPpq));
    if (!written) std::abort();
    writerSeconds += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    SaveWithLibsmf(lists, theirs);
    libsmfSeconds += Seconds(t0);
  }
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["writer_ms"] = writerSeconds * 1e3 / n;
  state.counters["libsmf_ms"] = libsmfSeconds * 1e3 / n;
  state.counters["libsmf_over_writer"] = libsmfSeconds / writerSeconds;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events));
}
// 1: one clip of 100,000 events in a format 0 file; 64: a format 1 file of 64 lists.
BENCHMARK(BM_WriterVersusLibsmf)->ArgName("lists")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
