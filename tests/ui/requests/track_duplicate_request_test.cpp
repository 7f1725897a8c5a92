// A track copied by the page's request: the request builds the copy with copies of its source's
// cells (the kind and fades every cell takes, each cell's stop button, every used layer with its
// MIDI), and the core reads only the values a track keeps once and links the copy in. The copy is
// what a copy made on the core was; a source whose cells changed between the request and the
// core's pass is not copied from a stale read, but refused and the page told.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/loop/core_loop.h"
#include "queue/off_core_reclaimer.h"
#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/track_copy_checks.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;
using test::Dress;
using test::kCopy;
using test::kSource;
using test::UsedLayersOf;

constexpr int32_t kStaleEditCode = 1002;

Track* TrackOf(Song& song, int32_t id) {
  std::lock_guard lock(song.structureMutex);
  return song.get_track_by_id(id);
}

// The fingerprint lines of one track with what a copy must differ in taken out.
std::string SettingsOf(test::RequestRig& rig, int32_t id) { return test::TrackSettingsOf(rig.core.fingerprint(), id); }

int StaleRefusals(const std::vector<UiEvent>& events) {
  int refusals = 0;
  for (const UiEvent& event : events) {
    const InfoMessage* info = event.getIf<InfoMessage>();
    if (info && info->code == kStaleEditCode) ++refusals;
  }
  return refusals;
}

// The copy has its source's settings, routing and cells whatever the kind of track: the fades in
// every layer, the EQ, the kind with its MIDI note tables, a cell's stop button, and each used
// layer (a MIDI layer with MIDI of its own).
TEST(TrackDuplicateRequestTest, TheCopyTheRequestBuildsHasItsSourcesSettingsAndCells) {
  struct Case {
    const char* name;
    int32_t type;
    bool recordMonitor;
    bool solo;
  };
  const Case cases[] = {
      {"audio", TrackType::kAudio, false, false},
      {"midi", TrackType::kMidi, false, false},
      {"record monitor", TrackType::kRecordMonitor, true, false},
      {"soloed audio", TrackType::kAudio, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig(2, 4);
    rig.showSong();
    Song& song = rig.core.song();
    Track& source = *TrackOf(song, kSource);
    if (c.recordMonitor) {
      source.set_is_record_monitor(true);
    } else {
      source.set_type(c.type);
    }
    Dress(source);
    if (c.solo) source.set_is_solo(true);
    source.set_name("Bass");
    test::AddAudioLayer(song, kSource, 0, 1000, 2);
    test::AddAudioLayer(song, kSource, 0, 500);
    test::AddMidiLayer(song, kSource, 3, {MidiEvent{0x90, 60, 100, 10}, MidiEvent{0x80, 60, 0, 90}}, 100);
    source.scenes[1]->StopButtonEnabled.store(false);
    rig.core.runPasses(2);
    rig.core.takeEvents();

    ASSERT_TRUE(rig.reply({{"type", "duplicateTrack"}, {"trackId", kSource}}).value("ok", false));
    rig.core.runPasses(1);

    EXPECT_EQ(StaleRefusals(rig.core.takeEvents()), 0);
    Track* copy = TrackOf(song, kCopy);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, &source);
    EXPECT_EQ(copy->get_name(), "Bass Copy");
    EXPECT_EQ(SettingsOf(rig, kCopy), SettingsOf(rig, kSource));
    EXPECT_EQ(copy->solo.load(), c.solo);
    EXPECT_FALSE(copy->scenes[1]->StopButtonEnabled.load());
    ASSERT_EQ(UsedLayersOf(*copy->scenes[0]).size(), 2u);
    const std::vector<Layer*> midi = UsedLayersOf(*copy->scenes[3]);
    ASSERT_EQ(midi.size(), 1u);
    EXPECT_NE(midi[0]->midi, nullptr);
    EXPECT_NE(midi[0]->midi, UsedLayersOf(*source.scenes[3])[0]->midi) << "the copy owns its MIDI";
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), 1u);
  }
}

// The request reads the source's cells; the core links the copy a pass later, after the edits
// queued before it and whatever the render did meanwhile. Values a track keeps once are read at
// the link (a volume set first is the copy's too); a change of what the copy took from the cells
// (a layer edited, freed or taken, a row moved under the copied ones, a fade the cells took, the
// source no longer the track the id names) refuses it: nothing is linked or recorded, and the
// page is told once. A take still recording is followed to the bar it reached.
TEST(TrackDuplicateRequestTest, ACopyIsLinkedOrRefusedAsItsSourceChangedAfterTheRequest) {
  struct Case {
    const char* what;
    json first;                                // null: none
    std::function<void(Song&, Layer&)> change;  // made after the request, as the render would
    const char* refusal;                       // null: the copy is linked
    std::function<void(Track& source, Track& copy)> check;  // of a linked copy
    bool recording = false;                    // the source's layer is a take still recording
  };
  const Case cases[] = {
      {"the source's volume set first", {{"type", "setTrackVolume"}, {"trackId", kSource}, {"value", 0.5}}, nullptr,
       nullptr,
       [](Track& source, Track& copy) {
         EXPECT_NE(source.volume.load(), 1.0f);
         EXPECT_EQ(copy.volume.load(), source.volume.load());
       }},
      {"another track's volume set first", {{"type", "setTrackVolume"}, {"trackId", 1}, {"value", 0.5}}, nullptr,
       nullptr, nullptr},
      {"a layer of the source edited first",
       {{"type", "layer:setParam"}, {"trackId", "0"}, {"sceneId", "sc2"}, {"layerId", "0"}, {"param", "volume"},
        {"value", 0.3}},
       nullptr, "cells-edited", nullptr},
      {"a track added before the source first", {{"type", "addTrack"}, {"insertIndex", 0}}, nullptr, "source-changed",
       nullptr},
      {"the source's rows moved first", {{"type", "reorderScenes"}, {"fromIndex", 1}, {"toIndex", 3}}, nullptr,
       "source-cells-changed", nullptr},
      {"the source's layer faded out", nullptr,
       [](Song& song, Layer& layer) {
         std::lock_guard lock(song.structureMutex);
         layer.playing = false;
         layer.slotFree = true;
         layer.clip = nullptr;
       },
       "source-cells-changed", nullptr},
      {"a slot of the source taken", nullptr,
       [](Song& song, Layer&) {
         std::lock_guard lock(song.structureMutex);
         song.get_scene(kSource, 2)->add_layer();
       },
       "source-cells-changed", nullptr},
      {"the source's fade set in place", nullptr,
       [](Song& song, Layer&) {
         std::lock_guard lock(song.structureMutex);
         song.get_track_by_id(kSource)->set_fade_in(321);
       },
       "track-values-changed", nullptr},
      {"the source's take grew by a bar", nullptr,
       [](Song&, Layer& layer) { layer.PlaybackBars.store(layer.PlaybackBars.load() + 1.0); }, nullptr,
       [](Track&, Track& copy) {
         const std::vector<Layer*> used = UsedLayersOf(*copy.scenes[1]);
         ASSERT_EQ(used.size(), 1u);
         EXPECT_DOUBLE_EQ(used[0]->PlaybackBars.load(), 3.0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RequestRig rig(2, 4);
    rig.showSong();
    Song& song = rig.core.song();
    Layer* layer = test::AddAudioLayer(song, kSource, 1, 4800);
    ASSERT_NE(layer, nullptr);
    layer->PlaybackBars.store(2.0);
    if (c.recording) layer->recording = true;
    rig.core.runPasses(2);
    rig.core.takeEvents();
    const size_t undoBefore = rig.core.loop().history().undoStack().size();
    if (c.first.is_object()) {
      ASSERT_TRUE(rig.reply(c.first).value("ok", false));
    }

    ASSERT_TRUE(rig.reply({{"type", "duplicateTrack"}, {"trackId", kSource}}).value("ok", false));
    if (c.change) c.change(song, *layer);
    test::LogCapture log;
    rig.core.runPasses(1);
    if (c.recording) layer->recording = false;
    ReclaimRetiredObjects();
    const std::string text = log.Finish();

    const size_t firstRecords = c.first.is_object() ? 1 : 0;
    const size_t records = rig.core.loop().history().undoStack().size() - undoBefore - firstRecords;
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) EXPECT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    if (c.refusal) {
      EXPECT_EQ(StaleRefusals(rig.core.takeEvents()), 1);
      EXPECT_NE(text.find(std::string("SessionEditRefused edit=duplicateTrack reason=") + c.refusal),
                std::string::npos);
      EXPECT_EQ(records, 0u) << "nothing is recorded";
      continue;
    }
    EXPECT_EQ(StaleRefusals(rig.core.takeEvents()), 0);
    EXPECT_EQ(records, 1u);
    Track* copy = song.get_track_by_id(kCopy);
    ASSERT_NE(copy, nullptr);
    const std::vector<Layer*> copied = UsedLayersOf(*copy->scenes[1]);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0]->clip, layer->clip);
    if (c.check) c.check(*song.get_track_by_id(kSource), *copy);
  }
}

}  // namespace
}  // namespace tw
