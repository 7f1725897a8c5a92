/*
 * Runs the MIDI export requests for a clip, a layer, tracks, scenes and the whole pool against one
 * prepared song, then checks the ack, the files written, the dialogs opened and the message boxes
 * shown. A test first pushes the path that the next file dialog returns, then calls Export, which
 * queues the request and lets it run. With no path pushed, the export ends as cancelled. Written
 * files are decoded again to count their events.
 */
#include "ui/requests/midi_export_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "records/session_modes.h"
#include "session/media/standard_midi_file.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/layer_material.h"
#include "support/scoped_env.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// The time comes first here, unlike in MidiEvent. Note-offs carry the velocity 100 too, and the
// low four bits of status choose the channel.
MidiEvent Note(uint32_t at, uint8_t status, uint8_t key) { return MidiEvent{status, key, 100, at}; }

// Tracks (ids = positions - 1): 0 audio "Drums"; 1 MIDI "Bass: A/B?" with three layers in
// scene 1 (one of them without events) and one in scene 2; 2 MIDI "Keys" with one layer in
// scene 2; 3 MIDI also named "Keys", one layer in scene 1; 4 MIDI without a name and material.
class MidiExportTest : public ::testing::Test {
 protected:
  MidiExportTest() {
    Song& song = rig_.core.song();
    const char* names[] = {"Drums", "Bass: A/B?", "Keys", "Keys", ""};
    for (int i = 0; i < 5; ++i) {
      Track* track = song.get_track_by_id(i);
      track->set_name(names[i]);
      if (i > 0) track->set_type(TrackType::kMidi);
    }
    // The indices count from 0 where the page's ids count from 1: track 1 in scene 0 is "t2" in
    // "sc1". Its layers hold 2, 2 and 0 events, which gives the 4 events of the merged file below.
    test::AddMidiLayer(song, 1, 0, {Note(0, 0x90, 40), Note(22050, 0x80, 40)}, 44100);
    test::AddMidiLayer(song, 1, 0, {Note(11025, 0x90, 43), Note(33075, 0x80, 43)}, 44100);
    test::AddMidiLayer(song, 1, 0, {}, 44100);
    test::AddMidiLayer(song, 1, 1, {Note(0, 0x90, 45), Note(100, 0x80, 45)}, 44100);
    test::AddMidiLayer(song, 2, 1, {Note(0, 0x91, 60), Note(100, 0x81, 60)}, 44100);
    test::AddMidiLayer(song, 3, 0, {Note(0, 0x92, 70), Note(100, 0x82, 70)}, 44100);
    test::AddMidiLayer(song, 4, 2, {Note(0, 0x93, 72), Note(100, 0x83, 72)}, 44100);
    test::AddMidiLayer(song, 2, 3, {}, 44100);  // a cell whose only layer is empty
    test::AddAudioLayer(song, 0, 0, 1000);
    song.set_scene_name(1, "Verse");
  }

  // Sends the export as the page does and lets the queued call run.
  json Export(json request) {
    rig_.send(std::move(request));
    rig_.scheduler.RunDue();
    // Acks of earlier exports of the same test stay in the view, so the newest is the last one. A
    // null json tells that none came.
    const auto acks = rig_.view->MessagesOfType("ack");
    return acks.empty() ? json() : acks.back();
  }
  std::vector<MidiEvent> Read(const fs::path& path) {
    DecodedMidiFile decoded;
    std::string error;
    EXPECT_TRUE(ReadStandardMidiFile(path.string(), 44100, &decoded, &error)) << path << ": " << error;
    return decoded.events;
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) names.insert(entry.path().filename().string());
    return names;
  }

  // Declared before rig_, so the folder is still there while the rig is torn down.
  test::ScopedTempDir temp_;
  test::RequestRig rig_{5, 4};
};

TEST_F(MidiExportTest, ACellIsMergedOrWrittenLayerByLayer) {
  // The ending is compared in exact case: .MID does not count, so .mid is added to it.
  rig_.dialogs.answers.push_back((temp_.path() / "take.MID").string());
  json reply = Export({{"type", "exportMidi:clip"}, {"trackId", "t2"}, {"sceneId", "sc1"}});
  const std::string merged = (temp_.path() / "take.MID.mid").string();
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"path", merged}})) << reply.dump();
  EXPECT_EQ(reply["_hostBridgeRequestId"], "r1");  // written after the dispatch, as the request it answers
  EXPECT_EQ(Read(merged).size(), 4u);
  ASSERT_EQ(rig_.dialogs.requests.size(), 1u);
  // The characters : / and ? of the track's name are each replaced by an underscore in the
  // suggested file name.
  EXPECT_EQ(rig_.dialogs.requests[0].fileName, "Bass_ A_B_");

  rig_.dialogs.answers.push_back(temp_.path().string());
  // Without merging, the dialog answers with a folder and each layer gets its own file, numbered
  // from 1. The layer without events is written and counted too.
  reply = Export({{"type", "exportMidi:clip"}, {"trackId", 1}, {"sceneId", "sc1"}, {"mergeLayers", false}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"count", 3}}));
  EXPECT_EQ(Read(temp_.path() / "Bass_ A_B__layer2.mid").size(), 2u);
  // 14 bytes of header chunk, 8 of track chunk header, 7 for the tempo event and 4 for the end of
  // track, each event with its one-byte delta time: 33.
  EXPECT_EQ(test::ReadFile(temp_.path() / "Bass_ A_B__layer3.mid").size(), 33u);  // tempo and end only
  EXPECT_TRUE(rig_.boxes.requests.empty());
}

TEST_F(MidiExportTest, ClipRefusalsShowTheirBox) {
  struct Case {
    json request;
    const char* error;
    const char* caption;  // null: no box
  } cases[] = {
      {{{"trackId", "master"}, {"sceneId", "sc1"}}, "invalid ids", "MIDI Export Error"},
      {{{"trackId", "t2"}, {"sceneId", "sc9"}}, "track/scene not found", "MIDI Export Error"},
      {{{"trackId", "t1"}, {"sceneId", "sc1"}}, "no MIDI layers", "MIDI Export"},
      {{{"trackId", "t2"}, {"sceneId", "sc1"}}, "cancelled", nullptr},
      {{{"trackId", "t2"}, {"sceneId", 1}}, "invalidRequest", nullptr},
  };
  for (Case& c : cases) {
    // Boxes add up over the exports, so they are cleared to count those of one case.
    rig_.boxes.requests.clear();
    c.request["type"] = "exportMidi:clip";
    const json reply = Export(c.request);
    EXPECT_TRUE(test::HasMembers(reply, {{"ok", false}, {"error", c.error}})) << reply.dump();
    ASSERT_EQ(rig_.boxes.requests.size(), c.caption ? 1u : 0u) << c.error;
    if (c.caption) {
      EXPECT_EQ(rig_.boxes.requests[0].caption, c.caption);
    }
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(MidiExportTest, ALayerIsWrittenAlone) {
  rig_.dialogs.answers.push_back((temp_.path() / "one").string());
  const json reply = Export({{"type", "exportMidi:layer"}, {"trackId", "t3"}, {"sceneId", "sc2"}, {"layerId", "l0"}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"path", (temp_.path() / "one.mid").string()}})) << reply.dump();
  EXPECT_EQ(Read(temp_.path() / "one.mid").size(), 2u);
  EXPECT_TRUE(test::HasMembers(Export({{"type", "exportMidi:layer"}, {"trackId", "t3"}, {"sceneId", "sc2"}}),
                               {{"error", "invalid ids"}}));
  EXPECT_TRUE(test::HasMembers(
      Export({{"type", "exportMidi:layer"}, {"trackId", "t3"}, {"sceneId", "sc3"}, {"layerId", "l5"}}),
      {{"ok", false}}));
}

// Files of one export that share a name are numbered, so none replaces another.
TEST_F(MidiExportTest, TracksScenesAndPoolWriteOneFileEach) {
  rig_.dialogs.answers.push_back(temp_.path().string());
  // "t3" is track 2 and the number 3 is track 3, both named Keys. Track 0 has audio only and the
  // last two name no track; they are skipped without failing the export.
  json reply = Export({{"type", "exportMidi:tracks"}, {"trackIds", {"t3", 3, 0, "t9", "x"}}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"count", 2}})) << reply.dump();
  EXPECT_EQ(Files(), (std::set<std::string>{"Keys.mid", "Keys_2.mid"}));
  // Emptied so that the next listing shows the pool's files alone.
  fs::remove_all(temp_.path());
  fs::create_directories(temp_.path());

  rig_.dialogs.answers.push_back(temp_.path().string());
  reply = Export({{"type", "exportMidi:pool"}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"count", 4}}));
  EXPECT_EQ(Files(), (std::set<std::string>{"Bass_ A_B_.mid", "Keys.mid", "Keys_2.mid", "track_4.mid"}));
  DecodedMidiFile bass;
  std::string error;
  ASSERT_TRUE(ReadStandardMidiFile((temp_.path() / "Bass_ A_B_.mid").string(), 44100, &bass, &error));
  EXPECT_EQ(bass.events.size(), 6u);  // two cells with material: two track chunks

  rig_.dialogs.answers.push_back((temp_.path() / "verse").string());
  // The number 7 is no scene id, which leaves one scene and so a save dialog with the scene's
  // name; the three scenes below ask for a folder instead.
  reply = Export({{"type", "exportMidi:scenes"}, {"sceneIds", {"sc2", 7}}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"count", 1}}));
  EXPECT_EQ(rig_.dialogs.requests.back().kind, platform::FileDialogKind::Save);
  EXPECT_EQ(rig_.dialogs.requests.back().fileName, "Verse");
  rig_.dialogs.answers.push_back(temp_.path().string());
  reply = Export({{"type", "exportMidi:scenes"}, {"sceneIds", {"sc1", "sc2", "sc3"}}});
  EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"count", 3}}));
  EXPECT_EQ(rig_.dialogs.requests.back().kind, platform::FileDialogKind::PickFolder);
  EXPECT_TRUE(fs::exists(temp_.path() / "Verse.mid"));
}

TEST_F(MidiExportTest, RefusalsWriteNothing) {
  struct Case {
    json request;
    const char* error;
  } cases[] = {
      {{{"type", "exportMidi:tracks"}}, "missing trackIds"},
      {{{"type", "exportMidi:tracks"}, {"trackIds", {"x", "t9"}}}, "no valid track ids"},
      {{{"type", "exportMidi:tracks"}, {"trackIds", {7, 8}}}, "no MIDI content"},
      {{{"type", "exportMidi:tracks"}, {"trackIds", {"t1"}}}, "no MIDI content"},
      {{{"type", "exportMidi:scenes"}, {"sceneIds", {2, "x"}}}, "no valid scene ids"},
      {{{"type", "exportMidi:scenes"}, {"sceneIds", {"sc4"}}}, "no MIDI content"},
      {{{"type", "exportMidi:pool"}}, "cancelled"},
  };
  // Numbers pass as track ids even if no track has them (7 and 8 end in "no MIDI content"), but
  // not as scene ids. "sc4" has only the layer without events, and the pool export is cancelled
  // because no path was pushed.
  for (const Case& c : cases) {
    EXPECT_TRUE(test::HasMembers(Export(c.request), {{"ok", false}, {"error", c.error}})) << c.request.dump();
  }
  ASSERT_FALSE(rig_.boxes.requests.empty());
  EXPECT_NE(rig_.boxes.requests.back().text.find("Checked 1 track(s)."), std::string::npos);
  EXPECT_NE(rig_.boxes.requests.back().text.find("contentType=0 name='Drums'"), std::string::npos);

  // A request whose page is gone by the time it runs is dropped.
  rig_.view->Clear();
  rig_.send({{"type", "exportMidi:pool"}});
  // The request was queued under the old generation; advancing it before the scheduler runs makes
  // the request's page session outdated.
  AdvanceMainShellSessionGeneration();
  rig_.scheduler.RunDue();
  EXPECT_TRUE(rig_.view->MessagesOfType("ack").empty());
  rig_.hideSong();
  // The rig has to take over the new generation, or this request would be dropped like the one
  // above instead of being answered.
  rig_.generation = AdvanceMainShellSessionGeneration();
  EXPECT_TRUE(test::HasMembers(Export({{"type", "exportMidi:pool"}}), {{"error", "song nullptr"}}));
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace tw
