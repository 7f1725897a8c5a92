// Import, commit and placement commands through the real command bus and core loop: files that
// cannot be read change nothing and give their slot back, decoded audio must have the shape it
// claims, and the layers that do arrive are recorded as one "Add Layer" step each; duplicate
// and spread build their copies from the source layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/commands/audio_import_decoder.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// Track ids in the rig. Both start out alike, and the fixture's constructor turns track 1 into the
// MIDI track.
constexpr int kAudioTrack = 0;
constexpr int kMidiTrack = 1;
constexpr int kScene = 1;

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A format-0 Standard MIDI File at 96 ticks per beat and 120 BPM: one note, eight beats long.
std::vector<uint8_t> EightBeatMidiFile() {
  const std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x64,
                                      0x60, 0x80, 0x3C, 0x00, 0x85, 0x20, 0xFF, 0x2F, 0x00};
  // The final length byte is taken from the track vector, so the events can be edited without
  // touching the header as long as the track stays below 256 bytes.
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                               static_cast<uint8_t>(track.size())};
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

CoreCommand ImportAudio(const std::string& path, int32_t track = kAudioTrack) {
  cmd::CellImportAudioFile p;
  p.trackId = track;
  p.sceneIndex = kScene;
  p.path = HeapBox<std::string>::make(path);
  return CoreCommand(p);
}

CoreCommand ImportMidi(const std::string& path, int32_t track = kMidiTrack) {
  cmd::CellImportMidiFile p;
  p.trackId = track;
  p.sceneIndex = kScene;
  p.path = HeapBox<std::string>::make(path);
  return CoreCommand(p);
}

// Counts the slots a new layer could take: null entries, and free ones that nobody has reserved.
// Comparing the count before and after a failed import shows whether its reservation was given
// back.
size_t TakeableSlots(const Scene& cell) {
  return static_cast<size_t>(std::count_if(cell.layers.begin(), cell.layers.end(),
                                           [](const Layer* l) { return !l || (l->slotFree && !l->slotReserved); }));
}

// A cell's vector also holds null and free slots, so its size says nothing about how many layers
// the cell has; tests count through this instead.
std::vector<Layer*> UsedLayers(const Scene& cell) {
  std::vector<Layer*> used;
  for (Layer* l : cell.layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

// Each test gets a fresh rig of two tracks by four scenes, a temporary directory and a readable
// tone.wav. Commands go in through the rig's bus, and the tests then compare cells, undo records,
// log text and the session fingerprint.
class AudioImportCommandsTest : public ::testing::Test {
 protected:
  AudioImportCommandsTest() {
    rig.song().get_track_by_id(kMidiTrack)->set_type(1);
    // Interleaved stereo: 8820 samples make 4410 frames, the length the import tests expect. The
    // writer is given the sample count, not the frame count.
    std::vector<float> stereo(2 * 4410, 0.25f);
    bool ok = false;
    WriteWavFile(wav().c_str(), 44100, stereo.data(), static_cast<int>(stereo.size()), 2, 0, &ok);
    EXPECT_TRUE(ok);
  }
  std::string wav() const { return (files.path() / "tone.wav").string(); }
  Scene& cell(int track, int scene = kScene) { return *rig.song().get_scene(track, scene); }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }
  // Posts the whole list before the loop runs, so the commands are handled in order within the
  // same run. An import's layer is expected in its cell when this returns, whereas a bare
  // loop().runPass() leaves the file still to be committed. A failed ASSERT_TRUE leaves only this
  // helper, not the calling test.
  void Run(std::initializer_list<CoreCommand> commands) {
    for (const CoreCommand& c : commands) ASSERT_TRUE(rig.post(c));
    rig.runPasses(1);
  }

  // Declared ahead of the rig, so it is destroyed after it and is still in place when the rig's
  // history lets go of the cells it retains.
  test::ScopedHistoryCellDiscarder discarder;
  test::CoreLoopRig rig{2, 4};
  test::ScopedTempDir files;
};

TEST_F(AudioImportCommandsTest, AnAudioFileBecomesALayerRecordedAsOneAdd) {
  Run({ImportAudio(wav())});
  const std::vector<Layer*> used = UsedLayers(cell(kAudioTrack));
  ASSERT_EQ(used.size(), 1u);
  ASSERT_NE(used[0]->clip, nullptr);
  EXPECT_EQ(used[0]->clip->frames, 4410);
  EXPECT_FLOAT_EQ(used[0]->StartPoint, 0.0f);
  // EndPoint is the last frame played, not one past it, so 4410 frames end at 4409.
  EXPECT_FLOAT_EQ(used[0]->EndPoint, 4409.0f);
  ASSERT_EQ(undo().size(), 1u);
  // A record names the step that undoes the edit, so adding a layer is stored as LayerRemove,
  // pointing at the layer to take out.
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::LayerRemove);
  EXPECT_EQ(undo().back().layer, used[0]);
}

TEST_F(AudioImportCommandsTest, TheFileIsReadOffTheCoreThreadAndOnlyCommittedByIt) {
  ASSERT_TRUE(rig.post(ImportAudio(wav())));
  rig.loop().runPass();
  EXPECT_TRUE(UsedLayers(cell(kAudioTrack)).empty()) << "the pass that took the command read the file itself";
  EXPECT_TRUE(undo().empty());
  // The import needs two passes with the read between them: the first hands the file to the
  // decoder, the second commits the result. Without this wait the second pass could run before the
  // decoder has finished.
  ASSERT_TRUE(rig.core().audioImportDecoder().waitIdle(std::chrono::seconds(30)));
  rig.loop().runPass();
  const std::vector<Layer*> used = UsedLayers(cell(kAudioTrack));
  ASSERT_EQ(used.size(), 1u);
  ASSERT_NE(used[0]->clip, nullptr);
  EXPECT_EQ(used[0]->clip->frames, 4410);
  EXPECT_EQ(undo().size(), 1u);
}

TEST_F(AudioImportCommandsTest, AFileReadWhileTheSessionWasReplacedIsDropped) {
  ASSERT_TRUE(rig.post(ImportAudio(wav())));
  rig.loop().runPass();
  // Changing the generation after the read was requested and before the commit pass stands for
  // loading another session, so the decoded result no longer belongs to the current one.
  rig.song().projectSessionGeneration.fetch_add(1);
  ASSERT_TRUE(rig.core().audioImportDecoder().waitIdle(std::chrono::seconds(30)));
  // Taken after the generation change, so any difference found later can only come from the pass
  // that should drop the import.
  const std::string before = rig.fingerprint();
  test::LogCapture log;
  rig.loop().runPass();
  EXPECT_NE(log.Finish().find("[DragDrop] import dropped: the session changed while the file was read: " + wav()),
            std::string::npos);
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
}

TEST_F(AudioImportCommandsTest, FilesThatCannotBeReadChangeNothingAndGiveTheSlotBack) {
  const std::vector<uint8_t> good = ReadBytes(wav());
  WriteBytes(files.path() / "empty.wav", {});
  std::filesystem::create_directories(files.path() / "folder.wav");
  // In the canonical WAV layout, 30 bytes break off inside the format chunk, while the 44 kept for
  // lying.wav hold the complete header without any samples.
  WriteBytes(files.path() / "truncated.wav", std::vector<uint8_t>(good.begin(), good.begin() + 30));
  WriteBytes(files.path() / "magic.wav", std::vector<uint8_t>(200, 'x'));
  std::vector<uint8_t> lying = std::vector<uint8_t>(good.begin(), good.begin() + 44);
  lying[22] = 0;  // zero channels, while the sizes still claim a full file
  lying[23] = 0;
  WriteBytes(files.path() / "lying.wav", lying);
  WriteBytes(files.path() / "song.mid", EightBeatMidiFile());
  // These fail at different points: missing.wav is never written, folder.wav exists but is a
  // directory, and song.mid is well formed but not audio. The rig is shared by all of them, so a
  // change left by one would also show up in the following checks.
  const char* names[] = {"missing.wav", "empty.wav", "folder.wav", "truncated.wav", "magic.wav", "lying.wav",
                         "song.mid"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string path = (files.path() / name).string();
    const std::string before = rig.fingerprint();
    // Counted separately from the fingerprint, so a slot that stays reserved after the failure is
    // caught directly.
    const size_t takeable = TakeableSlots(cell(kAudioTrack));
    test::LogCapture log;
    Run({ImportAudio(path)});
    EXPECT_NE(log.Finish().find("[DragDrop] ERROR importando clip: " + path), std::string::npos);
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(TakeableSlots(cell(kAudioTrack)), takeable);
    EXPECT_TRUE(undo().empty());
  }
}

TEST_F(AudioImportCommandsTest, AMidiFileOnAMidiTrackBecomesAMidiLayerSizedByItsBeats) {
  const std::filesystem::path path = files.path() / "song.mid";
  WriteBytes(path, EightBeatMidiFile());
  test::LogCapture log;
  Run({ImportMidi(path.string())});
  const std::vector<Layer*> used = UsedLayers(cell(kMidiTrack));
  ASSERT_EQ(used.size(), 1u);
  ASSERT_NE(used[0]->midi, nullptr);
  EXPECT_EQ(used[0]->clip, nullptr);
  // The note's on and off are the two events. Eight beats at four to the bar give the two bars
  // expected below.
  EXPECT_EQ(used[0]->midi->events.size(), 2u);
  EXPECT_DOUBLE_EQ(used[0]->OriginalBars, 2.0);
  EXPECT_DOUBLE_EQ(used[0]->OriginalBpm, 120.0);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::LayerRemove);
  EXPECT_NE(log.Finish().find("[DragDrop] MIDI import OK track=1 scene=1 events=2"), std::string::npos);
}

TEST_F(AudioImportCommandsTest, MidiImportsThatCannotBeMadeOnlyLog) {
  WriteBytes(files.path() / "song.mid", EightBeatMidiFile());
  WriteBytes(files.path() / "bad.mid", std::vector<uint8_t>(64, 'x'));
  // The first case uses a readable MIDI file, so only the track type can cause the refusal. The
  // other expected lines stop at "error=", which leaves the wording of the reason free.
  const struct {
    const char* name;
    std::string path;
    int32_t track;
    std::string line;
  } cases[] = {
      {"MIDI on an audio track", (files.path() / "song.mid").string(), kAudioTrack,
       "[DragDrop] MIDI import rejected: target track is not MIDI. trackId=0"},
      {"wrong magic", (files.path() / "bad.mid").string(), kMidiTrack,
       "[DragDrop] ERROR importando MIDI: " + (files.path() / "bad.mid").string() + " error="},
      {"missing", (files.path() / "none.mid").string(), kMidiTrack,
       "[DragDrop] ERROR importando MIDI: " + (files.path() / "none.mid").string() + " error="},
      {"audio file", wav(), kMidiTrack, "[DragDrop] ERROR importando MIDI: " + wav() + " error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rig.fingerprint();
    const size_t takeable = TakeableSlots(cell(c.track));
    test::LogCapture log;
    Run({ImportMidi(c.path, c.track)});
    EXPECT_NE(log.Finish().find(c.line), std::string::npos);
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(TakeableSlots(cell(c.track)), takeable);
    EXPECT_TRUE(undo().empty());
  }
}

// Decoded audio whose sample count does not match frames x channels used to be read past its
// end; it is refused now, in both the cell and the pool commit.
struct DecodedCase {
  const char* name;
  // Total over all channels: 100 stereo frames need 200.
  size_t samples;
  int32_t frames;
  int32_t channels;
  int32_t rate;
  bool accepted;
};

// The first two cases miss the required 200 samples by 100 in either direction. "no rate" and "no
// frames" do satisfy samples = frames x channels (200 = 100 x 2 and 0 = 0 x 2), so that comparison
// alone would let them through; rate and frames have to be checked for themselves.
const DecodedCase kDecodedCases[] = {
    {"short vector", 100, 100, 2, 44100, false},
    {"long vector", 300, 100, 2, 44100, false},
    {"no channels", 100, 100, 0, 44100, false},
    {"negative channels", 100, 100, -2, 44100, false},
    {"no rate", 200, 100, 2, 0, false},
    {"no frames", 0, 0, 2, 44100, false},
    {"stereo", 200, 100, 2, 44100, true},
    {"mono", 100, 100, 1, 48000, true},
};

TEST_F(AudioImportCommandsTest, DecodedAudioIsTakenOnlyWithTheShapeItClaims) {
  for (const DecodedCase& c : kDecodedCases) {
    SCOPED_TRACE(c.name);
    // A rig for each case keeps an accepted case's layer and clips out of the next one's totals,
    // which expect exactly two undo records and two pool clips.
    test::CoreLoopRig local{2, 4};
    Scene& target = *local.song().get_scene(kAudioTrack, kScene);
    const std::string before = local.fingerprint();
    const size_t takeable = TakeableSlots(target);

    cmd::CellCommitDecodedAudio cellCommit;
    cellCommit.trackId = kAudioTrack;
    cellCommit.sceneIndex = kScene;
    cellCommit.name = HeapBox<std::string>::make("take");
    cellCommit.samples = HeapBox<std::vector<float>>::make(c.samples, 0.5f);
    cellCommit.frames = c.frames;
    cellCommit.channels = c.channels;
    cellCommit.sampleRate = c.rate;
    cmd::ClipsPoolCommitDecodedAudio poolCommit;
    poolCommit.name = HeapBox<std::string>::make("pool take");
    poolCommit.samples = HeapBox<std::vector<float>>::make(c.samples, 0.5f);
    poolCommit.frames = c.frames;
    poolCommit.channels = c.channels;
    poolCommit.sampleRate = c.rate;
    test::LogCapture log;
    // The cell commit is posted first, and the checks on undo[0] and undo[1] rely on that order:
    // the layer's record, then the pool clip's.
    ASSERT_TRUE(local.post(CoreCommand(cellCommit)));
    ASSERT_TRUE(local.post(CoreCommand(poolCommit)));
    local.runPasses(1);
    const std::string text = log.Finish();
    const auto& undo = local.loop().history().undoStack();
    if (!c.accepted) {
      EXPECT_NE(text.find("[DragDrop] ERROR importando clip decodificado: take"), std::string::npos);
      // The log line above belongs to the cell commit; the unchanged fingerprint and empty undo
      // stack cover the pool commit as well.
      EXPECT_EQ(local.fingerprint(), before);
      EXPECT_EQ(TakeableSlots(target), takeable);
      EXPECT_TRUE(undo.empty());
      continue;
    }
    const std::vector<Layer*> used = UsedLayers(target);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->clip->frames, c.frames);
    EXPECT_EQ(used[0]->clip->channels, c.channels);
    ASSERT_EQ(undo.size(), 2u);
    EXPECT_EQ(undo[0].kind, SessionHistoryKind::LayerRemove);
    EXPECT_EQ(undo[1].kind, SessionHistoryKind::ClipRemove);
    // The layer's audio also goes into the pool, so the cell commit and the pool commit contribute
    // one clip each.
    EXPECT_EQ(local.song().clipPool.size(), 2u);
    EXPECT_NE(text.find("[DIAG] AudioImportCoreCommit scope=clipsPool samples=" + std::to_string(c.samples)),
              std::string::npos);
  }
}

TEST_F(AudioImportCommandsTest, APoolClipIsPlacedOnAnAudioTrackOnly) {
  Layer* source = test::AddAudioLayer(rig.song(), kAudioTrack, 0, 1000);
  ASSERT_NE(source, nullptr);
  const int32_t clipId = source->clip->id;
  auto place = [&](int32_t track, uint64_t generation) {
    cmd::ClipsPoolAddToCell p;
    p.clipId = clipId;
    p.trackId = track;
    p.sceneIndex = kScene;
    p.sessionGeneration = generation;
    return CoreCommand(p);
  };
  const uint64_t generation = rig.song().projectSessionGeneration.load();
  // Each placement has a single thing wrong: the first has the current generation but a MIDI
  // track, the second the audio track but a generation one ahead of the session's.
  Run({place(kMidiTrack, generation), place(kAudioTrack, generation + 1)});
  EXPECT_TRUE(UsedLayers(cell(kMidiTrack)).empty());
  EXPECT_TRUE(UsedLayers(cell(kAudioTrack)).empty());
  EXPECT_TRUE(undo().empty());

  Run({place(kAudioTrack, generation)});
  const std::vector<Layer*> used = UsedLayers(cell(kAudioTrack));
  ASSERT_EQ(used.size(), 1u);
  // Placing a pool clip shares it: both layers point at the same AudioClip and no second copy of
  // the audio is made.
  EXPECT_EQ(used[0]->clip, source->clip);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::LayerRemove);
}

TEST_F(AudioImportCommandsTest, ADuplicateCopiesTheLayersValuesIntoTheOtherCell) {
  Layer* source = test::AddAudioLayer(rig.song(), kAudioTrack, 0, 1000);
  ASSERT_NE(source, nullptr);
  source->Volume = 0.3f;
  source->StartPoint = 100.0f;
  source->EndPoint = 800.0f;
  source->TuneSemitones = 2.0;
  // The one value here that is not carried over as it stands: 5 on the source arrives as 1 on the
  // copy.
  source->MidiTailOverlapMode = 5;
  cmd::LayerDuplicate p;
  p.trackId = kAudioTrack;
  p.srcSceneIndex = 0;
  p.layerId = source->Id;
  p.dstSceneIndex = 3;
  Run({CoreCommand(p)});
  const std::vector<Layer*> used = UsedLayers(cell(kAudioTrack, 3));
  ASSERT_EQ(used.size(), 1u);
  const Layer& copy = *used[0];
  EXPECT_EQ(copy.clip, source->clip);
  EXPECT_FLOAT_EQ(copy.Volume, 0.3f);
  EXPECT_FLOAT_EQ(copy.StartPoint, 100.0f);
  EXPECT_FLOAT_EQ(copy.EndPoint, 800.0f);
  EXPECT_DOUBLE_EQ(copy.TuneSemitones, 2.0);
  EXPECT_EQ(copy.MidiTailOverlapMode, 1);
  // The name is built from the copy's own id and the scene pointer refers to the destination, so
  // neither is inherited from the source layer.
  EXPECT_EQ(copy.name, "Layer_" + std::to_string(copy.Id));
  EXPECT_EQ(copy.scene, &cell(kAudioTrack, 3));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().sceneIndex, 3);
}

CoreCommand DragLayer(int32_t layerId, int srcTrack, int srcScene, int dstTrack, int dstScene, bool copy) {
  cmd::LayerDnD p;
  p.srcTrackId = srcTrack;
  p.srcSceneIndex = srcScene;
  p.layerId = layerId;
  p.dstTrackId = dstTrack;
  p.dstSceneIndex = dstScene;
  p.copy = copy;
  return CoreCommand(p);
}

CoreCommand DragCell(int srcTrack, int srcScene, int dstTrack, int dstScene, bool copy) {
  cmd::CellDnD p;
  p.srcTrackId = srcTrack;
  p.srcSceneIndex = srcScene;
  p.dstTrackId = dstTrack;
  p.dstSceneIndex = dstScene;
  p.copy = copy;
  return CoreCommand(p);
}

// Sorting by address makes the comparison independent of which slot each layer landed in. Clips
// used by several layers are listed once per layer, so an extra copy is still noticed.
std::vector<AudioClip*> ClipsIn(const Scene& cell) {
  std::vector<AudioClip*> clips;
  for (const Layer* l : cell.layers) {
    if (l && !l->slotFree) clips.push_back(l->clip);
  }
  std::sort(clips.begin(), clips.end());
  return clips;
}

TEST_F(AudioImportCommandsTest, DraggedLayersAreCopiedOrMovedWithTheirUndoRecord) {
  Layer* source = test::AddAudioLayer(rig.song(), kAudioTrack, 0, 1000);
  ASSERT_NE(source, nullptr);
  // Kept on its own so the later checks can identify the audio without going through the source
  // layer, which the move takes out of its cell.
  AudioClip* clip = source->clip;

  Run({DragLayer(source->Id, kAudioTrack, 0, kAudioTrack, 0, false)});
  EXPECT_TRUE(undo().empty()) << "a move onto its own cell changes nothing";

  Run({DragLayer(source->Id, kAudioTrack, 0, kMidiTrack, 2, true)});
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 0)), std::vector<AudioClip*>{clip});
  EXPECT_EQ(ClipsIn(cell(kMidiTrack, 2)), std::vector<AudioClip*>{clip});
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::LayerRemove);

  // The copy before this left the source where it was, so the same layer id can still be dragged
  // from scene 0.
  Run({DragLayer(source->Id, kAudioTrack, 0, kAudioTrack, 3, false)});
  EXPECT_TRUE(ClipsIn(cell(kAudioTrack, 0)).empty());
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 3)), std::vector<AudioClip*>{clip});
  ASSERT_EQ(undo().size(), 2u);
  // A move alters two cells, so its record retains both as they were before; the copy only needed
  // the removal of the added layer.
  const SessionHistoryAction& move = undo().back();
  EXPECT_EQ(move.kind, SessionHistoryKind::CellPairRestore);
  ASSERT_TRUE(move.retainedCell && move.retainedOtherCell);
  EXPECT_EQ(ClipsIn(*move.retainedCell), std::vector<AudioClip*>{clip}) << "the source cell as it was";
  EXPECT_TRUE(ClipsIn(*move.retainedOtherCell).empty()) << "the destination cell as it was";
}

TEST_F(AudioImportCommandsTest, DraggedCellsSwapOnAMoveAndReplaceOnACopy) {
  AudioClip* a = test::AddAudioLayer(rig.song(), kAudioTrack, 0, 1000)->clip;
  AudioClip* b = test::AddAudioLayer(rig.song(), kAudioTrack, 0, 500)->clip;
  AudioClip* c = test::AddAudioLayer(rig.song(), kAudioTrack, 2, 700)->clip;
  // The two clips may lie in memory in either order, so the expected list is sorted the same way
  // as ClipsIn sorts its result.
  const std::vector<AudioClip*> ab = [&] {
    std::vector<AudioClip*> v{a, b};
    std::sort(v.begin(), v.end());
    return v;
  }();

  Run({DragCell(kAudioTrack, 0, kAudioTrack, 2, false)});
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 0)), std::vector<AudioClip*>{c});
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 2)), ab);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::CellPairRestore);

  // The swap has put a and b in scene 2, so this copies them back over c in scene 0 and leaves the
  // source alone. Only the destination changes, hence CellRestore with one retained cell.
  Run({DragCell(kAudioTrack, 2, kAudioTrack, 0, true)});
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 0)), ab) << "the copy replaces the destination's content";
  EXPECT_EQ(ClipsIn(cell(kAudioTrack, 2)), ab);
  ASSERT_EQ(undo().size(), 2u);
  const SessionHistoryAction& copy = undo().back();
  EXPECT_EQ(copy.kind, SessionHistoryKind::CellRestore);
  ASSERT_NE(copy.retainedCell, nullptr);
  EXPECT_EQ(ClipsIn(*copy.retainedCell), std::vector<AudioClip*>{c}) << "what the copy replaced";

  const std::string before = rig.fingerprint();
  // Scene 1 was never filled, the second drag has the same source and destination, and track 9 is
  // not in the rig. Handled together, the three must add no undo record to the two already there.
  Run({DragCell(kAudioTrack, 1, kAudioTrack, 0, false), DragCell(kAudioTrack, 0, kAudioTrack, 0, true),
       DragCell(kAudioTrack, 0, 9, 0, false)});
  EXPECT_EQ(rig.fingerprint(), before) << "an empty source, the same cell or a missing track change nothing";
  EXPECT_EQ(undo().size(), 2u);
}

// A drop that brings the first material to a track joins the live scene while the transport
// plays: at once in an immediate mode, on the next bar in a bar-quantised one.
TEST_F(AudioImportCommandsTest, DropOntoAnIdleTrackJoinsTheLiveScene) {
  struct Case {
    const char* name;
    bool cellDrag;
    int32_t quantizeMode;
    bool transportRunning;
    // The drops below all go to scene 2, so 3 is the case where the destination is not the live
    // scene.
    int32_t liveScene;
    bool destinationHeldMaterial;
    bool playing;    // started at once
    bool triggered;  // queued for the next bar
  };
  const Case cases[] = {
      {"layer, immediate mode", false, 0, true, 2, false, true, false},
      {"cell copy, immediate mode", true, 0, true, 2, false, true, false},
      {"layer, bar-quantised", false, 1, true, 2, false, false, true},
      {"cell move, bar-quantised", true, 2, true, 2, false, false, true},
      {"transport stopped", false, 0, false, 2, false, false, false},
      {"not the live scene", true, 0, true, 3, false, false, false},
      {"track already held material", false, 0, true, 2, true, false, false},
  };
  // Every case adds its own pair of tracks, 10 and 11, then 12 and 13, so playing or queued state
  // left on one case's destination cannot affect the next.
  int32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song& song = rig.song();
    const int32_t from = id++;
    const int32_t to = id++;
    Track* destination = nullptr;
    {
      std::lock_guard lock(song.structureMutex);
      song.add_track(from, 0, 0, false);
      destination = song.add_track(to, 0, c.quantizeMode, false);
    }
    Layer* source = test::AddAudioLayer(song, from, 0, 1000);
    ASSERT_NE(source, nullptr);
    // This goes into scene 0 rather than the drop's target: scene 2 still ends up with one clip,
    // but the track is no longer without material and must not be started.
    if (c.destinationHeldMaterial) test::AddAudioLayer(song, to, 0, 300);
    song.transportRunning.store(c.transportRunning);
    song.currentScene = c.liveScene;
    // Cell drags copy unless the mode is 2, which only the "cell move" case uses; layer drags are
    // copies in every case.
    Run({c.cellDrag ? DragCell(from, 0, to, 2, c.quantizeMode != 2) : DragLayer(source->Id, from, 0, to, 2, true)});
    ASSERT_EQ(ClipsIn(cell(to, 2)).size(), 1u) << "the drop itself happened";
    EXPECT_EQ(destination->isPlaying.load(), c.playing);
    EXPECT_EQ(static_cast<bool>(destination->isTriggeredForPlaying), c.triggered);
    // The track already points at scene 2 while its start is merely queued; if it neither starts
    // nor queues, it stays at scene 0.
    EXPECT_EQ(destination->currentSceneIndex, c.playing || c.triggered ? 2 : 0);
    size_t starts = 0;
    {
      std::lock_guard lock(song.timedActionMutex);
      for (const TimedAction* a : song.timedActions) {
        // Matching track and scene ignores any start still queued for an earlier case's
        // destination.
        starts += (a->type == TimedAction::StartPlaying && a->trackId == to && a->scene == 2) ? 1 : 0;
      }
    }
    EXPECT_EQ(starts, c.triggered ? 1u : 0u);
    song.transportRunning.store(false);
  }
}

// A spread cuts the source's region into slices of bars, one per following cell.
struct SpreadCase {
  const char* name;
  int32_t sourceScene;
  // When set, the slice length comes from the cells available instead of barsPerSlice. From scene
  // 1 of four there are three cells, the source's included, so 6 bars are cut into slices of 2.
  bool overFollowingCells;
  double barsPerSlice;
  double sourceBars;
  std::vector<double> sliceBars;  // empty: nothing changes
  bool occupySecondDestination;
};

TEST(AudioImportSpreadTest, SlicesFollowTheBarsAndNeedEmptyCells) {
  // Ten bars cut by 4 leave a shorter last slice of 2. Cutting them by 1 from scene 2 would need
  // ten cells where only two remain, so the whole spread is refused rather than shortened.
  const SpreadCase cases[] = {
      {"by 4 bars of 10", 0, false, 4.0, 10.0, {4.0, 4.0, 2.0}, false},
      {"over the following cells", 1, true, 0.0, 6.0, {2.0, 2.0, 2.0}, false},
      {"second destination holds a layer", 0, false, 4.0, 10.0, {}, true},
      {"more slices than cells", 2, false, 1.0, 10.0, {}, false},
      {"no slice length", 0, false, 0.0, 10.0, {}, false},
  };
  for (const SpreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedHistoryCellDiscarder discarder;
    test::CoreLoopRig rig{1, 4};
    Layer* source = test::AddAudioLayer(rig.song(), 0, c.sourceScene, 10000);
    ASSERT_NE(source, nullptr);
    source->OriginalBars = c.sourceBars;
    // With the selection off, the entire clip of 10000 frames is the region to cut; the slices are
    // expected to have it on, each limited to its own part.
    source->UseSelection = false;
    if (c.occupySecondDestination) {
      // The source's cell takes the first slice, so two scenes further on is the second
      // destination, where the 2-bar remainder would have gone.
      ASSERT_NE(test::AddAudioLayer(rig.song(), 0, c.sourceScene + 2, 10), nullptr);
    }
    const std::string before = rig.fingerprint();
    cmd::LayerSpread p;
    p.trackId = 0;
    p.sceneIndex = c.sourceScene;
    p.layerId = source->Id;
    p.overFollowingCells = c.overFollowingCells;
    p.barsPerSlice = c.barsPerSlice;
    ASSERT_TRUE(rig.post(CoreCommand(p)));
    rig.runPasses(1);
    const auto& undo = rig.loop().history().undoStack();
    if (c.sliceBars.empty()) {
      EXPECT_EQ(rig.fingerprint(), before);
      EXPECT_TRUE(undo.empty());
      continue;
    }
    // End points are inclusive, so each slice starts one frame after the previous end; -1 makes
    // the first one start at frame 0. For 4, 4 and 2 bars of 1000 frames each, the slices are 0 to
    // 3999, 4000 to 7999 and 8000 to 9999.
    double previousEnd = -1.0;
    for (size_t i = 0; i < c.sliceBars.size(); ++i) {
      const std::vector<Layer*> used = UsedLayers(*rig.song().get_scene(0, c.sourceScene + static_cast<int>(i)));
      ASSERT_EQ(used.size(), 1u) << "slice " << i;
      const Layer& slice = *used[0];
      EXPECT_EQ(slice.clip, source->clip);
      EXPECT_TRUE(slice.UseSelection);
      EXPECT_DOUBLE_EQ(slice.PlaybackBars.load(), c.sliceBars[i]) << "slice " << i;
      EXPECT_FLOAT_EQ(slice.StartPoint, static_cast<float>(previousEnd + 1.0)) << "slices are contiguous";
      previousEnd = slice.EndPoint;
    }
    // Ending on the clip's last frame shows that no audio is lost at the tail, even where the bars
    // do not divide the frames evenly, as with 10000 frames over 6 bars.
    EXPECT_FLOAT_EQ(static_cast<float>(previousEnd), 9999.0f);
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo.back().kind, SessionHistoryKind::TrackCellsRestore);
    // One record undoes the entire spread and retains all four of the track's cells, including any
    // the slices did not reach.
    EXPECT_EQ(undo.back().retainedCells.size(), 4u);
  }
}

}  // namespace
}  // namespace tw
