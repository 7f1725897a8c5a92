/*
 * Checks the records the UI gets about tracks, cells, the clip pool and the whole session, built
 * from a small real song. Tests either call the builders directly or let the song and the
 * publishers post to the event bus, whose events are then drained. Session operations post short
 * notices, which are turned into full records only when they are taken off the bus, so a record
 * shows the song as it is at that moment. The fixture keeps the buses alive longer than the song
 * and empties the event bus whenever it makes a new song.
 */
#include "core/commands/ui_snapshot_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/small_song.h"

namespace tw {
namespace {

// A song of two scenes and the tracks 3 and 5, with both buses up, as the running application
// has them.
class SnapshotBuildersTest : public ::testing::Test {
 protected:
  // The buses must be up before NewSong runs, because it drains the event bus at its end.
  void SetUp() override {
    ClearRuntimeContext();
    CreateUiBuses();
    NewSong();
  }
  void TearDown() override {
    // The song goes first, while the buses still exist for anything its destruction might post.
    small.reset();
    DestroyUiBuses();
  }

  // A fresh song for the next case of a table, and an empty bus.
  void NewSong() {
    // The old song is destroyed before its successor is built, so track, cell, layer and clip
    // pointers from before this call are dead. The raw song pointer is renewed along with the
    // owner.
    small.reset();
    small = std::make_unique<test::SmallSong>(2, std::initializer_list<int>{3, 5});
    song = small->get();
    // Events posted while the song was being built must not be counted by the test that follows.
    DrainEvents();
  }

  Track* track(int id) { return song->get_track_by_id(id); }
  Scene* cell(int trackId, int scene) { return song->get_scene(trackId, scene); }

  // Makes a silent clip in the song's pool. The sample count is frames times channels, so 480
  // stereo frames need 960 samples. The id is read back from the clip, and its name is made from
  // that id so that clips can be told apart.
  AudioClip* MakeClip(int frames, int channels = 2) {
    AudioClip* clip = song->create_AudioClip(std::vector<float>(static_cast<size_t>(frames * channels), 0.0f),
                                             channels, frames, 44100, -1);
    clip->name = "clip" + std::to_string(clip->id);
    return clip;
  }

  // Every event on the bus, oldest first, each notice made its record from the song as the event
  // pump makes it; each is released after `visit` saw it.
  void DrainEvents(const std::function<void(const UiEvent&)>& visit = {}) {
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event = UiEvent::Empty();
    while (bus->tryPop(event)) {
      // Resolving comes before the visit, so visitors look for full records such as
      // SceneLayersChanged and do not meet the notice behind them.
      ResolveUiEventNotice(song, nullptr, event);
      if (visit) visit(event);
      // After this the event's record may no longer be read, so a visitor has to copy what it
      // wants to keep.
      ReleaseUiEvent(event);
    }
  }

  // The events on the bus as they were posted (notices left as they are), oldest first.
  std::vector<UiEvent> PostedEvents() {
    // The events are handed out unreleased. The caller passes each one to ReleaseUiEvent when
    // done, as the notice tests below do.
    std::vector<UiEvent> events;
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event = UiEvent::Empty();
    while (bus->tryPop(event)) {
      events.push_back(event);
      // The copy in the list now stands for the popped event, so the next pop starts from an empty
      // one.
      event = UiEvent::Empty();
    }
    return events;
  }

  std::vector<SceneLayersChanged> PublishedCells() {
    std::vector<SceneLayersChanged> cells;
    DrainEvents([&](const UiEvent& e) {
      // The record is copied because DrainEvents releases the event as soon as this visitor
      // returns.
      if (const auto* r = e.getIf<SceneLayersChanged>()) cells.push_back(*r);
    });
    return cells;
  }

  // Owns the song. The plain pointer beside it is a shortcut that holds until the next NewSong or
  // the teardown.
  std::unique_ptr<test::SmallSong> small;
  Song* song = nullptr;
};

// A MIDI note-on for note 60 with velocity 100. Only the sample position matters to the tests.
MidiEvent NoteAt(uint32_t sample) { return MidiEvent{0x90, 60, 100, sample}; }

TEST_F(SnapshotBuildersTest, TrackStateReportsEachFieldFromTheTrack) {
  // Each row changes one aspect of a fresh track through set and examines the record built from it
  // through check.
  struct Case {
    const char* what;
    std::function<void(Track&)> set;
    std::function<void(const TrackState&)> check;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"sends forced into [0, 1], NaN reads 0",
       [&](Track& t) { t.fx = {nan, 1.7f, -0.5f, 0.25f}; },
       [](const TrackState& s) {
         // The values 1.7 and -0.5 are clamped to the nearest end of the range. NaN has no nearest
         // end and is reported as 0.
         EXPECT_EQ(s.fx[0], 0.0f);
         EXPECT_EQ(s.fx[1], 1.0f);
         EXPECT_EQ(s.fx[2], 0.0f);
         EXPECT_EQ(s.fx[3], 0.25f);
       }},
      {"pfl output hides the channels",
       [](Track& t) {
         t.outChannels = {4, 5};
         t.set_output_bus_name("pfl");
       },
       [](const TrackState& s) {
         // Both channel entries read -2 in place of 4 and 5, so the page gets no real channel
         // numbers for a track routed to pfl.
         EXPECT_EQ(s.outChannels, (std::vector<int32_t>{-2, -2}));
         EXPECT_FALSE(s.outToMaster);
       }},
      {"master output keeps the channels",
       [](Track& t) { t.outChannels = {2, 3}; },
       [](const TrackState& s) {
         EXPECT_EQ(s.outChannels, (std::vector<int32_t>{2, 3}));
         EXPECT_TRUE(s.outToMaster);
       }},
      {"record-monitor flag", [](Track& t) { t.recordMonitorFlag = true; },
       [](const TrackState& s) { EXPECT_TRUE(s.isRecordMonitor); }},
      {"internal input from a track", [](Track& t) {
         t.internalInputSourceKind = 1;
         t.internalInputSourceTrackId = 5;
         t.internalInputTapPoint = 1;
       },
       [](const TrackState& s) {
         EXPECT_EQ(s.internalInputSourceTrackId, 5);
         EXPECT_EQ(s.internalInputTapPoint, 1);
       }},
      {"internal input from the master bus", [](Track& t) {
         // The track id is left at 5 on purpose. With source kind 2 it must be ignored, and the
         // record gives -2 for the master bus.
         t.internalInputSourceKind = 2;
         t.internalInputSourceTrackId = 5;
       },
       [](const TrackState& s) { EXPECT_EQ(s.internalInputSourceTrackId, -2); }},
      {"pending launch flags", [](Track& t) {
         t.isTriggeredForPlaying = true;
         t.isTriggeredForRecording = true;
         t.pendingCellScene = 1;
       },
       [](const TrackState& s) {
         EXPECT_TRUE(s.isTriggeredForPlaying);
         EXPECT_TRUE(s.isTriggeredForRecording);
         EXPECT_EQ(s.pendingCellScene, 1);
       }},
      {"current scene outside the cells", [](Track& t) {
         // The song has two scenes, so index 7 names no cell. The layer in scene 1 shows that the
         // builder does not fall back to another cell: the index is reported as it stands, with no
         // layers and no undo or redo.
         t.scenes[1]->add_layer();
         t.currentSceneIndex = 7;
       },
       [](const TrackState& s) {
         EXPECT_EQ(s.currentScene, 7);
         EXPECT_EQ(s.numLayers, 0);
         EXPECT_EQ(s.currentLayerId, -1);
         EXPECT_FALSE(s.canUndoLayer);
         EXPECT_FALSE(s.canRedoLayer);
       }},
      {"layers of the current cell, one released for redo", [](Track& t) {
         t.currentSceneIndex = 1;
         Scene* c = t.scenes[1];
         c->add_layer();
         c->add_layer();
         Layer* third = c->add_layer();
         // Releasing the third layer instead of removing it keeps it available for redo. Two
         // layers are left to count, so the record offers both undo and redo.
         c->release_layer(third, true);
       },
       [](const TrackState& s) {
         EXPECT_EQ(s.numLayers, 2);
         EXPECT_EQ(s.currentLayerId, 1);
         EXPECT_TRUE(s.canUndoLayer);
         EXPECT_TRUE(s.canRedoLayer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewSong();
    // The track is fetched after NewSong, since a pointer from the previous row would belong to a
    // destroyed song.
    Track* t = track(5);
    t->set_name("Bass");
    c.set(*t);
    const TrackState s = makeTrackState(song, 5);
    EXPECT_EQ(s.trackId, 5);
    EXPECT_EQ(s.name, "Bass");
    c.check(s);
  }
}

TEST_F(SnapshotBuildersTest, MissingTrackGivesTheDefaultRecord) {
  // A null song and an unknown track id must give the same record. Its track id of -1 tells the
  // reader that no track stands behind the other values.
  for (const TrackState& s : {makeTrackState(nullptr, 3), makeTrackState(song, 99)}) {
    EXPECT_EQ(s.trackId, -1);
    EXPECT_TRUE(s.name.empty());
    EXPECT_EQ(s.pendingCellScene, -1);
    EXPECT_EQ(s.monitorAutoBehavior, -1);
    EXPECT_EQ(s.volume, 1.0f);
    EXPECT_EQ(s.pan, 0.0f);
    EXPECT_EQ(s.currentLayerId, -1);
    EXPECT_TRUE(s.outToMaster);
    EXPECT_TRUE(s.outChannels.empty());
    EXPECT_EQ(s.rmMaxRecordSeconds, 120);
    EXPECT_EQ(s.rmCaptureSampleRate, 44100);
    EXPECT_EQ(s.internalInputSourceTrackId, -1);
  }
}

TEST_F(SnapshotBuildersTest, CellListsLayersWithMaterialOrActivityOnly) {
  AudioClip* clip = MakeClip(480);
  Scene* c = cell(3, 1);
  Layer* audio = c->add_layer_from_pool(clip->id);
  // Layers keep their pan from 0 to 1, while the record counts from -1 to 1 with 0 in the middle,
  // so 0.75 is reported as 2 * 0.75 - 1 = 0.5.
  audio->Pan = 0.75f;
  c->add_layer();  // neither clip nor MIDI, idle: not listed
  Layer* recording = c->add_layer();
  // The recording flag alone gets this layer listed, although it has neither a clip nor MIDI yet.
  recording->recording = true;
  Layer* midi = c->add_layer();
  midi->set_midi_clip(new MidiClip());
  // The later note comes first, so the length cannot simply be read from the last element passed
  // in. With a given length of 0 it follows from the latest event: 95 + 1 = 96.
  std::vector<MidiEvent> events = {NoteAt(95), NoteAt(10)};
  MidiClip::set_events(midi->midi, events, 0);
  Layer* freed = c->add_layer_from_pool(clip->id);
  // A removed layer must vanish from the list although it was made from a clip.
  c->remove_layer(freed);
  Layer* noId = c->add_layer_from_pool(clip->id);
  noId->Id = -1;

  const SceneLayersChanged r = makeSceneLayersChanged(song, 3, 1);
  EXPECT_EQ(r.trackId, 3);
  EXPECT_EQ(r.sceneId, 1);
  // Of the six layers added, the idle one and the removed one are left out. The other four appear
  // in the order of their slots.
  ASSERT_EQ(r.layers.size(), 4u);

  EXPECT_EQ(r.layers[0].id, audio->Id);
  EXPECT_EQ(r.layers[0].clipId, clip->id);
  EXPECT_EQ(r.layers[0].clipName, clip->name);
  EXPECT_EQ(r.layers[0].clipChannels, 2);
  // The field carries frames, not seconds: the clip has 480 frames. The MIDI layer below likewise
  // reports 96 samples.
  EXPECT_EQ(r.layers[0].durationSec, 480);
  EXPECT_FLOAT_EQ(r.layers[0].pan, 0.5f);
  EXPECT_TRUE(r.layers[0].isPlaying);

  EXPECT_EQ(r.layers[1].id, recording->Id);
  // Without a clip the id is -1. The channel count then tells the two such layers apart: 0 for the
  // empty recording layer and 1 for the MIDI layer.
  EXPECT_EQ(r.layers[1].clipId, -1);
  EXPECT_TRUE(r.layers[1].isRecording);
  EXPECT_EQ(r.layers[1].clipChannels, 0);
  EXPECT_EQ(r.layers[1].durationSec, 0);

  EXPECT_EQ(r.layers[2].id, midi->Id);
  EXPECT_EQ(r.layers[2].clipId, -1);
  EXPECT_EQ(r.layers[2].clipChannels, 1);
  EXPECT_EQ(r.layers[2].durationSec, 96);

  // A negative id is reported as the slot's position in the pool.
  int slot = 0;
  while (c->layers[static_cast<size_t>(slot)] != noId) ++slot;
  EXPECT_EQ(r.layers[3].id, slot);
  for (const SceneLayerInfo& info : r.layers) {
    EXPECT_EQ(info.trackId, 3);
    EXPECT_EQ(info.sceneId, 1);
  }
}

// The list must come out the same whether or not the cell keeps an index of its used slots,
// including after changes made since that index was built.
TEST_F(SnapshotBuildersTest, CellListsTheSameLayersOnceItsSlotIndexIsKept) {
  AudioClip* clip = MakeClip(480);
  Scene* c = cell(3, 1);
  Layer* kept = c->add_layer_from_pool(clip->id);
  Layer* removed = c->add_layer_from_pool(clip->id);
  // The block render's walk makes the index valid; slots taken or let go after it are still seen.
  std::array<uint16_t, Scene::kIndexedSlotLimit> slots;
  ASSERT_EQ(c->collect_slots_in_use(slots.data()), 2);
  // The changes that follow hit a valid index: one slot is let go and two are taken, one of which
  // may be the slot just freed.
  c->remove_layer(removed);
  Layer* added = c->add_layer();
  // Without a clip, only the recording flag makes this layer appear in the list.
  added->recording = true;
  Layer* late = c->add_layer_from_pool(clip->id);

  const SceneLayersChanged r = makeSceneLayersChanged(song, 3, 1);
  std::vector<int32_t> ids;
  for (const SceneLayerInfo& info : r.layers) ids.push_back(info.id);
  std::vector<std::pair<size_t, int32_t>> expected;
  // The list follows slot positions, not the order in which layers were added. Each layer is
  // therefore paired with its position, and sorting the pairs puts the ids in the expected order.
  for (const Layer* layer : {kept, added, late}) {
    const auto at = std::find(c->layers.begin(), c->layers.end(), layer);
    expected.emplace_back(static_cast<size_t>(at - c->layers.begin()), layer->Id.load());
  }
  std::sort(expected.begin(), expected.end());
  std::vector<int32_t> expectedIds;
  for (const auto& [slot, id] : expected) expectedIds.push_back(id);
  EXPECT_EQ(ids, expectedIds);
}

TEST_F(SnapshotBuildersTest, MissingCellGivesAnEmptyList) {
  struct Case {
    Song* song;
    int trackId;
    int sceneId;
  };
  // Gives cell 0 of track 3 a layer that would be listed, so an empty result for the failing
  // lookups cannot come from a song without layers.
  cell(3, 0)->add_layer()->recording = true;
  // The three rows fail at different steps: no song, no such track, and no such scene in a song of
  // two. The requested ids are still echoed, so the receiver knows which cell the empty list is
  // for.
  for (const Case& c : {Case{nullptr, 3, 0}, Case{song, 99, 0}, Case{song, 3, 9}}) {
    const SceneLayersChanged r = makeSceneLayersChanged(c.song, c.trackId, c.sceneId);
    EXPECT_EQ(r.trackId, c.trackId);
    EXPECT_EQ(r.sceneId, c.sceneId);
    EXPECT_TRUE(r.layers.empty());
  }
}

TEST_F(SnapshotBuildersTest, PlaybackSnapshotsCountOnlyForTheCurrentEpochAndRevision) {
  // Read from the song made in SetUp, while each row below builds a new one. The rows therefore
  // rely on every new song starting with the same serial.
  const uint64_t epoch = song->transportResetSerial.load();
  struct Case {
    const char* what;
    int frames;
    double head;       // head normalised as published
    uint64_t epochOf;  // published epoch
    int revisionLag;   // published revision behind the layer's
    bool valid;
    double headNormalized;
    double headFrame;
  };
  // A snapshot is valid only if both its epoch and its revision match. In the second row the head
  // 1.4 is outside 0 to 1, so it is worked out from the range and the phase: 0.2 + (0.8 - 0.2) *
  // 0.5 = 0.5, which is frame 500 of 1000.
  const std::vector<Case> cases = {
      {"current", 1000, 0.25, epoch, 0, true, 0.25, 250.0},
      {"head out of range falls back to range and phase", 1000, 1.4, epoch, 0, true, 0.2 + 0.6 * 0.5, 500.0},
      {"clip of no frames", 0, 0.25, epoch, 0, true, 0.25, 0.0},
      {"revision lags", 1000, 0.25, epoch, 1, false, -1.0, -1.0},
      {"older epoch", 1000, 0.25, epoch + 7, 0, false, -1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewSong();
    // The clip is made with at least one frame, and the wanted count is written over it
    // afterwards. That gives the row with 0 frames a regular clip in the pool whose head frame
    // must come out as 0.
    AudioClip* clip = MakeClip(c.frames > 0 ? c.frames : 1);
    clip->frames = c.frames;
    Layer* layer = cell(3, 0)->add_layer_from_pool(clip->id);
    // Makes sure there is an earlier revision to lag behind. Without it the unsigned subtraction
    // below could wrap around if the revision were still 0.
    layer->bump_phase_revision();
    const uint64_t revision = layer->get_phase_revision();
    const uint64_t published = revision - static_cast<uint64_t>(c.revisionLag);
    // Only the row whose head is out of range gets the narrow range 0.2 to 0.8. The others span
    // the whole clip.
    const double start = c.head > 1.0 ? 0.2 : 0.0;
    const double end = c.head > 1.0 ? 0.8 : 1.0;
    layer->publish_audio_playback_snapshot(0.5, c.head, 4.0, start, end, 0.1, 8.0, true, 1, 2.0,
                                           c.epochOf, published);
    const SceneLayersChanged r = makeSceneLayersChanged(song, 3, 0);
    ASSERT_EQ(r.layers.size(), 1u);
    const SceneLayerInfo& info = r.layers[0];
    EXPECT_EQ(info.audioPlaybackSnapshotValid, c.valid);
    // The epoch is reported as it was published and the revision as the layer holds it now, even
    // when the snapshot is invalid. The receiver can thus see which of the two did not match.
    EXPECT_EQ(info.audioPlaybackTransportEpoch, c.epochOf);
    EXPECT_EQ(info.audioPlaybackPhaseRevision, revision);
    EXPECT_DOUBLE_EQ(info.audioPlaybackHeadNormalized, c.headNormalized);
    EXPECT_DOUBLE_EQ(info.audioPlaybackHeadFrame, c.headFrame);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(info.audioPlaybackPhase01, 0.5);
      EXPECT_DOUBLE_EQ(info.audioPlaybackLoopBeats, 4.0);
      // Phase 0.5 of a 4-beat loop is beat 2. The anchor beat checked next is also 2 but is a
      // separate value, passed straight to the publish call.
      EXPECT_DOUBLE_EQ(info.audioPlaybackHeadBeats, 2.0);
      EXPECT_DOUBLE_EQ(info.audioPlaybackAnchorBeat, 2.0);
      EXPECT_TRUE(info.audioPlaybackWarpTargetValid);
    } else {
      // An invalid snapshot reports -1, which no real phase, loop length or beat here can be
      // mistaken for.
      EXPECT_DOUBLE_EQ(info.audioPlaybackPhase01, -1.0);
      EXPECT_DOUBLE_EQ(info.audioPlaybackLoopBeats, -1.0);
      EXPECT_DOUBLE_EQ(info.audioPlaybackAnchorBeat, -1.0);
      EXPECT_FALSE(info.audioPlaybackWarpTargetValid);
    }
    EXPECT_FALSE(info.midiPlaybackSnapshotValid);  // no MIDI: the MIDI fields keep their defaults
    EXPECT_EQ(info.midiPlaybackPhaseRevision, 0u);
  }
}

TEST_F(SnapshotBuildersTest, MidiPlaybackSnapshotOfACurrentLayer) {
  Layer* layer = cell(5, 0)->add_layer();
  layer->set_midi_clip(new MidiClip());
  std::vector<MidiEvent> events = {NoteAt(0)};
  // The given length of 4800 takes precedence over the events. From the single note at 0 alone the
  // duration would come out as 1.
  MidiClip::set_events(layer->midi, events, 4800);
  layer->bump_phase_revision();
  // Here the revision comes before the epoch, whereas the audio call above takes the epoch first.
  // Both are unsigned counters, so swapped arguments would still compile and the snapshot could be
  // judged by the wrong numbers.
  layer->publish_midi_playback_snapshot(0.75, 8.0, 0.25, 0.5, false, layer->get_phase_revision(),
                                        song->transportResetSerial.load(), 3.0);
  const SceneLayersChanged r = makeSceneLayersChanged(song, 5, 0);
  ASSERT_EQ(r.layers.size(), 1u);
  const SceneLayerInfo& info = r.layers[0];
  EXPECT_EQ(info.durationSec, 4800);
  EXPECT_TRUE(info.midiPlaybackSnapshotValid);
  EXPECT_DOUBLE_EQ(info.midiPlaybackPhase01, 0.75);
  // Phase 0.75 of 8 beats puts the head at beat 6. The range 0.25 to 0.5 has no part in this and
  // is passed on as published.
  EXPECT_DOUBLE_EQ(info.midiPlaybackHeadBeats, 6.0);
  EXPECT_DOUBLE_EQ(info.midiPlaybackRangeStart01, 0.25);
  EXPECT_DOUBLE_EQ(info.midiPlaybackRangeEnd01, 0.5);
  EXPECT_DOUBLE_EQ(info.midiPlaybackAnchorBeat, 3.0);
  EXPECT_FALSE(info.midiPlaybackLoopEnabled);
  EXPECT_FALSE(info.audioPlaybackSnapshotValid);
}

TEST_F(SnapshotBuildersTest, TrackListAndClipPoolFollowTheSong) {
  // Only track 5 is renamed, so the list also shows the default name, which is made from the
  // track's id.
  track(5)->set_name("Keys");
  const TrackList list = makeTrackList(song);
  ASSERT_EQ(list.tracks.size(), 2u);
  EXPECT_EQ(list.tracks[0].trackId, 3);
  EXPECT_EQ(list.tracks[0].name, "Track 3");
  EXPECT_EQ(list.tracks[1].trackId, 5);
  EXPECT_EQ(list.tracks[1].name, "Keys");
  EXPECT_EQ(list.trackIds, (std::vector<int32_t>{3, 5}));

  AudioClip* used = MakeClip(10);
  AudioClip* kept = MakeClip(10);
  // No layer uses this clip, so the pool reports it with 0 uses and the keep flag set. The other
  // clip sits in cells of two tracks and counts 2 uses.
  kept->keepInPool = true;
  cell(3, 0)->add_layer_from_pool(used->id);
  cell(5, 1)->add_layer_from_pool(used->id);
  song->projectSessionGeneration.store(41);
  const ClipsPoolState pool = makeClipsPoolState(song);
  ASSERT_EQ(pool.count, 2);
  ASSERT_EQ(pool.items.size(), 2u);
  EXPECT_EQ(pool.items[0].clipId, used->id);
  EXPECT_EQ(pool.items[0].name, used->name);
  EXPECT_EQ(pool.items[0].uses, 2);
  EXPECT_FALSE(pool.items[0].keepInPool);
  EXPECT_EQ(pool.items[1].uses, 0);
  EXPECT_TRUE(pool.items[1].keepInPool);
  EXPECT_EQ(pool.projectSessionGeneration, 41u);

  // Without a song both builders return empty records, and the generation reads 0 instead of the
  // 41 stored above.
  EXPECT_TRUE(makeTrackList(nullptr).tracks.empty());
  const ClipsPoolState none = makeClipsPoolState(nullptr);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.projectSessionGeneration, 0u);
}

TEST_F(SnapshotBuildersTest, SessionSnapshotPublishesTransportTempoSceneListThenEveryTrack) {
  song->currentScene = 1;
  // The first counter is published as the bar and the second as the beat.
  song->transportCounters[0] = 4;
  song->transportCounters[1] = 2;
  // The track records, but the flag set next marks it as a record monitor, so the first snapshot
  // must show a transport that neither plays nor records.
  track(3)->isRecording.store(true);
  track(3)->recordMonitorFlag = true;  // a record-monitor take neither plays nor records the song
  publishSessionSnapshot(song, nullptr);

  std::vector<int> order;
  std::vector<int32_t> stateIds;
  DrainEvents([&](const UiEvent& e) {
    // Each event's type index is noted as it arrives, so the comparison below covers the order and
    // the number of events at once. An extra event of any type would fail it as well.
    order.push_back(e.index());
    if (const auto* t = e.getIf<TransportChanged>()) {
      EXPECT_FALSE(t->playing);
      EXPECT_FALSE(t->recording);
      EXPECT_EQ(t->bar, 4);
      EXPECT_EQ(t->beat, 2);
      EXPECT_DOUBLE_EQ(t->bpm, song->get_bpm());
      EXPECT_EQ(t->transportEpoch, song->transportResetSerial.load());
      EXPECT_EQ(t->positionFrames, 0u);
    }
    if (const auto* s = e.getIf<SceneChanged>()) {
      EXPECT_EQ(s->sceneIndex, 1);
      EXPECT_FALSE(s->hasPendingSceneLaunch);
      EXPECT_EQ(s->pendingSceneIndex, -1);
    }
    if (const auto* l = e.getIf<TrackList>()) {
      EXPECT_EQ(l->trackIds, (std::vector<int32_t>{3, 5}));
    }
    if (const auto* s = e.getIf<TrackState>()) stateIds.push_back(s->trackId);
  });
  // The general state comes before the track list, and the list before the states of the tracks it
  // names, which follow in list order.
  const std::vector<int> expected = {kUiEventIndex<TransportChanged>, kUiEventIndex<TempoChanged>,
                                     kUiEventIndex<SceneChanged>, kUiEventIndex<TrackList>,
                                     kUiEventIndex<TrackState>, kUiEventIndex<TrackState>};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(stateIds, (std::vector<int32_t>{3, 5}));

  // A recording track that is no record monitor makes the snapshot's transport run and record.
  track(5)->isRecording.store(true);
  publishSessionSnapshot(song, nullptr);
  // The expectations inside the visitor would pass unnoticed if no transport event arrived. This
  // flag makes sure that one did.
  bool checked = false;
  DrainEvents([&](const UiEvent& e) {
    if (const auto* t = e.getIf<TransportChanged>()) {
      EXPECT_TRUE(t->playing);
      EXPECT_TRUE(t->recording);
      checked = true;
    }
  });
  EXPECT_TRUE(checked);

  // The bus was emptied by the drain before, so any event found now would come from this call.
  publishSessionSnapshot(nullptr, nullptr);
  DrainEvents([&](const UiEvent&) { ADD_FAILURE() << "a null song publishes nothing"; });
}

TEST_F(SnapshotBuildersTest, RefreshCommandsPublishTheTrackAndMarkTheCell) {
  // The track state is published straight away, whereas the request for a cell below only reports
  // the cell through the callback it is given.
  HandleRequestTrackStateCommandCore(cmd::RequestTrackState{5});
  std::vector<int32_t> ids;
  DrainEvents([&](const UiEvent& e) {
    if (const auto* s = e.getIf<TrackState>()) ids.push_back(s->trackId);
  });
  EXPECT_EQ(ids, (std::vector<int32_t>{5}));

  std::vector<std::pair<int32_t, int32_t>> marked;
  HandleRequestCellLayersCommandCore(cmd::RequestCellLayers{3, 1},
                                     [&](int32_t t, int32_t s) { marked.emplace_back(t, s); });
  EXPECT_EQ(marked, (std::vector<std::pair<int32_t, int32_t>>{{3, 1}}));
  EXPECT_TRUE(PublishedCells().empty()) << "the cell is published by the loop's flush, not here";
}

TEST_F(SnapshotBuildersTest, SessionOperationsPublishTheirCellAsANoticeThatRendersTheCellsLayers) {
  Layer* layer = cell(3, 1)->add_layer_from_pool(MakeClip(10)->id);
  // Adding and muting the layer together leave one event for the cell on the bus.
  cell(3, 1)->mute_layer(layer);
  std::vector<UiEvent> posted = PostedEvents();
  ASSERT_EQ(posted.size(), 1u);
  const SceneLayersNotice* notice = posted[0].getIf<SceneLayersNotice>();
  ASSERT_NE(notice, nullptr) << "the session posts the notice, never a record it built";
  EXPECT_EQ(notice->trackId, 3);
  EXPECT_EQ(notice->sceneId, 1);
  EXPECT_FALSE(notice->waitForPlayback);

  // Resolving rewrites the event in place, turning the notice into the record. The notice pointer
  // must not be used after this, and the record is looked up anew.
  ResolveUiEventNotice(song, nullptr, posted[0]);
  const SceneLayersChanged* cells = posted[0].getIf<SceneLayersChanged>();
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(cells->trackId, 3);
  EXPECT_EQ(cells->sceneId, 1);
  ASSERT_EQ(cells->layers.size(), 1u);
  // The notice named only the cell. The mute is read from the song at the time of resolving.
  EXPECT_TRUE(cells->layers[0].mute);
  ReleaseUiEvent(posted[0]);
}

// What a notice renders is what the builders give for the song as it is when the pump renders it
// (a change made after the notice was posted included); any other event is left as it is.
TEST_F(SnapshotBuildersTest, ANoticeBecomesTheRecordTheBuildersGiveWhenItIsRendered) {
  // Posted before the layer and the volume are changed. The record must still show one layer and
  // volume 0.5, because it is built later, when the notice is resolved.
  PublishTrackStateNotice(5);
  cell(5, 0)->add_layer_from_pool(MakeClip(10)->id);
  track(5)->set_volume(0.5f);
  PublishTrackStateNotice(99);
  const double bpm = 128.0;
  // This event already is a full record, so resolving has to let it through as a TempoChanged.
  PublishTempoChanged(&bpm);
  std::vector<UiEvent> posted = PostedEvents();
  // The two notices and the tempo event are all there is. The changes to the layer and the volume
  // in between add no further entry.
  ASSERT_EQ(posted.size(), 3u);
  for (UiEvent& event : posted) ResolveUiEventNotice(song, nullptr, event);

  const TrackState* state = posted[0].getIf<TrackState>();
  ASSERT_NE(state, nullptr);
  // Built only after the notices were resolved and with no change to the song since, so both
  // records describe the same state.
  const TrackState want = makeTrackState(song, 5);
  EXPECT_EQ(state->trackId, 5);
  EXPECT_EQ(state->volume, 0.5f);
  EXPECT_EQ(state->numLayers, 1);
  EXPECT_EQ(state->currentLayerId, want.currentLayerId);
  EXPECT_EQ(state->outChannels, want.outChannels);
  const TrackState* gone = posted[1].getIf<TrackState>();
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->trackId, -1) << "a track the song no longer has renders as the default record, which the page drops";
  ASSERT_NE(posted[2].getIf<TempoChanged>(), nullptr);
  for (UiEvent& event : posted) ReleaseUiEvent(event);
}

TEST(PluginDisplayNameTest, NameIsTheStemOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both kinds of slash separate components, and only the last extension is cut, so My.Synth.vst3
  // keeps its first dot. A leading dot starts no extension, which leaves .hidden whole. In
  // Comp.vst3:stream the part after the colon goes along with the extension. A path that ends in a
  // slash has no last component and is returned unchanged, while an empty path gives the fixed
  // text.
  for (const Case& c : {Case{"", "Plugin not found"},
                        Case{"/usr/lib/vst3/Reverb.vst3", "Reverb"},
                        Case{"C:\\Plugins\\Delay.dll", "Delay"},
                        Case{"Chorus", "Chorus"},
                        Case{"/opt/My.Synth.vst3", "My.Synth"},
                        Case{"/opt/.hidden", ".hidden"},
                        Case{"/opt/..", ".."},
                        Case{"/opt/Comp.vst3:stream", "Comp"},
                        Case{"/opt/plugins/", "/opt/plugins/"}}) {
    EXPECT_EQ(PluginDisplayNameFromPath(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace tw
