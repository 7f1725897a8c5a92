/*
 * Builds small songs in a temporary folder, saves them and compares what lands on disk with what
 * the song held. Most tests go through the fixture's save(), which runs the whole save on the
 * calling thread, and then read the JSON document back to find the generated asset names. The
 * background tests instead ask save_project for a PendingProjectSave record, put it in the song's
 * pendingManualSave, run the worker on a thread and poll until the result is done. Failure and
 * ordering tests swap in a recording file system for the duration of one save. StatePlugin
 * supplies plug-in states that succeed, fail or half succeed on demand, and the fixture holds the
 * song, the fake audio layer and the temporary folder that the tests share.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "dsp/effects/native_effect_catalog.h"
#include "engine/audio_server.h"
#include "midimap_model/midi_mapping.h"
#include "persistence/project_assets.h"
#include "persistence/project_files.h"
#include "persistence/project_save.h"
#include "persistence/project_validation.h"
#include "persistence/project_writer.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/fake_audio_config.h"
#include "support/fake_port_audio.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/recording_file_system.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"
#include "support/test_fixtures.h"
#include "support/test_ui_thread_flag.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::tIsUiThread;
using test::TestIsUiThread;

// Binary mode keeps line ends as they are on disk, which the check for '\r' in the golden test
// relies on. A file that cannot be opened gives an empty string instead of an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root`, relative, sorted.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator would throw on a missing folder, so a folder not yet created counts as holding no
  // files.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no defined order. Sorting lets callers compare a listing with one
  // taken earlier or with a literal list, which must then be written in sorted order too.
  std::sort(out.begin(), out.end());
  return out;
}

// Asset names carry two numbers that change from save to save, so they are blanked before a text
// comparison: "7_tw_12_34.wav" becomes "7_tw_<token>.wav". The parts before and after the token
// are still compared.
std::string MaskTokens(const std::string& text) {
  return std::regex_replace(text, std::regex("_tw_[0-9]+_[0-9]+"), "_tw_<token>");
}

// A plug-in for slot tests: a VST3-like plug-in whose state save writes `state` (nothing when
// empty) and whose loaded flag and path are set by the test.
class StatePlugin : public test::StubPlugin {
 public:
  StatePlugin(std::string path, std::string state, PluginType type = PluginType::VST3)
      : StubPlugin(nullptr, 48000.0, 256, "state", std::move(path)), state_(std::move(state)), type_(type) {}
  // The switches are tested in a fixed order: the call is counted even when it then throws,
  // emptyFile wins over any state, and partial is written before the outcome is decided. With
  // partial "VTS" and no state the file holds three bytes and the result is false. With a state,
  // the second stream truncates the file, so partial is overwritten. Each stream is a temporary
  // that closes at the end of its statement, so the bytes are written out before the method
  // returns.
  bool SaveChunk(const char* file) override {
    ++saveChunkCalls;
    if (throws) throw std::runtime_error("state refused");
    if (emptyFile) return static_cast<bool>(std::ofstream(file, std::ios::binary));
    if (!partial.empty()) std::ofstream(file, std::ios::binary) << partial;
    if (state_.empty()) return writesNothingButSaysSo;
    std::ofstream(file, std::ios::binary) << state_;
    return true;
  }
  // Counted apart from saveChunkCalls, so a test can tell whether the save took the state in
  // memory or had the plug-in write a file. An empty state is reported as a failed capture.
  bool CaptureProjectSnapshotBytes(std::string& bytes) override {
    ++captureCalls;
    bytes = state_;
    return !state_.empty();
  }
  PluginType getPluginType() override { return type_; }
  bool isLoaded() override { return loaded; }
  bool loaded = true;
  bool throws = false;
  bool writesNothingButSaysSo = false;  // with no state: reports success without a file
  bool emptyFile = false;               // writes an empty file and reports success
  std::string partial;                  // written before the save reports its outcome
  int saveChunkCalls = 0;
  int captureCalls = 0;

 private:
  std::string state_;
  PluginType type_;
};

// A song on this thread as the UI thread, with a fixed engine rate, saved into a temporary
// folder through the installed project files; no audio stream and no core thread, so every
// save runs the writer inside the barrier.
class ProjectSaveTest : public testing::Test {
 public:
  ProjectSaveTest() : installed_(fakePa_), env_("LOCALAPPDATA", (dir_.path() / "appdata").string()) {
    // The folder lies inside the one the tests list with FilesBelow. It does not show up there
    // while it is empty, because only regular files are listed, but a file written into it would
    // break the exact listing in the golden test.
    fs::create_directories(dir_.path() / "appdata");
    test::ResetAudioStreamStateForTest();
  }
  void SetUp() override {
    ResetPreferencesForTesting();
    SongSettings prefs = GetPreferencesSnapshot();
    // Pinned so that the written clips do not depend on the default preference. It is published
    // before the song exists.
    prefs.internalAudioSaveFormat = 1;
    PublishPreferences(prefs);
    InstallProjectFiles();
    RuntimeUiHooks hooks;
    hooks.isUiThread = &TestIsUiThread;
    // The hooks and the flag are in place before the Song is built, so a check for the UI thread
    // made during construction already gets the test's answer.
    PublishRuntimeUiHooks(hooks);
    tIsUiThread = true;
    song = std::make_unique<Song>();
    song->audioCfg_ = &audio_;
    song->set_scene_count(2);
    song->refresh_scene_names();
  }
  void TearDown() override {
    // The song goes first, while the hooks, the UI thread flag and the preferences still hold,
    // because destroying a song can still commit a queued save, as the shutdown test shows.
    song.reset();
    ClearRuntimeUiHooks();
    tIsUiThread = false;
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
  }

  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  fs::path folder() const { return dir_.path(); }

  // Kind 0 leaves the type as add_track made it. The tests pass 1 for a MIDI track and 3 for a
  // return track.
  Track* addTrack(int id, int kind = 0) {
    Track* t = song->add_track(id, 0, 0, false);
    t->set_name("Track " + std::to_string(id));
    if (kind != 0) t->set_type(kind);
    return t;
  }
  // Adds a clip of `frames` frames (a ramp) to the pool.
  AudioClip* addClip(int id, int frames, int channels = 1) {
    std::vector<float> samples(static_cast<size_t>(frames * channels));
    // The ramp repeats every 97 samples and stays between 0 and 0.96: sample 96 is 0.96, sample 97
    // is 0 again and sample 100 is 0.03. The index runs over interleaved samples, so a clip of 4
    // frames and 2 channels holds 8 values.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 100.0f;
    auto* clip = new AudioClip(std::move(samples), channels, frames, 48000);
    clip->id = id;
    clip->name = "Clip_" + std::to_string(id);
    song->clipPool.push_back(clip);
    return clip;
  }
  Layer* addAudioLayer(Track* t, int scene, int clipId, int layerId) {
    // The clip must already be in the pool, since the layer is made from its id, and the scene
    // must be below the song's scene count because the cell is indexed without a check. Callers
    // may nest addTrack and addClip in the argument list, as both are evaluated before this body
    // runs.
    Layer* l = t->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clipId);
    l->Id = layerId;
    return l;
  }
  Layer* addMidiLayer(Track* t, int scene, int layerId, std::vector<MidiEvent> events, uint32_t length) {
    Layer* l = t->scenes[static_cast<size_t>(scene)]->add_layer();
    l->Id = layerId;
    l->midi = new MidiClip();
    MidiClip::set_events(l->midi, events, length);
    return l;
  }
  bool save(const std::string& path) { return song->save_project_consistent(path); }
  // Parses what is on disk, not what the writer held in memory. Text that is not valid JSON,
  // including an empty read of a missing file, throws and fails the test.
  json savedDocument(const std::string& path) { return json::parse(ReadText(path)); }

  // Members are constructed in this order and destroyed in reverse. The fake must exist before
  // installed_ refers to it, dir_ before env_ takes its path, and audio_ must outlive the song,
  // which keeps a pointer to it.
  test::FakePortAudio fakePa_;
  test::ScopedFakePortAudio installed_;
  test::ScopedTempDir dir_;
  test::ScopedEnv env_;
  test::FakeAudioConfig audio_;
  std::unique_ptr<Song> song;
};

// A small session in every shape the document knows, saved once: the text equals the golden
// file with the save tokens masked, has LF line ends only and names files that exist.
TEST_F(ProjectSaveTest, SmallProjectMatchesTheGoldenFile) {
  Track* audio = addTrack(0);
  Track* midi = addTrack(1, 1);
  Track* ret = addTrack(1000, 3);
  ret->set_name("Return FX1");
  addClip(7, 4, 2);
  Layer* l = addAudioLayer(audio, 0, 7, 1);
  l->WarpEnabled = true;
  l->WarpMarkers = {{1, 0.5}, {3, 1.0}};
  Layer* m = addMidiLayer(midi, 1, 2, {{0x90, 60, 100, 0}, {0x80, 60, 0, 480}}, 960);
  for (Layer* x : {l, m}) x->FadeIn = x->FadeOut = 64;  // the default follows the engine's rate
  audio->set_output_bus_name("master");
  // The catalog hands back an owning pointer and the slot takes a shared one, so release() moves
  // ownership across without a copy. The plug-in is built against the same slot holder that then
  // adopts it.
  std::shared_ptr<IPlugin> gain(CreateNativeEffect("native:gain", audio->plugin_slot_holder(0), 48000, 256).release());
  audio->plugin_slot_holder(0)->adoptPlugin(std::move(gain));
  auto* cc = new MidiMapping();
  cc->ParentTrack = 0;
  cc->Name = "SCENE_FIRE_1";
  cc->CtrlType = "momentary";
  cc->MsgType = "cc";
  cc->status = 0xB0;
  cc->Note = 20;
  cc->CcPressValue = 100;
  cc->Gesture = "double";
  song->midiMappings.push_back(cc);

  const std::string path = file("small.twp");
  ASSERT_TRUE(save(path));
  const std::string text = ReadText(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::string golden = ReadText(test::Fixture("persistence/small_project.twp"));
  // On a mismatch the masked text is printed whole, in the very form the golden file has.
  EXPECT_EQ(MaskTokens(text), golden) << MaskTokens(text);
  const json doc = json::parse(text);
  const std::string wav = doc["AudioClips"][0]["Filename"];
  const std::string fxb = doc["AudioTracks"][0]["VSTPlugins"][0]["SnapshotPath"];
  EXPECT_TRUE(fs::is_regular_file(folder() / "audio" / wav));
  // rfind with position 0 can match only at the start of the string, so this tests for a prefix
  // without searching the rest of the state file.
  EXPECT_EQ(ReadText((folder() / "audio" / fxb).string()).rfind("TW_NATIVE_", 0), 0u);
  // The comparison is exact, so a leftover staging file would fail it as well. The order is the
  // sorted one: the clip's name starts with its id, here the digit 7, and so comes before the
  // state file's name, which starts with a letter.
  EXPECT_EQ(FilesBelow(folder()), (std::vector<std::string>{"audio/" + wav, "audio/" + fxb, "small.twp"}));
  EXPECT_EQ(song->projectPath, path);
  EXPECT_FALSE(song->dirty.load());
  EXPECT_EQ(song->clipPool[0]->filePath, (folder() / "audio" / wav).string());
}

// Rules of the document that a table of small sessions shows, one member each.
TEST_F(ProjectSaveTest, DocumentRulesByCase) {
  struct Case {
    const char* what;
    std::function<void(ProjectSaveTest&)> build;
    std::function<void(const json&)> check;
  } cases[] = {
      {"a song without tracks still writes AudioTracks", [](ProjectSaveTest&) {},
       [](const json& d) {
         // The tracks key has to be there even when the list is empty, while the clip and mapping
         // keys are expected to be absent when they would have nothing to hold.
         EXPECT_EQ(d["AudioTracks"], json::array());
         EXPECT_EQ(d["TotalTracks"], 0);
         EXPECT_FALSE(d.contains("AudioClips"));
         EXPECT_FALSE(d.contains("MidiMap"));
       }},
      {"return tracks are listed but not counted",
       [](ProjectSaveTest& t) {
         t.addTrack(1000, 3);
         t.addTrack(2);
       },
       [](const json& d) {
         // Two tracks were added, ids 1000 and 2, and both are in the list. The return track is
         // the one left out of the total.
         EXPECT_EQ(d["TotalTracks"], 1);
         EXPECT_EQ(d["AudioTracks"].size(), 2u);
       }},
      {"an empty cell and no plug-ins",
       [](ProjectSaveTest& t) { t.addTrack(3); },
       [](const json& d) {
         const json& tr = d["AudioTracks"][0];
         EXPECT_FALSE(tr.contains("VSTPlugins"));
         EXPECT_EQ(tr["Scenes"][0]["Layers"], json::array());
         // The index of the last layer is -1 for an empty cell, so it cannot be mistaken for layer
         // 0.
         EXPECT_EQ(tr["Scenes"][0]["LastLayer"], -1);
         EXPECT_EQ(tr["Scenes"][0]["TotalLayers"], 0);
         EXPECT_EQ(tr["Scenes"][1]["Status"], 1);
         EXPECT_EQ(tr["Scenes"][1]["IsReversed"], false);
       }},
      {"explicit channels are an array, even empty",
       [](ProjectSaveTest& t) {
         Track* tr = t.addTrack(4);
         tr->set_outChs({});
         tr->set_inChs({});
       },
       [](const json& d) {
         EXPECT_EQ(d["AudioTracks"][0]["AudioOutputChannels"], json::array());
         // The two directions differ on an empty list: the outputs stay empty, while the inputs
         // come back as channel 0.
         EXPECT_EQ(d["AudioTracks"][0]["AudioInputChannels"], json::array({0}));
       }},
      {"a MIDI layer without events or length is not written",
       [](ProjectSaveTest& t) { t.addMidiLayer(t.addTrack(5, 1), 0, 9, {}, 0); },
       [](const json& d) { EXPECT_EQ(d["AudioTracks"][0]["Scenes"][0]["TotalLayers"], 0); }},
      {"legacy gesture and default CC values leave their keys out",
       [](ProjectSaveTest& t) {
         auto* note = new MidiMapping();
         // Neither mapping sets its message type here, yet the document is expected to say "note"
         // and "cc". The status bytes tell them apart: 0x90 is a note on, and 0xB3 is a control
         // change on the fourth channel, so the low four bits must not affect the kind.
         note->status = 0x90;
         note->CcPressValue = 1;
         t.song->midiMappings.push_back(note);
         auto* cc = new MidiMapping();
         cc->status = 0xB3;
         t.song->midiMappings.push_back(cc);
       },
       [](const json& d) {
         for (const json& m : d["MidiMap"]) {
           EXPECT_FALSE(m.contains("Gesture"));
           EXPECT_FALSE(m.contains("CcPressValue"));
           EXPECT_FALSE(m.contains("PendingVisibleTrack"));
         }
         EXPECT_EQ(d["MidiMap"][0]["MessageKind"], "note");
         EXPECT_EQ(d["MidiMap"][1]["MessageKind"], "cc");
       }},
      {"cycle references follow the scene count",
       [](ProjectSaveTest& t) { t.song->sceneChainCycleBarsReference = {4}; },
       [](const json& d) {
         // One reference is set for a song of two scenes, so the missing entry is filled with -1.
         // The beats list, which the case does not touch, must have two entries as well.
         EXPECT_EQ(d["sceneChainCycleBarsReference"], json::array({4, -1}));
         EXPECT_EQ(d["sceneChainCycleBeatsReference"].size(), 2u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new song and its own file name, so no earlier document or asset can
    // influence the result. The new song is constructed before the old one is destroyed, so two
    // exist for a moment.
    song = std::make_unique<Song>();
    song->audioCfg_ = &audio_;
    song->set_scene_count(2);
    c.build(*this);
    const std::string path = file("rules" + std::to_string(n++) + ".twp");
    ASSERT_TRUE(save(path));
    c.check(savedDocument(path));
  }
}

// Which layers (and so which clips) the layer filter keeps.
TEST_F(ProjectSaveTest, LayerFilterKeepsLayersByFeedbackAndPolicy) {
  // The rows pair up around each rule. Policy 0 keeps the layer at a track feedback of 0.2
  // although the threshold is 100 percent, and policy 2 drops it at full feedback with a threshold
  // of 0, so neither looks at the threshold. Under policy 1 the limit is inclusive: with 50
  // percent, a feedback of 0.5 is kept and 0.49 is dropped. The second row shows that an ordinary
  // track can lose a layer too, once its gain is close to nothing.
  struct Case {
    const char* what;
    int quantize;
    int policy;
    int thresholdPercent;
    float trackFeedback;
    float layerGain;
    bool written;
  } cases[] = {
      {"ordinary layer", 0, 0, 100, 1.0f, 1.0f, true},
      {"faded out by feedback", 0, 0, 100, 0.5f, 0.0001f, false},
      {"random track, policy 0", 3, 0, 100, 0.2f, 1.0f, true},
      {"random track, policy 2", 3, 2, 0, 1.0f, 1.0f, false},
      {"policy 1 at the threshold", 3, 1, 50, 0.5f, 1.0f, true},
      {"policy 1 below the threshold", 3, 1, 50, 0.49f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    song = std::make_unique<Song>();
    song->audioCfg_ = &audio_;
    song->set_scene_count(1);
    song->set_qrandom_layer_save_policy(c.policy);
    song->set_qrandom_layer_save_feedback_threshold_percent(c.thresholdPercent);
    Track* t = addTrack(0);
    addClip(3, 8);
    Layer* l = addAudioLayer(t, 0, 3, 1);
    t->quantizeMode = c.quantize;
    t->feedback = c.trackFeedback;
    l->feedbackGain = c.layerGain;
    // The loop variable is a reference into the table, so subtracting the table's start gives the
    // row number. With a copy of the row the subtraction would be meaningless.
    const std::string path = file(std::string("filter_") + std::to_string(&c - cases) + ".twp");
    ASSERT_TRUE(save(path));
    const json d = savedDocument(path);
    EXPECT_EQ(d["AudioTracks"][0]["Scenes"][0]["TotalLayers"], c.written ? 1 : 0);
    // The song's one clip is used by its one layer, so when the filter drops the layer nothing
    // refers to the clip and the whole key must go.
    EXPECT_EQ(d.contains("AudioClips"), c.written);
  }
}

// Every failure leaves the previous project and its assets as they were, deletes what the save
// created and restores the song's paths.
TEST_F(ProjectSaveTest, FailedSaveLeavesThePreviousProjectWhole) {
  struct Case {
    const char* what;
    // Runs after a first good save and either damages the song or tells the recording file system
    // which call to fail, by operation, part of the path and error number. The clip case claims
    // four channels for the six samples of a mono clip. In the name case the byte 0xff cannot
    // occur in UTF-8 text.
    std::function<void(ProjectSaveTest&, test::RecordingFileSystem&)> arrange;
  } cases[] = {
      {"invalid UTF-8 in a track name",
       [](ProjectSaveTest& t, test::RecordingFileSystem&) { t.song->tracks[0]->set_name("bad \xff name"); }},
      {"a clip whose samples do not fill its channels",
       [](ProjectSaveTest& t, test::RecordingFileSystem&) { t.song->clipPool[0]->channels = 4; }},
      {"a plug-in that never finished loading",
       [](ProjectSaveTest& t, test::RecordingFileSystem&) {
         auto p = std::make_shared<StatePlugin>("/x/Synth.vst3", "state");
         p->loaded = false;
         t.song->tracks[0]->plugin_slot_holder(2)->adoptPlugin(p);
       }},
      {"the WAV cannot be created",
       [](ProjectSaveTest&, test::RecordingFileSystem& rfs) { rfs.failWhen("create", ".wav", EACCES); }},
      {"the staged project cannot be synced",
       [](ProjectSaveTest&, test::RecordingFileSystem& rfs) { rfs.failWhen("fsync", ".tmp_", EIO); }},
      {"the audio folder cannot be synced",
       [](ProjectSaveTest&, test::RecordingFileSystem& rfs) { rfs.failWhen("fsyncdir", "/audio", EIO); }},
      {"the rename onto the project fails",
       [](ProjectSaveTest&, test::RecordingFileSystem& rfs) { rfs.failWhen("rename", ".tmp_", EACCES); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    song = std::make_unique<Song>();
    song->audioCfg_ = &audio_;
    song->set_scene_count(1);
    addAudioLayer(addTrack(0), 0, addClip(4, 6)->id, 1);
    const fs::path sub = folder() / ("case" + std::to_string(&c - cases));
    fs::create_directories(sub);
    const std::string path = (sub / "p.twp").string();
    // The baseline is saved through the real file system. Without a project already in place there
    // would be nothing to show that the failed save left it alone.
    ASSERT_TRUE(save(path));
    const std::string before = ReadText(path);
    const std::vector<std::string> filesBefore = FilesBelow(sub);
    test::RecordingFileSystem rfs;
    c.arrange(*this, rfs);
    {
      // The override lasts for this block only, so just the second save meets the arranged
      // failure.
      platform::ScopedFileSystemOverride use(rfs);
      EXPECT_FALSE(save(path));
    }
    EXPECT_EQ(ReadText(path), before);
    // Comparing the whole listing catches both kinds of damage at once: a new asset or staging
    // file left behind, and an old asset deleted too early.
    EXPECT_EQ(FilesBelow(sub), filesBefore);
    EXPECT_EQ(song->projectPath, path);
    EXPECT_EQ(song->assetsDir, (sub / "audio").string());
  }
}

// The new assets are created exclusively and fsynced, then the audio folder, before the staged
// document is renamed over the project and its folder synced; only then are the previous save's
// assets retired.
TEST_F(ProjectSaveTest, AssetsAreDurableBeforeTheRenameAndRetiredAfter) {
  addAudioLayer(addTrack(0), 0, addClip(5, 16)->id, 1);
  const std::string path = file("order.twp");
  ASSERT_TRUE(save(path));
  const json first = savedDocument(path);
  // Copied out as a string because the second save replaces the document, and this name is needed
  // afterwards to find the delete.
  const std::string oldWav = first["AudioClips"][0]["Filename"];

  test::RecordingFileSystem rfs;
  {
    platform::ScopedFileSystemOverride use(rfs);
    ASSERT_TRUE(save(path));
  }
  const std::string newWav = savedDocument(path)["AudioClips"][0]["Filename"];
  // The searches below tell the two saves apart by file name, so equal names would make them
  // meaningless and the test stops here.
  ASSERT_NE(newWav, oldWav);
  const int create = rfs.indexOf("create", newWav);
  const int fsyncWav = rfs.indexOf("fsync", newWav);
  const int fsyncAudio = rfs.indexOf("fsyncdir", "/audio");
  const int fsyncJson = rfs.indexOf("fsync", ".tmp_");
  const int rename = rfs.indexOf("rename", ".tmp_");
  const int retire = rfs.indexOf("unlink", oldWav);
  // A call that was not made has no valid position in the log. Once the create is known to be
  // there, the comparisons from it through the two syncs and the rename to the delete show that
  // those calls took place as well as their order.
  ASSERT_GE(create, 0);
  EXPECT_LT(create, fsyncWav);
  EXPECT_LT(fsyncWav, fsyncAudio);
  EXPECT_LT(fsyncAudio, rename);
  EXPECT_LT(fsyncJson, rename);
  EXPECT_LT(rename, retire);
  const std::vector<std::string> calls = rfs.calls();
  // The search starts at the rename, so a sync of the project folder made earlier does not count.
  // The whole entry is compared, which keeps a sync of the audio folder below it from matching.
  const auto folderSync = std::find(calls.begin() + rename, calls.end(), "fsyncdir " + folder().string());
  EXPECT_NE(folderSync, calls.end()) << "the project folder is synced after the rename";
  EXPECT_LT(folderSync - calls.begin(), retire);
  EXPECT_FALSE(fs::exists(folder() / "audio" / oldWav));
  EXPECT_TRUE(fs::exists(folder() / "audio" / newWav));
}

// Saving under a new name leaves the first project's files alone; saving over a project whose
// "audio" folder is a link to another place never deletes through the link.
TEST_F(ProjectSaveTest, RetirementStaysInsideTheProject) {
  addAudioLayer(addTrack(0), 0, addClip(6, 8)->id, 1);
  ASSERT_TRUE(save(file("a.twp")));
  const std::vector<std::string> afterA = FilesBelow(folder());
  ASSERT_TRUE(save(file("b.twp")));
  // The song had a.twp as its project when it was saved as b.twp, so this is where a save that
  // retired the assets of the song's last project would be caught.
  for (const std::string& f : afterA) EXPECT_TRUE(fs::exists(folder() / f)) << f;

  const fs::path elsewhere = folder() / "elsewhere";
  const fs::path project = folder() / "linked";
  fs::create_directories(elsewhere);
  fs::create_directories(project);
  // The link is made before the first save, so the writer finds an audio folder already there and
  // puts its files in the other place through it.
  fs::create_directory_symlink(elsewhere, project / "audio");
  const std::string linked = (project / "p.twp").string();
  ASSERT_TRUE(save(linked));
  const std::vector<std::string> outside = FilesBelow(elsewhere);
  ASSERT_EQ(outside.size(), 1u);
  ASSERT_TRUE(save(linked));
  // The second save replaces the clip file that the first one wrote. In an ordinary folder the old
  // file would be retired, but here it lies behind the link and has to stay.
  EXPECT_TRUE(fs::exists(elsewhere / outside[0]));
}

// A save killed before its commit leaves files that no project names. The next save, at once or
// through the background writer, retires those under a save's own names that have not changed
// for long enough to belong to a save still running, and nothing else: not another project's
// files, foreign names, links or fresh files; and none at all while a project document of the
// folder cannot be read.
TEST_F(ProjectSaveTest, FilesOfAKilledSaveAreRetiredByTheNextSave) {
  // The three names to be retired are a clip id, a track slot and a master slot, each followed by
  // the two numbers of a save and old enough. Each other row breaks one condition: a fresh file, a
  // negative id, a name without the two numbers, a foreign prefix, a track id that is not a
  // number, and a link with an otherwise fitting name.
  struct Stray {
    const char* name;
    bool link;
    bool old;
    bool retired;
  } strays[] = {
      {"5_tw_1_2.wav", false, true, true},
      {"Track_3_VstSlot_7_tw_1_2.fxb", false, true, true},
      {"Master_VstSlot_0_tw_11_22.fxb", false, true, true},
      {"5_tw_3_4.wav", false, false, false},
      {"-1_tw_1_2.wav", false, true, false},
      {"notes.wav", false, true, false},
      {"Track_3_VstSlot_7.fxb", false, true, false},
      {"preset_tw_1_2.fxb", false, true, false},
      {"Track_x_VstSlot_7_tw_1_2.fxb", false, true, false},
      {"6_tw_1_2.wav", true, true, false},
  };
  const fs::path audio = folder() / "audio";
  const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  addAudioLayer(addTrack(0), 0, addClip(5, 16)->id, 1);
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "written in the background" : "saved at once");
    // The second round needs a clean folder. Documents left from the first would still name their
    // assets, and its strays would still be lying there.
    fs::remove_all(folder() / "audio");
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().extension() == ".twp") fs::remove(e.path());
    }
    ASSERT_TRUE(save(file("other.twp")));
    const std::vector<std::string> named = FilesBelow(audio);
    // The other project's assets are made old as well, so that age does not protect them and only
    // the document naming them does.
    for (const std::string& f : named) fs::last_write_time(audio / f, twoHoursAgo);
    const fs::path outside = folder() / "outside.wav";
    std::ofstream(outside) << "outside";
    fs::last_write_time(outside, twoHoursAgo);
    for (const Stray& s : strays) {
      if (s.link) {
        // The link is not given an old time itself, because setting the time follows the link to
        // its target. The target was made old just above.
        fs::create_symlink(outside, audio / s.name);
      } else {
        std::ofstream(audio / s.name) << "stray";
        if (s.old) fs::last_write_time(audio / s.name, twoHoursAgo);
      }
    }

    const std::string path = file("mine.twp");
    if (background) {
      std::shared_ptr<PendingProjectSave> record;
      std::vector<std::string> retired;
      // Passing a place for the record asks for the save to be handed over, not finished here.
      // There is no previous document and there are no previous assets to retire, and the callback
      // for the release of the barrier does nothing.
      ASSERT_TRUE(song->save_project(path, retired, nullptr, {}, [] {}, &record));
      ASSERT_TRUE(record);
      song->pendingManualSave = record;
      song->projectSaveWorker = std::jthread([record] { RunPendingProjectSaveWorker_(record); });
      // The shared pointer has an empty deleter, because the fixture still owns the song. The
      // server needs to know the song while it is polled and is cleared right afterwards, so it
      // keeps no pointer to a song that the fixture may destroy.
      AudioServer::instance()->setSong(std::shared_ptr<Song>(song.get(), [](Song*) {}));
      Song::ManualSaveResult r;
      while (!r.done) r = song->poll_manual_project_save_async();
      AudioServer::instance()->setSong(nullptr);
      ASSERT_TRUE(r.success);
    } else {
      ASSERT_TRUE(save(path));
    }
    for (const Stray& s : strays) {
      // symlink_status looks at the link itself. A plain exists() would follow it and report on
      // the target instead.
      EXPECT_EQ(fs::exists(fs::symlink_status(audio / s.name)), !s.retired) << s.name;
    }
    for (const std::string& f : named) EXPECT_TRUE(fs::exists(audio / f)) << f;
    EXPECT_TRUE(fs::exists(outside));
    const json mine = savedDocument(path);
    EXPECT_TRUE(fs::exists(audio / mine["AudioClips"][0]["Filename"].get<std::string>()));

    std::ofstream(folder() / "broken.twp") << "{\"AudioClips\": [";
    // Name and age both fit a stray that would be retired, so the unreadable document is the one
    // thing that keeps it.
    std::ofstream(audio / "7_tw_1_2.wav") << "stray";
    fs::last_write_time(audio / "7_tw_1_2.wav", twoHoursAgo);
    test::LogCapture log;
    ASSERT_TRUE(save(path));
    EXPECT_TRUE(fs::exists(audio / "7_tw_1_2.wav"));
    EXPECT_NE(log.Finish().find("[DIAG] ProjectSaveStrayAssetsSkipped reason=unreadable_document path="),
              std::string::npos);
    // The broken document and the link's target are removed so that the next round starts without
    // them. The link itself goes with the audio folder.
    fs::remove(folder() / "broken.twp");
    fs::remove(outside);
  }
}

// A manual save handed over to the background writer: nothing is written and the song keeps its
// old path until the poll commits; an edit meanwhile keeps the song dirty; a save that went stale
// deletes every file it wrote and never renames.
TEST_F(ProjectSaveTest, HandedOverSaveIsCommittedByThePollOnlyWhileCurrent) {
  addAudioLayer(addTrack(0), 0, addClip(8, 8)->id, 1);
  std::shared_ptr<IPlugin> gain(
      CreateNativeEffect("native:gain", song->tracks[0]->plugin_slot_holder(0), 48000, 256).release());
  song->tracks[0]->plugin_slot_holder(0)->adoptPlugin(std::move(gain));
  const std::string path = file("async.twp");
  ASSERT_TRUE(save(path));
  const std::string before = ReadText(path);

  struct Case {
    const char* what;
    bool edit;
    bool stale;
  } cases[] = {{"current", false, false}, {"edited meanwhile", true, false}, {"stale", false, true}};
  // The cases run on one song and one project, each starting from what the one before left, so the
  // file list and the text are taken anew each time. The stale case comes last and must leave both
  // unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> filesBefore = FilesBelow(folder());
    const std::string textBefore = ReadText(path);
    int released = 0;
    std::shared_ptr<PendingProjectSave> record;
    std::vector<std::string> retired;
    const json previous = ReadProjectJsonFile(path);
    const std::vector<std::string> previousAssets =
        CollectReferencedProjectAssets(previous, (folder() / "audio").string());
    // The callback counts the releases of the barrier. One is expected by the time this call
    // returns, which is before the worker has been started.
    ASSERT_TRUE(song->save_project(path, retired, previous, previousAssets, [&] { ++released; }, &record));
    ASSERT_TRUE(record);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(FilesBelow(folder()), filesBefore);
    EXPECT_EQ(song->projectPath, path);
    // The gain plug-in and the clip each give one pending write. Their data is already in the
    // record, so the worker does not have to go back to the song for it.
    EXPECT_EQ(record->nativeStateWrites.size(), 1u);
    EXPECT_EQ(record->audioAssetWrites.size(), 1u);
    EXPECT_EQ(record->jsonText.find('\r'), std::string::npos);
    song->pendingManualSave = record;
    song->projectSaveWorker = std::jthread([record] { RunPendingProjectSaveWorker_(record); });
    // The worker may be anywhere in its work at this point. Both changes are made before the first
    // poll, so the outcome does not depend on how far it has got. Raising the session generation
    // makes the record belong to a session that is no longer the current one.
    if (c.edit) song->bump_edit_revision();
    if (c.stale) song->projectSessionGeneration.fetch_add(1);
    AudioServer::instance()->setSong(std::shared_ptr<Song>(song.get(), [](Song*) {}));
    Song::ManualSaveResult r;
    while (!r.done) r = song->poll_manual_project_save_async();
    AudioServer::instance()->setSong(nullptr);
    EXPECT_EQ(r.success, !c.stale);
    EXPECT_FALSE(song->pendingManualSave);
    if (c.stale) {
      EXPECT_EQ(ReadText(path), textBefore);
      EXPECT_EQ(FilesBelow(folder()), filesBefore);
    } else {
      EXPECT_NE(ReadText(path), textBefore);
      EXPECT_EQ(song->dirty.load(), c.edit);
      const json now = savedDocument(path);
      const std::string wav = now["AudioClips"][0]["Filename"];
      EXPECT_TRUE(fs::exists(folder() / "audio" / wav));
      // After an edit meanwhile the clip must not be pointed at the new file, although the save
      // itself succeeded and its document names that file. Its old file is therefore kept as well.
      EXPECT_EQ(song->clipPool[0]->filePath == (folder() / "audio" / wav).string(), !c.edit);
      // Retirement happens only when nothing changed: the previous files then are gone.
      for (const std::string& old : previousAssets) EXPECT_EQ(fs::exists(old), c.edit) << old;
    }
  }
  EXPECT_NE(before, ReadText(path));
}

// A save queued just before the session goes away is written and committed by the teardown, not
// dropped.
TEST_F(ProjectSaveTest, QueuedSaveSurvivesAnImmediateShutdown) {
  addAudioLayer(addTrack(0), 0, addClip(9, 8)->id, 1);
  const std::string path = file("quit.twp");
  std::shared_ptr<PendingProjectSave> record;
  std::vector<std::string> retired;
  ASSERT_TRUE(song->save_project(path, retired, nullptr, {}, [] {}, &record));
  song->pendingManualSave = record;
  // The thread holds its own share of the record, so the record stays alive even while the song
  // that also refers to it is being destroyed.
  song->projectSaveWorker = std::jthread([record] { RunPendingProjectSaveWorker_(record); });
  // Nothing has polled the save, so the commit has to happen inside the song's destruction.
  // TearDown resets the pointer again, which does nothing to an empty one.
  song.reset();
  ASSERT_TRUE(fs::exists(path));
  const json doc = json::parse(ReadText(path));
  EXPECT_TRUE(fs::exists(folder() / "audio" / doc["AudioClips"][0]["Filename"].get<std::string>()));
  for (const auto& e : fs::directory_iterator(folder())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp_"), std::string::npos) << e.path();
  }
}

// Refusals of the orchestration: a second save while one is queued, and a save to a new file
// creates its audio folder and retires nothing.
TEST_F(ProjectSaveTest, OrchestrationRefusesWhileASaveIsQueued) {
  addTrack(0);
  // An empty record with no worker is enough, because its mere presence must refuse the save. It
  // has to be cleared before the next save can go through.
  song->pendingManualSave = std::make_shared<PendingProjectSave>();
  EXPECT_FALSE(save(file("refused.twp")));
  EXPECT_FALSE(fs::exists(file("refused.twp")));
  song->pendingManualSave.reset();
  const fs::path sub = folder() / "new" / "deep";
  fs::create_directories(sub);
  ASSERT_TRUE(save((sub / "n.twp").string()));
  EXPECT_TRUE(fs::is_directory(sub / "audio"));
}

// WAV assets read back as written: float and 16-bit PCM, header fields and samples, for clips
// of a few frames and for clips the writer sends out in several pieces, the last one partial.
TEST_F(ProjectSaveTest, ClipAssetsAreValidWavFiles) {
  // The frame counts of the long clips are odd, so the data does not divide evenly into pieces:
  // 40001 stereo frames are 80002 samples, and 70001 mono frames are 70001.
  struct Case {
    int format;
    int channels;
    int frames;
  } cases[] = {{1, 1, 6}, {1, 2, 6}, {0, 2, 6}, {1, 2, 40001}, {0, 1, 70001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.channels) + " " + std::to_string(c.frames));
    ClipAssetRecord r;
    r.channels = c.channels;
    r.sampleRate = 44100;
    r.format = c.format;
    // The ramp runs from -0.5 at sample 0 to about 0.499 at sample 1008 and then starts over. The
    // period is a prime, so it does not line up with round buffer sizes, and a piece written twice
    // or out of place shows up as a difference.
    for (int i = 0; i < c.frames * c.channels; ++i) r.samples.push_back(static_cast<float>(i % 1009) / 1009.0f - 0.5f);
    const std::string path = file("clip" + std::to_string(c.format) + std::to_string(c.channels) + "_" +
                                  std::to_string(c.frames) + ".wav");
    ASSERT_TRUE(WriteClipAsset(r, path));
    EXPECT_FALSE(WriteClipAsset(r, path)) << "an existing file is never overwritten";
    AudioClip* loaded = song->import_AudioClip(path.c_str(), 77);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->channels, c.channels);
    EXPECT_EQ(loaded->frames, c.frames);
    ASSERT_EQ(loaded->samples.size(), r.samples.size());
    size_t firstDifferent = r.samples.size();
    for (size_t i = 0; i < r.samples.size() && firstDifferent == r.samples.size(); ++i) {
      // The tolerance is two steps of 16-bit audio, 2/32768 or about 0.00006, which leaves room
      // for rounding in the PCM cases. The loop stops at the first difference, so a broken clip
      // gives one failure with its position and not thousands.
      if (std::abs(loaded->samples[i] - r.samples[i]) > 1.0f / 16384) firstDifferent = i;
    }
    EXPECT_EQ(firstDifferent, r.samples.size()) << "the first sample that differs";
    // The pool holds plain pointers. It is emptied before the clip is deleted, so that the song is
    // not left with a dangling one.
    song->clipPool.clear();
    delete loaded;
  }
  ClipAssetRecord bad;
  bad.channels = 2;
  bad.sampleRate = 44100;
  // Three samples for two channels end in half a frame. The write has to be refused before a file
  // is created.
  bad.samples = {0.1f, 0.2f, 0.3f};
  EXPECT_FALSE(WriteClipAsset(bad, file("bad.wav")));
  EXPECT_FALSE(fs::exists(file("bad.wav")));
}

// The previous document's state file is found only for the same slot and plug-in path, with a
// bare ".fxb" name; the collector keeps only names of this program's own making.
TEST_F(ProjectSaveTest, PreviousSnapshotsAndAssetsAreRecognisedByName) {
  const json previous = json::parse(R"({
    "Master": {"VSTPlugins": [{"Id": 1, "Path": "native:eq", "SnapshotPath": "Master_VstSlot_1_tw_1_2.fxb"}]},
    "AudioTracks": [{"Id": 4, "VSTPlugins": [
        {"Id": 0, "Path": "/p/A.vst3", "SnapshotPath": "Track_4_VstSlot_0_tw_1_2.fxb"},
        {"Id": 1, "Path": "/p/B.vst3", "SnapshotPath": "sub/Track_4_VstSlot_1_tw_1_2.fxb"},
        {"Id": 2, "Path": "/p/C.vst3", "SnapshotPath": "Track_4_VstSlot_2_tw_1_2.vstpreset"}]}],
    "AudioClips": [{"Filename": "3_tw_1_2.wav"}, {"Filename": "-3_tw_1_2.wav"}, {"Filename": "x.wav"},
                   {"Filename": "../3_tw_1_2.wav"}]})");
  // The rows after the first two each miss on one point: the plug-in path differs in case, the
  // stored name has a folder in it, the extension is not ".fxb", and the document has no track 5.
  // A miss gives an empty string.
  struct Case {
    bool master;
    int track;
    int slot;
    const char* path;
    const char* expected;
  } cases[] = {
      {true, -2, 1, "native:eq", "Master_VstSlot_1_tw_1_2.fxb"},
      {false, 4, 0, "/p/A.vst3", "Track_4_VstSlot_0_tw_1_2.fxb"},
      {false, 4, 0, "/p/a.vst3", ""},
      {false, 4, 1, "/p/B.vst3", ""},
      {false, 4, 2, "/p/C.vst3", ""},
      {false, 5, 0, "/p/A.vst3", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindPreviousSnapshotName(previous, c.master, c.track, c.slot, c.path), c.expected) << c.path;
  }
  // A document of the wrong shape, with a number where the track list belongs, also gives an empty
  // string and does not throw.
  EXPECT_EQ(FindPreviousSnapshotName(json::parse(R"({"AudioTracks": 3})"), false, 4, 0, "/p/A.vst3"), "");
  // An id no 64-bit id can be matches nothing; a whole floating id is that id.
  const json odd = json::parse(R"({"AudioTracks": [
      {"Id": 1e73, "VSTPlugins": [{"Id": 0, "Path": "/p/A.vst3", "SnapshotPath": "a.fxb"}]},
      {"Id": 4.0, "VSTPlugins": [{"Id": -1e300, "Path": "/p/A.vst3", "SnapshotPath": "b.fxb"},
                                 {"Id": 0.0, "Path": "/p/A.vst3", "SnapshotPath": "c.fxb"}]}]})");
  EXPECT_EQ(FindPreviousSnapshotName(odd, false, 4, 0, "/p/A.vst3"), "c.fxb");
  // Of the eight names in the document three remain. The name with a subfolder, the ".vstpreset",
  // the negative id, the plain "x.wav" and the one that climbs out with "../" are dropped. The
  // result lists the master first, then the tracks, then the clips, each joined to the given
  // folder.
  EXPECT_EQ(CollectReferencedProjectAssets(previous, "/d"),
            (std::vector<std::string>{"/d/Master_VstSlot_1_tw_1_2.fxb", "/d/Track_4_VstSlot_0_tw_1_2.fxb",
                                      "/d/3_tw_1_2.wav"}));
  // The plug-in's name is matched regardless of case, but the extension has to be ".vst3".
  EXPECT_TRUE(IsMassiveXVst3Path("/Plugins/MASSIVE X.vst3"));
  EXPECT_FALSE(IsMassiveXVst3Path("/Plugins/Massive X.so"));
}

// A plug-in whose state cannot be taken never stops the save: the project is written with the
// slot and its plug-in but without a state file, nothing of the failed state is left behind,
// the other slots keep theirs, and the page is told which slot went without.
TEST_F(ProjectSaveTest, APluginWhoseStateCannotBeTakenIsSavedWithoutItsState) {
  struct Case {
    const char* what;
    std::function<void(StatePlugin&)> arrange;
  };
  // All cases leave the plug-in's state empty, so SaveChunk ends in a plain failure unless a
  // switch changes that. Two rows report success with no usable file, so the save cannot rely on
  // the return value alone.
  const Case cases[] = {
      {"no state at all", [](StatePlugin&) {}},
      {"part of a file, then a failure", [](StatePlugin& p) { p.partial = "VTS"; }},
      {"success reported without a file", [](StatePlugin& p) { p.writesNothingButSaysSo = true; }},
      {"an empty file", [](StatePlugin& p) { p.emptyFile = true; }},
      {"an exception", [](StatePlugin& p) { p.throws = true; }},
  };
  // The buses must exist before the first save for the warning to have somewhere to go. They are
  // taken down again after the last case.
  CreateUiBuses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    song = std::make_unique<Song>();
    song->audioCfg_ = &audio_;
    song->set_scene_count(1);
    Track* t = addTrack(4);
    auto failing = std::make_shared<StatePlugin>("/x/Silent.vst3", "");
    c.arrange(*failing);
    t->plugin_slot_holder(2)->adoptPlugin(failing);
    t->plugin_slot_holder(5)->adoptPlugin(std::make_shared<StatePlugin>("/x/Synth.vst3", "kept"));
    // The folder is not created here, so the save has to make the project folder as well as its
    // audio folder.
    const fs::path sub = folder() / ("left_out" + std::to_string(&c - cases));
    const std::string path = (sub / "p.twp").string();
    test::LogCapture log;
    ASSERT_TRUE(save(path));
    const std::string text = log.Finish();
    EXPECT_NE(text.find("[DIAG] ProjectSaveWarning code=plugin_state_left_out"), std::string::npos) << text;
    EXPECT_NE(text.find("scope=track trackId=4 slot=2"), std::string::npos);

    const json doc = savedDocument(path);
    const json& slots = doc["AudioTracks"][0]["VSTPlugins"];
    // Only occupied slots are listed, in slot order: entry 0 is slot 2 and entry 1 is slot 5.
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["Id"], 2);
    EXPECT_EQ(slots[0]["Path"], "/x/Silent.vst3");
    EXPECT_FALSE(slots[0].contains("SnapshotPath"));
    EXPECT_EQ(slots[0]["RecoverySnapshotStatus"], "unavailable");
    ASSERT_TRUE(slots[1].contains("SnapshotPath"));
    EXPECT_EQ(ReadText((sub / "audio" / slots[1]["SnapshotPath"].get<std::string>()).string()), "kept");
    EXPECT_EQ(FilesBelow(sub / "audio").size(), 1u) << "only the kept state file";
    std::string error;
    // Leaving the state file out must still give a document that the project's own checks accept,
    // both for its structure and for the asset paths it names.
    EXPECT_TRUE(ValidateProjectJsonSemantics(doc, &error)) << error;
    EXPECT_TRUE(ValidateProjectAssetPaths(doc, path, &error)) << error;

    bool told = false;
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event;
    // The queue is emptied completely, so no message is carried into the next case. Each event is
    // released after it is read, whatever kind it is. If several messages with code 0 arrive, the
    // last one decides.
    while (bus->tryPop(event)) {
      if (const auto* info = event.getIf<InfoMessage>(); info && info->code == 0) {
        told = info->text.find("state (track 4, slot 2)") != std::string::npos;
      }
      ReleaseUiEvent(event);
    }
    EXPECT_TRUE(told);
  }
  DestroyUiBuses();
}

// A save handed to the background writer carries the same warning to its completion.
TEST_F(ProjectSaveTest, AHandedOverSaveCarriesTheWarningOfAStateLeftOut) {
  Track* t = addTrack(3);
  t->plugin_slot_holder(0)->adoptPlugin(std::make_shared<StatePlugin>("/p/Silent.vst3", ""));
  const std::string path = file("handed.twp");
  std::shared_ptr<PendingProjectSave> record;
  std::vector<std::string> retired;
  // No worker is started, so the record is examined just as the hand-over made it. The warning and
  // the missing state path must be settled already at this point.
  ASSERT_TRUE(song->save_project(path, retired, json(), {}, [] {}, &record));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->vst3StateWrites.empty());
  EXPECT_NE(record->leftOutStatesWarning.find("state (track 3, slot 0)"), std::string::npos);
  const json doc = json::parse(record->jsonText);
  EXPECT_FALSE(doc["AudioTracks"][0]["VSTPlugins"][0].contains("SnapshotPath"));
  // This save is dropped without a commit, so the test removes the files listed in the record
  // itself. The result is ignored, as a file that was not written yet is no problem.
  for (const std::string& f : record->createdFiles) std::remove(f.c_str());
}

// Plug-in state on save: a VST3 state is captured in memory when the barrier can be released
// early and written by the plug-in itself otherwise; a Massive X instrument during a recovery
// checkpoint reuses its previous state file, or is saved without one.
TEST_F(ProjectSaveTest, PluginStatesByCaptureMode) {
  Track* t = addTrack(3);
  auto vst3 = std::make_shared<StatePlugin>("/p/Synth.vst3", "VTSC-bytes");
  t->plugin_slot_holder(0)->adoptPlugin(vst3);
  const std::string path = file("plugins.twp");
  ASSERT_TRUE(save(path));
  // A save finished within the call lets the plug-in write its own file. The handed-over save
  // below raises the other counter, which shows that the bytes were taken in memory.
  EXPECT_EQ(vst3->saveChunkCalls, 1);
  std::shared_ptr<PendingProjectSave> record;
  std::vector<std::string> retired;
  ASSERT_TRUE(song->save_project(path, retired, ReadProjectJsonFile(path), {}, [] {}, &record));
  EXPECT_EQ(vst3->captureCalls, 1);
  ASSERT_EQ(record->vst3StateWrites.size(), 1u);
  EXPECT_EQ(record->vst3StateWrites[0].bytes, "VTSC-bytes");
  for (const std::string& f : record->createdFiles) std::remove(f.c_str());

  auto massive = std::make_shared<StatePlugin>("/p/Massive X.vst3", "live");
  t->plugin_slot_holder(1)->adoptPlugin(massive);
  ASSERT_TRUE(save(path));  // on the UI thread outside a checkpoint: a live save
  EXPECT_EQ(massive->saveChunkCalls, 1);
  // The flag marks a recovery checkpoint. The count of SaveChunk calls must then stay at 1, as the
  // plug-in is not asked again and the file from the live save just before supplies its state.
  song->recoverySaveInProgress.store(1);
  ASSERT_TRUE(save(path));
  EXPECT_EQ(massive->saveChunkCalls, 1);
  json slot = savedDocument(path)["AudioTracks"][0]["VSTPlugins"][1];
  EXPECT_EQ(slot["RecoverySnapshotStatus"], "reused_previous");
  EXPECT_EQ(ReadText((folder() / "audio" / slot["SnapshotPath"].get<std::string>()).string()), "live");

  const std::string fresh = file("fresh.twp");
  ASSERT_TRUE(save(fresh));  // a new file: the previous document is another project's
  // Cleared so that the last save is an ordinary one again, back at the first path after the song
  // was saved elsewhere.
  song->recoverySaveInProgress.store(0);
  ASSERT_TRUE(save(path));
}

}  // namespace
}  // namespace tw
