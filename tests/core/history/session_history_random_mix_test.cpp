// The mixer, structure and content edits of the random history test: track and master values,
// scenes, cells, layer values, drags, decoded imports and MIDI notes.
#include "core/history/history_random_drivers.h"

namespace tw::test {
namespace {

// Builds random edit commands for the history test. Each driver carries a label and a function
// that draws arguments from the random generator and reads the current song for ids, scene indices
// or the session generation. These functions only fill in a command and leave the song untouched.
// Commands that undo cannot fully restore are listed apart, each with its reason, and the solo
// commands share the text below.
constexpr const char* kSoloReason =
    "soloing mutes the other tracks and unsoloing the last one gives them the mutes saved in the "
    "process-wide mute-before-solo memory, which lives outside history: a solo record holds the solo "
    "flag only, so after mute edits made while a solo was on, undo gives other mutes than before";

// A layer, or a whole cell, dragged to a random cell; `P` is the layer or the cell drag.
template <class P>
Driver Drag(const char* name) {
  // Both picks are made before either is checked, and a song with no active layer or no track
  // yields no command. The source cell is taken from an active layer even for a cell drag, so a
  // dragged cell holds at least one.
  return {name, Alt<P>(), [](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            const auto layer = Any(rng, ActiveLayers(song));
            const auto to = Any(rng, TrackIds(song));
            if (!layer || !to) return std::nullopt;
            P p;
            p.srcTrackId = layer->trackId;
            p.srcSceneIndex = layer->sceneIndex;
            // The branch is dropped at compile time for any other command type, so a cell drag
            // needs no layerId member.
            if constexpr (std::is_same_v<P, cmd::LayerDnD>) p.layerId = layer->layerId;
            p.dstTrackId = *to;
            // Pick includes both ends: with 4 scenes this gives 0 to 3, so a drag never asks for a
            // scene past the last one. Nothing excludes the source cell, so a drop onto itself can
            // occur.
            p.dstSceneIndex = Pick(rng, 0, song.sceneCount - 1);
            p.copy = Coin(rng);
            return CoreCommand(p);
          }};
}

}  // namespace

// Every argument comes from the generator passed in, so adding, removing or reordering a draw
// changes the edits a given seed produces. The song-wide functions return a bool as well as
// filling in the command, which lets one decline when the song does not suit it.
DriverGroup MixAndStructureDrivers() {
  using namespace cmd;
  DriverGroup group;
  group.drivers = {
      OnTrack<TrackSetVolume>("track volume", [](Rng& r, Song&, auto& p) { p.volume = Level(r); }),
      OnTrack<TrackSetFxSend>("track send", [](Rng& r, Song&, auto& p) {
        p.send = Pick(r, 0, 3);
        p.level = Level(r);
      }),
      OnTrack<TrackSetFxSendEnabled>("track send switch", [](Rng& r, Song&, auto& p) {
        p.send = Pick(r, 0, 3);
        p.enabled = Coin(r) ? 1 : 0;
      }),
      OnTrack<TrackSetMonitorLevel>("track monitor level", [](Rng& r, Song&, auto& p) { p.level = Level(r); }),
      OnTrack<TrackSetMuted>("track mute", [](Rng& r, Song&, auto& p) { p.muted = Coin(r); }),
      OnTrack<TrackSetReverse>("track reverse", [](Rng& r, Song&, auto& p) {
        p.reversed = Coin(r);
        p.uniform = 1;
      }),
      OnTrack<TrackSetPlayLock>("track play lock", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnTrack<TrackSetPfl>("track pfl", [](Rng& r, Song&, auto& p) { p.pfl = Coin(r); }),
      OnTrack<TrackSetName>("track name", [](Rng& r, Song&, auto& p) {
        p.name = HeapBox<std::string>::make("Name " + std::to_string(Pick(r, 0, 99)));
      }),
      OnTrack<TrackSetContinuousOverdub>("track continuous overdub", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnTrack<TrackSetInternalInputRouting>("track internal input", [](Rng& r, Song&, auto& p) {
        // Drawn from a fixed range, not from TrackIds, so the source need not be a track of the
        // song.
        p.sourceTrackId = Pick(r, -1, 3);
        p.tapPoint = Pick(r, 0, 2);
      }),
      OnTrack<TrackClear>("track clear", [](Rng&, Song&, auto&) {}),
      OnSong<TracksSetContinuousOverdub>("tracks continuous overdub", [](Rng& r, Song& song, auto& p) {
        // Takes the whole track list as it stands when the command is built, so one command covers
        // several tracks.
        p.trackIds = HeapBox<std::vector<int32_t>>::make(TrackIds(song));
        p.enabled = Coin(r);
        return true;
      }),
      OnSong<MasterSetVolume>("master volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MasterSetReturnLevel>("master return", [](Rng& r, Song&, auto& p) {
        p.index = Pick(r, 0, 3);
        p.level = Level(r);
        return true;
      }),
      OnSong<PflSetVolume>("pfl volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MetronomeSetVolume>("metronome volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MetronomeSetMuted>("metronome mute", [](Rng& r, Song&, auto& p) {
        p.muted = Coin(r);
        return true;
      }),
      OnSong<TempoSet>("tempo", [](Rng& r, Song&, auto& p) {
        p.bpm = Pick(r, 60, 180);
        return true;
      }),
      OnLayer<CellClear>("cell clear", [](Rng&, Song&, auto&) {}),
      OnSong<SceneRename>("scene rename", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        p.name = HeapBox<std::string>::make("Part " + std::to_string(Pick(r, 0, 99)));
        return true;
      }),
      OnSong<SceneReorder>("scene reorder", [](Rng& r, Song& song, auto& p) {
        p.fromIndex = AnyScene(r, song);
        p.toIndex = AnyScene(r, song);
        return true;
      }),
      OnSong<SceneCopy>("scene copy", [](Rng& r, Song& song, auto& p) {
        p.fromIndex = AnyScene(r, song);
        // Drawn independently of the source, so a scene may be copied onto itself.
        p.toIndex = AnyScene(r, song);
        p.overwrite = Coin(r);
        return true;
      }),
      OnSong<SceneDelete>("scene delete", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        // Declines below three scenes: with 3 a delete leaves 2, with 2 none is offered. The index
        // is drawn first either way.
        return song.sceneCount >= 3;
      }),
      OnSong<TrackReorder>("track reorder", [](Rng& r, Song& song, auto& p) {
        const int n = static_cast<int>(TrackIds(song).size());
        p.fromIndex = Pick(r, 0, n - 1);
        // Equal indices are possible and ask for a move to the same place.
        p.toIndex = Pick(r, 0, n - 1);
        return true;
      }),
      OnLayer<LayerSetVolume>("layer volume", [](Rng& r, Song&, auto& p) { p.volume = Level(r); }),
      OnLayer<LayerSetTune>("layer tune", [](Rng& r, Song&, auto& p) { p.semitones = Pick(r, -12, 12); }),
      OnLayer<LayerSetPlayMode>("layer play mode", [](Rng& r, Song&, auto& p) { p.mode = Pick(r, 0, 2); }),
      OnLayer<LayerSetReverse>("layer reverse", [](Rng& r, Song&, auto& p) { p.reverse = Coin(r); }),
      OnLayer<LayerToggleMute>("layer mute", [](Rng& r, Song&, auto& p) { p.wanted = Coin(r); }),
      OnLayer<LayerDeleteBatch>("layer delete", [](Rng&, Song& song, auto& p) {
        // Read when the command is built, so it carries the generation of the session its layer
        // was picked from.
        p.sessionGeneration = song.projectSessionGeneration.load();
      }),
      OnLayer<LayerDuplicate>("layer duplicate", [](Rng& r, Song&, auto& p) { p.dstSceneIndex = Pick(r, 0, 3); }),
      Drag<LayerDnD>("layer drag"),
      Drag<CellDnD>("cell drag"),
      OnTrack<CellCommitDecodedAudio>("decoded audio import", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        p.name = HeapBox<std::string>::make("import.wav");
        p.frames = 2205;
        p.channels = 2;
        p.sampleRate = 44100;
        // The sample count must equal frames times channels: 2205 * 2 = 4410. At 44100 Hz that is
        // 50 ms of constant signal.
        p.samples = HeapBox<std::vector<float>>::make(std::vector<float>(4410, 0.2f));
        p.sourcePath = HeapBox<std::string>::make("/tmp/import.wav");
      }),
      OnLayer<MidiClipSetNotes>(
          "MIDI notes",
          [](Rng& r, Song&, auto& p) {
            // Drawn once and used in both events, because a note-off ends only a note-on of the
            // same pitch.
            const uint8_t note = static_cast<uint8_t>(Pick(r, 40, 80));
            p.events = HeapBox<std::vector<MidiEvent>>::make(std::vector<MidiEvent>{
                {0x90, note, 100, 0}, {0x80, note, 0, static_cast<uint32_t>(Pick(r, 100, 5000))}});
            // The note starts at 0 and ends at 5000 at the latest, so both events lie well inside
            // the clip.
            p.lengthSamples = 88200;
          },
          true),
  };
  // Each entry pairs a command type with the reason it has no driver above. A command whose undo
  // comes to restore everything can move from here to the drivers.
  group.leftOut = {
      {Alt<SceneChainSetIds>(),
       "the chain cursor follows the step it stands on, and lands elsewhere when that step's id leaves the "
       "list; undo restores the ids, not the cursor (the chain's play position, which playback moves "
       "outside history too)"},
      {Alt<TrackSetSolo>(), kSoloReason},
      {Alt<TrackSolo>(), kSoloReason},
      {Alt<TrackUnsolo>(), kSoloReason},
  };
  return group;
}

}  // namespace tw::test
