// A page must never get code of its own loaded. The way there has three links, each refused
// through the real dispatcher on its own: an upload that is not audio (the page's bytes saved
// under a plug-in's name), a plug-in folder the performer did not choose in the dialog or one of
// the program's own folders (where uploads lie), and a module that is not a bundle's shared
// object. The bytes the page sends are those of the marker module, which writes a file the
// moment any process maps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/user_folders.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_session_access.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "support/marker_module_path.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// The member order carries the setup: the temp directory comes first, the environment variables
// are pointed into it next, and only then is the rig built, so the program's folders resolve
// inside the temp directory. Destruction runs backwards, so the rig is gone before the variables
// and the directory are.
class UntrustedPageCodeTest : public ::testing::Test {
 protected:
  // The plug-in library is one instance shared by the whole process, so its folder and plug-in
  // lists are emptied first; a leftover from another test could otherwise pass for a folder stored
  // here.
  void SetUp() override {
    InstallSongPluginSessionAccess();
    fs::create_directories(chosen_);
    PluginLibraryService& library = PluginLibraryService::instance();
    library.setPluginDirectories({});
    library.setPluginsForTesting({});
    library.setProbeProgram(test::PluginProbeProgram());
  }
  // Undoes the process-wide state that outlives the fixture: the library's lists, the session
  // access that SetUp installed, and the published preferences, which by now hold the chosen
  // folder.
  void TearDown() override {
    PluginLibraryService& library = PluginLibraryService::instance();
    library.setPluginDirectories({});
    library.setPluginsForTesting({});
    SetPluginSessionAccess({});
    PublishPreferences(SongSettings{});
  }

  // The performer answers the plug-in folder dialog with `folder`.
  void chooseInDialog(const fs::path& folder) {
    // The answer is queued before the request goes out, because the dialog takes it from this
    // list. Running the due work then finishes the browse before the helper returns.
    rig_.dialogs.answers.push_back(folder.string());
    rig_.send({{"type", "pluginDirectories:browse"}});
    rig_.scheduler.RunDue();
  }
  // Sends the whole list, as the page does. The reply is ok even when a folder in it is refused,
  // so the cases below judge the outcome by storedFolders() and not by the reply.
  json setPluginFolders(const std::vector<fs::path>& folders) {
    json list = json::array();
    for (const fs::path& f : folders) list.push_back(f.string());
    return rig_.reply({{"type", "setPreferences"}, {"pluginDirectories", list}});
  }
  // Aims at the first slot of the page's track "t1", which is the song's track 0; the end of the
  // test looks for the loaded plug-in there.
  json loadPlugin(const fs::path& path) {
    return rig_.reply({{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", path.string()}});
  }
  std::vector<std::string> storedFolders() { return GetPreferencesSnapshot().pluginDirectories; }
  // The checks for a missing file mean something only if this is where the import really writes.
  // The case that keeps real audio proves it, by reading loop.wav back from here.
  fs::path importedFolder() { return platform::GetPrivateTempFolder() / "Tarnwick_Imported"; }
  fs::path dropFolder() { return platform::GetPrivateTempFolder() / "TarnwickDrop"; }

  test::ScopedTempDir temp_;
  test::ScopedEnv localAppData_{"LOCALAPPDATA", (temp_.path() / "user").string()};
  test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", (temp_.path() / "run").string()};
  // Tells the marker module where to leave its file. The last check of the test looks for the same
  // path, so the two must stay equal.
  test::ScopedEnv marker_{test::kMarkerFileVariable, (temp_.path() / "module ran").string()};
  test::RequestRig rig_;
  // Read once as raw bytes. The cases send them encoded as uploads and also write them to disk as
  // they are.
  const std::string module_ = test::ReadFile(test::MarkerModulePath());
  const std::string wav_ = test::ReadFile(test::WriteTestWav(temp_.path() / "loop.wav"));
  const fs::path chosen_ = temp_.path() / "my plugins";
};

// The cases run in table order and lean on each other: the folder chosen in part 2 stays stored,
// and part 3 needs it, since a load from a folder that is not allowed would be refused before the
// module's own form mattered.
TEST_F(UntrustedPageCodeTest, EveryLinkFromPageBytesToLoadedCodeIsRefused) {
  // With no bytes the uploads would be refused for being empty, and the cases would prove nothing
  // about a module.
  ASSERT_FALSE(module_.empty());
  const json notAudio = {{"ok", false}, {"error", "unsupported_audio_type"}};
  const json notLoaded = {{"ok", false}, {"error", "pluginPathNotAllowed"}};
  // One step of the chain: `act` sends the request, `reply` lists the members its answer must
  // have, and `holds` looks at the state left behind, so it must run after `act`.
  struct Link {
    const char* what;
    std::function<json()> act;
    json reply;
    std::function<bool()> holds;
  };
  const Link links[] = {
      // 1. Uploads keep only audio the import reads, by content and under its extension.
      {"the module uploaded under a plug-in's name",
       [&] { return rig_.reply({{"type", "importAudioFile"}, {"name", "evil.vst3"}, {"dataBase64", test::Base64(module_)}}); },
       notAudio, [&] { return !fs::exists(importedFolder() / "evil.vst3"); }},
      {"the module uploaded under an audio name",
       [&] { return rig_.reply({{"type", "importAudioFile"}, {"name", "evil.wav"}, {"dataBase64", test::Base64(module_)}}); },
       notAudio, [&] { return !fs::exists(importedFolder() / "evil.wav"); }},
      {"the module uploaded without a name as audio/wav",
       [&] {
         // With no name to go by, the only claim to audio is the MIME type. The check looks for
         // imported_audio.wav, the name such an upload would be kept under.
         return rig_.reply({{"type", "importAudioFile"}, {"mime", "audio/wav"}, {"dataBase64", test::Base64(module_)}});
       },
       notAudio, [&] { return !fs::exists(importedFolder() / "imported_audio.wav"); }},
      {"audio uploaded under a plug-in's name",
       [&] { return rig_.reply({{"type", "importAudioFile"}, {"name", "loop.vst3"}, {"dataBase64", test::Base64(wav_)}}); },
       notAudio, [&] { return !fs::exists(importedFolder() / "loop.vst3"); }},
      {"the module dropped on a cell",
       [&] {
         // A drop takes another route than an import: it answers with a decode error, and the
         // bytes must not stay in the drop folder once decoding has failed.
         return rig_.reply({{"type", "addAudioClipFromDrop"}, {"trackId", "t1"}, {"sceneId", "sc1"},
                            {"fileName", "evil.vst3"}, {"dataUrl", "data:," + test::Base64(module_)}});
       },
       {{"ok", false}, {"error", "audioDecodeFailed"}}, [&] { return !fs::exists(dropFolder() / "evil.vst3"); }},
      {"the module dropped as MIDI",
       [&] {
         return rig_.reply({{"type", "addMidiClipFromDrop"}, {"trackId", "t1"}, {"sceneId", "sc1"},
                            {"fileName", "evil.mid"}, {"dataUrl", "data:," + test::Base64(module_)}});
       },
       {{"ok", false}, {"error", "midiDecodeFailed"}}, [&] { return !fs::exists(dropFolder() / "evil.mid"); }},
      {"real audio is still kept",
       [&] { return rig_.reply({{"type", "importAudioFile"}, {"name", "loop.wav"}, {"dataBase64", test::Base64(wav_)}}); },
       {{"ok", true}}, [&] { return test::ReadFile(importedFolder() / "loop.wav") == wav_; }},

      // 2. A plug-in folder comes only from the performer's dialog, never one of the program's own.
      {"the uploads folder named by the page", [&] { return setPluginFolders({importedFolder()}); }, {{"ok", true}},
       [&] { return storedFolders().empty(); }},
      {"a folder the page names that nobody chose", [&] { return setPluginFolders({chosen_}); }, {{"ok", true}},
       [&] { return storedFolders().empty(); }},
      {"the uploads folder chosen in the dialog",
       [&] {
         // The folder passes the dialog first, so the only ground left for refusing it is that it
         // belongs to the program.
         chooseInDialog(importedFolder());
         return setPluginFolders({importedFolder()});
       },
       {{"ok", true}}, [&] { return storedFolders().empty(); }},
      {"the per-user folder chosen in the dialog",
       [&] {
         // Names a folder below the per-user one, so the refusal has to cover subfolders and not
         // just the top folder itself.
         chooseInDialog(GetPerUserFolder() / "Recovery");
         return setPluginFolders({GetPerUserFolder() / "Recovery"});
       },
       {{"ok", true}}, [&] { return storedFolders().empty(); }},
      {"a folder the performer chose is taken, and kept by later requests",
       [&] {
         // One dialog answer serves two requests. The second names the uploads folder beside the
         // chosen one, and just the chosen one is left: a refused entry neither drops its
         // neighbour nor cancels the earlier choice.
         chooseInDialog(chosen_);
         setPluginFolders({chosen_});
         return setPluginFolders({importedFolder(), chosen_});
       },
       {{"ok", true}}, [&] { return storedFolders() == std::vector<std::string>{chosen_.string()}; }},
      {"the next start drops a program folder an older settings file still holds",
       [&] {
         // The settings file holds JSON despite its extension. It must exist by now, as
         // json::parse throws on an empty or unopened stream.
         const fs::path file = ResolveSettingsFilePath("SettingsPreferences.xml");
         std::ifstream in(file);
         json settings = json::parse(in);
         in.close();
         settings["pluginDirectories"] = {importedFolder().string(), chosen_.string()};
         // The temporary stream closes at the end of this statement, so the edited text is on disk
         // before the load below reads it.
         std::ofstream(file, std::ios::trunc) << settings.dump();
         rig_.core.song().load_settings_preferences("SettingsPreferences.xml");
         // No request is sent in this case, so the lambda makes up the ok answer that the loop
         // compares.
         return json{{"ok", true}};
       },
       {{"ok", true}},
       [&] {
         // Both places must agree: the preferences that were published and the folders the library
         // will scan.
         const std::vector<std::string> expected{chosen_.string()};
         return storedFolders() == expected && PluginLibraryService::instance().getPluginDirectories() == expected;
       }},

      // 3. A module is only a bundle's shared object (or, for VST2, a shared object), by its header.
      {"the module as a plain .vst3 file in the chosen folder",
       [&] { return loadPlugin(test::WriteBytes(chosen_ / "evil.vst3", module_)); }, notLoaded, [] { return true; }},
      {"a bundle whose module file is not a shared object",
       [&] {
         // The folder layout and the file name are those of a proper bundle and only the content
         // is wrong, so the refusal has to come from reading the file.
         const fs::path bundle = chosen_ / "Fake.vst3";
         fs::create_directories(bundle / "Contents" / "x86_64-linux");
         test::WriteBytes(bundle / "Contents" / "x86_64-linux" / "Fake.so", wav_);
         return loadPlugin(bundle);
       },
       notLoaded, [] { return true; }},
      {"the module in a bundle's folder under another name",
       [&] {
         // The reverse of the case above: the bytes are a real shared object, but the path names a
         // file inside the bundle and not the bundle.
         const fs::path bundle = chosen_ / "Other.vst3";
         fs::create_directories(bundle / "Contents" / "x86_64-linux");
         return loadPlugin(test::WriteBytes(bundle / "Contents" / "x86_64-linux" / "evil.vst3", module_));
       },
       notLoaded, [] { return true; }},
      {"a VST2 path that is not a shared object", [&] { return loadPlugin(test::WriteBytes(chosen_ / "evil.so", wav_)); },
       notLoaded, [] { return true; }},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.what);
    const json reply = link.act();
    EXPECT_TRUE(test::HasMembers(reply, link.reply)) << reply.dump();
    EXPECT_TRUE(link.holds());
  }

  // Only real audio lies in the upload folders.
  for (const fs::path& folder : {importedFolder(), dropFolder()}) {
    // The drop folder may never have been made, as the drops were refused, and directory_iterator
    // throws on a missing folder.
    if (!fs::exists(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().extension(), ".wav") << entry.path();
    }
  }
  // The plug-in scan of the chosen folder never probes anything but bundles' shared objects.
  const std::string real = test::TestBundle::CopyTo(chosen_, "Real");
  PluginLibraryService& library = PluginLibraryService::instance();
  // By now the chosen folder also holds evil.vst3, evil.so, Fake.vst3 and Other.vst3 from part 3,
  // so a list with Real.vst3 alone shows that the scan passed over each of them.
  library.scan(false);
  std::vector<std::string> scanned;
  for (const PluginInfo& info : library.getPlugins()) scanned.push_back(fs::path(info.path).filename().string());
  EXPECT_EQ(scanned, std::vector<std::string>{"Real.vst3"});
  // A real bundle in the chosen folder still loads.
  EXPECT_TRUE(test::HasMembers(loadPlugin(real), {{"ok", true}}));
  // An ok reply does not yet show the plug-in in its slot, so the session gets time to settle
  // before the slot is read.
  rig_.settle(4);
  PluginFactory* holder = rig_.core.song().get_track_by_id(0)->plugin_slot_holder(0);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->hasPlugin());
  EXPECT_EQ(holder->getPlugin()->getPath(), real);

  // Checked last so that it covers the uploads, the refused loads and the scan together: one
  // mapping of the module at any point would have left the file.
  EXPECT_FALSE(fs::exists(temp_.path() / "module ran")) << "the page's module ran";
}

}  // namespace
}  // namespace tw
