#pragma once
// A small session for the mapping tests: tracks 0 (audio, visible 1), 1 (return), 2 (audio,
// visible 2) and the action binding installed.
#include <memory>
#include <string>

#include "midimap/midi_map_actions.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw::test {

// A mapping of `song`'s control `name` built outside its list (bound, owned by the caller).
inline std::unique_ptr<MidiMapping> MakeMapping(Song& song, int parent, const std::string& name,
                                                const std::string& kind, int64_t note, int64_t channel,
                                                const std::string& gesture, const std::string& ctrl) {
  auto m = std::make_unique<MidiMapping>();
  m->ParentTrack = parent;
  m->CtrlType = ctrl;
  m->MsgType = "std";
  m->status = MidiStatusForMessageKind(kind, channel);
  m->Note = note;
  m->Channel = channel;
  m->setGesture(gesture);
  song.update_midi_control_name(m.get(), name);
  return m;
}

struct MidiMapSong {
  MidiMapSong() {
    ResetPreferencesForTesting();
    InstallMidiMapActions();
    song = std::make_unique<Song>();
    song->set_scene_count(2);
    song->add_track(0, 0, 0, false);
    Track* ret = song->add_track(1000, 0, 0, false);
    ret->set_type(3);
    ret->set_name("Return FX1");
    song->add_track(2, 0, 0, false);
  }
  // Builds a mapping outside the Song (bound, owned by the caller).
  std::unique_ptr<MidiMapping> make(int parent, const std::string& name, const std::string& kind, int64_t note,
                                    int64_t channel, const std::string& gesture = "legacy",
                                    const std::string& ctrl = "momentary") {
    return MakeMapping(*song, parent, name, kind, note, channel, gesture, ctrl);
  }
  void add(std::unique_ptr<MidiMapping> m) {
    MidiMappingLock lock(*song);
    song->midiMappings.push_back(m.release());
    song->midi_mappings_changed();
  }
  SessionTestFolder folder;
  std::unique_ptr<Song> song;
};

}  // namespace tw::test
