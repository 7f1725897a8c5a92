/*
 * Sends MIDI clip and preview-note requests to a grid session and checks the replies, the queued
 * commands and the notes found afterwards. SetEvents writes events straight into a layer and
 * ReadNotes reads them back through "midiClip:get", so reading is tested without the code that
 * sets notes. An accepted edit answers before it is applied: a test that wants its result runs
 * grid.pass() first, and one that wants only the queued command takes it from the bus and releases
 * it.
 */
#include "ui/requests/midi_clip_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "support/stub_plugin.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kMidiTrack;
using test::Row;
using test::RunRows;
using test::With;

// At the fixture's rate (none configured: 44100) and the layer's 120 BPM.
constexpr double kSamplesPerBeat = 22050.0;

// The members of extra are merged last, so they replace a default of the same name. trackId is
// json rather than a string so that a row can also send a wrong type.
json Clip(const char* type, json trackId, json extra = json::object()) {
  json r = {{"type", type}, {"trackId", trackId}, {"sceneId", "sc1"}, {"layerId", "0"}};
  r.update(extra);
  return r;
}

json Note(json pitch, json startBeat, json lengthBeat, json extra = json::object()) {
  json n = {{"pitch", pitch}, {"startBeat", startBeat}, {"lengthBeat", lengthBeat}};
  n.update(extra);
  return n;
}

// length is in samples. The structure mutex is held across both the lookup and the replacement,
// and the MIDI track must already have a layer in its first scene.
void SetEvents(GridSession& grid, std::vector<MidiEvent> events, uint32_t length) {
  std::lock_guard lock(grid.song().structureMutex);
  MidiClip::set_events(grid.song().get_scene(kMidiTrack, 0)->layers[0]->midi, events, length);
}

// The notes "midiClip:get" reads from the MIDI track's first layer, as [pitch, start, length]
// in samples.
std::vector<std::vector<double>> ReadNotes(GridSession& grid, json* clipData = nullptr) {
  const auto messages = grid.answer(Clip("midiClip:get", "1"));
  EXPECT_EQ(messages.size(), 2u);
  std::vector<std::vector<double>> notes;
  // EXPECT_EQ does not end the function, so this return keeps the lines below from indexing
  // messages that did not come. The data comes first and the ack second.
  if (messages.size() != 2) return notes;
  EXPECT_EQ(messages[0]["type"], "midiClipData");
  EXPECT_EQ(messages[1]["ok"], true);
  for (const json& n : messages[0]["notes"]) {
    // A sample offset divided by the samples per beat is seldom exact in floating point, so the
    // product is rounded to compare whole samples.
    notes.push_back({n["pitch"].get<double>(), std::round(n["startBeat"].get<double>() * kSamplesPerBeat),
                     std::round(n["lengthBeat"].get<double>() * kSamplesPerBeat)});
  }
  if (clipData != nullptr) *clipData = messages[0];
  return notes;
}

TEST(MidiClipRequests, NotesArePairedFromEvents) {
  GridSession grid;
  using Notes = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    // Each event is status, two data bytes and sample offset: {0x90, 60, 90, 100} starts key 60 on
    // channel 0 at sample 100. Left open in a clip of 1000 samples, it gets the length 1000 - 100
    // = 900.
    std::vector<MidiEvent> events;
    uint32_t length;
    // Notes are expected in the order in which they are closed. With key 62 started at 0 and 10,
    // the note-off at 20 closes the later one (length 10) and the one at 50 the earlier (length
    // 50).
    Notes notes;
  } cases[] = {
      {"a note-on without its note-off ends at the clip's end", {{0x90, 60, 90, 100}}, 1000, {{60, 100, 900}}},
      {"... or one sample later when the clip has no length", {{0x90, 60, 90, 100}}, 0, {{60, 100, 1}}},
      {"the first note-off closes the latest note-on",
       {{0x90, 62, 90, 0}, {0x90, 62, 80, 10}, {0x80, 62, 0, 20}, {0x80, 62, 0, 50}},
       100,
       {{62, 10, 10}, {62, 0, 50}}},
      {"a note-on of velocity 0 closes like a note-off", {{0x90, 64, 90, 0}, {0x90, 64, 0, 30}}, 100, {{64, 0, 30}}},
      {"other channels, controllers and programs are not notes",
       {{0x91, 64, 90, 0}, {0x80, 64, 0, 30}, {0xB0, 7, 10, 5}, {0xC0, 3, 0, 6}, {0xE0, 0, 64, 7}},
       100,
       {{64, 0, 100}}},
  };
  for (const Case& c : cases) {
    SetEvents(grid, c.events, c.length);
    EXPECT_EQ(ReadNotes(grid), c.notes) << c.name;
  }
  // The controller 1 event at 44100 lies 44100 / 22050 = 2 beats in and keeps its channel 3; the
  // controller 2 event must not show up in cc1. The 88200 samples make 4 beats.
  SetEvents(grid, {{0xB3, 1, 99, 44100}, {0xB0, 2, 5, 0}}, 88200);
  json data;
  ReadNotes(grid, &data);
  EXPECT_EQ(data["cc1"], (json{{{"channel", 3}, {"beat", 2.0}, {"value", 99}}}));
  EXPECT_EQ(data["lengthSamples"], 88200);
  EXPECT_EQ(data["clipLengthBeats"], 4.0);
  EXPECT_EQ(data["sourceBpm"], 120.0);
  EXPECT_EQ(data["sampleRate"], 0.0);
}

TEST(MidiClipRequests, Refusals) {
  // In the row of notes that are no list, {{"pitch", 1}} becomes a JSON object and not an array
  // with one note, which is why it is refused.
  RunRows({
      {"a numeric track", Clip("midiClip:get", 1), {{"ok", false}, {"error", "invalid ids"}}},
      {"no layer string", json{{"type", "midiClip:get"}, {"trackId", "1"}, {"sceneId", "sc1"}},
       {{"ok", false}, {"error", "invalid ids"}}},
      {"an unknown track", Clip("midiClip:get", "9"), {{"ok", false}, {"error", "track not found"}}},
      {"a scene beyond the track", With(Clip("midiClip:get", "1"), {{"sceneId", "sc7"}}),
       {{"ok", false}, {"error", "scene out of range"}}},
      {"past the cell's pool", With(Clip("midiClip:get", "1"), {{"layerId", "l9999"}}),
       {{"ok", false}, {"error", "layer out of range"}}},
      {"a free slot", With(Clip("midiClip:get", "1"), {{"layerId", "l3"}}), {{"ok", false}, {"error", "layer inactive"}}},
      {"an audio layer has no notes", Clip("midiClip:get", "0"), {{"ok", false}, {"error", "layer inactive"}}},
      {"notes that are no list", Clip("midiClip:setNotes", "1", {{"notes", {{"pitch", 1}}}}),
       {{"ok", false}, {"error", "notes not array"}}},
      {"points that are no list", Clip("midiClip:setNotes", "1", {{"cc1", 3}}),
       {{"ok", false}, {"error", "cc1 not array"}}},
      {"preview pitch 128", json{{"type", "midiPreviewNote"}, {"trackId", "1"}, {"pitch", 128}},
       {{"ok", false}, {"error", "invalid payload"}}},
      {"preview without a pitch", json{{"type", "midiPreviewNote"}, {"trackId", "1"}},
       {{"ok", false}, {"error", "invalid payload"}}},
      {"preview on the master", json{{"type", "midiPreviewNote"}, {"trackId", "master"}, {"pitch", 60}},
       {{"ok", false}, {"error", "invalid payload"}}},
      {"preview on an unknown track", json{{"type", "midiPreviewNote"}, {"trackId", "9"}, {"pitch", 60}},
       {{"ok", false}, {"error", "track not found"}}},
      {"preview with a textual flag", json{{"type", "midiPreviewNote"}, {"trackId", "1"}, {"pitch", 60}, {"noteOn", "no"}},
       {{"ok", false}, {"error", "invalid payload"}}},
  });
}

TEST(MidiClipRequests, SettingNotes) {
  const json queued = {{"ok", true},     {"accepted", true}, {"applied", false}, {"publishPending", true},
                       {"trackId", "1"}, {"sceneId", "sc1"}, {"layerId", "0"},   {"layerResolvedId", "0"}};
  const json set = Clip("midiClip:setNotes", "1");
  // A note makes two events, its note-on and note-off, and a clip here is at least four beats or
  // 88200 samples long. In the out-of-range row only Note(61.9, 1, 1) survives, hence 2 events.
  // The note from 3.5 to 4.5 ends at sample 99225, so the clip gets 99226 to hold that last event.
  // A point before beat 0 is kept, one with the value 128 is not.
  RunRows({
      {"one note", With(set, {{"notes", {Note(60, 0, 1)}}}), With(queued, {{"events", 2}, {"lenSamples", 88200}}), true,
       "Edit MIDI Clip", "sceneLayersChanged"},
      {"nothing empties the clip and keeps its bar length", set, With(queued, {{"events", 0}, {"lenSamples", 88200}}),
       true, "Edit MIDI Clip"},
      {"notes out of range are dropped, the others kept",
       With(set, {{"notes",
                   {Note(60, 0, 0), Note(60, 0, -1), Note(60, 0, 1, {{"velocity", 0}}), Note(60, 0, 1, {{"velocity", 128}}),
                    Note(60, 0, 1, {{"channel", 16}}), Note(-1, 0, 1), Note("60", 0, 1), 5, Note(61.9, 1, 1)}}}),
       With(queued, {{"events", 2}, {"lenSamples", 88200}}), true, "Edit MIDI Clip"},
      {"a note past the bar lengthens the clip", With(set, {{"notes", {Note(60, 3.5, 1)}}}),
       With(queued, {{"events", 2}, {"lenSamples", 4.5 * kSamplesPerBeat + 1}}), true, "Edit MIDI Clip"},
      {"points", With(set, {{"cc1", {{{"channel", 2}, {"value", 64}, {"beat", -1}}, {{"value", 128}}}}}),
       With(queued, {{"events", 1}, {"lenSamples", 88200}}), true, "Edit MIDI Clip"},
      {"an audio layer becomes a MIDI layer", Clip("midiClip:setNotes", "0", {{"notes", {Note(60, 0, 1)}}}),
       With(queued, {{"trackId", "0"}, {"events", 2}, {"lenSamples", 88200}}), true, "*"},
  });
}

// 1e-9 beats is about 0.00002 samples, so both ends would fall on sample 22050; the note-off goes
// to 22051 to give the note a length.
TEST(MidiClipRequests, ATooShortNoteEndsOneSampleLater) {
  GridSession grid;
  ASSERT_EQ(grid.reply(Clip("midiClip:setNotes", "1", {{"notes", {Note(60, 1, 1e-9)}}}))["events"], 2);
  grid.pass();
  EXPECT_EQ(ReadNotes(grid), (std::vector<std::vector<double>>{{60, kSamplesPerBeat, 1}}));
}

TEST(MidiClipRequests, BeatsBeyondAnEventTimeAreDropped) {
  // 2^32 - 2 is the last sample offset whose clip length (+1) is still a 32-bit number.
  const double lastBeat = 4294967294.0 / kSamplesPerBeat;
  struct Case {
    json note;
    bool kept;
    uint64_t length;
  } cases[] = {
      {Note(60, 1e300, 1), false, 88200},
      {Note(60, 0, 1e300), false, 88200},
      {Note(60, 1e15, 1), false, 88200},
      {Note(60, 200000, 1), false, 88200},  // 2^32 and more samples in: it wrapped to a small offset
      {Note(60, lastBeat - 1, 1), true, 4294967295u},
      {Note(60, lastBeat - 1, 1 + 1 / kSamplesPerBeat), false, 88200},
  };
  GridSession grid;
  // Note(61, 0, 1) is valid in every round, so a dropped note leaves 2 events and 88200 samples,
  // and a kept one makes 4. The kept note ends at 4294967294 and gives the length 4294967295; one
  // more sample would need 2^32.
  for (const Case& c : cases) {
    const json reply = grid.reply(Clip("midiClip:setNotes", "1", {{"notes", {c.note, Note(61, 0, 1)}}}));
    EXPECT_EQ(reply["events"], c.kept ? 4 : 2) << c.note;
    EXPECT_EQ(reply["lenSamples"], c.length) << c.note;
    // The commands are taken off the bus rather than run, so the loop has to release each one, and
    // only after the last look at its events.
    for (CoreCommand& command : grid.takeCommands()) {
      const auto* set = command.getIf<cmd::MidiClipSetNotes>();
      ASSERT_NE(set, nullptr);
      for (const MidiEvent& e : *set->events) EXPECT_LT(e.sampleOffset, set->lengthSamples) << c.note;
      ReleaseCoreCommand(command);
    }
  }
  const json point = grid.reply(Clip("midiClip:setNotes", "1", {{"cc1", {{{"beat", 1e30}, {"value", 1}}}}}));
  EXPECT_EQ(point["events"], 0);
  for (CoreCommand& command : grid.takeCommands()) ReleaseCoreCommand(command);
}

TEST(MidiClipRequests, ARecordingSessionRefusesClipEdits) {
  GridSession grid;
  // The audio track records while the requests name the MIDI track, so the refusal is for the
  // whole session and covers reading as well as editing.
  grid.song().get_track_by_id(kAudioTrack)->isRecording.store(true);
  EXPECT_EQ(grid.reply(Clip("midiClip:get", "1")), (json{{"ok", false}, {"error", "recording"}}));
  EXPECT_EQ(grid.reply(Clip("midiClip:setNotes", "1")), (json{{"ok", false}, {"error", "recording"}}));
  grid.song().get_track_by_id(kAudioTrack)->isRecording.store(false);
  EXPECT_EQ(grid.rig_.queuedCommands(), 0u);
}

// An instrument that stores the note events it is sent as rows of channel, pitch, on (1 or 0),
// velocity and offset. The velocity is cut to an int so that a whole row compares as integers.
class PreviewSynth : public test::StubPlugin {
 public:
  PreviewSynth() : StubPlugin(nullptr, 48000, 64, "Synth", "/plugins/synth.vst3") {
    pluginType = PluginType::VST3;
    setLoaded(true);
  }
  bool isInstrument() override { return true; }
  void sendNoteEvent(int channel, int pitch, bool on, float velocity, int offset) override {
    notes.push_back({channel, pitch, on ? 1 : 0, static_cast<int>(velocity), offset});
  }
  std::vector<std::vector<int>> notes;
};

TEST(MidiClipRequests, PreviewNotesReachTheInstrument) {
  GridSession grid;
  auto synth = std::make_shared<PreviewSynth>();
  PluginFactory* holder = grid.song().get_track_by_id(kMidiTrack)->plugin_slot_holder(3);
  holder->setOwner(nullptr, kMidiTrack);
  holder->adoptPlugin(synth);
  // "t2" and "1" name the same track, counted from 1 and from 0, so both notes reach this synth.
  // The second request leaves out channel and velocity and shows their defaults, 0 and 100.
  EXPECT_EQ(grid.reply({{"type", "midiPreviewNote"}, {"trackId", "t2"}, {"pitch", 60}, {"channel", 20}, {"velocity", 300}}),
            (json{{"ok", true}, {"trackId", "t2"}, {"accepted", true}, {"applied", false}}));
  EXPECT_EQ(grid.reply({{"type", "midiPreviewNote"}, {"trackId", "1"}, {"pitch", 60}, {"noteOn", false}})["ok"], true);
  // Marked after the requests and before the pass, so that the comparison below covers the
  // delivery itself: a preview must sound without changing the session.
  const test::SessionMark before = grid.mark();
  grid.pass();
  EXPECT_EQ(synth->notes, (std::vector<std::vector<int>>{{20, 60, 1, 300, 0}, {0, 60, 0, 100, 0}}));
  EXPECT_EQ(grid.mark(), before);
  holder->adoptPlugin(nullptr);
}

TEST(MidiClipRequests, AFullBus) {
  GridSession grid;
  grid.fillCommandBus();
  const json set = grid.reply(Clip("midiClip:setNotes", "1", {{"notes", {Note(60, 0, 1)}}}));
  EXPECT_EQ(set["error"], "queueUnavailableOrFull");
  EXPECT_EQ(set["layerResolvedId"], "0");
  EXPECT_TRUE(set.contains("uiBus"));
  const json preview = grid.reply({{"type", "midiPreviewNote"}, {"trackId", "1"}, {"pitch", 60}});
  EXPECT_EQ(preview["error"], "queueUnavailableOrFull");
  EXPECT_EQ(preview["trackId"], "1");
  EXPECT_TRUE(preview.contains("uiBus"));
  grid.drainCommandBus();
}

}  // namespace
}  // namespace tw
