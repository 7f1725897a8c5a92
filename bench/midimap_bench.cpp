// The MIDI mappings' block work and the mapping files. The render pass: 32 remote messages of one
// block against 100, 1000 and 5000 mappings (the goal: 1000 mappings within 2 % of a 64-frame
// block, 26.7 us at 48 kHz). The files: importing and exporting 10,000 entries beside a plain
// parse and dump of the same text (the goal: within 5 times the parse).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "midimap/midi_map_actions.h"
#include "midimap/midi_map_entry_format.h"
#include "midimap/midi_map_files.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "session/song/song.h"

namespace tw {
namespace {

const char* const kActions[] = {"MUTE", "SOLO", "FIRE", "STOP", "PLAY_LOCK", "REVERSE", "UNDO", "REDO"};

// A session with `tracks` tracks and `count` mappings spread over notes, controllers and
// channels: legacy ones, and buttons with single and double gestures.
// `uniqueNames` gives every mapping its own name (a file to import whole); otherwise they carry
// the actions' own names, so that firing mappings run their actions.
std::unique_ptr<Song> MakeSession(int count, int tracks, bool uniqueNames) {
  static bool prepared = [] {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tw_midimap_bench";
    std::filesystem::create_directories(folder);
    setenv("LOCALAPPDATA", folder.c_str(), 1);
    InstallMidiMapActions();
    return true;
  }();
  (void)prepared;
  auto song = std::make_unique<Song>();
  song->set_scene_count(1);
  for (int t = 0; t < tracks; ++t) song->add_track(t, 0, 0, false);
  MidiMappingLock lock(*song);
  for (int i = 0; i < count; ++i) {
    auto* m = new MidiMapping();
    m->ParentTrack = i % tracks;
    m->CtrlType = "momentary";
    m->MsgType = "std";
    m->Note = i % 128;
    m->Channel = (i / 128) % 16;
    m->status = MidiStatusForMessageKind(i % 3 == 0 ? "cc" : "note", m->Channel);
    if (i % 5 == 1) m->setGesture((i / 5) % 2 ? "single" : "double");
    song->update_midi_control_name(m, uniqueNames ? std::string(kActions[i % 8]) + "_" + std::to_string(i)
                                                  : std::string(kActions[i % 8]));
    song->midiMappings.push_back(m);
  }
  song->midi_mappings_changed();
  return song;
}

void BM_RenderPass32Messages(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::unique_ptr<Song> song = MakeSession(count, 16, false);
  std::vector<MidiRemoteMessage> messages(32);
  int64_t nowNs = 1'000'000'000;
  uint64_t round = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < messages.size(); ++i) {
      MidiRemoteMessage& m = messages[i];
      const int n = static_cast<int>((round * 32 + i) % static_cast<uint64_t>(count));
      m.port = 0;
      m.timeMicros = static_cast<uint64_t>(nowNs / 1000);
      m.status = static_cast<uint8_t>((n % 3 == 0 ? 0xB0 : (i % 2 ? 0x90 : 0x80)) | ((n / 128) % 16));
      m.data1 = static_cast<uint8_t>(n % 128);
      m.data2 = static_cast<uint8_t>(i % 2 ? 127 : 0);
    }
    song->process_remote_midi_block(messages.data(), static_cast<uint32_t>(messages.size()), nowNs);
    nowNs += 1'333'333;  // one 64-frame block at 48 kHz
    ++round;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_RenderPass32Messages)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

std::string ExportText(int count) {
  std::unique_ptr<Song> song = MakeSession(count, 16, true);
  return BuildMidiMapExportDocumentJson(song.get(), false).dump(4);
}

void BM_PlainParse10000(benchmark::State& state) {
  const std::string text = ExportText(10000);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_PlainParse10000)->Unit(benchmark::kMillisecond);

void BM_PlainDump10000(benchmark::State& state) {
  const nlohmann::json document = nlohmann::json::parse(ExportText(10000));
  for (auto _ : state) benchmark::DoNotOptimize(document.dump(4));
}
BENCHMARK(BM_PlainDump10000)->Unit(benchmark::kMillisecond);

void BM_Import10000(benchmark::State& state) {
  const std::string text = ExportText(10000);
  std::unique_ptr<Song> song = MakeSession(0, 16, true);
  for (auto _ : state) {
    nlohmann::json document;
    std::string error;
    ParseMidiMapFileText(text, document, error);
    std::vector<std::unique_ptr<MidiMapping>> read;
    ParseMidiMapDocumentJson(song.get(), document, false, read, error);
    MidiMapImportCounts counts;
    ApplyMidiMapImport(song.get(), read, false, counts);
    benchmark::DoNotOptimize(counts.importedCount);
  }
}
BENCHMARK(BM_Import10000)->Unit(benchmark::kMillisecond);

void BM_Export10000(benchmark::State& state) {
  std::unique_ptr<Song> song = MakeSession(10000, 16, true);
  for (auto _ : state) benchmark::DoNotOptimize(BuildMidiMapExportDocumentJson(song.get(), false).dump(4));
}
BENCHMARK(BM_Export10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
