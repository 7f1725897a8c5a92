// MIDI clip note edits through the real command bus and core loop: the edited list installed,
// one undo step per command, and a layer that held audio recorded as its whole cell first.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/loop/core_loop.h"
#include "core/history/session_history.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/layer_material.h"

namespace tw {
namespace {

// Both indexes fit the fixture's rig of two tracks, where track 1 is the last one.
constexpr int kClipTrack = 1;
constexpr int kClipScene = 2;

// Builds an edit that replaces the whole note list and the length. The track is a parameter so
// that a test can aim at one that does not exist.
CoreCommand SetNotes(int32_t layerId, std::vector<MidiEvent> events, uint32_t length, bool resetPlayback = false,
                     int32_t track = kClipTrack) {
  cmd::MidiClipSetNotes p;
  p.trackId = track;
  p.sceneIndex = kClipScene;
  p.layerId = layerId;
  p.events = HeapBox<std::vector<MidiEvent>>::make(std::move(events));
  p.lengthSamples = length;
  p.resetPlayback = resetPlayback;
  return CoreCommand(p);
}

std::vector<MidiEvent> CurrentEvents(Layer& layer, uint32_t& length) {
  std::vector<MidiEvent> events;
  MidiClip::get_events(layer.midi, events, length);
  return events;
}

class MidiClipCommandsTest : public ::testing::Test {
 protected:
  // All commands are posted before the single pass, so several edits wait in the queue together
  // and are handled in the order given.
  void Run(std::initializer_list<CoreCommand> commands) {
    for (const CoreCommand& c : commands) ASSERT_TRUE(rig.post(c));
    rig.runPasses(1);
  }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }

  // Members are destroyed in reverse order, so the discarder declared ahead of the rig outlives it
  // and its history.
  test::ScopedHistoryCellDiscarder discarder;
  test::CoreLoopRig rig{2, 4};
};

TEST_F(MidiClipCommandsTest, NotesOnAMidiLayerBecomeItsEditedListWithOneStepPerCommand) {
  Layer* layer = test::AddMidiLayer(rig.song(), kClipTrack, kClipScene, {{0x90, 60, 100, 0}}, 4000);
  ASSERT_NE(layer, nullptr);
  // Two edits in one pass must not be merged: the second list wins in the layer, while the history
  // keeps both steps.
  Run({SetNotes(layer->Id, {{0x90, 64, 90, 10}, {0x80, 64, 0, 500}}, 8000),
       SetNotes(layer->Id, {{0x90, 67, 80, 20}}, 9000)});
  uint32_t length = 0;
  const std::vector<MidiEvent> events = CurrentEvents(*layer, length);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data1, 67);
  EXPECT_EQ(length, 9000u);
  ASSERT_EQ(undo().size(), 2u);
  for (const SessionHistoryAction& a : undo()) EXPECT_EQ(a.kind, SessionHistoryKind::MidiClipEvents);
  // The steps form a chain. The first goes from 1 event at length 4000 to 2 events, and the second
  // starts from those 2 events at length 8000, so undoing both leads back to the original note.
  EXPECT_EQ(undo()[0].oldMidiEvents.size(), 1u);
  EXPECT_EQ(undo()[0].oldMidiLength, 4000);
  EXPECT_EQ(undo()[0].newMidiEvents.size(), 2u);
  EXPECT_EQ(undo()[1].oldMidiEvents.size(), 2u);
  EXPECT_EQ(undo()[1].oldMidiLength, 8000);
}

// Notes set on a layer holding audio used to drop the audio with nothing to undo: the cell as
// it was is now recorded first, holding the audio layer.
TEST_F(MidiClipCommandsTest, NotesOnAnAudioLayerRecordItsCellHoldingTheAudioFirst) {
  Layer* layer = test::AddAudioLayer(rig.song(), kClipTrack, kClipScene, 2000);
  ASSERT_NE(layer, nullptr);
  // The pointer is kept because the command clears layer->clip; it is later compared to find the
  // same clip in the recorded cell.
  AudioClip* audio = layer->clip;
  const uint64_t revision = rig.song().editRevision.load();
  Run({SetNotes(layer->Id, {{0x90, 60, 100, 0}}, 4000)});
  EXPECT_EQ(layer->clip, nullptr);
  ASSERT_NE(layer->midi, nullptr);
  ASSERT_EQ(undo().size(), 1u) << "the cell record only: there was no MIDI state to return to";
  const SessionHistoryAction& cell = undo().back();
  EXPECT_EQ(cell.kind, SessionHistoryKind::CellRestore);
  EXPECT_EQ(cell.trackId, kClipTrack);
  EXPECT_EQ(cell.sceneIndex, kClipScene);
  ASSERT_NE(cell.retainedCell, nullptr);
  int heldAudio = 0;
  // Null entries and free slots are skipped before the clip is compared. Exactly one match means
  // the audio was kept by the very same object and not listed twice.
  for (const Layer* l : cell.retainedCell->layers) {
    if (l && !l->slotFree && l->clip == audio) ++heldAudio;
  }
  EXPECT_EQ(heldAudio, 1);
  EXPECT_GT(rig.song().editRevision.load(), revision);
}

TEST_F(MidiClipCommandsTest, NotesOnAnEmptyUsedSlotMakeAMidiLayerWithoutHistory) {
  Layer* layer = nullptr;
  {
    // The song's structure is changed under its mutex, and the inner block releases it before
    // Run() starts a core pass.
    std::lock_guard lock(rig.song().structureMutex);
    layer = rig.song().get_scene(kClipTrack, kClipScene)->add_layer();
  }
  ASSERT_NE(layer, nullptr);
  Run({SetNotes(layer->Id, {{0x90, 60, 100, 0}}, 4000, true)});
  ASSERT_NE(layer->midi, nullptr);
  uint32_t length = 0;
  EXPECT_EQ(CurrentEvents(*layer, length).size(), 1u);
  // The slot held neither audio nor MIDI, so there is no earlier content for a history step to
  // bring back.
  EXPECT_TRUE(undo().empty());
}

TEST_F(MidiClipCommandsTest, AnUnknownTargetChangesNothing) {
  Layer* layer = test::AddMidiLayer(rig.song(), kClipTrack, kClipScene, {{0x90, 60, 100, 0}}, 4000);
  ASSERT_NE(layer, nullptr);
  const std::string before = rig.fingerprint();
  // The first command names a layer id that is not in the cell, the second a track beyond the
  // rig's two. Both carry an empty list, so a command that reached the layer by mistake would wipe
  // its one note and fail the last check.
  Run({SetNotes(layer->Id + 7, {}, 10), SetNotes(layer->Id, {}, 10, false, 9)});
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
  uint32_t length = 0;
  EXPECT_EQ(CurrentEvents(*layer, length).size(), 1u);
}

}  // namespace
}  // namespace tw
