// The random history test's edits of imports, clip pool, spreads, recorded layers, take edits and the track layer undo.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bus/ui_buses.h"
#include "core/history/history_random_drivers.h"
#include "session/media/audio_file.h"
#include "support/take_supply.h"

namespace tw::test {
namespace {

// The rig points LOCALAPPDATA into its own temporary folder: the files to import live there and
// go with the rig.
std::string FileInRig(const char* name) { return (std::filesystem::path(std::getenv("LOCALAPPDATA")) / name).string(); }

constexpr const char* kStereoWav = "material_stereo.wav";
constexpr const char* kMonoWav = "material_mono.wav";
constexpr const char* kMidiFile = "material_notes.mid";
constexpr const char* kDamagedMidiFile = "material_damaged.mid";
// WriteFiles() never creates this one, so an import of it has to fail on opening.
constexpr const char* kMissingFile = "material_missing.wav";

// A format-0 Standard MIDI File at 96 ticks per beat and 100 BPM: two notes over four beats.
std::vector<char> FourBeatMidiFile() {
  const std::vector<char> track = {0x00, char(0xFF), 0x51, 0x03, 0x09, 0x27, char(0xC0), 0x00, char(0x90), 0x3C, 0x64,
                                   0x60, char(0x80),  0x3C, 0x00, 0x00, char(0x90), 0x40, 0x64, 0x60, char(0x80), 0x40,
                                   0x00, char(0x81),  0x40, char(0xFF), 0x2F, 0x00};
  // The track length is a four-byte field with its high byte first. Just the last byte is filled
  // from track.size(), 28 here, so a track longer than 255 bytes would need the other bytes too.
  std::vector<char> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                            static_cast<char>(track.size())};
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

// Called from the group's setup, before any driver names a file.
void WriteFiles() {
  bool ok = false;
  const std::vector<float> stereo(2 * 3000, 0.3f);
  // The count passed is samples over all channels, not frames: 3000 stereo frames are 6000 values.
  WriteWavFile(FileInRig(kStereoWav).c_str(), 44100, stereo.data(), static_cast<int>(stereo.size()), 2, 1, &ok);
  EXPECT_TRUE(ok);
  std::vector<float> mono(5000);
  // A ramp from 0 to 0.99 that repeats every 100 samples, so material taken from a different
  // offset has different content, unlike the constant stereo file.
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i % 100) / 100.0f;
  WriteWavFile(FileInRig(kMonoWav).c_str(), 44100, mono.data(), static_cast<int>(mono.size()), 1, 1, &ok);
  EXPECT_TRUE(ok);
  const std::vector<char> midi = FourBeatMidiFile();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when the function returns.
  std::ofstream(FileInRig(kMidiFile), std::ios::binary).write(midi.data(), static_cast<std::streamsize>(midi.size()));
  // Begins with the right tag, so a reader that checks only the first bytes would accept it.
  std::ofstream(FileInRig(kDamagedMidiFile), std::ios::binary) << "MThd but nothing after";
}

// A file a page could name: mostly a good one, now and then one that cannot be read.
std::string AudioFile(Rng& rng) {
  const int which = Pick(rng, 0, 5);
  // Of the six draws, 0 gives the missing file, 2 and 4 the mono one, and 1, 3 and 5 the stereo
  // one.
  return FileInRig(which == 0 ? kMissingFile : which % 2 == 0 ? kMonoWav : kStereoWav);
}

// Returns ids instead of pointers, since the lock ends with the function. The predicate runs with
// structureMutex held. Empty slots and return tracks are left out.
std::vector<int32_t> TrackIdsWhere(Song& song, const std::function<bool(const Track&)>& keep) {
  std::lock_guard lock(song.structureMutex);
  std::vector<int32_t> ids;
  for (Track* t : song.tracks) {
    if (t && !t->is_return_track() && keep(*t)) ids.push_back(t->id);
  }
  return ids;
}

bool IsMidi(const Track& t) { return t.type.load() == 1; }
bool IsAudio(const Track& t) { return t.type.load() == 0; }

// A MIDI track most of the time, any track now and then (the handlers refuse the others).
std::optional<int32_t> MostlyMidiTrack(Rng& rng, Song& song) {
  // One draw in four takes any track. The result may be empty, in which case the callers make no
  // edit.
  if (Pick(rng, 0, 3) == 0) return Any(rng, TrackIds(song));
  return Any(rng, TrackIdsWhere(song, IsMidi));
}

struct Take {
  int32_t trackId;
  int32_t clipId;
};

// Pairs each clip id with its track, because the take commands need both.
std::vector<Take> Takes(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::vector<Take> takes;
  for (Track* t : song.tracks) {
    if (!t) continue;
    for (int32_t clipId : t->rmTakeClipIds) takes.push_back({t->id, clipId});
  }
  return takes;
}

std::vector<int32_t> PoolClipIds(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::vector<int32_t> ids;
  for (const AudioClip* clip : song.clipPool) {
    if (clip) ids.push_back(clip->id);
  }
  return ids;
}

// Takes the finalisation a stopped recording posted off the command bus, leaving the rest there.
std::optional<CoreCommand> TakeFinalizeCommand() {
  // The bus can only be read by popping, so the function empties it, keeps the first finalisation
  // and puts everything else back. An empty result means that there was no bus or no such command
  // on it.
  std::optional<CoreCommand> finalize;
  std::vector<CoreCommand> others;
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  if (!bus) return finalize;
  // The command is reset after every round, so each pop starts from a blank one.
  for (CoreCommand command; bus->tryPop(command); command = CoreCommand{}) {
    if (!finalize && command.getIf<cmd::FinalizeRecordedLayer>()) {
      finalize = command;
    } else {
      others.push_back(command);
    }
  }
  for (CoreCommand& command : others) {
    // Put back in the order they were popped. A command the bus refuses has no other owner by now,
    // so its payload is released here.
    if (!bus->tryPush(command)) ReleaseCoreCommand(command);
  }
  return finalize;
}

// A take recorded on an audio track's current cell the way the engine block records it: the
// track starts recording, its input is captured block by block, and the stop posts the command
// that finalises the new layer. That command is the edit.
Driver RecordedTake() {
  return {"recorded take", Alt<cmd::FinalizeRecordedLayer>(), [](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            // Record-monitor tracks are left out here; their takes come from the group's setup.
            const auto id = Any(rng, TrackIdsWhere(song, [](const Track& t) { return IsAudio(t) && !t.is_record_monitor(); }));
            Track* track = id ? song.get_track_by_id(*id) : nullptr;
            // A track that is already recording is left alone, so every run of the driver starts a
            // take of its own.
            if (!track || track->isRecording.load()) return std::nullopt;
            track->record();
            if (!track->get_current_scene()) return std::nullopt;
            Scene* cell = track->get_current_scene();
            Layer* take = nullptr;
            for (Layer* l : cell->layers) {
              // record() does not hand the new layer over, so it is found by its flag.
              if (l && l->recording) take = l;
            }
            if (!take) return std::nullopt;
            constexpr int kBlock = 256;
            std::vector<float> input(kBlock);
            // Points into input, which is refilled in place for each block and must not be resized
            // inside the loop.
            const float* channels[1] = {input.data()};
            const int map[1] = {0};
            // One to six blocks, so a take has 256 to 1536 frames.
            const int blocks = Pick(rng, 1, 6);
            for (int b = 0; b < blocks; ++b) {
              // A ramp of 64 samples. As 256 is a multiple of 64, it runs on across the block
              // borders without a jump.
              for (int i = 0; i < kBlock; ++i) input[static_cast<size_t>(i)] = static_cast<float>((b * kBlock + i) % 64) / 64.0f;
              take->capture_input(channels, map, 1, 1, kBlock);
              // The playhead is moved by hand, one block after each capture, and the take is
              // serviced before the next block arrives.
              take->playhead += static_cast<float>(kBlock);
              test::ServiceTakeAndCatchUp(*take);
            }
            track->stop_recording();
            // Has to follow stop_recording(), which posts the command. If none was posted the
            // result is empty and there is no edit.
            return TakeFinalizeCommand();
          }};
}

}  // namespace

// Joins the drivers with the setup that supplies their files and takes. A fill that returns false
// makes no edit, which is how a driver passes when the song has no fitting track, clip or take.
DriverGroup MaterialDrivers() {
  using namespace cmd;
  DriverGroup group;
  group.drivers = {
      OnTrack<TrackUndo>("track undo", [](Rng&, Song&, auto&) {}),
      OnTrack<TrackRedo>("track redo", [](Rng&, Song&, auto&) {}),
      OnTrack<TrackSpreadLastLayer>("track spread last layer", [](Rng&, Song&, auto&) {}),
      OnSong<CellAddEmptyMidiLayer>("empty MIDI layer", [](Rng& r, Song& song, auto& p) {
        const auto id = MostlyMidiTrack(r, song);
        if (!id) return false;
        p.trackId = *id;
        p.sceneIndex = AnyScene(r, song);
        const int bars = Pick(r, 0, 9);
        // Draws 1 to 8 are whole bars. The two ends stand for odd input: 0 becomes not-a-number
        // and 9 becomes half a bar.
        p.bars = bars == 0 ? std::numeric_limits<double>::quiet_NaN() : bars == 9 ? 0.5 : bars;
        return true;
      }),
      OnTrack<CellImportAudioFile>("audio file import", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        p.path = HeapBox<std::string>::make(AudioFile(r));
      }),
      OnSong<CellImportMidiFile>("MIDI file import", [](Rng& r, Song& song, auto& p) {
        const auto id = MostlyMidiTrack(r, song);
        if (!id) return false;
        p.trackId = *id;
        p.sceneIndex = AnyScene(r, song);
        // One import in five names the damaged file.
        p.path = HeapBox<std::string>::make(FileInRig(Pick(r, 0, 4) == 0 ? kDamagedMidiFile : kMidiFile));
        return true;
      }),
      OnSong<CellCommitDecodedMidi>("decoded MIDI import", [](Rng& r, Song& song, auto& p) {
        const auto id = MostlyMidiTrack(r, song);
        if (!id) return false;
        p.trackId = *id;
        p.sceneIndex = AnyScene(r, song);
        p.path = HeapBox<std::string>::make(FileInRig(kMidiFile));
        const uint8_t note = static_cast<uint8_t>(Pick(r, 36, 84));
        // Set before the events, whose note-off is placed at half of it: a length of 11025 puts it
        // at 5512. The longest draw is 88200 samples.
        p.lengthSamples = static_cast<uint32_t>(Pick(r, 1, 8) * 11025);
        p.events = HeapBox<std::vector<MidiEvent>>::make(
            std::vector<MidiEvent>{{0x90, note, 90, 0}, {0x80, note, 0, p.lengthSamples / 2}});
        // Drawn apart from the length in samples, so the two need not agree and the beats may be
        // 0. The tempo below is 0 in half of the draws.
        p.lengthBeats = Pick(r, 0, 16);
        p.bpm = Pick(r, 0, 1) == 0 ? 0.0 : Pick(r, 80, 160);
        return true;
      }),
      OnLayer<LayerSpread>("layer spread", [](Rng& r, Song&, auto& p) {
        p.overFollowingCells = Coin(r);
        p.barsPerSlice = 0.25 * Pick(r, 1, 4);
      }),
      RecordedTake(),
      OnSong<ClipsPoolAdd>("pool file import", [](Rng& r, Song&, auto& p) {
        p.path = HeapBox<std::string>::make(AudioFile(r));
        return true;
      }),
      OnSong<ClipsPoolCommitDecodedAudio>("decoded pool import", [](Rng& r, Song&, auto& p) {
        p.channels = Pick(r, 1, 2);
        p.frames = Pick(r, 1, 4) * 1000;
        p.sampleRate = 44100;
        // The buffer needs frames times channels values, so both are set first: 4000 stereo frames
        // give 8000 values, all at one level.
        p.samples = HeapBox<std::vector<float>>::make(
            std::vector<float>(static_cast<size_t>(p.frames * p.channels), Level(r)));
        p.name = HeapBox<std::string>::make("pool.wav");
        p.sourcePath = HeapBox<std::string>::make("/tmp/pool.wav");
        return true;
      }),
      OnSong<ClipsPoolAddToCell>("pool clip to cell", [](Rng& r, Song& song, auto& p) {
        const auto clip = Any(r, PoolClipIds(song));
        const auto id = Any(r, TrackIds(song));
        if (!clip || !id) return false;
        p.clipId = *clip;
        p.trackId = *id;
        p.sceneIndex = AnyScene(r, song);
        // Read when the edit is made, so the command belongs to the session that is open at that
        // moment.
        p.sessionGeneration = song.projectSessionGeneration.load();
        return true;
      }),
      OnSong<RmTakeDelete>("take delete", [](Rng& r, Song& song, auto& p) {
        const auto take = Any(r, Takes(song));
        if (!take) return false;
        p.trackId = take->trackId;
        p.clipId = take->clipId;
        return true;
      }),
      OnSong<RmTakePromoteToCell>("take promote", [](Rng& r, Song& song, auto& p) {
        const auto take = Any(r, Takes(song));
        const auto to = Any(r, TrackIds(song));
        if (!take || !to) return false;
        p.sourceTrackId = take->trackId;
        p.clipId = take->clipId;
        p.targetTrackId = *to;
        // The upper bound is included, so the draw can be sceneCount itself: with four scenes it
        // runs from 0 to 4.
        p.targetSceneId = Pick(r, 0, song.sceneCount);
        return true;
      }),
  };
  group.setup = [](CoreLoopRig& rig) {
    WriteFiles();
    // Takes on the record-monitor tracks, as finished captures leave them.
    for (const int32_t id : TrackIdsWhere(rig.song(), [](const Track& t) { return t.is_record_monitor(); })) {
      std::lock_guard lock(rig.song().structureMutex);
      for (int take = 1; take <= 3; ++take) {
        // Takes of 1000, 2000 and 3000 frames at levels 0.1, 0.2 and 0.3, so one cannot pass for
        // another.
        const int frames = 1000 * take;
        AudioClip* clip = rig.song().create_AudioClip(std::vector<float>(static_cast<size_t>(frames), 0.1f * take), 1,
                                                      frames, 44100, -1);
        // Takes() reads this list, so the delete and promote drivers have something to pick from
        // the start.
        rig.song().get_track_by_id(id)->rmTakeClipIds.push_back(clip->id);
      }
    }
  };
  return group;
}

}  // namespace tw::test
