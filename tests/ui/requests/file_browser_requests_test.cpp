/*
 * Exercises the file browser's requests and the two that open the diagnostic log. Listings and
 * state come back as a single message, while opening, revealing and importing are judged by their
 * reply and by what followed from it. Desktop effects are read from the rig's launcher, which
 * records the URIs and paths it was given and can be told to fail. Imports decode the file first
 * and then queue a command, so their effect on the song is visible once the rig has settled. A
 * failure before queueing carries no uiBus member, whereas a full bus does.
 */
#include "ui/requests/file_browser_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "records/session_modes.h"
#include "runtime/paths.h"
#include "session/song/song.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "ui/requests/diagnostic_log_requests.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

class FileBrowserTest : public ::testing::Test {
 protected:
  // Expects exactly one message per request. gtest's ASSERT macros need a void function, so an
  // empty result is recorded as a failure and returned as null json instead of ending the test
  // here.
  json Listing(const json& request) {
    const auto sent = rig_.send(request);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : sent[0];
  }
  // Keeps the listing's order, because the tests compare order as well as content.
  std::vector<std::string> Names(const json& listing) {
    std::vector<std::string> names;
    for (const json& e : listing["entries"]) names.push_back(e["name"]);
    return names;
  }

  test::ScopedTempDir temp_;
  test::RequestRig rig_;
};

TEST_F(FileBrowserTest, AFolderIsListedFoldersFirstThenByBytes) {
  const fs::path music = temp_.path() / "Music";
  fs::create_directories(music / "Z");
  // Created in an order that differs from the expected one, and each four bytes long for the size
  // check below.
  for (const char* name : {"b", "B", "a.wav", "README"}) test::WriteBytes(music / name, "1234");
  // An empty "filepath" falls back to "path", and the spaces around the path are trimmed: the
  // listing reports it without them.
  const json listing =
      Listing({{"type", "browser:listDir"}, {"filepath", ""}, {"path", "  " + music.string() + "  "}});
  EXPECT_EQ(listing["path"], music.string());
  EXPECT_EQ(listing["parentPath"], temp_.path().string());
  EXPECT_EQ(listing["truncated"], false);
  // The folder Z leads although its name sorts after B. The files follow by byte value, so
  // capitals precede small letters: B is 0x42, R 0x52, a 0x61 and b 0x62.
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"Z", "B", "README", "a.wav", "b"}));
  const json& folder = listing["entries"][0];
  // Compared as a whole object, so a folder entry must carry no further members such as sizeBytes
  // or extension.
  EXPECT_EQ(folder, (json{{"name", "Z"}, {"path", (music / "Z").string()}, {"isDir", true}, {"kind", "directory"}}));
  EXPECT_EQ(listing["entries"][2]["extension"], "");
  EXPECT_EQ(listing["entries"][3]["sizeBytes"], 4);
  EXPECT_EQ(listing["entries"][3]["extension"], ".wav");

  // "filepath" wins over "path" when it is not empty.
  EXPECT_EQ(Listing({{"type", "browser:listDir"}, {"filepath", (music / "Z").string()}, {"path", "/"}})["path"],
            (music / "Z").string());
  // The root has no folder above it, which is expressed as an empty string.
  EXPECT_EQ(Listing({{"type", "browser:listDir"}, {"path", "/"}})["parentPath"], "");
}

TEST_F(FileBrowserTest, PathsThatCannotBeListedSayWhy) {
  test::WriteBytes(temp_.path() / "file.txt", "x");
  // The messages are compared character for character, so rewording one of them breaks this test.
  // A path of spaces alone counts as missing.
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {{"   ", "Missing path"},
               {(temp_.path() / "nothing").string(), "La ruta no existe."},
               {(temp_.path() / "file.txt").string(), "La ruta no es una carpeta."}};
  for (const Case& c : cases) {
    const json listing = Listing({{"type", "browser:listDir"}, {"path", c.path}});
    EXPECT_EQ(listing["error"], c.error) << c.path;
    // On failure the path comes back exactly as sent, including the three spaces of the first
    // case, unlike a successful listing, which returns it trimmed.
    EXPECT_EQ(listing["path"], c.path);
    EXPECT_EQ(listing["entries"], json::array());
    EXPECT_EQ(listing["parentPath"], "");
  }
}

TEST_F(FileBrowserTest, AListingStopsAt4096Entries) {
  // One count lies below the limit and one above it. 4095 files give 4095 entries and truncated
  // false; 4097 give 4096 entries and truncated true.
  for (int count : {4095, 4097}) {
    const fs::path folder = temp_.path() / std::to_string(count);
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) test::WriteBytes(folder / ("f" + std::to_string(i)), "");
    const json listing = Listing({{"type", "browser:listDir"}, {"path", folder.string()}});
    EXPECT_EQ(listing["entries"].size(), std::min(count, 4096)) << count;
    EXPECT_EQ(listing["truncated"], count > 4096) << count;
  }
}

TEST_F(FileBrowserTest, DrivesAndState) {
  const json drives = Listing({{"type", "browser:listDrives"}});
  EXPECT_EQ(drives["isDrivesView"], true);
  EXPECT_EQ(drives["path"], "");
  ASSERT_FALSE(drives["entries"].empty());
  EXPECT_EQ(drives["entries"][0], (json{{"name", "/"}, {"path", "/"}, {"kind", "directory"}, {"isDir", true}}));

  // The full path is preferred, and the file name is used when the path is empty. The file name is
  // still set when the song is hidden, so the last empty answer comes from the song being
  // unavailable, not from empty fields.
  rig_.core.song().projectPath = "/songs/live.twp";
  EXPECT_EQ(Listing({{"type", "browser:getState"}})["currentProjectPath"], "/songs/live.twp");
  rig_.core.song().projectPath.clear();
  rig_.core.song().projectFileName = "live.twp";
  EXPECT_EQ(Listing({{"type", "browser:getState"}})["currentProjectPath"], "live.twp");
  rig_.hideSong();
  EXPECT_EQ(Listing({{"type", "browser:getState"}})["currentProjectPath"], "");
}

// Only a folder or a file of a kind Tarnwick reads or writes, not executable, reaches the
// desktop; and it reaches it as a file URI, never as text an opener could take for an option.
TEST_F(FileBrowserTest, OpenHandsTheDesktopOnlyHarmlessItems) {
  const fs::path dir = temp_.path();
  // The mode is set with chmod after writing because the mode given at creation is reduced by the
  // process umask, while chmod applies these bits exactly.
  auto file = [&](const std::string& name, mode_t mode) {
    const fs::path path = test::WriteBytes(dir / name, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  // A pipe with an accepted extension and no execute bit, so only its file type can rule it out.
  // Opening it for reading would normally block, as nothing writes to it.
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directories(dir / "Loops");
  struct Case {
    fs::path path;
    bool opened;
    const char* uriTail;  // the end of the URI handed over
  } cases[] = {
      {file("tool", 0755), false, nullptr},
      {file("run.wav", 0755), false, nullptr},     // right kind, but executable
      {file("script.sh", 0644), false, nullptr},
      {file("app.desktop", 0644), false, nullptr},
      {fifo, false, nullptr},
      {file("-rf.wav", 0644), true, "/-rf.wav"},
      {file("say \"hi\".mid", 0644), true, "/say%20%22hi%22.mid"},
      {dir / "Loops", true, "/Loops"},
      {file("Kick.WAV", 0644), true, "/Kick.WAV"},
  };
  // Every path in the table exists, so a refusal must still say exists true; ok alone tells
  // whether the item was handed over. Kick.WAV shows that the extension's case does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Cleared for each case so that the count below covers this request alone.
    rig_.launcher.opened.clear();
    const json reply = rig_.reply({{"type", "browser:openExternal"}, {"path", c.path.string()}});
    EXPECT_TRUE(test::HasMembers(reply, {{"ok", c.opened}, {"exists", true}, {"path", c.path.string()}})) << reply.dump();
    // An ASSERT, because the first element is read next.
    ASSERT_EQ(rig_.launcher.opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      const std::string& uri = rig_.launcher.opened[0];
      // rfind with position 0 can match only at the start, so this is a prefix test. With the
      // scheme and an absolute path in front, a name such as -rf.wav cannot begin the text.
      EXPECT_EQ(uri.rfind("file:///", 0), 0u) << uri;
      // Only the tail is compared, since the temporary folder differs between runs. Spaces and
      // double quotes are percent-encoded as %20 and %22.
      EXPECT_EQ(uri.substr(uri.size() - std::string(c.uriTail).size()), c.uriTail) << uri;
    }
  }
  const json missing = rig_.reply({{"type", "browser:openExternal"}, {"path", (dir / "none.wav").string()}});
  EXPECT_TRUE(test::HasMembers(missing, {{"ok", false}, {"exists", false}}));
  // When the launcher itself fails, ok is false but exists stays true, which differs from the
  // reply for a missing file just above.
  rig_.launcher.openResult = false;
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "browser:openExternal"}, {"path", (dir / "Loops").string()}}),
                               {{"ok", false}, {"exists", true}}));
}

TEST_F(FileBrowserTest, RevealShowsAFileInItsFolderAndOpensAFolder) {
  const fs::path wav = test::WriteTestWav(temp_.path() / "take.wav");
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "browser:revealInExplorer"}, {"path", wav.string()}}),
                               {{"ok", true}, {"exists", true}}));
  // A file goes to the launcher's reveal call as a plain path, not a URI.
  EXPECT_EQ(rig_.launcher.revealed, std::vector<std::string>{wav.string()});
  rig_.reply({{"type", "browser:revealInExplorer"}, {"path", temp_.path().string()}});
  ASSERT_EQ(rig_.launcher.opened.size(), 1u);
  EXPECT_EQ(rig_.launcher.opened[0], "file://" + temp_.path().string());
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "browser:revealInExplorer"}, {"path", "/no/such"}}),
                               {{"ok", false}, {"exists", false}}));
  // Still the one entry from the file: neither the folder nor the missing path was added.
  EXPECT_EQ(rig_.launcher.revealed.size(), 1u);
}

TEST_F(FileBrowserTest, ImportsDecodeHereAndQueueReadyMaterial) {
  const fs::path wav = test::WriteTestWav(temp_.path() / "loop.wav");
  const fs::path mid = test::WriteBytes(temp_.path() / "riff.mid", test::TestSmfBytes());
  Song& song = rig_.core.song();
  // Path and target are judged separately: a folder fails pathValid with a good target, and scene
  // "3" without its prefix fails targetValid with a good path. The MIDI file passes both and fails
  // later, in decoding.
  struct Case {
    const char* name;
    json request;
    json reply;
    int layersInT1Sc2;  // after the core ran
  } cases[] = {
      {"audio into a cell", {{"path", wav.string()}, {"trackId", "t1"}, {"sceneId", "sc2"}},
       {{"ok", true}, {"pathValid", true}, {"targetValid", true}}, 1},
      {"MIDI onto an audio track cannot be decoded as audio",
       {{"path", mid.string()}, {"trackId", "t1"}, {"sceneId", "sc2"}},
       {{"ok", false}, {"pathValid", true}, {"targetValid", true}, {"error", "audioDecodeFailed"}}, 0},
      {"a scene without its prefix", {{"path", wav.string()}, {"trackId", 0}, {"sceneId", "3"}},
       {{"ok", false}, {"pathValid", true}, {"targetValid", false}}, 0},
      {"a folder", {{"path", temp_.path().string()}, {"trackId", "t1"}, {"sceneId", "sc2"}},
       {{"ok", false}, {"pathValid", false}, {"targetValid", true}}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is the same for all cases and is added here, which is why the loop takes them by
    // non-const reference.
    c.request["type"] = "browser:importToCell";
    // The layer made by the first case stays in the song, so each case is measured as a difference
    // from the count before it. Indices 0 and 1 stand for t1 and sc2.
    const int before = test::UsedLayers(song, 0, 1);
    const json reply = rig_.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    // A refusal for a bad path or target names no error code. It is settled before the command bus
    // is involved, so uiBus must be absent too.
    if (reply.value("ok", true) == false && !reply.contains("error")) {
      EXPECT_FALSE(reply.contains("uiBus"));
    }
    rig_.settle();
    EXPECT_EQ(test::UsedLayers(song, 0, 1) - before, c.layersInT1Sc2);
  }

  const size_t pool = song.clipPool.size();
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "browser:addToClipsPool"}, {"path", wav.string()}}),
                               {{"ok", true}, {"pathValid", true}}));
  const json folder = rig_.reply({{"type", "browser:addToClipsPool"}, {"path", temp_.path().string()}});
  EXPECT_TRUE(test::HasMembers(folder, {{"ok", false}, {"pathValid", false}}));
  EXPECT_FALSE(folder.contains("error"));
  rig_.settle();
  // One more than before: the file was added and the folder was not.
  EXPECT_EQ(song.clipPool.size(), pool + 1);

  // The same file was accepted above, so the failure here comes from the full bus and not from
  // decoding. This is the refusal that does include uiBus.
  rig_.fillCommandBus();
  const json full = rig_.reply({{"type", "browser:addToClipsPool"}, {"path", wav.string()}});
  EXPECT_TRUE(test::HasMembers(full, {{"ok", false}, {"error", "queueUnavailableOrFull"}}));
  EXPECT_TRUE(full.contains("uiBus"));
  rig_.drainCommandBus();
}

// A file that is no material the target takes is answered with its decoding's own failure, not
// as a full bus; nothing reaches the core.
TEST_F(FileBrowserTest, BadFilesAreAnsweredWithTheirDecodeFailure) {
  Song& song = rig_.core.song();
  // Track id 1 is the one requests call "t2". The type has to change before the cases run, because
  // the target track decides whether a file is decoded as audio or as MIDI.
  song.get_track_by_id(1)->set_type(TrackType::kMidi);
  const fs::path text = test::WriteBytes(temp_.path() / "notes.txt", "not audio at all");
  const fs::path textAsWav = test::WriteBytes(temp_.path() / "notes.wav", "not audio at all");
  const fs::path empty = test::WriteBytes(temp_.path() / "empty.wav", "");
  const fs::path truncated = temp_.path() / "truncated.wav";
  {
    const std::string whole = test::ReadFile(test::WriteTestWav(temp_.path() / "whole.wav"));
    // A RIFF header takes 12 bytes and a format chunk at least 24, so 30 bytes cannot hold both,
    // and the file still starts like a real WAV.
    test::WriteBytes(truncated, whole.substr(0, 30));  // cut inside the header
  }
  const fs::path wav = test::WriteTestWav(temp_.path() / "loop.wav");
  struct Case {
    const char* name;
    fs::path file;
    const char* track;  // t1 an audio track, t2 a MIDI track; null: the clip pool
    json reply;
  } cases[] = {
      {"not audio", text, "t1", {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"text named .wav", textAsWav, "t1", {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"empty", empty, "t1", {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"truncated WAV", truncated, "t1", {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"a folder", temp_.path(), "t1", {{"ok", false}, {"pathValid", false}}},
      {"audio onto a MIDI track", wav, "t2", {{"ok", false}, {"pathValid", true}, {"error", "midiDecodeFailed"}}},
      {"empty onto a MIDI track", empty, "t2", {{"ok", false}, {"pathValid", true}, {"error", "midiDecodeFailed"}}},
      {"not audio into the pool", text, nullptr, {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"empty into the pool", empty, nullptr, {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"truncated WAV into the pool", truncated, nullptr,
       {{"ok", false}, {"pathValid", true}, {"error", "audioDecodeFailed"}}},
      {"a folder into the pool", temp_.path(), nullptr, {{"ok", false}, {"pathValid", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a clip pool request and is replaced whole when the case names a track, since a
    // pool request has no target ids.
    json request = {{"type", "browser:addToClipsPool"}, {"path", c.file.string()}};
    if (c.track != nullptr) {
      request = {{"type", "browser:importToCell"}, {"path", c.file.string()}, {"trackId", c.track}, {"sceneId", "sc2"}};
    }
    const json reply = rig_.reply(request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    // Checks the error's absence as well: a folder is refused through pathValid alone and must not
    // gain a decode error.
    EXPECT_EQ(reply.contains("error"), c.reply.contains("error")) << reply.dump();
    EXPECT_FALSE(reply.contains("uiBus")) << reply.dump();
    // Read without settling first, so a command queued by mistake would still be waiting and be
    // counted.
    EXPECT_EQ(rig_.core.queuedCommands(), 0u);
  }
}

TEST_F(FileBrowserTest, TheLogFolderAndFileAreMadeAndOpened) {
  const fs::path log = GetLogFilePath();
  std::error_code ec;
  // Removing the folder first means the requests must create it and the file themselves. The
  // error_code overload keeps a failed removal from throwing.
  fs::remove_all(log.parent_path(), ec);
  const json folder = rig_.reply({{"type", "diagnosticLog:openDirectory"}});
  EXPECT_TRUE(test::HasMembers(folder, {{"ok", true}, {"exists", true}, {"path", log.parent_path().string()}}));
  EXPECT_TRUE(fs::is_directory(log.parent_path()));
  const json file = rig_.reply({{"type", "diagnosticLog:openFile"}});
  EXPECT_TRUE(test::HasMembers(file, {{"ok", true}, {"exists", true}, {"path", log.string()}}));
  EXPECT_TRUE(fs::is_regular_file(log));
  // The launcher records in order: the folder at index 0 and the file at index 1.
  ASSERT_EQ(rig_.launcher.opened.size(), 2u);
  EXPECT_EQ(rig_.launcher.opened[1], "file://" + log.string());
  // The file was made by the earlier request, so a failing launcher turns ok false while exists
  // remains true.
  rig_.launcher.openResult = false;
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "diagnosticLog:openFile"}}), {{"ok", false}, {"exists", true}}));
}

}  // namespace
}  // namespace tw
