/*
 * Drives the two upload requests that carry file bytes inside JSON: clip drops, which store the
 * decoded file and put it in a cell, and audio imports, which just store it. Each request goes
 * through the rig and its reply is checked by member. For drops, the rig is then settled so that
 * queued work shows up as layers in the song. The files on disk are checked too: their names,
 * bytes, permissions and how a taken name is avoided. Both paths write under the same private
 * temporary folder, in separate subfolders.
 */
#include "ui/requests/dropped_clip_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/user_folders.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

class DroppedClipTest : public ::testing::Test {
 protected:
  // The defaults address the first track and first scene, which the layer checks read back as
  // indices 0 and 0. The track is a json value, so a case can pass any id form.
  json Drop(const std::string& type, const std::string& fileName, const std::string& dataUrl,
            json trackId = "t1", const std::string& sceneId = "sc1") {
    return rig_.reply({{"type", type}, {"trackId", trackId}, {"sceneId", sceneId}, {"fileName", fileName},
                       {"dataUrl", dataUrl}, {"where", "grid"}});
  }
  // Only builds the path and creates nothing, so a test can delete the folder or put a link in its
  // place and still name it this way.
  fs::path DropFolder() { return platform::GetPrivateTempFolder() / "TarnwickDrop"; }

  // Uploads stay in the per-user folder's own temporary folder.
  test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedTempDir temp_;
  test::RequestRig rig_;
  // Initialised from temp_, so it must stay declared after it: members are constructed in
  // declaration order.
  std::string wav_ = test::ReadFile(test::WriteTestWav(temp_.path() / "src.wav"));
};

TEST_F(DroppedClipTest, EachFailureHasItsCodeAndAGoodDropBecomesALayer) {
  struct Case {
    const char* name;
    std::string type;
    std::string fileName;
    std::string dataUrl;
    json trackId;
    json reply;
    // Whether the reply must carry a uiBus member. In this table only the two empty payloads do:
    // their data URL parses, and the failure comes later, when the zero bytes are decoded as audio
    // or MIDI.
    bool uiBus;
  } cases[] = {
      {"no comma", "addAudioClipFromDrop", "a.wav", "data:audio/wav;base64", "t1",
       {{"ok", false}, {"error", "invalidDataUrl"}}, false},
      {"bad base64", "addAudioClipFromDrop", "a.wav", "data:,@@@", "t1", {{"ok", false}, {"error", "base64DecodeFailed"}},
       false},
      {"empty file", "addAudioClipFromDrop", "empty.wav", "data:audio/wav;base64,", "t1",
       {{"ok", false}, {"error", "audioDecodeFailed"}}, true},
      {"empty MIDI file", "addMidiClipFromDrop", "empty.mid", "data:audio/midi;base64,", "t1",
       {{"ok", false}, {"error", "midiDecodeFailed"}}, true},
      {"no name", "addAudioClipFromDrop", "", "data:," + test::Base64(wav_), "t1",
       {{"ok", false}, {"error", "cannotOpenOutputFile"}}, false},
      {"dot dot", "addAudioClipFromDrop", "../..", "data:," + test::Base64(wav_), "t1",
       {{"ok", false}, {"error", "cannotOpenOutputFile"}}, false},
      {"the master", "addAudioClipFromDrop", "a.wav", "data:," + test::Base64(wav_), "master",
       {{"ok", false}, {"error", "invalidTargetIds"}}, false},
      {"a track that is gone", "addAudioClipFromDrop", "a.wav", "data:," + test::Base64(wav_), "17",
       {{"ok", false}, {"error", "trackNotFound"}}, false},
      {"good", "addAudioClipFromDrop", "sub/loop.wav", "data:audio/wav;base64," + test::Base64(wav_), "t1",
       {{"ok", true}, {"fileName", "sub/loop.wav"}, {"where", "grid"}, {"trackId", "t1"}, {"sceneId", "sc1"}}, false},
  };
  // The reply is compared both ways for uiBus, so a member that appears where it should not fails
  // as well as one that is absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = Drop(c.type, c.fileName, c.dataUrl, c.trackId);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    EXPECT_EQ(reply.contains("uiBus"), c.uiBus) << reply.dump();
  }
  // Layers are counted after settling. One case in the table succeeds, so a count of 1 also shows
  // that none of the refused drops reached this cell.
  rig_.settle();
  EXPECT_EQ(test::UsedLayers(rig_.core.song(), 0, 0), 1);
  // The reply echoes "sub/loop.wav" as sent, but only the last component names the file: it lands
  // as loop.wav directly in the drop folder, and no "sub" folder is made.
  EXPECT_TRUE(fs::is_regular_file(DropFolder() / "loop.wav"));
  EXPECT_FALSE(fs::exists(DropFolder() / "sub"));
  struct stat info {};
  ASSERT_EQ(::stat((DropFolder() / "loop.wav").c_str(), &info), 0);
  // The mask 0777 strips the file type bits from st_mode. What remains must give access to the
  // owner alone: 0600 for the file and 0700 for the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DropFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // With the song hidden, the missing song is reported even though this payload is empty, which in
  // the table above yields a decode error.
  rig_.hideSong();
  EXPECT_TRUE(test::HasMembers(Drop("addAudioClipFromDrop", "a.wav", "data:,"), {{"error", "songNotAvailable"}}));
}

// An upload never writes through a link or over an earlier file: the first free name is taken.
TEST_F(DroppedClipTest, UploadsNeverFollowLinksOrReplaceFiles) {
  const std::string url = "data:audio/wav;base64," + test::Base64(wav_);
  ASSERT_TRUE(Drop("addAudioClipFromDrop", "loop.wav", url)["ok"]);
  const fs::path victim = test::WriteBytes(temp_.path() / "victim.txt", "keep me");
  // With loop.wav taken by the first drop, the link occupies the next candidate name. The second
  // drop must count it as taken and move on to loop_3.wav, leaving the link's target unchanged.
  fs::create_symlink(victim, DropFolder() / "loop_2.wav");
  ASSERT_TRUE(Drop("addAudioClipFromDrop", "loop.wav", url)["ok"]);
  EXPECT_EQ(test::ReadFile(victim), "keep me");
  EXPECT_EQ(test::ReadFile(DropFolder() / "loop.wav"), wav_);
  EXPECT_EQ(test::ReadFile(DropFolder() / "loop_3.wav"), wav_);
  rig_.settle();
  // Both drops went to the same cell, so each became its own layer there.
  EXPECT_EQ(test::UsedLayers(rig_.core.song(), 0, 0), 2);

  // A drop folder that is a link to somewhere else is refused as a whole.
  fs::remove_all(DropFolder());
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", DropFolder());
  EXPECT_TRUE(test::HasMembers(Drop("addAudioClipFromDrop", "loop.wav", url), {{"error", "cannotOpenOutputFile"}}));
  // An empty target shows that the refusal came before anything was created through the link.
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

// Only audio the import reads is kept, recognised by its content and named with that type's
// extension (a missing one comes from the media type).
TEST_F(DroppedClipTest, ImportOnlyWritesAudioItReadsAndNamesItByItsType) {
  const std::string flac = test::ReadFile(test::Fixture("session_tone_mono24.flac"));
  const std::string mp3 = test::ReadFile(test::Fixture("session_tone_mono_cbr128.mp3"));
  // Name, media type and content must agree. "loop" with audio/wav becomes loop.wav, and the same
  // upload later becomes loop_2.wav because the first name is taken. WAV bytes sent as audio/mpeg,
  // or named .ogg, are refused, and so are MP3 bytes named .flac. A Windows path keeps just its
  // last component.
  struct Case {
    const char* name;
    const char* mime;
    // The last case binds this to a temporary string. Brace initialisation of an aggregate extends
    // that temporary's life to that of the array, so the reference stays valid through the loop.
    const std::string& bytes;
    const char* written;  // null: refused as "unsupported_audio_type"
  } cases[] = {{"loop", "audio/wav", wav_, "loop.wav"},
               {"C:\\\\Users\\\\me\\\\beat.flac", "audio/flac", flac, "beat.flac"},
               {"tone.MP3", "", mp3, "tone.MP3"},
               {"loop", "audio/x-wav", wav_, "loop_2.wav"},
               {"loop", "audio/mpeg", wav_, nullptr},
               {"loop.ogg", "audio/wav", wav_, nullptr},
               {"", "audio/ogg", wav_, nullptr},
               {"beat.flac", "audio/flac", mp3, nullptr},
               {"empty.wav", "audio/wav", std::string(), nullptr}};
  const std::string before = rig_.core.fingerprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty upload is its own refusal ("empty_base64"), so it is sent as one zero byte.
    const std::string bytes = c.bytes.empty() ? std::string(1, '\0') : c.bytes;
    const json reply =
        rig_.reply({{"type", "importAudioFile"}, {"name", c.name}, {"mime", c.mime}, {"dataBase64", test::Base64(bytes)}});
    if (c.written == nullptr) {
      EXPECT_TRUE(test::HasMembers(reply, {{"ok", false}, {"error", "unsupported_audio_type"}, {"name", c.name}}))
          << reply.dump();
      continue;
    }
    ASSERT_TRUE(test::HasMembers(reply, {{"ok", true}, {"name", c.name}, {"sizeBytes", bytes.size()}})) << reply.dump();
    const fs::path path = reply["path"].get<std::string>();
    EXPECT_EQ(path.filename(), c.written);
    EXPECT_EQ(path.parent_path(), platform::GetPrivateTempFolder() / "Tarnwick_Imported");
    EXPECT_EQ(test::ReadFile(path), bytes);
  }
  // Four cases have a written name, so exactly four files may exist: a refused upload leaves
  // nothing behind, not even an empty file.
  EXPECT_EQ(std::distance(fs::directory_iterator(platform::GetPrivateTempFolder() / "Tarnwick_Imported"),
                          fs::directory_iterator()),
            4);
  // "AAAA" decodes to three zero bytes, which are no audio. The answer still concerns the output
  // file, so an unusable name is refused before the content type is judged.
  for (const char* name : {"..", "a/."}) {
    EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "importAudioFile"}, {"name", name}, {"dataBase64", "AAAA"}}),
                                 {{"ok", false}, {"error", "cannot_open_output_file"}}))
        << name;
  }
  // A request with no dataBase64 member is answered like one with empty data.
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "importAudioFile"}, {"name", "x"}}),
                               {{"ok", false}, {"error", "empty_base64"}, {"name", "x"}}));
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "importAudioFile"}, {"name", "x"}, {"dataBase64", "!!"}}),
                               {{"ok", false}, {"error", "base64_decode_failed"}}));
  // A name that is not a string makes the whole request invalid, and this is reported ahead of the
  // data that is also absent.
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "importAudioFile"}, {"name", 7}}),
                               {{"ok", false}, {"error", "invalidRequest"}}));
  rig_.settle();
  // Compared after settling, so a command queued by an import would have run by now and could show
  // in the fingerprint.
  EXPECT_EQ(rig_.core.fingerprint(), before);
}

}  // namespace
}  // namespace tw
