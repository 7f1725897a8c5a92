// The stored, exchange and page forms of mappings against hand-written golden files, and the
// reader of the exchange form with each of its messages.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "midimap/midi_map_entry_format.h"
#include "midimap/midi_map_files.h"
#include "midimap/midimap_test_song.h"
#include "midimap_model/midi_map_stored_entry.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "support/test_fixtures.h"

namespace tw {
namespace {

using json = nlohmann::json;

// Turns mappings into JSON and back and compares the results with fixture files and expected
// values. One fixture builds six unlike mappings for the writing side: the stored, page and export
// forms, the saved map file, and a round trip through the reader. The reader tests then feed it
// small documents to check its limits, its defaults and its texts. The last test covers the step
// before that, where a file is read and its text parsed.
json Golden(const std::string& name) {
  std::ifstream in(test::Fixture("midimap/" + name));
  std::stringstream text;
  text << in.rdbuf();
  // A fixture that cannot be opened leaves the text empty, and json::parse throws on that, so the
  // test fails instead of comparing with nothing.
  return json::parse(text.str());
}

// The order in which SetUp adds the mappings is the order of the entries in the golden files, so a
// new mapping here means new golden files. Three of the six are global, which the global-only
// export relies on.
class MidiMapFormsTest : public testing::Test {
 protected:
  void SetUp() override {
    s.add(s.make(-1, "PLAY_SONG", "note", 60, 0));
    auto mute = s.make(0, "MUTE", "cc", 20, 1, "double");
    mute->CcPressValue = 100;
    s.add(std::move(mute));
    s.add(s.make(1, "VOLUME", "cc", 7, 2, "legacy", "expression"));
    // A mapping for a visible track that does not exist yet. The number is held twice: as itself,
    // 5, and as a ParentTrack of -(5 + 2) = -7, which stays clear of -1 for global.
    auto pending = s.make(-7, "SOLO", "note", 61, 3, "single");
    pending->PendingVisibleTrack = 5;
    s.add(std::move(pending));
    s.add(s.make(-1, "STOP_SONG", "pitchbend", 0, 0));
    auto program = s.make(-1, "PAUSE_SONG", "", 5, -1);
    program->status = 0xC1;  // a learned program change: no message kind of its own
    s.add(std::move(program));
  }
  test::MidiMapSong s;
};

TEST_F(MidiMapFormsTest, StoredExchangeAndPageFormsMatchTheGoldenFiles) {
  json stored = json::array();
  json page = json::array();
  for (const MidiMapping* m : s.song->midiMappings) {
    stored.push_back(BuildMidiMapStoredEntryJson(*m));
    page.push_back(BuildMidiMapEntryJson(s.song.get(), m, true, true));
  }
  // JSON values are compared, not text, so key order and spacing in the golden files do not
  // matter.
  EXPECT_EQ(stored, Golden("stored_form.json"));
  EXPECT_EQ(page, Golden("page_form.json"));
  EXPECT_EQ(BuildMidiMapExportDocumentJson(s.song.get(), false), Golden("export_all.json"));
  // A null mapping gives JSON null and not an empty object.
  EXPECT_EQ(BuildMidiMapEntryJson(s.song.get(), nullptr, true, true), json(nullptr));

  const json global = BuildMidiMapExportDocumentJson(s.song.get(), true);
  // PLAY_SONG, STOP_SONG and PAUSE_SONG are the global ones; the pending SOLO has a negative
  // ParentTrack too but must not be taken for global.
  ASSERT_EQ(global["MidiMap"].size(), 3u);
  for (const json& e : global["MidiMap"]) EXPECT_EQ(e["ParentTrack"], -1);
  // A null song still gives a complete document, with an empty list and the track format named.
  EXPECT_EQ(BuildMidiMapExportDocumentJson(nullptr, false),
            json::parse(R"({"MidiMap": [], "ParentTrackFormat": "visible-one-based"})"));
}

TEST_F(MidiMapFormsTest, TheMapFileIsTheStoredFormIndentedAndReplacedWhole) {
  s.song->save_midi_map("MidiMapping.xml");
  // A bare file name is placed in the settings folder, so the test has to resolve it the same way
  // to find the file. The content is JSON in spite of the extension.
  const std::string path = ResolveSettingsFilePath("MidiMapping.xml").string();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(json::parse(text.str()), Golden("map_file.json"));
  EXPECT_NE(text.str().find("\n    \"MidiMap\""), std::string::npos);  // indented by 4

  s.song->save_midi_map("/nonexistent-folder/map.json");  // only logged
}

TEST_F(MidiMapFormsTest, ExportedDocumentsReadBackToTheSameMappings) {
  const json exported = BuildMidiMapExportDocumentJson(s.song.get(), false);
  std::vector<std::unique_ptr<MidiMapping>> read;
  std::string error;
  ASSERT_TRUE(ParseMidiMapDocumentJson(s.song.get(), exported, false, read, error)) << error;
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(read.size(), s.song->midiMappings.size());
  for (size_t i = 0; i < read.size(); ++i) {
    // The stored form stands in for a field-by-field comparison. SOLO is included: its visible
    // track 5 is still absent from the song, so it has to come back as pending.
    EXPECT_EQ(BuildMidiMapStoredEntryJson(*read[i]), BuildMidiMapStoredEntryJson(*s.song->midiMappings[i])) << i;
  }
}

TEST(MidiMapReaderTest, EachEntryReasonAndTheDocumentErrors) {
  test::MidiMapSong s;
  struct Case {
    const char* document;
    bool globalOnly;
    // Entry numbers in the texts count from 1.
    const char* error;  // "" passes
    // Entries read before the bad one stay in the list: with a good A and a B whose Note is 128,
    // the error names entry 2 and one mapping was created. In a global-only read, track entries
    // are passed over without an error, even one whose ParentTrack of 3 would otherwise be out of
    // range, and they do not count here.
    size_t created;
  } cases[] = {
      {R"({"MidiMap": []})", false, "", 0},
      {R"([])", false, "invalid MidiMap", 0},
      {R"({"MidiMap": {}})", false, "invalid MidiMap", 0},
      {R"({"MidiMap": [], "ParentTrackFormat": "internal-index"})", false, "unsupported ParentTrackFormat", 0},
      {R"({"MidiMap": [], "ParentTrackFormat": 1})", false, "unsupported ParentTrackFormat", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrackFormat": "internal-index"}]})", false, "", 1},
      {R"({"MidiMap": [3]})", false, "invalid MidiMap entry 1: expected object", 0},
      {R"({"MidiMap": [{"Name": ""}]})", false, "invalid MidiMap entry 1: Name is missing or empty", 0},
      {R"({"MidiMap": [{"Name": 4}]})", false, "invalid MidiMap entry 1: Name is missing or empty", 0},
      {R"({"MidiMap": [{"Name": "A", "Gesture": 1}]})", false, "invalid MidiMap entry 1: invalid text field", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 3.0}]})", false, "invalid MidiMap entry 1: invalid numeric field", 0},
      {R"({"MidiMap": [{"Name": "A"}]})", false, "invalid MidiMap entry 1: Note out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1}, {"Name": "B", "Note": 128}]})", false,
       "invalid MidiMap entry 2: Note out of range", 1},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": -2}]})", false,
       "invalid MidiMap entry 1: ParentTrack out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 18446744073709551615}]})", false,
       "invalid MidiMap entry 1: ParentTrack out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 3}]})", false,
       "invalid MidiMap entry 1: ParentTrack out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 3}]})", true, "", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrackFormat": "rows"}]})", false,
       "invalid MidiMap entry 1: unsupported ParentTrackFormat", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 0}], "ParentTrackFormat": "visible-one-based"})", false,
       "invalid MidiMap entry 1: visible ParentTrack out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 4097}], "ParentTrackFormat": "visible-one-based"})",
       false, "invalid MidiMap entry 1: visible ParentTrack out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "Channel": 16}]})", false, "invalid MidiMap entry 1: Channel out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "Channel": 18446744073709551614}]})", false,
       "invalid MidiMap entry 1: Channel out of range", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "MessageKind": "aftertouch"}]})", false,
       "invalid MidiMap entry 1: unknown MessageKind", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 2, "MessageKind": "pitchbend"}]})", false,
       "invalid MidiMap entry 1: Pitch Bend direction must be 0 (Down) or 1 (Up)", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "CcPressValue": 100}]})", false,
       "invalid MidiMap entry 1: incomplete CC press/release pair", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "CcPressValue": 100, "CcReleaseValue": 100}]})", false,
       "invalid MidiMap entry 1: invalid CC press/release values", 0},
      {R"({"MidiMap": [{"Name": "A", "Note": 1, "ParentTrack": 1}, {"Name": "B", "Note": 1, "ParentTrack": 2},
           {"Name": "C", "Note": 1}], "ParentTrackFormat": "visible-one-based"})", true, "", 1},
  };
  // Some rows differ only in how a number is written. A Note of 3.0 is refused because the field
  // must be a JSON integer. The Channel 18446744073709551614 is the unsigned image of -2 and is
  // refused, though the next value up reads as -1 in the test below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::vector<std::unique_ptr<MidiMapping>> read;
    std::string error;
    const bool ok = ParseMidiMapDocumentJson(s.song.get(), json::parse(c.document), c.globalOnly, read, error);
    EXPECT_EQ(ok, std::string(c.error).empty());
    // The text is only checked after a failure.
    if (!ok) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(read.size(), c.created);
  }
  // No action has a name longer than a mapping name may be.
  for (const size_t length : {NameLimitBytes(NameKind::kMapping), NameLimitBytes(NameKind::kMapping) + 1}) {
    std::vector<std::unique_ptr<MidiMapping>> read;
    std::string error;
    // The inner braces build a list holding one object, as in {"MidiMap": [{"Name": "A", "Note":
    // 1}]}.
    const json document = {{"MidiMap", {{{"Name", std::string(length, 'A')}, {"Note", 1}}}}};
    // The limit is inclusive and counts bytes: a name of exactly that length is accepted and one
    // byte more is refused.
    const bool fits = length <= NameLimitBytes(NameKind::kMapping);
    EXPECT_EQ(ParseMidiMapDocumentJson(s.song.get(), document, false, read, error), fits) << length;
    EXPECT_EQ(error, fits ? "" : "invalid MidiMap entry 1: Name is too long");
  }
}

TEST(MidiMapReaderTest, ReadValuesAndTrackNumbering) {
  test::MidiMapSong s;
  const json doc = json::parse(R"({"MidiMap": [
      {"Name": "A", "Note": 1, "Channel": -1},
      {"Name": "B", "Note": 1, "Channel": 18446744073709551615},
      {"Name": "MUTE", "Note": 1, "ParentTrack": 2, "MessageKind": "note", "CcPressValue": 90, "CcReleaseValue": 5},
      {"Name": "SOLO", "Note": 1, "ParentTrack": 7},
      {"Name": "FIRE", "Note": 1, "ParentTrack": 1, "ParentTrackFormat": "internal-index", "Gesture": "Double"}],
      "ParentTrackFormat": "visible-one-based"})");
  std::vector<std::unique_ptr<MidiMapping>> read;
  std::string error;
  ASSERT_TRUE(ParseMidiMapDocumentJson(s.song.get(), doc, false, read, error)) << error;
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0]->Channel, -1);
  // Without a MessageKind the status stays 0; the note kind of the third entry gives 0x90.
  EXPECT_EQ(read[0]->status, 0u);
  // 18446744073709551615 is 2^64 - 1, the unsigned image of -1, and reads as channel -1.
  EXPECT_EQ(read[1]->Channel, -1);
  EXPECT_EQ(read[2]->ParentTrack, 2);  // visible 2 is the third slot, after the return track
  EXPECT_EQ(read[2]->status, 0x90u);
  EXPECT_EQ(read[2]->CcPressValue, 90);
  // Visible track 7 does not exist yet, so the mapping is kept as pending under -(7 + 2) = -9.
  EXPECT_EQ(read[3]->ParentTrack, -9);
  EXPECT_EQ(read[3]->PendingVisibleTrack, 7);
  // The entry's own format wins over the document's, so 1 is a plain index here and means the
  // return track, which has no visible number.
  EXPECT_EQ(read[4]->ParentTrack, 1);
  // Gesture names are matched by case: "Double" is not "double" and falls back to legacy.
  EXPECT_EQ(read[4]->Gesture, "legacy");
  EXPECT_EQ(GetTrackIndexForVisibleNumber(s.song.get(), 2), 2);
  // The return track at index 1 is skipped in the visible count. Numbers 1 and 2 are therefore
  // indexes 0 and 2, and 3 does not exist.
  EXPECT_EQ(GetTrackIndexForVisibleNumber(s.song.get(), 3), -1);
  EXPECT_EQ(GetTrackIdAtIndex(s.song.get(), 1), 1000);
  EXPECT_EQ(GetTrackIdAtIndex(s.song.get(), 3), -1);
  EXPECT_EQ(GetMidiMapControlNameField(json::parse(R"({"control": "A"})")), "A");
  // A controlName that is not a string is treated as absent, and the reader goes on to control.
  EXPECT_EQ(GetMidiMapControlNameField(json::parse(R"({"controlName": 3, "control": "B"})")), "B");
  // An empty trackScope also gives way to scope. With neither, or with a value that is no object,
  // the answer is "track".
  EXPECT_EQ(GetMidiMapTrackScopeField(json::parse(R"({"trackScope": "", "scope": "selected"})")), "selected");
  EXPECT_EQ(GetMidiMapTrackScopeField(json::parse(R"([])")), "track");
}

TEST(MidiMapFileTextTest, BadFilesAreRefusedWithTheirTexts) {
  test::MidiMapSong s;
  json out;
  std::string error;
  EXPECT_FALSE(ParseMidiMapFileText("not json", out, error));
  EXPECT_EQ(error, "invalid JSON syntax");
  EXPECT_FALSE(ParseMidiMapFileText(R"({"MidiMap": [)", out, error));
  EXPECT_FALSE(ParseMidiMapFileText("{\"MidiMap\": [] /* note */}", out, error));
  // Seventeen nested lists are valid JSON, so the refusal comes from the depth limit; sixteen are
  // still accepted.
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  EXPECT_FALSE(ParseMidiMapFileText(deep, out, error));
  EXPECT_EQ(error, "MIDI map file nested too deeply");
  EXPECT_TRUE(ParseMidiMapFileText(std::string(16, '[') + std::string(16, ']'), out, error));
  // Brackets inside a string are text and do not count as nesting.
  EXPECT_TRUE(ParseMidiMapFileText(R"({"MidiMap": [{"Name": "[[[[[[[[[[[[[[[[[[[["}]})", out, error));

  const std::string big = s.folder.file("big.json");
  {
    // The stream closes at the end of this block, so the bytes are on disk before the file is
    // read.
    std::ofstream f(big);
    // One byte over the limit. The spaces are no JSON either, but the size is what gets reported,
    // since the read is refused before any parsing.
    f << std::string(kMaxMidiMapFileBytes + 1, ' ');
  }
  std::string bytes;
  EXPECT_FALSE(ReadMidiMapFile(big, bytes, error));
  EXPECT_EQ(error, "MIDI map file too large");
  EXPECT_FALSE(ReadMidiMapFile(s.folder.file("missing.json"), bytes, error));
  EXPECT_EQ(error, "file open failed");
}

}  // namespace
}  // namespace tw
