/*
 * Checks how the page's layer requests are looked up, refused or turned into core commands, and
 * which replies, edits and messages follow. LayerRequest and Echo build the JSON of a request and
 * of the part of a reply that repeats its target; the table tests hand such pairs to RunRows. The
 * other tests own a GridSession: reply() or answer() takes a request, takeCommands() hands over
 * what it queued, and pass() gives the messages for the page. Commands taken off the bus are
 * released by the test that took them.
 */
#include "ui/requests/layer_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/layer_material.h"
#include "ui/requests/grid_request_fixture.h"
#include "ui/requests/layer_param_requests.h"
#include "ui/requests/layer_target.h"
#include "ui/page_state.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kMidiTrack;
using test::Row;
using test::RunRows;
using test::With;

// The ids of track and layer are json and not int or string, so that a row can send the wrong type
// on purpose. Keys in extra are merged last and replace a base key of the same name.
json LayerRequest(const char* type, json trackId, const char* scene, json layerId, json extra = json::object()) {
  json r = {{"type", type}, {"trackId", trackId}, {"sceneId", scene}, {"layerId", layerId}};
  r.update(extra);
  return r;
}

// Holds no "ok" and no "type": a failing row adds "ok" and "error" through extra, and a successful
// one merges this into kQueued.
json Echo(json trackId, const char* scene, json layerId, json extra = json::object()) {
  json r = {{"trackId", trackId}, {"sceneId", scene}, {"layerId", layerId}};
  r.update(extra);
  return r;
}

// What a request gets once its command is on the bus: "applied" stays false, since the reply is
// made before the core has run the command. Compare the deferred acks further down, which come
// after a pass and say true.
const json kQueued = {{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}};

// The lookup is called directly here, without a request around it, to pin down which numbers name
// a layer and what the info holds after a miss.
TEST(LayerRequests, LookUpByIdThenByPosition) {
  GridSession grid;
  Song& song = grid.song();
  {
    // A slot whose id is negative is named by its position.
    std::lock_guard lock(song.structureMutex);
    // The slot at position 1 now has an id that no request can name, so finding it with the value
    // 1 can only have gone through the position.
    song.get_scene(kAudioTrack, 0)->layers[1]->Id = -7;
  }
  // For the changed slot the two ids differ: value 1 gives layerId 1, the position, and rawId -7,
  // the id as stored. In the rows that miss, whether by layer, scene or track, both ids are -1 and
  // the channel count is 0.
  struct Case {
    int track, scene, value;
    bool found;
    int layerId, rawId, clipChannels;
  } cases[] = {
      {kAudioTrack, 0, 0, true, 0, 0, 2},      {kAudioTrack, 0, 1, true, 1, -7, 1},
      {kMidiTrack, 0, 0, true, 0, 0, 0},       {kAudioTrack, 0, 5000, false, -1, -1, 0},
      {kAudioTrack, 4, 0, false, -1, -1, 0},   {9, 0, 0, false, -1, -1, 0},
      {kAudioTrack, -1, 0, false, -1, -1, 0},  {-2, 0, 0, false, -1, -1, 0},
  };
  // info is made anew for each case, so that a miss can't pass or fail on what an earlier hit left
  // in it.
  for (const Case& c : cases) {
    LayerTargetInfo info;
    EXPECT_EQ(ResolveLayerTargetInfo(&song, c.track, c.scene, c.value, info), c.found) << c.track << '/' << c.value;
    EXPECT_EQ(info.layerId, c.layerId);
    EXPECT_EQ(info.layerRawId, c.rawId);
    EXPECT_EQ(info.channels, c.clipChannels);
    // Channels stand in for the clip: the MIDI layer is found and yet has 0 channels, so it must
    // report no clip and a peak of 0, while the audio layers report a clip that peaks at exactly
    // 1.
    EXPECT_EQ(info.hasClip, c.clipChannels > 0);
    EXPECT_EQ(info.clipPeak, c.clipChannels > 0 ? 1.0f : 0.0f);
  }
  LayerTargetInfo info;
  EXPECT_FALSE(ResolveLayerTargetInfo(nullptr, 0, 0, 0, info));

  // An id may be a JSON integer or text with an optional l or L before the digits. Leading space
  // and trailing letters are passed over, so " 12x" reads as 12, but 2.0 is refused for being a
  // floating-point number. 4294967296 is 2 to the 32nd and would become 0 if it were cut down to
  // 32 bits; it has to give -1, or the request would hit the first layer.
  struct Field {
    json value;
    int expected;
  } fields[] = {{3, 3},        {-3, -1},      {"l7", 7},  {"L7", 7},     {" 12x", 12}, {"Layer_3", -1},
                {"", -1},      {"-2", -1},    {2.0, -1},  {true, -1},    {json::parse("4294967296"), -1},
                {"99999999999", -1}};
  for (const Field& f : fields) EXPECT_EQ(ReadLayerIdField(json{{"id", f.value}}, "id"), f.expected) << f.value;
  // A missing field reads the same as an unusable one, so a caller can't tell the two apart by the
  // result.
  EXPECT_EQ(ReadLayerIdField(json::object(), "id"), -1);
}

// Covers the requests that add, remove or spread layers. No GridSession exists in this test to ask
// for a generation, so the rows carry the word "current" where AFullBus passes the number.
TEST(LayerRequests, Structure) {
  const json del = LayerRequest("layer:delete", kAudioTrack, "sc1", "Layer_0", {{"sessionGeneration", "current"}});
  const json batch = {{"type", "layer:deleteBatch"}, {"trackId", kAudioTrack}, {"sceneId", "sc1"},
                      {"layerIds", {"Layer_0", "l1"}}, {"sessionGeneration", "current"}};
  // The 129 names run from l0 to l128 and are all different. A repeated name earns the same error,
  // so a duplicate among them would hide whether the count was checked at all.
  json tooMany = json::array();
  for (int i = 0; i < 129; ++i) tooMany.push_back("l" + std::to_string(i));
  // A refused batch repeats its track and scene but not its layerIds, so this base serves the
  // batch rows whatever list they send.
  const json batchEcho = {{"ok", false}, {"trackId", kAudioTrack}, {"sceneId", "sc1"}};
  // Each error row departs from a working request in one respect where it can. "Layer_0" and "l0"
  // are the same layer, which is why the pair counts as one named twice. A numeric layerId is
  // refused and comes back as an empty string. For slices, bars that are absent or negative give
  // invalidBarsPerSlice, while bars of the wrong type, "2", give invalidSpreadRequest; a missing
  // mode is echoed as "". Deleting at l40 is accepted and queued, but that row expects no edit
  // label, since the core finds nothing there to delete.
  RunRows({
      {"delete a layer", del, With(kQueued, Echo(kAudioTrack, "sc1", "Layer_0")), true, "Delete Layer",
       "sceneLayersChanged"},
      {"delete without a generation is stale", LayerRequest("layer:delete", kAudioTrack, "sc1", "Layer_0"),
       Echo(kAudioTrack, "sc1", "Layer_0", {{"ok", false}, {"error", "staleSession"}})},
      {"delete a layer past the pool", With(del, {{"layerId", "l5000"}}),
       Echo(kAudioTrack, "sc1", "l5000", {{"ok", false}, {"error", "invalidLayerTarget"}})},
      {"a free slot is found by position and left alone by the core", With(del, {{"layerId", "l40"}}),
       With(kQueued, Echo(kAudioTrack, "sc1", "l40"))},
      {"delete with a numeric layer", With(del, {{"layerId", 0}}),
       Echo(kAudioTrack, "sc1", "", {{"ok", false}, {"error", "invalidRequest"}})},
      {"delete two layers at once", batch, With(kQueued, {{"trackId", kAudioTrack}, {"sceneId", "sc1"}}), true,
       "Delete Layer"},
      {"one layer is no batch", With(batch, {{"layerIds", {"l0"}}}), With(batchEcho, {{"error", "invalidLayerSelection"}})},
      {"129 layers are too many", With(batch, {{"layerIds", tooMany}}),
       With(batchEcho, {{"error", "invalidLayerSelection"}})},
      {"one layer named twice", With(batch, {{"layerIds", {"Layer_0", "l0"}}}),
       With(batchEcho, {{"error", "invalidLayerSelection"}})},
      {"a number among the names", With(batch, {{"layerIds", {"l0", "l1", 2}}}),
       With(batchEcho, {{"error", "invalidLayerSelection"}})},
      {"a batch on the master", With(batch, {{"trackId", "master"}}),
       {{"ok", false}, {"trackId", "master"}, {"sceneId", "sc1"}, {"error", "invalidLayerTarget"}}},
      {"a stale batch", With(batch, {{"sessionGeneration", 3}}), With(batchEcho, {{"error", "staleSession"}})},
      {"duplicate into the same cell", LayerRequest("layer:duplicate", "t1", "sc1", "l1"),
       With(kQueued, Echo("t1", "sc1", "l1")), true, "Add Layer"},
      {"duplicate a free slot's position", LayerRequest("layer:duplicate", "t1", "sc1", "l900"),
       Echo("t1", "sc1", "l900", {{"ok", false}, {"error", "invalidLayerTarget"}})},
      {"spread over the scenes below", LayerRequest("layer:spread", kAudioTrack, "sc1", "0", {{"mode", "acrossScenesBelow"}}),
       With(kQueued, Echo(kAudioTrack, "sc1", "0", {{"mode", "acrossScenesBelow"}})), true, "*"},
      {"slices of no bars", LayerRequest("layer:spread", kAudioTrack, "sc1", "0", {{"mode", "bars"}}),
       Echo(kAudioTrack, "sc1", "0", {{"ok", false}, {"error", "invalidBarsPerSlice"}, {"mode", "bars"}})},
      {"negative slices", LayerRequest("layer:spread", kAudioTrack, "sc1", "0", {{"mode", "bars"}, {"bars", -1}}),
       Echo(kAudioTrack, "sc1", "0", {{"ok", false}, {"error", "invalidBarsPerSlice"}, {"mode", "bars"}})},
      {"no mode", LayerRequest("layer:spread", kAudioTrack, "sc1", "0"),
       Echo(kAudioTrack, "sc1", "0", {{"ok", false}, {"error", "invalidSpreadMode"}, {"mode", ""}})},
      {"a MIDI layer has no clip to spread",
       LayerRequest("layer:spread", kMidiTrack, "sc1", "0", {{"mode", "bars"}, {"bars", 1}}),
       Echo(kMidiTrack, "sc1", "0", {{"ok", false}, {"error", "spreadRequiresAudioLayer"}, {"mode", "bars"}})},
      {"textual bars", LayerRequest("layer:spread", kAudioTrack, "sc1", "0", {{"mode", "bars"}, {"bars", "2"}}),
       Echo(kAudioTrack, "sc1", "0", {{"ok", false}, {"error", "invalidSpreadRequest"}, {"mode", "bars"}})},
      {"spread the last layer of a track", json{{"type", "spreadLastLayer"}, {"trackId", kAudioTrack}},
       {{"ok", true}, {"trackId", kAudioTrack}, {"queued", true}}},
      {"spread the master's last layer", json{{"type", "spreadLastLayer"}, {"trackId", "master"}},
       {{"ok", false}, {"trackId", "master"}, {"queued", false}, {"error", "invalidTrackId"}}},
      {"spread an unknown track's last layer", json{{"type", "spreadLastLayer"}, {"trackId", 12}},
       {{"ok", false}, {"trackId", 12}, {"queued", false}, {"error", "trackNotFound"}}},
  });
}

// A drag names two cells, so it can't use LayerRequest and Echo. Its replies also differ from
// kQueued: success is a bare "ok" beside the echoed fields.
TEST(LayerRequests, DragAndDrop) {
  auto dnd = [](json srcTrack, json srcLayer, json destTrack, const char* destScene, json extra = json::object()) {
    json r = {{"type", "layerDnD"}, {"srcTrackId", srcTrack}, {"srcSceneId", "sc1"}, {"srcLayerId", srcLayer},
              {"destTrackId", destTrack}, {"destSceneId", destScene}};
    r.update(extra);
    return r;
  };
  // The defaults describe a successful move. The row with "copy": 1 keeps the default false in its
  // expected reply, because a flag that isn't a boolean is refused and not echoed as sent.
  auto echo = [](json srcTrack, json srcLayer, json destTrack, const char* destScene, json extra = json::object()) {
    json r = {{"srcTrackId", srcTrack}, {"srcSceneId", "sc1"}, {"srcLayerId", srcLayer}, {"destTrackId", destTrack},
              {"destSceneId", destScene}, {"copy", false}, {"ok", true}};
    r.update(extra);
    return r;
  };
  // The layer may be the number 0, "0" or "l0", but "Layer_0" is refused here although
  // layer:delete takes it. The label depends on the flag: a move is recorded as "Move Cell", a
  // copy as "Add Layer". Dropping a layer on its own cell succeeds and expects no label.
  RunRows({
      {"move a layer onto another cell", dnd(kAudioTrack, "l1", kAudioTrack, "sc2"),
       echo(kAudioTrack, "l1", kAudioTrack, "sc2"), true, "Move Cell", "sceneLayersChanged"},
      {"copy by JSON number", dnd("t1", 0, "t1", "sc3", {{"copy", true}}),
       echo("t1", 0, "t1", "sc3", {{"copy", true}}), true, "Add Layer"},
      {"move by digits onto its own cell", dnd(kAudioTrack, "0", kAudioTrack, "sc1"),
       echo(kAudioTrack, "0", kAudioTrack, "sc1")},
      {"audio onto MIDI", dnd(kAudioTrack, "l0", kMidiTrack, "sc2"),
       echo(kAudioTrack, "l0", kMidiTrack, "sc2", {{"ok", false}, {"error", "contentTypeMismatch"}})},
      {"the Layer_ form is not read here", dnd(kAudioTrack, "Layer_0", kAudioTrack, "sc2"),
       echo(kAudioTrack, "Layer_0", kAudioTrack, "sc2", {{"ok", false}, {"error", "invalidLayerDnDRequest"}})},
      {"an unknown destination track", dnd(kAudioTrack, "l0", 30, "sc2"),
       echo(kAudioTrack, "l0", 30, "sc2", {{"ok", false}, {"error", "trackNotFound"}})},
      {"a numeric copy flag", dnd(kAudioTrack, "l0", kAudioTrack, "sc2", {{"copy", 1}}),
       echo(kAudioTrack, "l0", kAudioTrack, "sc2", {{"ok", false}, {"error", "invalidLayerDnDRequest"}})},
  });
}

// The request is the one that succeeds in the Structure test; only the track's quantize mode
// differs, so the mode alone causes the refusal.
TEST(LayerRequests, SpreadNeedsAQuantizeModeThatSlices) {
  GridSession grid;
  for (int mode : {1, 3}) {
    {
      // The lock covers just the write and is gone before reply() runs, so code behind the request
      // that takes the same mutex isn't blocked by this thread.
      std::lock_guard lock(grid.song().structureMutex);
      grid.song().get_track_by_id(kAudioTrack)->quantizeMode = mode;
    }
    EXPECT_EQ(grid.reply(LayerRequest("layer:spread", kAudioTrack, "sc1", "0", {{"mode", "acrossScenesBelow"}}))["error"],
              "spreadUnsupportedQMode");
  }
  // Counted after both modes: a refusal must not leave a command behind for the core to run later.
  EXPECT_EQ(grid.rig_.queuedCommands(), 0u);
}

// What one "layer:setParam" posts: the value, read back from the command.
struct ParamCase {
  const char* param;
  json value;
  // The expected value as a double, so that floats, integers, flags and frame counts fit in one
  // table; a flag counts as 0 or 1.
  double sent;
  std::function<double(const CoreCommand&)> read;
};

// P has to be spelled out by the caller, while F follows from the member pointer. If the command
// holds some other payload than P, the reader returns -12345, which no case expects, so a wrong
// kind of command fails the comparison and doesn't dereference null.
template <class P, class F>
std::function<double(const CoreCommand&)> Field(F field) {
  return [field](const CoreCommand& c) {
    const P* p = c.getIf<P>();
    return p != nullptr ? static_cast<double>(p->*field) : -12345.0;
  };
}

// Looks at the command itself, because the reply doesn't carry the value: a value that was clamped
// or replaced by a default is acknowledged like one taken as it stood.
TEST(LayerRequests, ParameterValuesAreReadClampedAndRounded) {
  GridSession grid;
  const auto volume = Field<cmd::LayerSetVolume>(&cmd::LayerSetVolume::volume);
  const auto gain = Field<cmd::LayerSetGain>(&cmd::LayerSetGain::gain);
  const auto pan = Field<cmd::LayerSetPan>(&cmd::LayerSetPan::pan01);
  const auto fadeIn = Field<cmd::LayerSetFadeIn>(&cmd::LayerSetFadeIn::fadeIn);
  const auto tune = Field<cmd::LayerSetTune>(&cmd::LayerSetTune::semitones);
  const auto bars = Field<cmd::LayerSetPlaybackBars>(&cmd::LayerSetPlaybackBars::bars);
  const auto bpm = Field<cmd::LayerSetPlaybackBpm>(&cmd::LayerSetPlaybackBpm::bpm);
  const auto playMode = Field<cmd::LayerSetPlayMode>(&cmd::LayerSetPlayMode::mode);
  const auto mute = Field<cmd::LayerToggleMute>(&cmd::LayerToggleMute::wanted);
  const auto start = Field<cmd::LayerSetStartPoint>(&cmd::LayerSetStartPoint::frame);
  // This reader and the next look at the same command, as one waveformViewState sets zoom and
  // centre together; an empty object must fill in both defaults, 1 and 0.5.
  const auto zoom = Field<cmd::LayerSetWaveformView>(&cmd::LayerSetWaveformView::zoomX);
  const auto center = Field<cmd::LayerSetWaveformView>(&cmd::LayerSetWaveformView::viewCenter);
  const auto startMode = Field<cmd::LayerSetStartMode>(&cmd::LayerSetStartMode::mode);
  // Out-of-range numbers go to the nearest limit: volume 3 becomes 2, gain 40 becomes 18. Pan
  // arrives as -1 to 1 and is sent as 0 to 1, so 0 becomes 0.5 and 2 ends at 1. Fades round to
  // whole frames, 100.5 to 101; tuning rounds to hundredths away from zero, -0.125 to -0.13. The
  // JSON type matters too: mute takes the integer 1 but reads 1.0 as off, and startMode clamps a
  // huge integer to the largest int, whereas the floating-point 1e30 falls back to 0.
  const ParamCase cases[] = {
      {"volume", 3, 2.0, volume},          {"volume", "loud", 1.0, volume},     {"gain", -1, 0.0, gain},
      {"gain", 40, 18.0, gain},            {"pan", -1, 0.0, pan},               {"pan", 0, 0.5, pan},
      {"pan", 2, 1.0, pan},                {"fadeIn", 100.5, 101.0, fadeIn},    {"fadeIn", 100.4, 100.0, fadeIn},
      {"fadeIn", 50000, 44100.0, fadeIn},  {"fadeIn", -3, 0.0, fadeIn},         {"tuneSemitones", 0.125, 0.13, tune},
      {"tuneSemitones", -0.125, -0.13, tune}, {"tuneSemitones", 30, 24.0, tune}, {"bars", 2000, 1024.0, bars},
      {"bars", 0.1, 1.0, bars},            {"speed", "fast", 1.0, bpm},         {"playbackBpm", 1500, 999.0, bpm},
      {"playMode", true, 1.0, playMode},   {"playMode", 2.5, 0.0, playMode},    {"mute", 1, 1.0, mute},
      {"mute", 1.0, 0.0, mute},            {"startPoint", 1e300, 3.4028234663852886e38, start},
      {"startMode", json::parse("1e30"), 0.0, startMode},
      {"startMode", json::parse("99999999999"), 2147483647.0, startMode},
      {"waveformViewState", json::object(), 1.0, zoom}, {"waveformViewState", json::object(), 0.5, center},
      {"waveformViewState", {{"zoomX", 500}}, 128.0, zoom},
  };
  for (const ParamCase& c : cases) {
    const json reply = grid.reply(LayerRequest("layer:setParam", "0", "sc1", "0", {{"param", c.param}, {"value", c.value}}));
    EXPECT_EQ(reply, With(kQueued, Echo("0", "sc1", "0", {{"param", c.param}}))) << c.param << ' ' << c.value;
    auto commands = grid.takeCommands();
    // Stops the test on any other count, since commands[0] is read next and an empty list would
    // have no such element.
    ASSERT_EQ(commands.size(), 1u) << c.param;
    // The tolerance grows with the expected value, as several fields are stored in less than
    // double precision: 101 allows about 0.0001, far too little to let an unrounded 100.5 pass.
    // Below 1 it stays at 0.000001, so an expected 0 still has some room.
    EXPECT_NEAR(c.read(commands[0]), c.sent, 1e-6 * std::max(1.0, std::abs(c.sent))) << c.param << ' ' << c.value;
    for (CoreCommand& command : commands) ReleaseCoreCommand(command);
  }
  // A MIDI layer may be shorter than a bar.
  grid.reply(LayerRequest("layer:setParam", "1", "sc1", "0", {{"param", "bars"}, {"value", 0.1}}));
  auto commands = grid.takeCommands();
  ASSERT_EQ(commands.size(), 1u);
  // The same 0.1 that an audio layer raises to 1 stops at 0.25 here. A quarter is exact in binary,
  // so no wider tolerance is needed.
  EXPECT_DOUBLE_EQ(bars(commands[0]), 0.25);
  ReleaseCoreCommand(commands[0]);
}

TEST(LayerRequests, ParameterEditsThroughTheLoop) {
  // The track is the text "0", because layer:setParam refuses a numeric track; the row "a numeric
  // track" shows it.
  const json param = LayerRequest("layer:setParam", "0", "sc1", "l0");
  // Not each bad value is clamped: reverseSyncMode 2 and a view state that isn't an object are
  // refused with invalidLayerParam, and names are case-sensitive, so "Volume" is unknown. The two
  // rows with a bad track send no value, and the error is still about the track. Range and warp
  // requests, unlike setParam, accept a numeric track. Leaving markers out is allowed, but a
  // markers field that is no list is an error, as is a source frame that isn't whole, such as
  // 12.5.
  RunRows({
      {"volume", With(param, {{"param", "volume"}, {"value", 3}}),
       With(kQueued, Echo("0", "sc1", "l0", {{"param", "volume"}})), true, "Set Layer Volume", "sceneLayersChanged"},
      {"a deferred parameter without a request id is answered at once", With(param, {{"param", "playbackBpm"}, {"value", 90}}),
       With(kQueued, Echo("0", "sc1", "l0", {{"param", "playbackBpm"}})), true, "Set Layer Playback BPM"},
      {"reverse sync mode 2", With(param, {{"param", "reverseSyncMode"}, {"value", 2}}),
       Echo("0", "sc1", "l0", {{"ok", false}, {"error", "invalidLayerParam"}, {"param", "reverseSyncMode"}})},
      {"a view state that is no object", With(param, {{"param", "waveformViewState"}, {"value", 3}}),
       Echo("0", "sc1", "l0", {{"ok", false}, {"error", "invalidLayerParam"}, {"param", "waveformViewState"}})},
      {"an unknown parameter", With(param, {{"param", "Volume"}, {"value", 1}}),
       Echo("0", "sc1", "l0", {{"ok", false}, {"error", "unknownParam"}, {"param", "Volume"}})},
      {"a numeric track", With(param, {{"trackId", 0}, {"param", "volume"}}),
       Echo(0, "sc1", "l0", {{"ok", false}, {"error", "invalidRequest"}, {"param", "volume"}})},
      {"the master", With(param, {{"trackId", "master"}, {"param", "volume"}}),
       Echo("master", "sc1", "l0", {{"ok", false}, {"error", "invalidLayerTarget"}, {"param", "volume"}})},
      {"a range", LayerRequest("layer:setRange", kAudioTrack, "sc1", "l0", {{"start", 10}, {"end", 400}}),
       With(kQueued, Echo(kAudioTrack, "sc1", "l0")), true, "Set Layer Range"},
      {"a MIDI layer's range", LayerRequest("layer:setRange", kMidiTrack, "sc1", "l0", {{"start", 10}}),
       Echo(kMidiTrack, "sc1", "l0", {{"ok", false}, {"error", "audioClipNotAvailable"}})},
      {"a textual range", LayerRequest("layer:setRange", kAudioTrack, "sc1", "l0", {{"start", "10"}}),
       Echo(kAudioTrack, "sc1", "l0", {{"ok", false}, {"error", "invalidRequest"}})},
      {"warp markers", LayerRequest("layer:setWarpState", kAudioTrack, "sc1", "l0",
                                    {{"enabled", true}, {"markers", {{{"sourceFrame", 100}, {"targetBeat", 0.5}}}}}),
       With(kQueued, Echo(kAudioTrack, "sc1", "l0")), true, "Edit Layer Warp", "layerWarpStateChanged"},
      {"no markers warps without any", LayerRequest("layer:setWarpState", kAudioTrack, "sc1", "l0", {{"enabled", true}}),
       With(kQueued, Echo(kAudioTrack, "sc1", "l0")), true, "Edit Layer Warp"},
      {"a fractional source frame", LayerRequest("layer:setWarpState", kAudioTrack, "sc1", "l0",
                                                 {{"markers", {{{"sourceFrame", 12.5}, {"targetBeat", 1}}}}}),
       Echo(kAudioTrack, "sc1", "l0", {{"ok", false}, {"error", "invalidWarpMarkers"}})},
      {"markers that are no list", LayerRequest("layer:setWarpState", kAudioTrack, "sc1", "l0", {{"markers", 3}}),
       Echo(kAudioTrack, "sc1", "l0", {{"ok", false}, {"error", "invalidWarpMarkers"}})},
      {"a MIDI layer's warp", LayerRequest("layer:setWarpState", kMidiTrack, "sc1", "l0"),
       Echo(kMidiTrack, "sc1", "l0", {{"ok", false}, {"error", "audioClipNotAvailable"}})},
  });
}

// Tests both sides of the limit: 8192 markers pass and one more is refused.
TEST(LayerRequests, WarpMarkerCountLimit) {
  GridSession grid;
  json markers = json::array();
  // Frames and beats both rise from marker to marker, from 1 and 0.001 up to 8192 and 8.192, so
  // the order of the markers gives no ground for a refusal.
  for (int i = 0; i < 8192; ++i) markers.push_back({{"sourceFrame", i + 1}, {"targetBeat", 0.001 * (i + 1)}});
  const json request = LayerRequest("layer:setWarpState", kAudioTrack, "sc1", "l0", {{"markers", markers}});
  EXPECT_EQ(grid.reply(request)["ok"], true);
  // Clears the accepted request's commands, so that the count at the end of the test speaks only
  // for the two refused ones.
  for (CoreCommand& c : grid.takeCommands()) ReleaseCoreCommand(c);
  json over = request;
  // Frame 9000 and beat 9.0 lie beyond the last marker's 8192 and 8.192. The list stays in order
  // and only its length is wrong.
  over["markers"].push_back({{"sourceFrame", 9000}, {"targetBeat", 9.0}});
  EXPECT_EQ(grid.reply(over)["error"], "tooManyWarpMarkers");
  // Back to a short list, so that the null beat and not the count decides the error.
  over["markers"] = {{{"sourceFrame", 1}, {"targetBeat", nullptr}}};
  EXPECT_EQ(grid.reply(over)["error"], "invalidWarpMarkers");
  EXPECT_EQ(grid.rig_.queuedCommands(), 0u);
}

// A request id changes who answers: the immediate reply is withheld, and the ack that carries the
// id comes out of the next pass. Were both sent, the page would get two answers to one request.
TEST(LayerRequests, DeferredAnswersComeFromTheCore) {
  GridSession grid;
  const json withId = LayerRequest("layer:setParam", "0", "sc1", "l0",
                                   {{"param", "reverse"}, {"value", true}, {"_hostBridgeRequestId", "r7"}});
  EXPECT_TRUE(grid.answer(withId).empty());
  auto acks = GridSession::ofType(grid.pass(), "ack");
  // More than one ack would break the rule of one reply per request; none would leave the page
  // waiting.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["op"], "layer:setParam");
  EXPECT_EQ(acks[0]["param"], "reverse");
  EXPECT_EQ(acks[0]["_hostBridgeRequestId"], "r7");
  // True here, against the false in kQueued, because this answer is made after the core has run
  // the edit.
  EXPECT_EQ(acks[0]["applied"], true);

  // A range or a warp state with an id is answered by the core only: one reply per request.
  EXPECT_TRUE(grid.answer(LayerRequest("layer:setRange", 0, "sc1", "l0", {{"start", 5}, {"_hostBridgeRequestId", "r8"}})).empty());
  // The request has no "param" of its own, so the name "range" is put in by the answering side.
  // at(0) throws if there is no ack, which fails the test in place of an invalid read.
  EXPECT_EQ(GridSession::ofType(grid.pass(), "ack").at(0)["param"], "range");
  const json warp = LayerRequest("layer:setWarpState", 0, "sc1", "l0", {{"enabled", true}, {"_hostBridgeRequestId", "r9"}});
  EXPECT_TRUE(grid.answer(warp).empty());
  acks = GridSession::ofType(grid.pass(), "ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["param"], "warp");
  EXPECT_EQ(acks[0]["_hostBridgeRequestId"], "r9");
}

// Each request is valid apart from the bus having no room, including the two deletes, which carry
// the live generation. That leaves queueUnavailableOrFull as the only error to expect.
TEST(LayerRequests, AFullBus) {
  GridSession grid;
  const test::SessionMark before = grid.mark();
  struct Case {
    json request;
    // Whether the reply has a "uiBus" key at all; its value isn't checked. The batch delete and
    // the warp state are the two replies without it.
    bool uiBus;
  } cases[] = {
      {LayerRequest("layer:delete", 0, "sc1", "l0", {{"sessionGeneration", grid.generation()}}), true},
      {{{"type", "layer:deleteBatch"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerIds", {"l0", "l1"}},
        {"sessionGeneration", grid.generation()}},
       false},
      {LayerRequest("layer:duplicate", 0, "sc1", "l0"), true},
      {{{"type", "layerDnD"}, {"srcTrackId", 0}, {"srcSceneId", "sc1"}, {"srcLayerId", "l0"}, {"destTrackId", 0},
        {"destSceneId", "sc2"}},
       true},
      {LayerRequest("layer:spread", 0, "sc1", "l0", {{"mode", "bars"}, {"bars", 1}}), true},
      {{{"type", "spreadLastLayer"}, {"trackId", 0}}, true},
      {LayerRequest("layer:setParam", "0", "sc1", "l0", {{"param", "volume"}, {"value", 1}}), true},
      {LayerRequest("layer:setRange", 0, "sc1", "l0"), true},
      {LayerRequest("layer:setWarpState", 0, "sc1", "l0"), false},
  };
  // Filled only after the mark and the requests have been taken from the session in its ordinary
  // state.
  grid.fillCommandBus();
  for (const Case& c : cases) {
    const json reply = grid.reply(c.request);
    EXPECT_EQ(reply["ok"], false) << c.request;
    EXPECT_EQ(reply["error"], "queueUnavailableOrFull") << c.request;
    EXPECT_EQ(reply.contains("uiBus"), c.uiBus) << c.request;
    // A page that looks at "accepted" alone must not take a full bus for a queued edit.
    EXPECT_FALSE(reply.contains("accepted")) << c.request;
  }
  // The bus is emptied before the pass, and the mark is compared after it, so an edit that a
  // refused request made on the side would show as a difference.
  grid.drainCommandBus();
  grid.pass();
  EXPECT_EQ(grid.mark(), before);
}

// A page may still show the old project when its delete arrives. The ids alone can't reveal this,
// as track 0 and "sc1" can exist in the new project as well; the generation does.
TEST(LayerRequests, AStaleGenerationAfterANewProject) {
  GridSession grid;
  const uint64_t old = grid.generation();
  ASSERT_TRUE(grid.song().new_project(2, 4, ""));
  // Lets the new project's own follow-up work finish before the mark is taken. Otherwise the later
  // pass could change the mark without any delete being involved.
  grid.pass();
  const test::SessionMark before = grid.mark();
  EXPECT_EQ(grid.reply(LayerRequest("layer:delete", 0, "sc1", "l0", {{"sessionGeneration", old}}))["error"], "staleSession");
  EXPECT_EQ(grid.reply({{"type", "layer:deleteBatch"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerIds", {"l0", "l1"}},
                        {"sessionGeneration", old}})["error"],
            "staleSession");
  grid.pass();
  EXPECT_EQ(grid.mark(), before);
}

// Every used layer of a track, cell by cell, as the objects they are.
std::vector<const Layer*> UsedLayersOf(Song& song, int trackId) {
  // Held for the whole walk over cells and slots. The pointers outlive the lock, so the callers
  // only count them and compare them as addresses. The track must exist, since the result of the
  // lookup is used unchecked.
  std::lock_guard lock(song.structureMutex);
  std::vector<const Layer*> used;
  for (const Scene* cell : song.get_track_by_id(trackId)->scenes) {
    for (const Layer* l : cell->layers) {
      // A slot can be null or an object marked free; neither is a layer the user has.
      if (l && !l->slotFree) used.push_back(l);
    }
  }
  return used;
}

// A track's spread, as the page asks for it (its auto spread switched on: both layers of its
// current cell; or its last take spread), then its undo and its redo, pair after pair: after
// each the page holds every cell and track as a "getSession" would give them now; an undo leaves
// the cells as they were before the spread and a redo as they were after it, with the same
// layers, so that a redo makes none.
TEST(LayerRequests, ASpreadItsUndoAndItsRedoReachThePageAndEachPairLeavesTheCellsAsTheyWere) {
  struct Spread {
    const char* name;
    json request;
    size_t layers;  // the audio track's, after the spread
  };
  const Spread spreads[] = {
      {"auto spread switched on", {{"type", "toggleTrackAutoSpread"}, {"trackId", kAudioTrack}}, 8},
      {"the last take spread", {{"type", "spreadLastLayer"}, {"trackId", kAudioTrack}}, 5},
  };
  for (const Spread& spread : spreads) {
    SCOPED_TRACE(spread.name);
    // A new session for each kind of spread, so that the second starts from unspread cells and an
    // empty history of its own.
    GridSession grid;
    Song& song = grid.song();
    {
      std::lock_guard lock(song.structureMutex);
      Track* track = song.get_track_by_id(kAudioTrack);
      // spreadLastLayer names only a track; which take it means comes from these two fields, here
      // the second layer of the first scene.
      track->lastRecordedSceneId = 0;
      track->lastRecordedLayer = 1;
      // The first clip imported set the tempo, as it does in a session.
      song.masterClipId = 0;
    }
    // Taken before the first edit. From here on the page changes only through the messages of each
    // pass, so an update that was never sent shows up as a stale entry.
    test::PageState page = test::WholeRefresh(&song, false);  // as "getSession" sends it
    // Sends one request, lets two passes reach the page, then compares it with a refresh made on
    // the spot. Spread, undo and redo all go through here and so meet the same demand.
    const auto step = [&](const json& asked) {
      SCOPED_TRACE(asked.dump());
      EXPECT_EQ(grid.reply(asked).value("ok", false), true);
      // The edit's pass, and the next: the track's state asked for, a structure change's refresh.
      for (int pass = 0; pass < 2; ++pass) test::ApplyToPage(page, grid.pass());
      for (const auto& [key, message] : test::WholeRefresh(&song, false)) {
        // Limits the comparison to cells and track states; other messages of a refresh may differ
        // without failing the test.
        if (key.starts_with("sceneLayersChanged") || key.starts_with("trackState")) {
          EXPECT_EQ(page[key], message) << key;
        }
      }
    };
    // Taken before the spread, and the second fingerprint after it: the two states between which
    // the pairs must swing.
    const std::string before = grid.rig_.fingerprint();
    step(spread.request);
    const std::string after = grid.rig_.fingerprint();
    const std::vector<const Layer*> spreadLayers = UsedLayersOf(song, kAudioTrack);
    ASSERT_EQ(spreadLayers.size(), spread.layers);
    // Repeated because a small drift, such as a layer left over by each redo, may not show in the
    // first pair. HasFailure covers the whole test, so after one failure the remaining pairs are
    // skipped and the output stays readable.
    for (int pair = 0; pair < 10 && !HasFailure(); ++pair) {
      step({{"type", "sessionUndo"}});
      EXPECT_EQ(grid.rig_.fingerprint(), before) << "undo " << pair;
      step({{"type", "sessionRedo"}});
      EXPECT_EQ(grid.rig_.fingerprint(), after) << "redo " << pair;
      // Equal fingerprints would not reveal layers that were rebuilt with the same content.
      // Comparing addresses does: the redo has to bring back the very objects the spread made, in
      // the same order.
      EXPECT_EQ(UsedLayersOf(song, kAudioTrack), spreadLayers) << "redo " << pair;
    }
  }
}

}  // namespace
}  // namespace tw
