/*
 * Checks which leftover uploads a sweep deletes from the two temporary folders. An upload stays if
 * a clip of the session, the project file or any recovery document names it; the others go, stray
 * links included. One table lists each way of being named together with its own file, all files
 * are made first, and a single sweep is then judged row by row. A damaged document must stop the
 * removal altogether, since it could have named any of them.
 */
#include "app/upload_sweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/project_recovery.h"
#include "platform/user_folders.h"
#include "runtime/paths.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "ui/requests/dropped_clip_requests.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

class UploadSweepTest : public ::testing::Test {
 protected:
  // A document at `path` whose only text naming a file is `named`, deep inside.
  static void WriteNamingDocument(const fs::path& path, const fs::path& named) {
    // The key says nothing about files, so the name is found only by a search through text values
    // at any depth.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << json{{"Tracks", {{{"Layers", {{{"Note", named.string()}}}}}}}}.dump();
  }
  // A short WAV file, so that a clip can be made of it.
  static fs::path upload(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    const std::vector<float> samples(64, 0.25f);
    bool ok = false;
    WriteWavFile(path.c_str(), 44100, samples.data(), static_cast<int>(samples.size()), 1, 1, &ok);
    return path;
  }

  // Order matters: the folders below are asked for while both variables already point into the
  // temporary folder, so the sweep cannot touch the real user's files.
  test::ScopedTempDir temp_;
  test::ScopedEnv localAppData_{"LOCALAPPDATA", (temp_.path() / "user").string()};
  test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", (temp_.path() / "run").string()};
  std::unique_ptr<Song> song_ = std::make_unique<Song>();
  const fs::path drops_ = GetDroppedClipTempFolder();
  const fs::path imports_ = GetImportedAudioTempFolder();
};

TEST_F(UploadSweepTest, UploadsNothingNamesAreRemovedAndNamedOnesKept) {
  const fs::path recovery = GetProjectRecoveryRootPath();
  const fs::path project = temp_.path() / "songs" / "Song.twp";
  struct Case {
    const char* namedBy;
    fs::path upload;
    std::function<void(const fs::path&)> name;  // empty: nothing names it
  } cases[] = {
      {"a clip of the session", upload(drops_, "clip.wav"),
       [&](const fs::path& p) { ASSERT_NE(song_->import_AudioClip(p.c_str(), -1), nullptr); }},
      {"the session's project file", upload(imports_, "project.wav"),
       [&](const fs::path& p) {
         // The session knows just the path of its project; the upload's name stands in the
         // document on disk.
         WriteNamingDocument(project, p);
         song_->projectPath = project.string();
       }},
      {"a recovery checkpoint", upload(imports_, "checkpoint.wav"),
       [&](const fs::path& p) { WriteNamingDocument(GetProjectRecoveryPayloadPath("B"), p); }},
      {"the recovery manifest", upload(drops_, "manifest.wav"),
       [&](const fs::path& p) { WriteNamingDocument(recovery / "manifest.json", p); }},
      {"a checkpoint kept after a failed recovery", upload(imports_, "kept.wav"),
       [&](const fs::path& p) {
         // This folder lies beside the recovery root, not in it, so a search of the root alone
         // would miss the name.
         WriteNamingDocument(recovery.parent_path() / "Recovery.unrecovered-20250101T000000Z" / "slot_a" / "Recovery.twp", p);
       }},
      {"a path through a link", upload(imports_, "linked.wav"),
       [&](const fs::path& p) {
         // The clip's path goes through the link and so differs as text from the upload's path;
         // both have to be resolved to the same file.
         fs::create_directory_symlink(imports_, temp_.path() / "imports link");
         ASSERT_NE(song_->import_AudioClip((temp_.path() / "imports link" / p.filename()).c_str(), -1), nullptr);
       }},
      {"nothing (a drop)", upload(drops_, "orphan.wav"), {}},
      {"nothing (an import)", upload(imports_, "orphan.wav"), {}},
      {"nothing (a link left there)", {}, {}},
  };
  // The index means the last row, which needs a link instead of a WAV file; a row added before it
  // shifts the number.
  cases[8].upload = drops_ / "stray link";
  // The target is not written until the loop below; a link may be made before its target exists.
  fs::create_symlink(project, cases[8].upload);
  for (const Case& c : cases) {
    if (c.name) c.name(c.upload);
  }
  // Two orphans and the link, from nine entries.
  EXPECT_EQ(RemoveUnnamedUploads(*song_), 3u);
  for (const Case& c : cases) {
    // symlink_status looks at the link itself, so the last row does not depend on its target.
    EXPECT_EQ(fs::symlink_status(c.upload).type() != fs::file_type::not_found, static_cast<bool>(c.name)) << c.namedBy;
  }
  EXPECT_TRUE(fs::exists(project)) << "a link is removed, never what it leads to";

  // A document that might name an upload but cannot be read keeps every upload.
  const fs::path orphan = upload(imports_, "orphan.wav");
  // Overwrites the valid manifest with text that does not parse, so nobody can tell which uploads
  // it named.
  std::ofstream(recovery / "manifest.json", std::ios::trunc) << "{ damaged";
  EXPECT_EQ(RemoveUnnamedUploads(*song_), 0u);
  EXPECT_TRUE(fs::exists(orphan));
}

}  // namespace
}  // namespace tw
