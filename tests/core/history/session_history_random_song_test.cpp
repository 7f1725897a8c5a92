// The random history test's edits of tempo, metronome, master and PFL routing, preferences, master clip, scene creation, scene chain state and MIDI mappings.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/history/history_random_drivers.h"
#include "core/commands/tap_tempo.h"
#include "midimap_model/midi_mapping.h"
#include "session/media/audio_clip.h"

namespace tw::test {
namespace {

// Output channel lists a page offers: stereo pairs and single channels of a small device.
std::vector<int32_t> AnyChannels(Rng& rng) {
  static const std::vector<int32_t> kLists[] = {{0, 1}, {2, 3}, {4, 5}, {0}, {1}, {3, 2}};
  return kLists[Pick(rng, 0, 5)];
}

// The mapping table after one edit a MIDI-map page makes: learn a new mapping, remove one, learn
// another control for one, or change its gesture. The edit is made here, as the page's thread
// makes it before it posts the history record; false when the table offers nothing to edit.
bool EditMappings(Rng& rng, Song& song) {
  static const char* const kNames[] = {"PLAY", "STOP", "TAP_TEMPO", "MUTE", "SOLO", "VOLUME", "ARM"};
  static const char* const kGestures[] = {"legacy", "single", "double", "long", "press_hold"};
  const int tracks = static_cast<int>(TrackIds(song, false).size());
  const int what = Pick(rng, 0, 3);
  if (what == 0) {
    const int parent = Coin(rng) ? -1 : Pick(rng, 0, tracks - 1);
    const bool cc = Coin(rng);
    return song.add_midi_mapping(parent, kNames[Pick(rng, 0, 6)], cc ? "expression" : "toggle", cc ? "cc" : "note",
                                 Pick(rng, 0, 127), Pick(rng, 0, 15));
  }
  std::unique_lock lock(song.midiMappingMutex);
  if (song.midiMappings.empty()) return false;
  MidiMapping* m = song.midiMappings[static_cast<size_t>(Pick(rng, 0, static_cast<int>(song.midiMappings.size()) - 1))];
  if (what == 1) {
    const int parent = m->ParentTrack;
    const std::string name = m->Name;
    lock.unlock();
    return song.delete_midi_mapping(parent, name);
  }
  if (what == 2) {
    m->Note = Pick(rng, 0, 127);
    m->Channel = Pick(rng, 0, 15);
    m->status = static_cast<uint8_t>((m->MsgType == "cc" ? 0xB0 : 0x90) | m->Channel);
  } else {
    m->setGesture(kGestures[Pick(rng, 0, 4)]);
  }
  song.midi_mappings_changed();
  return true;
}

}  // namespace

DriverGroup SongSettingDrivers() {
  using namespace cmd;
  // Taps come at the page's pace: the rig's clock moves between them, now and then by more than
  // the tap window, which starts the count over.
  auto clock = std::make_shared<FakeCoreClock*>(nullptr);
  DriverGroup group;
  group.drivers = {
      OnSong<TempoDouble>("tempo double", [](Rng&, Song&, auto&) { return true; }),
      OnSong<TempoReset>("tempo reset", [](Rng&, Song&, auto&) { return true; }),
      OnSong<TempoSetBase>("tempo base", [](Rng& r, Song&, auto& p) {
        p.bpm = Pick(r, 60, 180);
        return true;
      }),
      OnSong<TempoTap>("tempo tap", [clock](Rng& r, Song&, auto&) {
        if (*clock == nullptr) return false;
        (*clock)->advanceMs(Pick(r, 0, 7) == 0 ? 3000 : Pick(r, 250, 1200));
        return true;
      }),
      OnSong<BpmNoteCaptureBase>("BPM note base capture", [](Rng&, Song&, auto&) { return true; }),
      OnSong<MetronomeSetRoute>("metronome route", [](Rng& r, Song&, auto& p) {
        p.toPfl = Coin(r);
        return true;
      }),
      OnSong<MetronomeMute>("metronome mute button", [](Rng&, Song&, auto&) { return true; }),
      OnSong<MetronomeUnmute>("metronome unmute button", [](Rng&, Song&, auto&) { return true; }),
      OnSong<PreferencesRuntimeApply>("runtime preferences", [](Rng& r, Song&, auto& p) {
        p.metronomeRouteToPfl = Coin(r);
        p.pflMutesTrack = Coin(r);
        p.bpmNoteMode = Pick(r, -1, 3);
        p.bpmNoteRoot = Pick(r, 30, 140);
        p.bpmNoteChannel = Pick(r, -1, 16);
        p.masterSoftLimiterEnabled = Coin(r);
        p.threshold = static_cast<float>(Pick(r, 50, 100)) / 100.0f;
        p.ceiling = static_cast<float>(Pick(r, 50, 100)) / 100.0f;
        p.qRandomLayerSavePolicy = Pick(r, 0, 3);
        p.qRandomLayerSaveFeedbackThresholdPercent = Pick(r, 0, 120);
        return true;
      }),
      OnSong<MasterSetOutputChannels>("master outputs", [](Rng& r, Song&, auto& p) {
        p.channels = HeapBox<std::vector<int32_t>>::make(AnyChannels(r));
        return true;
      }),
      OnSong<PflSetOutputChannels>("PFL outputs", [](Rng& r, Song&, auto& p) {
        p.channels = HeapBox<std::vector<int32_t>>::make(AnyChannels(r));
        return true;
      }),
      OnSong<MasterSetCutParam>("master cut", [](Rng& r, Song&, auto& p) {
        p.index = Pick(r, 0, 5);
        p.value = p.index < 2 ? static_cast<float>(Coin(r)) : Level(r);
        return true;
      }),
      // A clip a layer plays: the song keeps no master clip apart from its material, so after
      // "none" or an unplayed clip the next material edit elects the first material outside
      // history.
      OnSong<SetMasterClip>("master clip", [](Rng& r, Song& song, auto& p) {
        std::vector<int32_t> played;
        {
          std::lock_guard lock(song.structureMutex);
          for (const Track* t : song.tracks) {
            if (!t) continue;
            for (const Scene* cell : t->scenes) {
              if (!cell) continue;
              for (const Layer* l : cell->layers) {
                if (l && !l->slotFree && l->clip && l->clip->frames > 0) played.push_back(l->clip->id);
              }
            }
          }
        }
        const auto id = Any(r, played);
        if (!id) return false;
        p.clipId = *id;
        return true;
      }),
      OnSong<SceneCreate>("scene create", [](Rng&, Song& song, auto&) { return song.sceneCount < 10; }),
      OnSong<SceneChainSetState>("scene chain state", [](Rng& r, Song& song, auto& p) {
        static const char* const kModes[] = {"NextBar", "SceneCycleBar", "SceneCycleBeat", "FixedBars4", "FixedBars16"};
        p.enabled = Coin(r);
        p.autoEnabled = Coin(r);
        p.loopEnabled = Coin(r);
        p.recordLoopEnabled = Coin(r);
        p.autoMode = HeapBox<std::string>::make(kModes[Pick(r, 0, 4)]);
        // The page sends the cursor it shows: the chain's play position, which scene edits move
        // to the live scene's step outside history.
        p.cursor = song.get_scene_chain_cursor();
        return true;
      }),
      OnSong<MidiMappingHistoryEdit>("MIDI mapping edit", [](Rng& r, Song& song, auto& p) {
        p.sessionGeneration = song.projectSessionGeneration.load();
        std::vector<MidiMappingSnapshot> before = CaptureHistoryMidiMappingTable(&song);
        if (!EditMappings(r, song)) return false;
        p.before = HeapBox<std::vector<MidiMappingSnapshot>>::make(std::move(before));
        p.after = HeapBox<std::vector<MidiMappingSnapshot>>::make(CaptureHistoryMidiMappingTable(&song));
        if (Coin(r)) p.label = "Learn MIDI Mapping";
        return true;
      }),
  };
  group.setup = [clock](CoreLoopRig& rig) {
    *clock = &rig.clock();
    // The tap history outlives a session; a replayed seed starts with none, as its first run did.
    ResetTapTempoForTesting();
    Song& song = rig.song();
    song.add_midi_mapping(-1, "PLAY", "toggle", "note", 36, 0);
    song.add_midi_mapping(0, "MUTE", "toggle", "cc", 20, 1);
    song.add_midi_mapping(1, "VOLUME", "expression", "cc", 7, 2);
  };
  return group;
}

}  // namespace tw::test
