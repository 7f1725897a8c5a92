/*
 * Checks which JSON project documents the validators accept and which failure code they write for
 * a refused one. Small string builders wrap a fragment of JSON in an otherwise acceptable
 * document, so a table row shows little more than the member under test. The rows run in a loop,
 * and each failure message carries the row's name, text or path. Tests on the fixture also get a
 * temporary folder, used to load project files from disk and to resolve asset names through
 * symbolic links. In the tables of codes, an empty string stands for acceptance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "persistence/project_validation.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using nlohmann::json;

// A document with two tracks of two cells around the given members; `tracks` replaces the
// track list and `extra` is merged into the root.
json Doc(const std::string& extra = "{}", const std::string& tracks = R"([{"Id": 0}, {"Id": 1}])") {
  // The counts are set before the merge, so extra can override them. Under merge-patch rules a
  // null member removes the one in the root: {"TotalTracks": null} tests an absent count, not a
  // null one. An array in extra replaces the old value whole.
  json root = json::parse(R"({"TotalTracks": 2, "TotalScenes": 2})");
  root["AudioTracks"] = json::parse(tracks);
  root.merge_patch(json::parse(extra));
  return root;
}

// Takes bare members without braces and at least one of them, since a comma is already written
// after the Id. The result is a list of one track while TotalTracks stays 2; cases built this way
// pass, so that mismatch alone is not refused.
std::string Track(const std::string& members) { return "[{\"Id\": 0, " + members + "}]"; }
// Nests the members in one layer of cell 0 of track 0. The closing text ends the layer, the layer
// list, the cell and the cell list in that order; Track then closes the track. Given "PlayStart":
// true, the layer list becomes [{"PlayStart": true}].
std::string Layer(const std::string& members) {
  return Track(R"("Scenes": [{"Id": 0, "Layers": [{)" + members + "}]}]");
}
// Takes a whole JSON value, brackets included, so that a case can also pass a value of the wrong
// type, as in Map("{}"). The result is meant for the first argument of Doc.
std::string Map(const std::string& entries) { return R"({"MidiMap": )" + entries + "}"; }

// One row of a table: a document and the outcome its validation must have. The name only labels
// failure messages.
struct Case {
  const char* name;
  json doc;
  std::string expected;  // "" passes; a code ending in ':' is matched as a prefix
};

// Booleans are accepted for some numeric members (TotalTracks, PlayStart) and refused for others
// (Volume, OriginalBpm), so the rows pin this member by member. MIDI map codes count entries from
// 1, and an entry without ParentTrack is reported on track index -1.
TEST(ProjectValidationTest, SemanticRulesGiveTheFirstFailuresCode) {
  // Where limits depend on the counts, the rows rely on Doc's defaults of 2 tracks and 2 scenes:
  // cell Id 2 is already one past the end, and ParentTrack 5 passes while 6 is refused. Two
  // actions may share a note and channel when both name a Gesture and the gestures differ; with
  // the first entry's Gesture left out, the same pair is refused as a Legacy reuse.
  const Case cases[] = {
      {"minimal", Doc(), ""},
      {"totalTracksBoolean", Doc(R"({"TotalTracks": true})"), ""},
      {"totalTracksString", Doc(R"({"TotalTracks": "3"})"), "invalidMemberType:TotalTracks"},
      {"totalTracksAbsent", Doc(R"({"TotalTracks": null})"), "invalidTotalTracks"},
      {"totalScenesZero", Doc(R"({"TotalScenes": 0})"), "invalidTotalScenes"},
      {"sceneNamesObject", Doc(R"({"SceneNames": {}})"), "invalidSceneNames"},
      {"sceneNameNumber", Doc(R"({"SceneNames": ["a", 2]})"), "invalidSceneNameEntry"},
      {"chainIdsString", Doc(R"({"sceneChainIds": "sc1"})"), "invalidSceneChainIds"},
      {"chainIdNumber", Doc(R"({"sceneChainIds": [1]})"), "invalidSceneChainIdEntry"},
      {"cycleRefsValid", Doc(R"({"sceneChainCycleBarsReference": [4, -1]})"), ""},
      {"cycleRefBelowMinusOne", Doc(R"({"sceneChainCycleBarsReference": [-2]})"),
       "invalidSceneChainCycleBarsReferenceEntry"},
      {"cycleRefFloat", Doc(R"({"sceneChainCycleBeatsReference": [2.5]})"),
       "invalidSceneChainCycleBeatsReferenceEntry"},
      {"cycleRefsNotArray", Doc(R"({"sceneChainCycleBeatsReference": 3})"), "invalidSceneChainCycleBeatsReference"},
      {"clipsObject", Doc(R"({"AudioClips": {}})"), "invalidAudioClips"},
      {"clipFilenameNumber", Doc(R"({"AudioClips": [{"Id": 1, "Filename": 3}]})"), "invalidAudioClipEntry"},
      {"tracksMissing", Doc(R"({"AudioTracks": null})"), "missingAudioTracks"},
      {"tracksEmpty", Doc("{}", "[]"), ""},
      {"trackNotObject", Doc("{}", "[3]"), "invalidAudioTrackEntry"},
      {"trackVolumeBoolean", Doc("{}", Track(R"("Volume": true)")), "invalidMemberType:Volume"},
      {"takeIdFloat", Doc("{}", Track(R"("RmTakeClipIds": [1.5])")), "invalidRmTakeClipIdEntry"},
      {"eqLegacyString", Doc("{}", Track(R"("eq": "flat")")), "invalidTrackEqLegacy"},
      {"fxObject", Doc("{}", Track(R"("Fx": {})")), "invalidTrackFx"},
      {"inputChannelBoolean", Doc("{}", Track(R"("AudioInputChannels": [true])")), "invalidAudioInputChannelEntry"},
      {"outputString", Doc("{}", Track(R"("AudioOutputChannels": "1-2")")), ""},
      {"outputNumber", Doc("{}", Track(R"("AudioOutputChannels": 2)")), "invalidAudioOutputChannels"},
      {"pluginsObject", Doc("{}", Track(R"("VSTPlugins": {})")), "invalidTrackVstPlugins"},
      {"pluginEntryString", Doc("{}", Track(R"("VSTPlugins": ["x"])")), "invalidTrackVstPluginEntry"},
      {"pluginPathNumber", Doc("{}", Track(R"("VSTPlugins": [{"Id": 0, "Path": 4}])")), "invalidMemberType:Path"},
      {"scenesObject", Doc("{}", Track(R"("Scenes": {})")), "invalidTrackScenes"},
      {"cellNotObject", Doc("{}", Track(R"("Scenes": [1])")), "invalidSceneEntry"},
      {"cellWithoutId", Doc("{}", Track(R"("Scenes": [{}])")), "invalidSceneId"},
      {"cellIdAtSceneCount", Doc("{}", Track(R"("Scenes": [{"Id": 2}])")), "invalidSceneId"},
      {"stopButtonNumber", Doc("{}", Track(R"("Scenes": [{"Id": 0, "StopButtonEnabled": 1}])")),
       "invalidSceneStopButtonEnabled"},
      {"layersNull", Doc("{}", Track(R"("Scenes": [{"Id": 0, "Layers": null}])")), ""},
      {"layersString", Doc("{}", Track(R"("Scenes": [{"Id": 0, "Layers": "x"}])")), "invalidSceneLayers"},
      {"layerNotObject", Doc("{}", Track(R"("Scenes": [{"Id": 0, "Layers": [7]}])")), "invalidLayerEntry"},
      {"playStartBoolean", Doc("{}", Layer(R"("PlayStart": true)")), ""},
      {"originalBpmBoolean", Doc("{}", Layer(R"("OriginalBpm": true)")), "invalidMemberType:OriginalBpm"},
      {"midiArray", Doc("{}", Layer(R"("Midi": [])")), "invalidLayerMidi"},
      {"midiEventsObject", Doc("{}", Layer(R"("Midi": {"Events": {}})")), "invalidLayerMidiEvents"},
      {"midiEventNumber", Doc("{}", Layer(R"("Midi": {"Events": [5]})")), "invalidLayerMidiEventEntry"},
      {"masterArray", Doc(R"({"Master": []})"), "invalidMaster"},
      {"masterOutputString", Doc(R"({"Master": {"AudioOutputChannels": "1-2"}})"), "invalidMasterAudioOutputChannels"},
      {"masterOutputFloat", Doc(R"({"Master": {"AudioOutputChannels": [0.5]}})"),
       "invalidMasterAudioOutputChannelEntry"},
      {"returnLevelString", Doc(R"({"Master": {"ReturnLevels": [0.5, "x"]}})"), "invalidMasterReturnLevelEntry"},
      {"masterPluginNumber", Doc(R"({"Master": {"VSTPlugins": [1]}})"), "invalidMasterVstPluginEntry"},
      {"midiMapObject", Doc(Map("{}")), "invalidMidiMap"},
      {"mapEntryNumber", Doc(Map("[1]")), "invalidMidiMapEntry:1"},
      {"mapWithoutName", Doc(Map(R"([{"ParentTrack": -1}])")), "invalidMidiMapEntry:1:Name"},
      {"mapParentBelowMinusOne", Doc(Map(R"([{"Name": "A", "ParentTrack": -3}])")),
       "invalidMidiMapEntry:1:ParentTrack"},
      {"mapPitchBendWithoutNote", Doc(Map(R"([{"Name": "A", "MessageKind": "pitchbend"}])")),
       "invalidMidiMapEntry:1:PitchBendDirection"},
      {"mapParentAtLimit", Doc(Map(R"([{"Name": "A", "ParentTrack": 5}])")), ""},
      {"mapParentPastLimit", Doc(Map(R"([{"Name": "A", "ParentTrack": 6}])")),
       "invalidMidiMapEntry:1:ParentTrackOutOfRange"},
      {"mapDuplicateAction",
       Doc(Map(R"([{"Name": "PLAY", "Note": 1, "Channel": 0, "MessageKind": "note"},
                   {"Name": "PLAY", "Note": 2, "Channel": 0, "MessageKind": "note"}])")),
       "MidiMap entry 2 duplicates action 'PLAY' on track index -1"},
      {"mapLegacyReuse",
       Doc(Map(R"([{"Name": "PLAY", "Note": 1, "Channel": 0, "MessageKind": "note"},
                   {"Name": "STOP", "Note": 1, "Channel": 0, "MessageKind": "note", "Gesture": "double"}])")),
       "MidiMap entry 2 ('STOP') reuses a Legacy MIDI input already assigned to 'PLAY'"},
      {"mapSameGestureTwice",
       Doc(Map(R"([{"Name": "PLAY", "Note": 1, "Channel": 0, "MessageKind": "note", "Gesture": "single",
                    "CtrlType": "momentary"},
                   {"Name": "STOP", "Note": 1, "Channel": 0, "MessageKind": "note", "Gesture": "single",
                    "CtrlType": "momentary"}])")),
       "MidiMap entry 2 ('STOP'): Two actions cannot use the same gesture on one MIDI button"},
      {"mapTwoGestures",
       Doc(Map(R"([{"Name": "PLAY", "Note": 1, "Channel": 0, "MessageKind": "note", "Gesture": "single",
                    "CtrlType": "momentary"},
                   {"Name": "STOP", "Note": 1, "Channel": 0, "MessageKind": "note", "Gesture": "double",
                    "CtrlType": "momentary"}])")),
       ""},
  };
  for (const Case& c : cases) {
    // A preset text makes a refusal that writes no code visible: the comparison then reports
    // "untouched" instead of an empty string.
    std::string error = "untouched";
    const bool ok = ValidateProjectJsonSemantics(c.doc, &error);
    if (c.expected.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else if (c.expected.back() == ':') {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      // The whole text must match, so the entry number, the action names and the track index in
      // the MIDI map messages are part of what callers see.
      EXPECT_EQ(error, c.expected) << c.name;
    }
  }
  // The same document yields invalidTotalScenes in the table above, so this call is sure to reach
  // a failure with nowhere to write its code.
  EXPECT_FALSE(ValidateProjectJsonSemantics(Doc(R"({"TotalScenes": 0})"), nullptr));  // null error output
}

// Integers are read range-checked: what the reading used to truncate or overflow is refused.
TEST(ProjectValidationTest, IntegersThatDoNotFitTheirFieldAreRefused) {
  // The values are chosen so that a narrowing read would look plausible. Cut to 32 bits,
  // 44294967296 becomes 1345294336, a positive count, and 4294967296 becomes 0, a valid cell Id;
  // 18446744073709551615 read as signed 64 bits is -1. Converting 1e300 to an integer type is
  // undefined in C++, so its range has to be tested while it is still a double. A fraction alone
  // is no reason for refusal: 2.9 passes.
  const Case cases[] = {
      {"scenesPast32Bits", Doc(R"({"TotalScenes": 44294967296})"), "memberOutOfRange:TotalScenes"},
      {"scenesHugeFloat", Doc(R"({"TotalScenes": 1e300})"), "memberOutOfRange:TotalScenes"},
      {"tracksNegativeHugeFloat", Doc(R"({"TotalTracks": -1e300})"), "memberOutOfRange:TotalTracks"},
      {"trackIdHugeFloat", Doc("{}", Track(R"("QuantizeMode": 1e300)")), "memberOutOfRange:QuantizeMode"},
      {"currentSceneUnsignedMax", Doc("{}", Track(R"("CurrentSceneIndex": 18446744073709551615)")),
       "memberOutOfRange:CurrentSceneIndex"},
      {"cellIdHuge", Doc("{}", Track(R"("Scenes": [{"Id": 4294967296}])")), "memberOutOfRange:Id"},
      {"midiLengthNegative", Doc("{}", Layer(R"("Midi": {"LengthSamples": -1})")), "memberOutOfRange:LengthSamples"},
      {"eventOffsetPast32Bits", Doc("{}", Layer(R"("Midi": {"Events": [{"sampleOffset": 4294967296}]})")),
       "memberOutOfRange:sampleOffset"},
      {"mapNoteHuge", Doc(Map(R"([{"Name": "A", "Note": 1e20}])")), "memberOutOfRange:Note"},
      {"floatTruncatedInRange", Doc(R"({"TotalScenes": 2.9})"), ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const bool ok = ValidateProjectJsonSemantics(c.doc, &error);
    if (c.expected.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      // Searching backwards from position 0 can match only at the start, so text may follow the
      // expected code. An empty error gives npos and fails here too.
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
    }
  }
}

// The reader has no error output: -1 stands both for an absent channel and for one it does not
// accept. It is stricter than the count check above, where 2.9 passes: 3.5 is not cut to 3, and
// the string "3" is not parsed.
TEST(ProjectValidationTest, MidiMapChannelReadsOnlyIntegersOfTheSixteenChannels) {
  const std::pair<const char*, int> cases[] = {
      {R"({})", -1}, {R"({"Channel": 0})", 0}, {R"({"Channel": 15})", 15}, {R"({"Channel": 16})", -1},
      {R"({"Channel": -1})", -1}, {R"({"Channel": "3"})", -1}, {R"({"Channel": 3.5})", -1}, {R"({"Channel": 1e300})", -1}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ReadMidiMapChannel(json::parse(text)), expected) << text;
}

// The test framework builds a new fixture object for each test, so files written by one test do
// not appear in the folder of another.
class ProjectFileCheckTest : public testing::Test {
 protected:
  std::filesystem::path root() const { return temp_.path(); }
  // Returns the full path so that a table row can create its file and name it in one expression.
  // The parent folder must exist already, because opening a stream does not create folders; an
  // existing file is overwritten.
  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = root() / name;
    // Binary mode keeps line endings as given, which the CRLF case depends on. The unnamed stream
    // is destroyed at the end of this statement, so the file is flushed and closed before its path
    // is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  test::ScopedTempDir temp_;
};

TEST_F(ProjectFileCheckTest, FileLevelFailuresHaveTheirCodes) {
  // Also the raw material for two other files: its first half is a parse error, while the whole
  // text followed by stray words still loads.
  const std::string valid = R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": []})";
  // The write calls run while the array is initialised, so the files exist before the loop starts;
  // missing.twp is only named, never written. The 2000000000 scenes of huge.twp fit a signed
  // 32-bit integer, so the refusal comes from the limit on the count and not from the range check.
  const struct {
    std::string path;
    const char* expected;
  } cases[] = {
      {(root() / "missing.twp").string(), "openFailed"},
      {write("array.twp", "[1, 2]"), "rootNotObject"},
      {write("empty.twp", ""), "parseError"},
      {write("cut.twp", valid.substr(0, valid.size() / 2)), "parseError"},
      {write("trailing.twp", valid + " trailing text"), ""},
      {write("crlf.twp", "{\r\n    \"TotalTracks\": 0,\r\n    \"TotalScenes\": 1,\r\n    \"AudioTracks\": []\r\n}"), ""},
      {write("huge.twp", R"({"TotalTracks": 0, "TotalScenes": 2000000000, "AudioTracks": []})"), "invalidTotalScenes"},
  };
  for (const auto& c : cases) {
    std::string error;
    json doc;
    const bool ok = LoadProjectJsonForValidation(c.path, &error, &doc);
    EXPECT_EQ(ok, std::string(c.expected).empty()) << c.path << ": " << error;
    if (ok) {
      // The accepted files both hold TotalScenes 1, which shows that the parsed document was
      // handed back. Had doc stayed null, value() would throw and fail the test.
      EXPECT_EQ(doc.value("TotalScenes", -1), 1) << c.path;
    } else {
      EXPECT_EQ(error, c.expected) << c.path;
    }
  }
}

TEST_F(ProjectFileCheckTest, SceneMemoryCountsEveryCellAgainstTheBudget) {
  // The tracks list no cells, so the cost has to come from the counts: 2 tracks of 100 scenes make
  // 200 cells.
  const json doc = Doc(R"({"TotalScenes": 100})", R"([{"Id": 0, "QuantizeMode": 3}, {"Id": 1, "ContentType": 1}])");
  std::string error;
  EXPECT_TRUE(ValidateProjectSceneMemory(doc, UINT64_MAX, &error));
  // The budget of 1048576 leaves about 5242 for each of the 200 cells. As the same document passes
  // with the largest budget, only the budget can cause this refusal.
  EXPECT_FALSE(ValidateProjectSceneMemory(doc, 1u << 20, &error));
  EXPECT_EQ(error, "invalidTotalScenes");
}

// Asset names must be bare and stay inside the project folder with links followed; the same
// rule holds for clip files and plug-in state files, on tracks and on the master.
TEST_F(ProjectFileCheckTest, AssetNamesLeavingTheProjectFolderAreRefused) {
  namespace fs = std::filesystem;
  const fs::path project = root() / "song";
  // A sibling of the project folder, still inside the temporary folder, so that links can leave
  // the project without touching anything else on the machine.
  const fs::path outside = root() / "elsewhere";
  // Both folders must be made before the files and links below, which do not create their parents.
  fs::create_directories(project / "audio");
  fs::create_directories(outside);
  write("elsewhere/secret.wav", "x");
  write("song/kept.wav", "x");
  // The target lies in the project folder but outside "audio", and the name passes: the boundary
  // is the project folder, not its audio folder.
  fs::create_symlink(project / "kept.wav", project / "audio" / "link_in.wav");
  fs::create_symlink(outside / "secret.wav", project / "audio" / "link_out.wav");
  fs::create_symlink(outside, project / "audio" / "out_dir");
  // The project file itself is not created; its path serves to locate the project folder.
  const std::string projectFile = (project / "song.twp").string();

  // 1_tw_5_0.wav does not exist yet passes, so a missing asset is not a path failure. A backslash
  // is refused although it is an ordinary character in POSIX file names, and x..y.wav is refused
  // although its two dots do not form a parent step.
  const struct {
    const char* name;
    bool passes;
  } names[] = {{"1_tw_5_0.wav", true},  {"link_in.wav", true},  {"../x.wav", false},
               {"/etc/passwd", false},  {"sub/x.fxb", false},   {"a\\b.wav", false},
               {"..", false},           {"link_out.wav", false}, {"out_dir", false},
               {"x..y.wav", false}};
  for (const auto& n : names) {
    // Doc takes text, so the object is dumped and parsed again. Dumping escapes the name, which
    // keeps the backslash of a\b.wav intact.
    const json clip = Doc(json{{"AudioClips", json::array({{{"Id", 1}, {"Filename", n.name}}})}}.dump());
    // The plug-in path stays the same in all rows, leaving SnapshotPath as the only value that can
    // change the outcome.
    const json trackState =
        Doc("{}", json::array({{{"Id", 0}, {"VSTPlugins", json::array({{{"Id", 0}, {"Path", "native:gain"},
                                                                         {"SnapshotPath", n.name}}})}}})
                      .dump());
    const json masterState = Doc(
        json{{"Master", {{"VSTPlugins", json::array({{{"Id", 0}, {"Path", "native:gain"}, {"SnapshotPath", n.name}}})}}}}
            .dump());
    // Each name is tried in the three places, and a refusal gives the same code in each, so the
    // code does not tell which member was at fault.
    for (const json* doc : {&clip, &trackState, &masterState}) {
      std::string error;
      EXPECT_EQ(ValidateProjectAssetPaths(*doc, projectFile, &error), n.passes) << n.name;
      if (!n.passes) {
        EXPECT_EQ(error, "invalidAssetPath") << n.name;
      }
    }
  }

  // A linked "audio" folder that leaves the project folder makes every asset name refused.
  const fs::path linked = root() / "linked";
  fs::create_directories(linked);
  // Only the folder is a link here; secret.wav is a plain file behind it.
  fs::create_symlink(outside, linked / "audio");
  std::string error;
  // The name is bare and the file exists, so a check of the name alone would accept it. It is
  // refused because linked/audio/secret.wav resolves to elsewhere/secret.wav.
  EXPECT_FALSE(ValidateProjectAssetPaths(Doc(R"({"AudioClips": [{"Id": 1, "Filename": "secret.wav"}]})"),
                                         (linked / "p.twp").string(), &error));
  EXPECT_EQ(error, "invalidAssetPath");
}

}  // namespace
}  // namespace tw
