// Every reader of JSON from outside the program, past its nesting limit and past its size limit:
// each refuses with its own code or message, and nothing it guards changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "midimap/midi_map_files.h"
#include "persistence/project_assets.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "platform/private_folder.h"
#include "plugins/plugin_library_service.h"
#include "runtime/bounded_json.h"
#include "runtime/settings_json.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "ui/requests/project_templates.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they were written, so the size a text reader sees is exactly the
// size the test made. A file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The word after the last `key` in the log.
std::string LoggedValue(const std::string& log, const std::string& key) {
  // Searches from the end, so an earlier entry with the same key does not hide the latest one. A
  // missing key yields a text that matches no expected code, and the comparison in the test then
  // fails with a readable value.
  const size_t at = log.rfind(key);
  if (at == std::string::npos) return "(not logged)";
  const size_t start = at + key.size();
  // When no space or newline follows, the end position is npos; the length is then huge and substr
  // cuts it to the rest of the log.
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

// One row of the table: how to build a document for a reader, how to hand it over and what the
// refusal must say. The limits are the reader's own constants, so the inputs follow when a limit
// changes.
struct ReaderCase {
  const char* reader;
  JsonLimits limits;
  // The reader's document around one member's value.
  std::function<std::string(const std::string& value)> document;
  // Feeds the file to the reader (which may move it), checks that nothing it guards changed,
  // and returns the reader's refusal as it reports it.
  std::function<std::string(const fs::path& file)> refuse;
  // Compared in full with what refuse returns, once for the nested input and once for the large
  // one.
  std::string tooDeep;
  std::string tooLarge;
  // A file reader meets a file past its size limit; a text reader a text past it.
  bool file = true;
};

class OutsideJsonReadersTest : public testing::Test {
 protected:
  OutsideJsonReadersTest() { InstallProjectFiles(); }

  // Root of the files this test makes. The environment variable has to be set, because a path
  // cannot be built from a null pointer.
  fs::path folder() const { return fs::path(std::getenv("LOCALAPPDATA")); }

  test::RequestRig rig_{2, 2};
};

// Each case is run twice, with a document nested too deep and then with one too large. The checks
// inside refuse show that the guarded state stayed the same, and its return value shows which
// refusal was given. A new reader needs only a new row.
TEST_F(OutsideJsonReadersTest, EachReaderRefusesTooDeepAndTooLargeWithItsOwnCodeAndChangesNothing) {
  Song& song = rig_.core.song();
  // Ends inside an open member, so that the value under test and one closing brace complete the
  // document. Apart from that value it is the same small project for each project reader.
  const std::string projectShape = R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": [], "Extra": )";
  auto project = [projectShape](const std::string& v) { return projectShape + v + "}"; };
  const fs::path recovery = GetProjectRecoveryRootPath();
  std::string error;
  // The manifest case moves its file straight into this folder, so the folder has to exist before
  // the cases run.
  ASSERT_TRUE(platform::EnsurePrivateFolder(recovery.string(), error)) << error;

  const std::vector<ReaderCase> cases = {
      {"page message", kPageRequestJsonLimits,
       [](const std::string& v) {
         // The request id and type stand before the oversized value. The reply is expected to
         // carry both even though the message is refused.
         return R"({"type": "setTrackName", "trackId": 0, "_hostBridgeRequestId": "r", "name": )" + v + "}";
       },
       [&](const fs::path& file) -> std::string {
         const std::string before = rig_.core.fingerprint();
         rig_.view->Clear();
         HandleMainShellWebMessageReceived(rig_.view, rig_.view.get(), test::FakeWebView::kEntryUri, ReadText(file));
         // Taken before the rig settles, so the refusal has to be posted during the call itself.
         // Settling afterwards lets queued work run, and the fingerprint would then show a change
         // that arrived late.
         const auto messages = rig_.view->Messages();
         rig_.settle();
         EXPECT_EQ(rig_.core.fingerprint(), before);
         // Returns the count as the result instead of indexing a list that may be empty, so the
         // caller's comparison fails and shows the number.
         if (messages.size() != 1) return "messages: " + std::to_string(messages.size());
         EXPECT_EQ(messages[0]["type"], "commandAck");
         EXPECT_EQ(messages[0]["_hostBridgeRequestId"], "r");
         EXPECT_EQ(messages[0]["commandType"], "setTrackName");
         EXPECT_EQ(messages[0]["ok"], false);
         return messages[0].value("error", "");
       },
       "requestTooDeep", "requestTooLarge", false},
      {"project file", kProjectJsonLimits, project,
       [&](const fs::path& file) {
         const std::string before = rig_.core.fingerprint();
         const uint64_t generation = song.projectSessionGeneration.load();
         // A failed load must leave both the song's content and its session generation as they
         // were; the generation would reveal a session that was replaced by one that looks the
         // same.
         EXPECT_FALSE(song.new_project(-1, -1, file.string()));
         EXPECT_EQ(rig_.core.fingerprint(), before);
         EXPECT_EQ(song.projectSessionGeneration.load(), generation);
         return song.lastProjectLoadError;
       },
       "nestingTooDeep", "fileTooLarge"},
      {"project template", kProjectJsonLimits, project,
       [&](const fs::path& file) -> std::string {
         const fs::path templateFolder = folder() / "Templates" / "T";
         fs::create_directories(templateFolder / "audio");
         // A bystander that the project does not refer to. If filtering went on after a failed
         // read, this file would be at stake, so its survival is checked along with the project
         // file's size.
         std::ofstream(templateFolder / "audio" / "kept.wav") << "RIFF";
         const fs::path copy = templateFolder / "T.twp";
         fs::rename(file, copy);
         const uintmax_t size = fs::file_size(copy);
         // Stays in place when nothing is thrown, so a reader that accepts the document fails the
         // comparison.
         std::string refusal = "(not refused)";
         try {
           FilterTemplateProject(copy, templateFolder / "audio", false, true);
         } catch (const std::runtime_error& e) {
           refusal = e.what();
         }
         EXPECT_EQ(fs::file_size(copy), size);
         EXPECT_TRUE(fs::exists(templateFolder / "audio" / "kept.wav"));
         return refusal;
       },
       "Cannot read template project for filtering: tooDeep",
       "Cannot read template project for filtering: tooLarge"},
      {"recovery manifest", kRecoveryManifestJsonLimits,
       [](const std::string& v) { return R"({"schemaVersion": 1, "activeSlot": "A", "Extra": )" + v + "}"; },
       [&](const fs::path& file) {
         // The rename replaces the manifest left by the first run of this case, so the second run
         // reads its own input.
         fs::rename(file, recovery / "manifest.json");
         test::LogCapture log;
         ProjectRecoveryManifest read;
         // A marker the document does not contain: its active slot is A, so a reader that filled
         // the result before refusing would be caught.
         read.activeSlot = "unchanged";
         EXPECT_FALSE(ReadProjectRecoveryManifest(read));
         EXPECT_EQ(read.activeSlot, "unchanged");
         return LoggedValue(log.Finish(), "ProjectRecoveryManifestReadError reason=");
       },
       "tooDeep", "tooLarge"},
      {"recovery checkpoint", kProjectJsonLimits, project,
       [&](const fs::path& file) {
         ProjectRecoveryManifest slot;
         slot.activeSlot = "A";
         // The payload has to lie where the slot's name leads, because the reader is given only
         // the manifest and finds the file from it.
         const fs::path payload = GetProjectRecoveryPayloadPath("A");
         fs::create_directories(payload.parent_path());
         fs::rename(file, payload);
         test::LogCapture log;
         EXPECT_FALSE(IsProjectRecoveryPayloadUsable(slot));
         return LoggedValue(log.Finish(), "ProjectReadError code=");
       },
       "nestingTooDeep", "fileTooLarge"},
      {"project document beside assets", kProjectJsonLimits, project,
       [&](const fs::path& file) {
         test::LogCapture log;
         EXPECT_TRUE(ReadProjectJsonFile(file.string()).is_null());
         return LoggedValue(log.Finish(), "ProjectReadError code=");
       },
       "nestingTooDeep", "fileTooLarge"},
      {"plug-in probe answer", kPluginProbeAnswerJsonLimits,
       [](const std::string& v) { return R"({"record": {"name": "X", "Extra": )" + v + R"(}, "log": []})"; },
       [&](const fs::path& file) -> std::string {
         PluginInfo info;
         info.name = "unchanged";
         std::vector<std::string> lines{"unchanged"};
         // The answer is only a yes or no, so both limits give the same word here. The document
         // names the plug-in X, and a partly filled result would show that name in place of the
         // marker.
         const bool read = ReadPluginProbeAnswer(ReadText(file), info, lines);
         EXPECT_EQ(info.name, "unchanged");
         EXPECT_EQ(lines, std::vector<std::string>{"unchanged"});
         return read ? "read" : "bad_answer";
       },
       "bad_answer", "bad_answer", false},
      {"plug-in cache", kPluginCacheJsonLimits,
       [](const std::string& v) { return R"({"plugins": [], "Extra": )" + v + "}"; },
       [&](const fs::path& file) -> std::string {
         PluginLibraryService library;
         PluginInfo kept;
         kept.name = "kept";
         // The document holds an empty plug-in list. Had it been taken over, the one plug-in set
         // here would be gone and the count below would be 0.
         library.setPluginsForTesting({kept});
         test::LogCapture log;
         EXPECT_EQ(library.loadMetadata(file.string()), PluginLibraryService::CacheRead::kDamaged);
         EXPECT_EQ(library.getPlugins().size(), 1u);
         return LoggedValue(log.Finish(), "PluginCacheDamaged reason=");
       },
       "tooDeep", "tooLarge"},
      {"preferences", kSettingsJsonLimits,
       [](const std::string& v) { return R"({"uiLanguage": "ES", "Extra": )" + v + "}"; },
       [&](const fs::path& file) -> std::string {
         test::LogCapture log;
         json kept = "unchanged";
         EXPECT_FALSE(ReadSettingsJsonObject(file, kept));
         EXPECT_EQ(kept, "unchanged");
         const std::string text = log.Finish();
         const size_t at = text.rfind("error=settings file ");
         // Skips the six characters of "error=" and stops before the newline: with a match at 10
         // and the newline at 50, it takes 34 characters from 16 on. Without a newline it takes
         // the rest of the log.
         return at == std::string::npos ? "(not logged)" : text.substr(at + 6, text.find('\n', at) - at - 6);
       },
       "settings file nested deeper than 64",
       "settings file larger than " + std::to_string(kSettingsJsonLimits.maxBytes) + " bytes"},
      {"device settings", kSettingsJsonLimits,
       [](const std::string& v) { return R"({"HostApiName": "ALSA", "Extra": )" + v + "}"; },
       [&](const fs::path& file) -> std::string {
         // The choice is what it is without any file.
         AudioMidiSettings none;
         EXPECT_FALSE(song.load_settings_audiomidi((folder() / "missing.xml").string(), none));
         test::LogCapture log;
         AudioMidiSettings read;
         EXPECT_FALSE(song.load_settings_audiomidi(file.string(), read));
         EXPECT_EQ(read.hostApiName, none.hostApiName);
         EXPECT_EQ(read.sampleRate, none.sampleRate);
         EXPECT_EQ(read.framesPerBuffer, none.framesPerBuffer);
         const std::string text = log.Finish();
         const size_t at = text.rfind("error=settings file ");
         return at == std::string::npos ? "(not logged)" : text.substr(at + 6, text.find('\n', at) - at - 6);
       },
       "settings file nested deeper than 64",
       "settings file larger than " + std::to_string(kSettingsJsonLimits.maxBytes) + " bytes"},
      {"MIDI map file", kMidiMapFileJsonLimits,
       [](const std::string& v) { return R"({"MidiMap": [], "Extra": )" + v + "}"; },
       [&](const fs::path& file) -> std::string {
         std::string bytes;
         std::string refusal;
         // Reading and parsing are separate steps and either may refuse. A failed read ends the
         // case with its own message; otherwise the text goes to the parser, which must leave its
         // output alone.
         if (!ReadMidiMapFile(file.string(), bytes, refusal)) return refusal;
         json kept = "unchanged";
         EXPECT_FALSE(ParseMidiMapFileText(bytes, kept, refusal));
         EXPECT_EQ(kept, "unchanged");
         return refusal;
       },
       "MIDI map file nested too deeply", "MIDI map file too large"},
  };

  const fs::path inputs = folder() / "inputs";
  fs::create_directories(inputs);
  for (const ReaderCase& c : cases) {
    // The reader's own document with one member nested one level past the limit (the document's
    // object is the first level).
    const fs::path deep = inputs / "deep.json";
    // The enclosing object is one level, so as many arrays as the limit allows make one too many:
    // with a limit of 64, the 64 arrays and the object reach 65. The brackets are balanced, so the
    // text is well-formed and depth is the only ground for refusing it.
    const int arrays = c.limits.maxDepth;
    std::ofstream(deep, std::ios::binary | std::ios::trunc)
        << c.document(std::string(arrays, '[') + std::string(arrays, ']'));
    EXPECT_EQ(c.refuse(deep), c.tooDeep) << c.reader;

    // One byte past the size limit: a file only by its size (sparse), a text in full.
    const fs::path large = inputs / "large.json";
    if (c.file) {
      std::ofstream(large, std::ios::binary | std::ios::trunc) << c.document("0");
      // Grows the file without writing the added bytes, which keeps even a large limit cheap to
      // test.
      ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(c.limits.maxBytes + 1)), 0);
    } else {
      // Measures the document around an empty string, quotes included, to find how much filling is
      // needed. With a limit of 100 and a shape of 30 bytes, 71 letters bring the text to 101. It
      // stays valid JSON, so only its size can be refused.
      const std::string shape = c.document("\"\"");
      std::ofstream(large, std::ios::binary | std::ios::trunc)
          << c.document("\"" + std::string(c.limits.maxBytes + 1 - shape.size(), 'x') + "\"");
    }
    EXPECT_EQ(c.refuse(large), c.tooLarge) << c.reader;

  }
}

}  // namespace
}  // namespace tw
