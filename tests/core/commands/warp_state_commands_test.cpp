// Warp state commands through the real command bus and core loop, and the core's warp render
// requests against the real render service: which layers get a render and which are cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "dsp/warp/warp_renderer.h"
#include "core/commands/warp_state_commands.h"
#include "engine/metro.h"
#include "runtime/runtime_context.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/allocation_counter.h"
#include "support/core_loop_rig.h"
#include "support/layer_material.h"
#include "support/log_capture.h"

namespace tw {
namespace {

constexpr int kWarpTrack = 0;
constexpr int kWarpScene = 0;

CoreCommand SetWarp(int32_t layerId, bool enabled, std::vector<WarpMarker> markers, const char* requestId) {
  cmd::LayerSetWarpState p;
  p.trackId = kWarpTrack;
  p.sceneIndex = kWarpScene;
  p.layerId = layerId;
  p.enabled = enabled;
  p.markers = HeapBox<std::vector<WarpMarker>>::make(std::move(markers));
  p.requestId = HeapBox<std::string>::make(requestId);
  return CoreCommand(p);
}

class WarpStateCommandsTest : public ::testing::Test {
 protected:
  struct Seen {
    std::vector<LayerRequestResult> results;
    std::vector<LayerWarpStateChanged> states;
  };
  Seen RunAndCollect(CoreCommand command) {
    rig.takeEvents();
    EXPECT_TRUE(rig.post(command));
    rig.runPasses(1);
    Seen seen;
    for (const UiEvent& e : rig.takeEvents()) {
      if (const auto* r = e.getIf<LayerRequestResult>()) seen.results.push_back(*r);
      if (const auto* s = e.getIf<LayerWarpStateChanged>()) seen.states.push_back(*s);
    }
    return seen;
  }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }

  test::CoreLoopRig rig{1, 2};
};

TEST_F(WarpStateCommandsTest, AcceptedMarkersAreRecordedPublishedAndAcknowledged) {
  Layer* layer = test::AddAudioLayer(rig.song(), kWarpTrack, kWarpScene, 1000);
  ASSERT_NE(layer, nullptr);
  const Seen seen = RunAndCollect(SetWarp(layer->Id, true, {{100, 1.0}, {500, 2.0}}, "w-1"));
  EXPECT_TRUE(layer->WarpEnabled);
  ASSERT_EQ(layer->WarpMarkers.size(), 2u);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, SessionHistoryKind::LayerWarp);
  EXPECT_EQ(undo().back().oldWarpEnabled, 0);
  EXPECT_EQ(undo().back().newWarpMarkers.size(), 2u);
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_TRUE(seen.states[0].enabled);
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_TRUE(seen.results[0].ok);
  EXPECT_EQ(seen.results[0].op, "layer:setWarpState");
  EXPECT_EQ(seen.results[0].param, "warp");
}

TEST_F(WarpStateCommandsTest, RefusalsAnswerWithTheirErrorAndChangeNothing) {
  Layer* audio = test::AddAudioLayer(rig.song(), kWarpTrack, kWarpScene, 1000);
  Layer* midi = test::AddMidiLayer(rig.song(), kWarpTrack, kWarpScene, {{0x90, 60, 100, 0}}, 100);
  ASSERT_TRUE(audio && midi);
  const struct {
    const char* name;
    int32_t layerId;
    std::vector<WarpMarker> markers;
    const char* error;
    size_t statesPublished;
  } cases[] = {
      {"equal source frames", audio->Id, {{100, 1.0}, {100, 2.0}}, "invalidWarpMarkers", 1},
      {"marker past the clip", audio->Id, {{1000, 1.0}}, "invalidWarpMarkers", 1},
      {"beat not above zero", audio->Id, {{100, 0.0}}, "invalidWarpMarkers", 1},
      {"MIDI layer", midi->Id, {}, "invalidLayerTarget", 0},
      {"unknown layer", 9999, {}, "invalidLayerTarget", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = rig.fingerprint();
    const Seen seen = RunAndCollect(SetWarp(c.layerId, true, c.markers, "w-2"));
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_TRUE(undo().empty());
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_FALSE(seen.results[0].ok);
    EXPECT_EQ(seen.results[0].error, c.error);
    ASSERT_EQ(seen.states.size(), c.statesPublished);
    if (c.statesPublished) {
      EXPECT_FALSE(seen.states[0].enabled) << "the page sees the state in force";
    }
  }
}

TEST_F(WarpStateCommandsTest, MovingAMarkerCanKeepTheSelectionOnItsBeats) {
  const struct {
    const char* name;
    bool preserve;
    float start;
    float end;
    bool regionInRecord;
  } cases[] = {
      {"selection follows the beats", true, 400.0f, 1599.0f, true},
      {"selection stays on its frames", false, 200.0f, 799.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CoreLoopRig local{1, 2};
    Layer* layer = test::AddAudioLayer(local.song(), kWarpTrack, kWarpScene, 10000);
    ASSERT_NE(layer, nullptr);
    layer->OriginalBpm = 120.0;
    ASSERT_TRUE(layer->set_warp_state(true, {{1000, 1.0}}));
    layer->UseSelection = true;
    // Beats 0.2 to 0.8 of the first marker's stretch, which the edit doubles in length.
    layer->StartPoint = 200.0f;
    layer->EndPoint = 799.0f;
    cmd::LayerSetWarpState p;
    p.trackId = kWarpTrack;
    p.sceneIndex = kWarpScene;
    p.layerId = layer->Id;
    p.enabled = true;
    p.markers = HeapBox<std::vector<WarpMarker>>::make(std::vector<WarpMarker>{{2000, 1.0}});
    p.preserveMusicalSelection = c.preserve;
    ASSERT_TRUE(local.post(CoreCommand(p)));
    local.runPasses(1);
    EXPECT_FLOAT_EQ(layer->StartPoint, c.start);
    EXPECT_FLOAT_EQ(layer->EndPoint, c.end);
    const auto& undo = local.loop().history().undoStack();
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo.back().kind, SessionHistoryKind::LayerWarp);
    EXPECT_EQ(undo.back().warpIncludesRange, c.regionInRecord);
    if (c.regionInRecord) {
      EXPECT_FLOAT_EQ(undo.back().oldStart, 200.0f);
      EXPECT_FLOAT_EQ(undo.back().newStart, c.start);
    }
  }
}

TEST_F(WarpStateCommandsTest, TheQueryPublishesTheLayersState) {
  Layer* layer = test::AddAudioLayer(rig.song(), kWarpTrack, kWarpScene, 1000);
  ASSERT_NE(layer, nullptr);
  ASSERT_TRUE(layer->set_warp_state(true, {{200, 1.0}}));
  cmd::RequestLayerWarpState p;
  p.trackId = kWarpTrack;
  p.sceneIndex = kWarpScene;
  p.layerId = layer->Id;
  const Seen seen = RunAndCollect(CoreCommand(p));
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_TRUE(seen.states[0].enabled);
  ASSERT_EQ(seen.states[0].markers.size(), 1u);
  EXPECT_EQ(seen.states[0].markers[0].sourceFrame, 200);
}

// The render service answers each requested generation of a layer it received a job for; a
// layer whose renders were cancelled instead keeps its published generation behind.
uint64_t Requested(const Layer& layer) { return layer.get_warp_publication()->requestedGeneration(); }
uint64_t Published(const Layer& layer) { return layer.get_warp_publication()->publishedGeneration(); }

bool WaitUntilPublished(const Layer& layer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Published(layer) < Requested(layer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Published(layer) == Requested(layer);
}

TEST_F(WarpStateCommandsTest, OnlyLayersThatChangeTheSoundAreRendered) {
  const struct {
    const char* name;
    double tune;
    bool stretch;
    bool rendered;
  } cases[] = {
      {"plain layer", 0.0, false, false},
      {"re-tuned by a cent", 0.01, false, true},
      {"stretched", 0.0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CoreLoopRig local{1, 2};
    Layer* layer = test::AddAudioLayer(local.song(), kWarpTrack, kWarpScene, 2000, 2);
    // A stretched layer asked for after the one under test: the worker takes jobs in order, so
    // once this one is answered, a job for the first would have been answered too.
    Layer* after = test::AddAudioLayer(local.song(), kWarpTrack, kWarpScene, 2000, 2);
    ASSERT_TRUE(layer && after);
    layer->TuneSemitones = c.tune;
    layer->TimeStretchEnabled = c.stretch;
    after->TimeStretchEnabled = true;
    local.core().requestLayerWarpRender_(layer);
    local.core().requestLayerWarpRender_(after);
    ASSERT_TRUE(WaitUntilPublished(*after));
    if (c.rendered) {
      EXPECT_TRUE(WaitUntilPublished(*layer));
    } else {
      EXPECT_LT(Published(*layer), Requested(*layer));
    }
  }
}

TEST_F(WarpStateCommandsTest, ATempoChangeRendersOnlyTheLayersThatFollowTheSong) {
  Layer* stretched = test::AddAudioLayer(rig.song(), kWarpTrack, kWarpScene, 2000);
  Layer* warpOnly = test::AddAudioLayer(rig.song(), kWarpTrack, kWarpScene, 2000);
  ASSERT_TRUE(stretched && warpOnly);
  stretched->TimeStretchEnabled = true;
  ASSERT_TRUE(warpOnly->set_warp_state(true, {{100, 1.0}}));
  const uint64_t stretchedBefore = Requested(*stretched);
  const uint64_t warpBefore = Requested(*warpOnly);
  rig.song().set_bpm(140.0);
  rig.core().requestWarpRendersAfterTempoChange_();
  EXPECT_GT(Requested(*stretched), stretchedBefore);
  EXPECT_EQ(Requested(*warpOnly), warpBefore);
  EXPECT_DOUBLE_EQ(rig.core().lastAppliedTempo, 140.0);
}

// A finished take that plays warped is rendered from the clip's own samples: the core thread's
// part (the take's finalisation, which asks for the render) allocates no more for a long take
// than for a short one, and the render is the one a copy of the samples gives.
TEST_F(WarpStateCommandsTest, AFinishedWarpedTakeIsRenderedFromItsSamplesWithoutACopy) {
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1) << "allocations are not counted in this program";

  uint64_t bytes[2] = {0, 0};
  const int lengths[2] = {44100, 30 * 44100};  // 1 s, and 30 s (10 MB) of stereo
  for (int k = 0; k < 2; ++k) {
    const int frames = lengths[k];
    SCOPED_TRACE(frames);
    test::CoreLoopRig local{1, 2};
    Layer* layer = test::AddAudioLayer(local.song(), kWarpTrack, kWarpScene, frames, 2);
    ASSERT_NE(layer, nullptr);
    std::vector<float> copy(static_cast<size_t>(2 * frames));
    for (size_t i = 0; i < copy.size(); ++i) {
      copy[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
      layer->clip->samples[i] = copy[i];
    }
    // Warp alone, played slower than it was made: a resampled render.
    ASSERT_TRUE(layer->set_warp_state(true, {}));
    layer->OriginalBpm = 120.0;
    layer->PlaybackBpm = 100.0;
    local.runPasses(1);

    cmd::FinalizeRecordedLayer done;
    done.trackId = kWarpTrack;
    done.sceneId = layer->scene->id;
    done.layerId = layer->Id;
    done.recordHistory = true;
    done.sessionToken =
        reinterpret_cast<const void*>(static_cast<uintptr_t>(local.song().projectSessionGeneration.load()));
    ASSERT_TRUE(local.post(CoreCommand(done)));
    const uint64_t requestedBefore = Requested(*layer);
    gCountedAllocationBytes.store(0);
    tCountAllocations = true;
    local.runPasses(1);
    tCountAllocations = false;
    bytes[k] = gCountedAllocationBytes.exchange(0);
    ASSERT_GT(Requested(*layer), requestedBefore) << "no render was asked for";
    EXPECT_EQ(local.loop().history().undoStack().size(), 1u);

    ASSERT_TRUE(WaitUntilPublished(*layer));
    const warp::LayerWarpPublishedRender* render = layer->get_warp_publication()->acquireForAudio();
    ASSERT_NE(render, nullptr);
    ASSERT_FALSE(render->failed) << render->error;
    warp::LayerWarpRenderRequest r;
    r.source = copy;
    r.frames = frames;
    r.channels = 2;
    r.sourceSampleRate = 44100.0;
    r.warpEnabled = true;
    r.stretchEnabled = false;
    r.rangeEnd = frames;
    r.sourceTempo = 120.0;
    r.targetTempo = 100.0;
    r.outputSampleRate = render->outputSampleRate;
    r.loopContext = layer->PlayMode != 0;
    warp::LayerWarpRenderOutput expected;
    std::string error;
    ASSERT_TRUE(warp::RenderLayerWarp(r, expected, error)) << error;
    EXPECT_EQ(render->targetTempo, 100.0);
    ASSERT_GT(expected.frames, frames);
    EXPECT_EQ(render->main.frames, expected.frames);
    EXPECT_TRUE(render->main.samples == expected.samples) << "the render differs from a copy's";
  }
  // The pass publishes the cell's state too (a few fixed-size records): only the take's length
  // differs between the two.
  EXPECT_LE(bytes[1], bytes[0] + 4096) << "1 s: " << bytes[0] << " bytes, 30 s: " << bytes[1] << " bytes";
}

// The master-clip repair after edits that take material away, and after their undo: which
// material becomes the master, and that a master still played anywhere is left alone.
struct RepairCase {
  const char* name;
  enum Edit { kClearCell, kDeleteScene, kDeleteTrack } edit;
  int32_t track;  // of the cell cleared or the track deleted
  int32_t scene;  // of the cell cleared or the row deleted
  bool playing;
  bool sharedMaster;  // the master's clip also plays at (3, 3)
  bool undo;          // the edit is undone afterwards
  int masterBefore;   // index into the material
  int masterAfter;
  const char* reason;  // of the repair's master line; null when the master stays
};

// The material of every case, in the order of the indices above: audio at (0, 0), (1, 2) and
// (2, 1), and MIDI notes at (1, 3). A MIDI layer without notes at (2, 0) holds no material.
constexpr RepairCase kRepairCases[] = {
    {"MasterKept", RepairCase::kClearCell, 1, 2, false, false, false, 0, 0, nullptr},
    {"FirstMaterialLeftInTrackOrderTakesOver", RepairCase::kClearCell, 0, 0, false, false, false, 0, 1, "cell-clear"},
    {"MasterClipStillPlayedElsewhere", RepairCase::kClearCell, 0, 0, false, true, false, 0, 0, nullptr},
    {"MasterRowDeletedWhilePlaying", RepairCase::kDeleteScene, 0, 0, true, false, false, 0, 1, "scene-delete"},
    {"MasterTrackDeleted", RepairCase::kDeleteTrack, 0, 0, false, false, false, 0, 1, "track-delete"},
    {"MidiMasterDeleted", RepairCase::kDeleteScene, 0, 3, false, false, false, 3, 0, "scene-delete"},
    {"UndoBringsTheMasterBack", RepairCase::kClearCell, 0, 0, false, false, true, 0, 0, "cell-clear"},
};

// The rig named as the runtime's, as in the application: a cleared cell's clips then stay in
// the pool while history still holds the cell.
class NamedRigTest {
 protected:
  NamedRigTest() {
    RuntimeContext context;
    context.song = &rig.song();
    context.coreThread = &rig.core();
    PublishRuntimeContext(context);
  }
  ~NamedRigTest() { ClearRuntimeContext(); }
  NamedRigTest(const NamedRigTest&) = delete;
  NamedRigTest& operator=(const NamedRigTest&) = delete;

  test::CoreLoopRig rig{4, 4};
};

class MaterialEditRepairTest : public ::testing::TestWithParam<RepairCase>, protected NamedRigTest {
 protected:
  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(std::move(command)));
    rig.runPasses(1);
  }
  void edit(const RepairCase& c) {
    if (c.edit == RepairCase::kClearCell) {
      cmd::CellClear p;
      p.trackId = c.track;
      p.sceneIndex = c.scene;
      run(CoreCommand(std::move(p)));
    } else if (c.edit == RepairCase::kDeleteScene) {
      cmd::SceneDelete p;
      p.sceneIndex = c.scene;
      run(CoreCommand(std::move(p)));
    } else {
      cmd::TrackDelete p;
      p.trackId = c.track;
      run(CoreCommand(std::move(p)));
    }
  }
  static int32_t materialOf(const Layer* layer) {
    return layer->clip ? layer->clip->id : std::max(layer->Id.load(), 0);
  }
};

TEST_P(MaterialEditRepairTest, TheMasterFollowsTheMaterialLeft) {
  const RepairCase& c = GetParam();
  Song& song = rig.song();
  // Pool clips nothing plays hold the low ids, so that no clip shares its id with the MIDI
  // layer's material.
  for (int i = 0; i < 4; ++i) song.create_AudioClip(std::vector<float>(8, 0.0f), 1, 8, 44100, -1)->keepInPool = true;
  const std::vector<MidiEvent> notes = {{0x90, 60, 100, 0}, {0x80, 60, 0, 100}};
  const std::vector<Layer*> material = {test::AddAudioLayer(song, 0, 0, 1000), test::AddAudioLayer(song, 1, 2, 1000),
                                        test::AddAudioLayer(song, 2, 1, 1000),
                                        test::AddMidiLayer(song, 1, 3, notes, 1000)};
  for (const Layer* layer : material) ASSERT_NE(layer, nullptr);
  ASSERT_NE(test::AddMidiLayer(song, 2, 0, {}, 1000), nullptr);
  if (c.sharedMaster) {
    std::lock_guard lock(song.structureMutex);
    ASSERT_NE(song.get_scene(3, 3)->add_layer_from_pool(material[0]->clip->id), nullptr);
  }
  std::vector<int32_t> ids;
  for (const Layer* layer : material) ids.push_back(materialOf(layer));
  // Set by hand, as a loaded project sets it; the repair finds it and leaves it.
  const int32_t before = ids[static_cast<size_t>(c.masterBefore)];
  song.masterClipId = before;
  MaterialEditMasterClipRepair(rig.core(), "test-setup");
  ASSERT_EQ(song.masterClipId, before);
  song.set_bpm(97.0);
  song.transportRunning = c.playing;
  rig.takeEvents();
  test::LogCapture log;
  edit(c);
  if (c.undo) run(CoreCommand(cmd::SessionUndo{}));
  const std::string text = log.Finish();
  const int32_t after = ids[static_cast<size_t>(c.masterAfter)];
  EXPECT_EQ(song.masterClipId, after);
  if (c.reason) {
    const int32_t repaired = c.undo ? ids[1] : after;
    EXPECT_NE(text.find(std::string("[DIAG] MaterialEditMasterClipRepair reason=") + c.reason + " old=" +
                        std::to_string(before) + " new=" + std::to_string(repaired)),
              std::string::npos)
        << text;
  } else {
    EXPECT_EQ(text.find("MaterialEditMasterClipRepair"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("MaterialEditEmptySongTransportRepair"), std::string::npos) << "material is left";
  EXPECT_DOUBLE_EQ(song.get_bpm(), 97.0);
}

INSTANTIATE_TEST_SUITE_P(Edits, MaterialEditRepairTest, ::testing::ValuesIn(kRepairCases),
                         [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

class MaterialWalkAllocationTest : public ::testing::Test, protected NamedRigTest {};

// What the core runs after an edit when the master stays (the repair, and the clip purge when
// history keeps no material) allocates and frees nothing.
TEST_F(MaterialWalkAllocationTest, TheRepairAndThePurgeAllocateNothing) {
  Song& song = rig.song();
  const Layer* master = test::AddAudioLayer(song, 2, 3, 1000);
  ASSERT_NE(master, nullptr);
  ASSERT_NE(test::AddAudioLayer(song, 1, 1, 1000), nullptr);
  song.masterClipId = master->clip->id;
  for (int round = 0; round < 2; ++round) {  // the first looks for it, the second where it was seen
    const int allocations = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    tCountAllocations = true;
    MaterialEditMasterClipRepair(rig.core(), "test");
    song.purge_unused_clips();
    tCountAllocations = false;
    EXPECT_EQ(gCountedAllocations.load() - allocations, 0) << "round " << round;
    EXPECT_EQ(gCountedFrees.load() - frees, 0) << "round " << round;
  }
  EXPECT_EQ(song.masterClipId, master->clip->id);
  EXPECT_EQ(song.clipPool.size(), 2u);
}

// The last material leaves: the master is cleared and, unless a track records, the song's
// tempo is reset and a playing transport stops. MIDI notes count as material;
// a MIDI layer without notes does not.
struct EmptyingCase {
  const char* name;
  bool midiMaster;
  enum Transport { kStopped, kPlaying, kRecording } transport;
  bool undo;
};

constexpr EmptyingCase kEmptyingCases[] = {
    {"Stopped", false, EmptyingCase::kStopped, false},
    {"Playing", false, EmptyingCase::kPlaying, false},
    {"Recording", false, EmptyingCase::kRecording, false},
    {"MidiMaster", true, EmptyingCase::kStopped, false},
    {"UndoneAfterwards", false, EmptyingCase::kStopped, true},
};

class EmptiedSongRepairTest : public ::testing::TestWithParam<EmptyingCase>, protected NamedRigTest {};

TEST_P(EmptiedSongRepairTest, TheLastMaterialLeavingClearsTheMasterAndResetsTheSong) {
  const EmptyingCase& c = GetParam();
  Song& song = rig.song();
  const std::vector<MidiEvent> notes = {{0x90, 60, 100, 0}, {0x80, 60, 0, 100}};
  Layer* only = c.midiMaster ? test::AddMidiLayer(song, 1, 2, notes, 1000) : test::AddAudioLayer(song, 1, 2, 1000);
  ASSERT_NE(only, nullptr);
  ASSERT_NE(test::AddMidiLayer(song, 2, 0, {}, 1000), nullptr);  // no notes: no material
  const int32_t master = only->clip ? only->clip->id : std::max(only->Id.load(), 0);
  song.masterClipId = master;
  song.set_bpm(97.0);
  song.songTempo = 97.0;
  if (c.transport == EmptyingCase::kPlaying) {
    song.metro->set_playing(true);
    song.transportRunning = true;
  }
  if (c.transport == EmptyingCase::kRecording) song.tracks[3]->isRecording = true;
  rig.runPasses(1);  // the tempo set above is published here, not by the edit
  rig.takeEvents();
  test::LogCapture log;
  cmd::TrackDelete remove;
  remove.trackId = 1;
  ASSERT_TRUE(rig.post(CoreCommand(std::move(remove))));
  rig.runPasses(1);
  std::vector<int32_t> masters;
  std::vector<double> tempos;
  for (const UiEvent& e : rig.takeEvents()) {
    if (const auto* m = e.getIf<MasterClipChanged>()) masters.push_back(m->masterClipId);
    if (const auto* t = e.getIf<TempoChanged>()) tempos.push_back(t->bpm);
  }
  EXPECT_EQ(song.masterClipId, -1);
  EXPECT_EQ(masters, std::vector<int32_t>{-1});
  const bool reset = c.transport != EmptyingCase::kRecording;
  EXPECT_EQ(song.get_bpm(), reset ? 120.0 : 97.0);
  EXPECT_EQ(song.songTempo, reset ? 120.0 : 97.0);
  EXPECT_EQ(tempos, reset ? std::vector<double>{120.0} : std::vector<double>{});
  if (c.transport == EmptyingCase::kPlaying) {
    EXPECT_FALSE(song.metro->playing.load()) << "the emptied song stops";
  }
  if (c.undo) {
    ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
    rig.runPasses(1);
    EXPECT_EQ(song.masterClipId, master) << "the material is back, and with it its master";
    EXPECT_DOUBLE_EQ(song.get_bpm(), 97.0);
  }
  const std::string text = log.Finish();
  EXPECT_EQ(text.find("[DIAG] MaterialEditEmptySongTransportRepair reason=track-delete") != std::string::npos, reset)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Transport, EmptiedSongRepairTest, ::testing::ValuesIn(kEmptyingCases),
                         [](const ::testing::TestParamInfo<EmptyingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
