// The "midiMap:" requests through the real dispatcher, the pump and the core loop rig: every row
// answers, refusals change nothing, each labelled edit is one undo step that undoes and redoes,
// MIDI learn runs from the request to the pump's commit, and the mapping files are written and
// read under LOCALAPPDATA with scripted dialogs.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "midimap/midi_map_actions.h"
#include "platform/file_dialog_service.h"
#include "support/fake_file_dialog_service.h"
#include "support/recording_file_system.h"
#include "support/scoped_env.h"
#include "ui/requests/midi_map_requests.h"
#include "ui/requests/track_request_fixture.h"

namespace tw {
namespace {

using json = nlohmann::json;

// Adds the MIDI map actions and scripted file dialogs to the track request fixture. A reply from
// send() tells whether an edit was accepted; the tests call settle() before they look at the
// mappings or the undo stack, so that queued work has run.
class MidiMapRequestsTest : public test::TrackRequestFixture {
 protected:
  MidiMapRequestsTest() {
    InstallMidiMapActions();
    platform::SetFileDialogServiceForTesting(&dialogs);
  }
  // The service installed by the constructor is the member dialogs. This body runs before the
  // members are destroyed, so the pointer is withdrawn while its object still exists.
  ~MidiMapRequestsTest() override { platform::SetFileDialogServiceForTesting(nullptr); }

  // The channel is always 0, so two calls with the same note and kind ask for the same MIDI input.
  // The reply is returned without settling.
  json add(int parent, const std::string& name, int note, const std::string& kind = "note",
           const std::string& gesture = "legacy", const std::string& ctrl = "momentary") {
    return send({{"type", "midiMap:add"}, {"parentTrackIndex", parent}, {"controlName", name}, {"note", note},
                 {"channel", 0}, {"messageKind", kind}, {"gesture", gesture}, {"ctrlType", ctrl}});
  }
  // Writes each mapping as track:name:note:gesture, for example "0:MUTE:60:legacy", with track -1
  // for a global one. Strings are built under the mapping lock, so no pointer into the list leaves
  // it. Control type, message kind and CC values are left out, so a change to those alone does not
  // show here.
  std::vector<std::string> mappings() {
    std::vector<std::string> out;
    MidiMappingLock lock(rig.song());
    for (const MidiMapping* m : rig.song().midiMappings) {
      out.push_back(std::to_string(m->ParentTrack) + ":" + m->Name + ":" + std::to_string(m->Note) + ":" + m->Gesture);
    }
    return out;
  }
  // Posts the command straight to the core queue and settles, so that the caller sees the result.
  // A failed ASSERT ends only this helper, not the test calling it.
  void undo(bool redo = false) {
    CoreCommand command = redo ? CoreCommand(cmd::SessionRedo{}) : CoreCommand(cmd::SessionUndo{});
    ASSERT_TRUE(TryPostCoreCommand(command));
    settle();
  }
  uint64_t generation() { return rig.song().projectSessionGeneration.load(); }

  test::FakeFileDialogService dialogs;
};

TEST_F(MidiMapRequestsTest, EveryRowOfTheDispatchTableAnswersOrIsDeferred) {
  const char* acked[] = {"midiMap:capture", "midiMap:cancelCapture", "midiMap:delete", "midiMap:clearAll",
                         "midiMap:learnCcButton", "midiMap:updateInput", "midiMap:updateCcValues",
                         "midiMap:updateGesture", "midiMap:updateTrack", "midiMap:update", "midiMap:add",
                         "midiMap:clearGlobal", "midiMap:updateGlobal"};
  for (const char* type : acked) {
    // The requests carry nothing but their type, so a refusal is as good as a success here: only
    // the presence of ok counts.
    const json reply = send({{"type", type}});
    EXPECT_TRUE(reply.contains("ok")) << type;
  }
  for (const char* type : {"midiMap:getAll", "midiMap:getGlobal"}) {
    view->Clear();
    // Handed to the dispatcher directly, since these two answer with a list message of their own
    // and no ack.
    HandleMainShellWebMessageReceived(view, view.get(), test::FakeWebView::kEntryUri, json{{"type", type}}.dump());
    EXPECT_TRUE(view->MessagesOfType("ack").empty()) << type;
    EXPECT_EQ(view->MessagesOfType(std::string(type) == "midiMap:getAll" ? "midiMapAllList" : "midiMapGlobalList").size(),
              1u);
  }
  for (const char* type : {"midiPedal:subscribe", "midiMap:exportAll", "midiMap:importAll", "midiMap:exportGlobal",
                           "midiMap:importGlobal"}) {
    EXPECT_TRUE(ExecuteMidiMapWebRequest(view, nullptr, type, json{{"type", type}})) << type;
    EXPECT_TRUE(view->MessagesOfType("ack").empty()) << type;
  }
  EXPECT_FALSE(ExecuteMidiMapWebRequest(view, nullptr, "midiMap:unknown", json::object()));
}

TEST_F(MidiMapRequestsTest, AddAnswersItsErrorsAndChangesNothingOnAny) {
  // This mapping is what the later cases run into. A second MUTE for the track is refused even on
  // note 61, because the control is already mapped, and the global PLAY_SONG is refused on note
  // 60, because the input is taken whatever the scope. The error counts tracks from 1, so index 0
  // is "Track 1".
  ASSERT_EQ(add(0, "MUTE", 60)["ok"], true);
  settle();
  struct Case {
    // The cases also show an order of checks: NEXT_TRACK on track 2 is refused for its scope,
    // though the SOLO case after it shows that this track is not found.
    json request;
    std::string error;
    json extra;  // members the error repeats
  } cases[] = {
      {{{"controlName", "X"}}, "missing controlName/parentTrackIndex", {}},
      {{{"parentTrackIndex", 2}, {"controlName", "NEXT_TRACK"}, {"note", 1}, {"channel", 0}},
       "track navigation mappings require GLOBAL scope", {}},
      {{{"parentTrackIndex", 2}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}}, "ordinary track not found", {}},
      {{{"trackId", 1000}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}}, "ordinary track not found", {}},
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}, {"gesture", "Double"}},
       "invalid MIDI gesture", {}},
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}, {"messageKind", "sysex"}},
       "unsupported MIDI message kind", {}},
      // The mapping keeps its message and control type: only the ones it knows are taken.
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}, {"msgType", "sysex"}},
       "unsupported MIDI message type", {}},
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}, {"note", 1}, {"channel", 0}, {"ctrlType", "latch"}},
       "unsupported MIDI control type", {}},
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}}, "invalid note/channel or Pitch Bend direction",
       {{"controlName", "SOLO"}}},
      {{{"parentTrackIndex", 0}, {"controlName", "SOLO"}, {"note", 2}, {"channel", 0}, {"messageKind", "pitchbend"}},
       "invalid note/channel or Pitch Bend direction", {{"controlName", "SOLO"}}},
      {{{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 61}, {"channel", 0}}, "mapping already exists",
       {{"controlName", "MUTE"}, {"parentTrackIndex", 0}}},
      {{{"parentTrackIndex", 0}, {"controlName", "VOLUME"}, {"note", 7}, {"channel", 0}, {"gesture", "single"}},
       "gesture requires a Note/CC button control", {}},
      {{{"parentTrackIndex", 0}, {"controlName", "PLAY_SONG"}, {"note", 7}, {"channel", 0}, {"gesture", "press_hold"}},
       "Press & Hold is supported only by INC_BPM and DEC_BPM", {}},
      {{{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60}, {"channel", 0}, {"gesture", "single"}},
       "MIDI input already mapped to Track 1 MUTE", {}},
  };
  for (const Case& c : cases) {
    json request = c.request;
    request["type"] = "midiMap:add";
    const test::SessionMark before = mark();
    // The whole reply is compared, so a member too many fails as well as a missing one. The
    // generation is always expected, the extra members only where the case lists them.
    json want{{"ok", false}, {"error", c.error}, {"projectSessionGeneration", generation()}};
    for (auto& [k, v] : c.extra.items()) want[k] = v;
    EXPECT_EQ(send(request), want) << request.dump();
    // Anything queued by mistake gets to run before the marks are compared; without this, a change
    // still waiting would go unseen.
    settle();
    EXPECT_EQ(mark(), before) << request.dump();
  }
  EXPECT_EQ(mappings(), (std::vector<std::string>{"0:MUTE:60:legacy"}));
}

TEST_F(MidiMapRequestsTest, EachEditIsOneUndoStepThatUndoesAndRedoes) {
  struct Step {
    json request;
    std::string label;
    // The mappings after the step, from which the next step starts. The steps for CC values and
    // input type leave this text as it was, so for them the undo label is the telling check.
    std::vector<std::string> after;
  } steps[] = {
      {{{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60}, {"channel", 0},
        {"messageKind", "cc"}, {"gesture", "single"}},
       "Add MIDI Mapping", {"-1:PLAY_SONG:60:single"}},
      {{{"type", "midiMap:updateGesture"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"gesture", "double"}},
       "Edit MIDI Gesture", {"-1:PLAY_SONG:60:double"}},
      {{{"type", "midiMap:updateGlobal"}, {"controlName", "PLAY_SONG"}, {"note", 61}},
       "Edit Global MIDI Mapping", {"-1:PLAY_SONG:61:double"}},
      {{{"type", "midiMap:updateCcValues"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"press", 100},
        {"release", 0}},
       "Edit MIDI CC Values", {"-1:PLAY_SONG:61:double"}},
      {{{"type", "midiMap:add"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5}, {"channel", 0}},
       "Add MIDI Mapping", {"-1:PLAY_SONG:61:double", "0:MUTE:5:legacy"}},
      {{{"type", "midiMap:updateTrack"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"visibleTrackNumber", 2}},
       "Move MIDI Mapping", {"-1:PLAY_SONG:61:double", "1:MUTE:5:legacy"}},
      {{{"type", "midiMap:update"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"note", 6}},
       "Edit MIDI Mapping", {"-1:PLAY_SONG:61:double", "1:MUTE:6:legacy"}},
      {{{"type", "midiMap:updateInput"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"ctrlType", "toggle"},
        {"messageKind", "cc"}},
       "Edit MIDI Input Type", {"-1:PLAY_SONG:61:double", "1:MUTE:6:legacy"}},
      {{{"type", "midiMap:delete"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}},
       "Delete MIDI Mapping", {"-1:PLAY_SONG:61:double"}},
      {{{"type", "midiMap:clearGlobal"}}, "Clear MIDI Mappings", {}},
  };
  std::vector<std::string> before = mappings();
  // One undo must give back the list from before the step, and one redo the list after it, which
  // leaves the session ready for the next step. visibleTrackNumber counts from 1, so moving MUTE
  // to 2 gives ParentTrack 1.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request.dump());
    EXPECT_EQ(send(s.request)["ok"], true);
    settle();
    EXPECT_EQ(mappings(), s.after);
    EXPECT_EQ(topUndo(), s.label);
    undo();
    EXPECT_EQ(mappings(), before);
    undo(true);
    EXPECT_EQ(mappings(), s.after);
    before = s.after;
  }
}

TEST_F(MidiMapRequestsTest, AnEditThatChangesNothingRecordsNothing) {
  ASSERT_EQ(add(0, "MUTE", 60)["ok"], true);
  settle();
  const size_t undo = rig.loop().history().undoStack().size();
  // Visible track 1 is index 0, where the mapping already is: the request succeeds but nothing
  // moves.
  EXPECT_EQ(send({{"type", "midiMap:updateTrack"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"},
                  {"visibleTrackNumber", 1}})["ok"],
            true);
  // The only mapping belongs to a track, so clearing the global ones finds nothing to delete.
  EXPECT_EQ(send({{"type", "midiMap:clearGlobal"}})["deletedCount"], 0);
  settle();
  EXPECT_EQ(rig.loop().history().undoStack().size(), undo);
}

TEST_F(MidiMapRequestsTest, LearnFromTheRequestToThePumpsCommit) {
  // The reply gives the scope in use, global, although "selected" was asked for; the message of
  // the finished learn repeats the requested "selected".
  const json armed = send({{"type", "midiMap:capture"}, {"scope", "selected"}, {"control", "PLAY_SONG"}});
  ASSERT_EQ(armed["ok"], true);
  EXPECT_EQ(armed["scope"], "global");
  const uint64_t id = armed["captureId"];
  // While a learn is active, a second learn and a plain add are both refused, so neither can
  // interfere with the capture.
  EXPECT_EQ(send({{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "STOP_SONG"}})["error"],
            "MIDI Learn already active; finish or cancel it first");
  EXPECT_EQ(add(0, "MUTE", 1)["error"], "finish or cancel MIDI Learn before changing mappings");
  // The controller's clock, then the control the user moves.
  MidiRemoteMessage messages[3];
  // 0xF8 is the timing clock and 0xFE active sensing, which carry no control; a learn that took
  // the first message would stop at them. 0xB2 is a control change on channel index 2, here
  // controller 20 with value 127, so the new mapping has 20 where a note mapping has its note.
  messages[0].status = 0xF8;
  messages[1].status = 0xFE;
  messages[2].status = 0xB2;
  messages[2].data1 = 20;
  messages[2].data2 = 127;
  rig.song().process_remote_midi_block(messages, 3, 1'000'000'000);
  // The messages of two rounds are collected, so the creation message may come in either.
  std::vector<json> pumped = settle();
  for (const json& m : settle()) pumped.push_back(m);
  bool created = false;
  for (const json& m : pumped) {
    if (m.value("type", "") != "midiMapCreated") continue;
    created = true;
    EXPECT_EQ(m["controlName"], "PLAY_SONG");
    EXPECT_EQ(m["messageKind"], "cc");
    EXPECT_EQ(m["captureId"], id);
    EXPECT_EQ(m["scope"], "selected");
  }
  // The loop above checks nothing if the message never comes, so its arrival is asserted
  // separately.
  EXPECT_TRUE(created);
  EXPECT_EQ(mappings(), (std::vector<std::string>{"-1:PLAY_SONG:20:legacy"}));
  EXPECT_EQ(topUndo(), "MIDI Learn");
  // The learn ended with the commit, so there is nothing to cancel; the reply still names the last
  // capture.
  const json none = send({{"type", "midiMap:cancelCapture"}});
  EXPECT_EQ(none["error"], "no active MIDI capture");
  EXPECT_EQ(none["captureId"], id);
}

TEST_F(MidiMapRequestsTest, ExportAndImportThroughTheDialogsAndFiles) {
  ASSERT_EQ(add(0, "MUTE", 60)["ok"], true);
  ASSERT_EQ(add(-1, "PLAY_SONG", 61)["ok"], true);
  settle();
  test::ScopedTempDir dir;
  const std::string folder = dir.path().string();
  const std::string path = folder + "/map.json";
  // The dialogs answer only while the page session they were opened for is current.
  const uint64_t session = AdvanceMainShellSessionGeneration();
  dialogs.answers.push_back(path);
  ExecuteMidiMapExportDialog(view.get(), "midiMap:exportAll", "Export ALL MIDI maps", "Tarnwick_MidiMap_All.json",
                             false, session, &rig.song(), generation());
  json reply = view->MessagesOfType("ack").at(0);
  EXPECT_EQ(reply["path"], path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(json::parse(text.str())["MidiMap"].size(), 2u);

  // A failed write answers its error and leaves the old file whole.
  {
    test::RecordingFileSystem fs;
    // Writes to map.json fail with EIO while seam is in scope. The path into a folder that does
    // not exist fails earlier, at opening, and so has its own error.
    fs.failWhen("write", "map.json", EIO);
    platform::ScopedFileSystemOverride seam(fs);
    view->Clear();
    dialogs.answers.push_back(path);
    ExecuteMidiMapExportDialog(view.get(), "midiMap:exportGlobal", "Export global MIDI map",
                               "Tarnwick_MidiMap_Global.json", true, session, &rig.song(), generation());
    EXPECT_EQ(view->MessagesOfType("ack").at(0)["error"], "file write failed");
    view->Clear();
    dialogs.answers.push_back(folder + "/missing/map.json");
    ExecuteMidiMapExportDialog(view.get(), "midiMap:exportAll", "Export ALL MIDI maps", "x.json", false, session,
                               &rig.song(), generation());
    EXPECT_EQ(view->MessagesOfType("ack").at(0)["error"], "file open failed");
  }
  std::ifstream again(path);
  std::stringstream still;
  still << again.rdbuf();
  // text was read before the failed write, so equal contents show that the old file was neither
  // cut short nor overwritten.
  EXPECT_EQ(still.str(), text.str());

  // Bad files change nothing.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "invalid JSON syntax"},
      {R"({"MidiMap": [)", "invalid JSON syntax"},
      {std::string(40, '[') + std::string(40, ']'), "MIDI map file nested too deeply"},
      {R"({"Other": []})", "invalid MidiMap"},
      {R"({"MidiMap": [{"Name": "A"}]})", "invalid MidiMap entry 1: Note out of range"},
  };
  const std::vector<std::string> kept = mappings();
  // The 40 nested brackets are valid JSON and are refused for their depth. Entries are counted
  // from 1 in the error, and an entry without a note fails the range check.
  for (const auto& [content, error] : bad) {
    const std::string file = folder + "/bad.json";
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the import opens the file.
    std::ofstream(file) << content;
    view->Clear();
    dialogs.answers.push_back(file);
    ExecuteMidiMapImportDialog(view.get(), "midiMap:importAll", "Import ALL MIDI maps", false, false, session,
                               &rig.song(), generation());
    EXPECT_EQ(view->MessagesOfType("ack").at(0)["error"], error) << content;
    EXPECT_EQ(mappings(), kept);
  }
  view->Clear();
  // No answer was pushed, which ends the import as if the dialog had been cancelled.
  ExecuteMidiMapImportDialog(view.get(), "midiMap:importAll", "Import ALL MIDI maps", false, false, session,
                             &rig.song(), generation());
  EXPECT_EQ(view->MessagesOfType("ack").at(0)["error"], "cancelled");

  // The exported file comes back whole, as one "Import MIDI Mappings" step.
  view->Clear();
  dialogs.answers.push_back(path);
  ExecuteMidiMapImportDialog(view.get(), "midiMap:importGlobal", "Import global MIDI map", true, true, session,
                             &rig.song(), generation());
  reply = view->MessagesOfType("ack").at(0);
  // The file holds both mappings, but a global import replaces the global one alone: PLAY_SONG is
  // deleted and read back, while MUTE of the track stays and is not counted as a conflict.
  EXPECT_EQ(reply["deletedCount"], 1);
  EXPECT_EQ(reply["importedCount"], 1);
  EXPECT_EQ(reply["skippedConflictingCount"], 0);
  EXPECT_EQ(mappings(), kept);
}

}  // namespace
}  // namespace tw
