// The mapping locks under load: a render thread fires buttons (track, scene and continuous
// actions) while UI threads add, edit, import and learn, and another thread replaces the whole
// list as an undo does. Nothing may free a mapping the render is running, no two threads may
// deadlock over the structure and mapping locks, and messages of skipped blocks fire later.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus/ui_buses.h"
#include "midimap/midi_map_files.h"
#include "midimap/midimap_test_song.h"
#include "session/song/midi_mapping_labels.h"

namespace tw {
namespace {

// Edit results go unchecked, since another thread may already have removed the mapping. The test
// passes when every thread ends and the render got at least one block through.
TEST(MidiMapConcurrencyTest, EditsImportsLearnsAndUndoWhileTheRenderFiresTheButtons) {
  test::MidiMapSong s;
  CreateUiBuses();
  s.song->set_selected_track(s.song->tracks[0], true);
  s.add(s.make(-1, "MUTE", "note", 60, 0));
  s.add(s.make(-1, "SCENE_NEXT", "note", 61, 0));
  s.add(s.make(0, "PLAY_SONG", "cc", 20, 0, "single"));
  s.add(s.make(0, "VOLUME", "cc", 7, 0, "legacy", "expression"));
  std::atomic<bool> stop{false};
  std::atomic<int> rendered{0};

  std::thread render([&] {
    int64_t ns = 1'000'000'000;
    MidiRemoteMessage m[4];
    const uint8_t status[4] = {0x90, 0x90, 0xB0, 0xB0};
    const uint8_t data1[4] = {60, 61, 20, 7};
    do {  // at least one block, however late this thread starts
      for (int i = 0; i < 4; ++i) {
        m[i].status = status[i];
        m[i].data1 = data1[i];
        // The value follows the block count, so presses and releases alternate: the first block
        // sends 0, which on a note-on means release, the second 127.
        m[i].data2 = static_cast<uint8_t>(rendered.load() % 2 ? 127 : 0);
        m[i].port = 0;
        m[i].timeMicros = static_cast<uint64_t>(ns / 1000);
      }
      s.song->process_remote_midi_block(m, 4, ns);
      ns += 1'333'333;
      rendered.fetch_add(1);
    } while (!stop.load());
  });
  std::thread editor([&] {
    for (int i = 0; i < 300; ++i) {
      // Held for the whole pass, so a thread that takes the lock sees these four calls as one
      // change.
      MidiMappingLock lock(*s.song);
      s.song->add_midi_mapping(-1, "SOLO", "momentary", "std", 62, 0);
      s.song->update_midi_control_gesture(0, "PLAY_SONG", i % 2 ? "double" : "single");
      s.song->update_midi_control_note(-1, "MUTE", 60, i % 3, nullptr, nullptr);
      s.song->delete_midi_mapping(-1, "SOLO");
    }
  });
  std::thread importer([&] {
    for (int i = 0; i < 100; ++i) {
      std::vector<std::unique_ptr<MidiMapping>> read;
      read.push_back(s.make(-1, "STOP_SONG", "note", 63, 0));
      MidiMapImportCounts counts;
      ApplyMidiMapImport(s.song.get(), read, true, counts);
      // Learning is armed, flushed, cancelled and flushed again without this thread holding the
      // mapping lock, so edits by the others can fall between any two of these calls.
      s.song->start_midi_learn(-1, "PAUSE_SONG", 1, "momentary", "legacy");
      s.song->flush_pending_midi_learn_capture();
      s.song->cancel_midi_learn();
      s.song->flush_pending_midi_learn_capture();
      MidiMappingLock lock(*s.song);
      s.song->clear_midi_mappings(true);
      s.song->delete_midi_mapping(-1, "PAUSE_SONG");
    }
  });
  std::thread undo([&] {
    for (int i = 0; i < 100; ++i) {
      // The list is rebuilt from the snapshot without the lock held, so edits made meanwhile are
      // overwritten by the replacement.
      std::vector<MidiMappingSnapshot> snapshot;
      if (!CaptureMidiMappingSnapshot(s.song.get(), snapshot)) continue;
      std::vector<MidiMapping*> rebuilt;
      for (const MidiMappingSnapshot& r : snapshot) {
        auto* m = new MidiMapping();
        // A track mapping always goes back to track 0, which is enough because this test puts
        // track mappings on no other track.
        m->ParentTrack = r.track != nullptr ? 0 : -1;
        m->CtrlType = r.ctrlType;
        m->status = r.status;
        m->Note = r.note;
        m->Channel = r.channel;
        m->setGesture(r.gesture);
        s.song->update_midi_control_name(m, r.name);
        rebuilt.push_back(m);
      }
      // The song takes over the raw pointers here; this thread never deletes them.
      s.song->replace_midi_mappings(rebuilt, false);
    }
  });
  editor.join();
  importer.join();
  undo.join();
  // The render stops only after the three editing threads are done, so blocks keep coming for as
  // long as the list changes.
  stop.store(true);
  render.join();
  EXPECT_GT(rendered.load(), 0);
  DestroyUiBuses();
}

TEST(MidiMapConcurrencyTest, MessagesOfSkippedBlocksFireOnceTheEditEnds) {
  test::MidiMapSong s;
  auto vol = s.make(-1, "VOLUME", "cc", 7, 0, "legacy", "expression");
  std::atomic<int> values{0};
  vol->setValueCallback([&values](double) { values.fetch_add(1); });
  s.add(std::move(vol));
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread editor([&] {
    MidiMappingLock lock(*s.song);
    // Set once the lock is taken and awaited below, so the first block is certain to meet a held
    // lock.
    held.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  MidiRemoteMessage m;
  m.status = 0xB0;
  m.data1 = 7;
  m.data2 = 64;
  for (int block = 0; block < 5; ++block) s.song->process_remote_midi_block(&m, 1, block * 1'000'000);
  EXPECT_EQ(values.load(), 0);
  release.store(true);
  editor.join();
  // An empty block is enough to deliver what was kept: five messages give five calls although
  // their values are equal. The join has freed the lock, so this block adds nothing to the skip
  // count.
  s.song->process_remote_midi_block(nullptr, 0, 6'000'000);
  EXPECT_EQ(values.load(), 5);
  EXPECT_EQ(s.song->midiMappingPassesSkipped.load(), 5u);
}

}  // namespace
}  // namespace tw
