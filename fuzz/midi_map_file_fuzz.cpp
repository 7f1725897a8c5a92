// The MIDI map file of the mapping import: bytes read within bounds, parsed strictly, read as a
// document (both import kinds, over a session with every kind of track), passed through the
// conflict pass into the session, exported, and read back to the same mappings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "midimap/midi_map_actions.h"
#include "midimap/midi_map_entry_format.h"
#include "midimap/midi_map_files.h"
#include "midimap_model/midi_map_stored_entry.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

// Audio, MIDI, record-monitor and return tracks, made once.
tw::Song& Session() {
  static tw::Song& song = []() -> tw::Song& {
    (void)tw::fuzz::WorkFolder();
    tw::InstallMidiMapActions();
    auto* s = new tw::Song;
    s->set_scene_count(2);
    for (int kind = 0; kind < 4; ++kind) {
      tw::Track* t = s->add_track(kind == 3 ? 1000 : kind, 0, 0, false);
      t->set_type(kind);
    }
    return *s;
  }();
  return song;
}

std::vector<nlohmann::json> StoredEntries(tw::Song& song) {
  std::vector<nlohmann::json> out;
  tw::MidiMappingLock lock(song);
  for (const tw::MidiMapping* m : song.midiMappings) out.push_back(tw::BuildMidiMapStoredEntryJson(*m));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::Song& song = Session();
  const std::string path = tw::fuzz::WriteInput("map.json", data, size);
  std::string bytes;
  std::string error;
  if (!tw::ReadMidiMapFile(path, bytes, error)) return 0;
  nlohmann::json document;
  if (!tw::ParseMidiMapFileText(bytes, document, error)) return 0;
  for (const bool globalOnly : {false, true}) {
    std::vector<std::unique_ptr<tw::MidiMapping>> read;
    if (!tw::ParseMidiMapDocumentJson(&song, document, globalOnly, read, error)) continue;
    tw::MidiMapImportCounts counts;
    if (!tw::ApplyMidiMapImport(&song, read, globalOnly, counts).empty()) continue;
    // What went in comes back out: export, read back, compare the stored forms.
    const nlohmann::json exported = tw::BuildMidiMapExportDocumentJson(&song, false);
    const std::string text = exported.dump(4);
    nlohmann::json reparsed;
    if (!tw::ParseMidiMapFileText(text, reparsed, error)) std::abort();
    std::vector<std::unique_ptr<tw::MidiMapping>> again;
    if (!tw::ParseMidiMapDocumentJson(&song, reparsed, false, again, error)) std::abort();
    const std::vector<nlohmann::json> before = StoredEntries(song);
    if (again.size() != before.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
      if (tw::BuildMidiMapStoredEntryJson(*again[i]) != before[i]) std::abort();
    }
  }
  return 0;
}
