// Hand-offs between threads in the session model: the published track list, the layer playback
// snapshots, a MIDI clip's pending list and the pre-fader read. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

// The engine thread holds each list through its own shared_ptr while this thread deletes, restores
// and moves tracks, so a published list must stay whole for as long as it is walked. Five and six
// tracks are both accepted, because a walk may fall between a delete and its restore.
TEST(SessionConcurrencyTest, EngineReadersNeverWalkATrackListBeingRewritten) {
  test::SessionTestFolder folder;
  Song song;
  song.set_scene_count(0);
  for (int i = 0; i < 6; ++i) song.add_track(i, 0, 0, false);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> walks{0};
  std::thread engine([&] {
    while (!stop.load()) {
      std::shared_ptr<const TrackSnapshot> snapshot = song.get_track_snapshot();
      size_t n = 0;
      for (const Track* t : *snapshot) {
        if (!t || t->instanceSerial == 0) ADD_FAILURE() << "a half-built list was published";
        ++n;
      }
      if (n < 5 || n > 6) ADD_FAILURE() << "unexpected list size " << n;
      walks.fetch_add(1);
    }
  });
  for (int round = 0; round < 300; ++round) {
    // Each round starts with six tracks again, so round 7 takes index 1 and every position gets
    // its turn.
    Track* t = song.tracks[static_cast<size_t>(round) % song.tracks.size()];
    song.delete_track(t);
    ASSERT_TRUE(song.reclaim_removed_track(t));
    song.restore_deleted_track(t, round % 3);
    song.move_track(0, 4);
  }
  while (walks.load() < 10) std::this_thread::yield();
  // The flag goes up only after ten counted walks, so the test cannot end before the reader has
  // seen any list.
  stop.store(true);
  engine.join();
  EXPECT_EQ(song.get_track_snapshot()->size(), 6u);
}

TEST(SessionConcurrencyTest, SnapshotReadersNeverSeeATornWrite) {
  Track track(0, 0, 0);
  Layer layer(&track, nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Both snapshots outlive the loop. The && in the checks skips the comparison when a read
    // returns false, so a snapshot that was not filled is not judged.
    LayerPlaybackSnapshot s;
    LayerMidiPlaybackSnapshot m;
    while (!stop.load()) {
      // Every publication writes phase = k / 1000 and anchor = k: both must come from one write.
      if (layer.read_audio_playback_snapshot(s) && s.phase01 * 1000.0 != s.anchorBeat) {
        ADD_FAILURE() << "torn audio snapshot " << s.phase01 << " " << s.anchorBeat;
      }
      if (layer.read_midi_playback_snapshot(m) && m.phase01 * 1000.0 != m.anchorBeat) {
        ADD_FAILURE() << "torn MIDI snapshot " << m.phase01 << " " << m.anchorBeat;
      }
    }
  });
  // k = 250 publishes phase 0.25 beside anchor 250. A reader mixing that phase with the anchor of
  // k = 251 would compare 250 with 251 and fail.
  for (int k = 1; k < 1000; ++k) {
    layer.publish_audio_playback_snapshot(k / 1000.0, 0.5, 4.0, 0, 1, -1, -1, false, 0, k, 1, 1);
    layer.publish_midi_playback_snapshot(k / 1000.0, 4.0, 0, 1, true, 1, 1, k);
  }
  stop.store(true);
  reader.join();
}

TEST(SessionConcurrencyTest, PendingMidiListsReachTheEngineWhole) {
  MidiClip clip;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      // A true return means a list was taken over, and only then are the length and the events
      // compared.
      if (MidiClip::apply_pending(&clip)) {
        // The engine side owns events between takeovers; each list is k events of offset k.
        const uint32_t k = clip.lengthSamples;
        if (clip.events.size() != k) ADD_FAILURE() << "list " << k << " arrived with " << clip.events.size();
      }
    }
  });
  // List k has k events and length k. Takeovers are not counted, so a list replaced before the
  // engine looks is no failure.
  for (uint32_t k = 1; k < 400; ++k) {
    std::vector<MidiEvent> events(k, MidiEvent{0x90, 60, 1, k});
    MidiClip::set_pending_events(&clip, events, k);
    std::vector<MidiEvent> copy;
    uint32_t length = 0;
    // This copy is made while the engine may be taking the same list over. The length is at least
    // 1 because a list was set just before.
    MidiClip::get_events(&clip, copy, length);
    EXPECT_GE(length, 1u);
  }
  stop.store(true);
  engine.join();
}

TEST(SessionConcurrencyTest, PreFaderReadsDuringRoutingChangesNeverBlockOrTear) {
  test::FakeAudioConfig engine;
  engine.outputs = 8;
  Track track(0, 0, 0);
  track.audioCfg_ = &engine;
  track.resizeBuffers(2, 256);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Room for 256 stereo frames, the block size given to resizeBuffers.
    std::vector<float> out(512);
    while (!stop.load()) track.read_pre_fader_stereo(out.data(), 256);
  });
  for (int i = 0; i < 200; ++i) {
    // The two conditions repeat every six rounds and together give all four pairings of channel
    // list and bus.
    track.set_outChs(i % 2 ? std::vector<int32_t>{2, 3} : std::vector<int32_t>{4, 5, 6});
    track.set_output_bus(i % 3 ? "master" : "pfl");
  }
  stop.store(true);
  reader.join();
  EXPECT_TRUE(track.engineActive.load());
}

}  // namespace
}  // namespace tw
