/*
 * Checks how a saved project document becomes a live song, and what stays in place when the
 * document is refused. The fixture builds a temporary project folder, publishes the hooks that
 * make the test thread the UI thread, and opens an empty song. Tests then write WAV and .twp files
 * into that folder, pass the path to new_project, and compare the song's fields, the captured log
 * or the commands left on the bus with expected values. Refused loads are judged by the error code
 * together with a fingerprint and a generation number taken before the attempt. The UI hooks,
 * audio server, preferences and buses are shared by the whole process, so setup and teardown have
 * to mirror each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "midimap_model/midi_mapping.h"
#include "persistence/project_files.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/fake_port_audio.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"
#include "support/test_ui_thread_flag.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::tIsUiThread;
using test::TestIsUiThread;

// Appends the low `bytes` bytes of `value`, least significant first, whatever the byte order of
// the host. PutLe(b, 44100, 4) appends 44 AC 00 00, because 44100 is 0xAC44.
void PutLe(std::vector<char>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV file of `frames` frames of a ramp.
void WriteWav(const fs::path& path, int channels, int frames) {
  // Two bytes per sample, so ten stereo frames give 10 * 2 * 2 = 40 bytes. The same number goes
  // into the data chunk's header and, increased by 36, into the RIFF size; both must agree with
  // the samples written last.
  const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
  std::vector<char> b;
  for (char c : std::string("RIFF")) b.push_back(c);
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk with its header
  // and 8 of the data chunk's header make 36. With 40 bytes of samples the field holds 76.
  PutLe(b, 36 + data, 4);
  for (char c : std::string("WAVEfmt ")) b.push_back(c);
  PutLe(b, 16, 4);
  PutLe(b, 1, 2);
  PutLe(b, static_cast<uint32_t>(channels), 2);
  PutLe(b, 44100, 4);
  // Bytes per second: 176400 for stereo, 88200 for mono. The next field is the size of one frame,
  // 4 or 2 bytes.
  PutLe(b, 44100u * static_cast<uint32_t>(channels) * 2u, 4);
  PutLe(b, static_cast<uint32_t>(channels * 2), 2);
  PutLe(b, 16, 2);
  for (char c : std::string("data")) b.push_back(c);
  PutLe(b, data, 4);
  // The ramp climbs by 7 per sample and wraps below 30000, so each value fits a positive 16-bit
  // sample: index 4285 gives 29995 and index 4286 gives 30002 % 30000 = 2.
  for (int i = 0; i < frames * channels; ++i) PutLe(b, static_cast<uint32_t>(i * 7 % 30000), 2);
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// A song opened through Song::new_project against a scripted PortAudio without devices, with
// this thread as the UI thread, and a project folder "song" with its "audio" folder.
class ProjectLoadTest : public testing::Test {
 protected:
  ProjectLoadTest()
      : appData_("LOCALAPPDATA", (temp_.path() / "appdata").string()), installed_(fake_) {
    // The stream state lives outside the fixture, so it is reset here and again in TearDown to
    // keep one test from seeing what another left.
    test::ResetAudioStreamStateForTest();
    fs::create_directories(temp_.path() / "appdata");
    fs::create_directories(folder() / "audio");
  }
  // The hooks and the thread flag are set before the Song exists, so its construction and first
  // load already run as UI-thread work. The empty path opens a session without a file, which gives
  // later loads something to replace.
  void SetUp() override {
    ResetPreferencesForTesting();
    InstallProjectFiles();
    RuntimeUiHooks hooks;
    hooks.isUiThread = &TestIsUiThread;
    PublishRuntimeUiHooks(hooks);
    tIsUiThread = true;
    song = std::make_unique<Song>();
    ASSERT_TRUE(song->new_project(-1, -1, ""));
  }
  // The server lets go of the song before the song is destroyed, otherwise it would keep a pointer
  // to a dead object. The hooks and the thread flag outlive the song, so its destructor still runs
  // as on the UI thread.
  void TearDown() override {
    AudioServer::instance()->setSong(nullptr);
    song.reset();
    ClearRuntimeUiHooks();
    tIsUiThread = false;
    AudioServer::instance()->stop_audio();
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
  }
  fs::path folder() const { return temp_.path() / "song"; }
  // Writes the text byte for byte below the project folder and returns the full path. An existing
  // file of that name is replaced, and the temporary stream closes at the end of its statement, so
  // the file is complete before a load reads it.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = folder() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The rich fixture with its two loadable clips (7: ten stereo frames, 8: a second of mono).
  std::string richProject() {
    WriteWav(folder() / "audio" / "7_tw_1_0.wav", 2, 10);
    WriteWav(folder() / "audio" / "8_tw_1_0.wav", 1, 44100);
    std::ifstream in(test::Fixture("projects/rich.twp"), std::ios::binary);
    return write("rich.twp", std::string(std::istreambuf_iterator<char>(in), {}));
  }
  Track* track(int id) { return song->get_track_by_id(id); }
  // Finds a layer by its saved id, not by its position, and skips null and free slots. A negative
  // scene becomes a huge size_t and fails the bounds check. Null also comes back when the track or
  // scene does not exist, so a test that expects a layer to be absent should first assert that its
  // track is there.
  Layer* layer(int trackId, int scene, int id) {
    Track* t = track(trackId);
    if (!t || static_cast<size_t>(scene) >= t->scenes.size()) return nullptr;
    for (Layer* l : t->scenes[static_cast<size_t>(scene)]->layers) {
      if (l && !l->slotFree && l->Id == id) return l;
    }
    return nullptr;
  }

  // Members are built in this order and destroyed in reverse: temp_ must exist before appData_
  // takes a path from it, and fake_ before installed_ refers to it.
  test::ScopedTempDir temp_;
  test::ScopedEnv appData_;
  test::FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
  std::unique_ptr<Song> song;
};

// Loads the rich fixture once and reads the result back area by area: song, clip pool, tracks,
// layers, master and mappings. Entries the loader skips are checked twice, by their absence from
// the song and by their line in the log.
TEST_F(ProjectLoadTest, RichProjectLoadsEveryKeyByItsRule) {
  const std::string path = richProject();
  // Capture starts before the load, and Finish returns the text that the log checks further down
  // search.
  test::LogCapture log;
  ASSERT_TRUE(song->new_project(-1, -1, path)) << song->lastProjectLoadError;
  const std::string text = log.Finish();

  // Song-wide keys.
  EXPECT_DOUBLE_EQ(song->get_bpm(), 96.0);
  EXPECT_NEAR(song->get_global_midi_swing_ratio(), 0.5 + 1.0 / 6.0, 1e-6);  // the older swing amount
  EXPECT_EQ(song->get_global_midi_swing_resolution(), 0);
  EXPECT_EQ(song->sceneCount, 4);
  EXPECT_EQ(song->SceneNames, (std::vector<std::string>{"Intro", "Verse", "Scene 3", "Scene 4"}));
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc2", "sc1"}));
  EXPECT_TRUE(song->get_scene_chain_enabled());
  EXPECT_EQ(song->get_scene_chain_auto_mode(), "SceneCycleBar");
  EXPECT_EQ(song->sceneChainCycleBarsReference, (std::vector<int>{2, 3, 2, -1}));
  EXPECT_EQ(song->sceneChainCycleBeatsReference, (std::vector<int>{7, 12, 8, -1}));
  EXPECT_EQ(song->currentScene, 2);  // "currentScene" "3" is a string and passed over
  EXPECT_EQ(song->SongName, "Rich");
  EXPECT_EQ(song->projectPath, path);
  // Loading is no edit: a project just opened has nothing to save.
  EXPECT_FALSE(song->dirty.load());

  // The clip pool: the clip without its file is left out.
  {
    // The pool is read under the structure lock, and the block gives the lock back before the
    // track checks start.
    std::lock_guard lock(song->structureMutex);
    ASSERT_NE(song->get_AudioClip(7), nullptr);
    EXPECT_TRUE(song->get_AudioClip(7)->keepInPool);
    EXPECT_EQ(song->get_AudioClip(7)->name, "Ten");
    EXPECT_NE(song->get_AudioClip(8), nullptr);
    EXPECT_EQ(song->get_AudioClip(9), nullptr);
  }
  EXPECT_NE(text.find("Failed to load AudioClip with ID: 9"), std::string::npos);

  // An audio track: mixer values, "Eq" over "eq", the fourth band and the string send ignored.
  Track* drums = track(3);
  ASSERT_NE(drums, nullptr);
  EXPECT_EQ(drums->get_name(), "Drums");
  EXPECT_FLOAT_EQ(drums->volume.load(), 0.5f);
  EXPECT_FLOAT_EQ(drums->gain.load(), 2.0f);
  EXPECT_FLOAT_EQ(drums->feedback, 0.5f);
  EXPECT_TRUE(drums->reverse);
  EXPECT_EQ(drums->currentSceneIndex, 1);  // play-locked: keeps its own scene
  EXPECT_EQ((std::array<float, 3>{drums->eq[0], drums->eq[1], drums->eq[2]}),
            (std::array<float, 3>{18.0f, 0.0f, -18.0f}));
  EXPECT_FLOAT_EQ(drums->fx[0], 1.0f);
  EXPECT_FLOAT_EQ(drums->fx[1], 0.0f);
  EXPECT_FLOAT_EQ(drums->fx[2], 0.25f);
  // Looks at the low four bits alone, and all four must be set; higher bits of the mask may hold
  // anything.
  EXPECT_EQ(drums->fxPreMask & 0xF, 0xF);
  EXPECT_EQ(drums->get_output_target(), "pfl");
  EXPECT_EQ(drums->internalInputSourceKind, 0);  // the master source only on record-monitor tracks
  // The device id is -1 while the saved name is still held, so a device that is not connected does
  // not lose its name from the project.
  EXPECT_EQ(drums->midiInputDeviceId, -1);
  EXPECT_EQ(drums->get_midi_input_device_name(), "Nowhere");
  EXPECT_TRUE(drums->scenes[0]->StopButtonEnabled.load());  // a restored layer switches it on
  EXPECT_FALSE(drums->scenes[1]->StopButtonEnabled.load());

  // Its layers: the selection fixes the playback length, values are clamped, both solos apply.
  Layer* first = layer(3, 0, 4);
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(first->PlaybackBars.load(), 0.8, 1e-9);
  EXPECT_FLOAT_EQ(first->Gain, 18.0f);
  EXPECT_DOUBLE_EQ(first->TuneSemitones, -24.0);
  EXPECT_NEAR(first->feedbackGain, 0.125f, 1e-6);
  EXPECT_TRUE(first->Solo);
  // Here -1 is the layer's real id, and the warp message searched for below names the layer by it
  // too.
  Layer* unnamed = layer(3, 0, -1);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_FLOAT_EQ(unnamed->Gain, 3.0f);
  // The last frame of a clip with 44100 frames has index 44099.
  EXPECT_FLOAT_EQ(unnamed->EndPoint, 44099.0f);
  EXPECT_FLOAT_EQ(unnamed->FeedbackCounter, 0.0f);
  EXPECT_FALSE(unnamed->WarpEnabled);
  EXPECT_TRUE(unnamed->WarpMarkers.empty());
  EXPECT_TRUE(unnamed->Solo);
  // Two different reasons to skip a layer: layer 5 names clip 9, which did not get into the pool,
  // while layer 6 has -1, which is no clip id at all. Each has its own log message.
  EXPECT_EQ(layer(3, 0, 5), nullptr);
  EXPECT_EQ(layer(3, 0, 6), nullptr);
  EXPECT_NE(text.find("Failed to create layer from pool while loading project: trackId=3, sceneId=0, layerId=5, "
                      "clipId=9"),
            std::string::npos);
  EXPECT_NE(text.find("Invalid clipId while loading layer: trackId=3, sceneId=0, layerId=6, clipId=-1"),
            std::string::npos);
  EXPECT_NE(text.find("Ignoring invalid/non-audio Warp state while loading layer: trackId=3, sceneId=0, layerId=-1"),
            std::string::npos);

  // A MIDI track: the later spelling wins, events are masked, a layer without an id gets its
  // slot's position, a layer without "Midi" is skipped.
  Track* keys = track(4);
  ASSERT_NE(keys, nullptr);
  EXPECT_FALSE(keys->recordMonitorFlag);
  Layer* midiFirst = layer(4, 2, 0);
  ASSERT_NE(midiFirst, nullptr);
  ASSERT_NE(midiFirst->midi, nullptr);
  // get_events fills both the list and the clip's length. The list is asserted to be non-empty
  // before its first element is read.
  std::vector<MidiEvent> events;
  uint32_t length = 0;
  MidiClip::get_events(midiFirst->midi, events, length);
  EXPECT_EQ(length, 1000u);
  ASSERT_FALSE(events.empty());
  // 0x90 is a note-on on the first channel; MIDI data bytes carry seven bits, so they lie between
  // 0 and 127.
  EXPECT_EQ(events[0].status, 0x90);
  EXPECT_EQ(events[0].data1, 72);
  EXPECT_EQ(events[0].data2, 2);
  EXPECT_EQ(events[0].sampleOffset, 10u);
  EXPECT_FALSE(midiFirst->WarpEnabled);
  Layer* midiSecond = layer(4, 2, 9);
  ASSERT_NE(midiSecond, nullptr);
  EXPECT_DOUBLE_EQ(midiSecond->PlaybackBars.load(), 2.5);
  EXPECT_EQ(layer(4, 2, 10), nullptr);

  // Record-monitor and return tracks: master input, takes, the two solo groups.
  Track* taker = track(5);
  ASSERT_NE(taker, nullptr);
  EXPECT_EQ(taker->internalInputSourceKind, 2);
  EXPECT_EQ(taker->internalInputTapPoint, 1);
  EXPECT_EQ(taker->rmTakeClipIds, (std::vector<int32_t>{8, 7}));
  EXPECT_TRUE(taker->solo);
  // The track is muted now, yet its remembered state says it was not muted before the solo.
  // Keeping the two apart is what allows the mute to be undone when the solo ends.
  EXPECT_TRUE(drums->muted.load());  // muted by the solo of its group
  EXPECT_FALSE(drums->get_muted_before_solo());
  // The return track is found by its role and solo state because the test relies on no fixed id
  // for it.
  Track* echo = nullptr;
  for (Track* t : song->tracks) {
    if (t && t->is_return_track() && t->solo) echo = t;
  }
  ASSERT_NE(echo, nullptr);
  EXPECT_FALSE(echo->get_muted_before_solo());

  // The master bus.
  ASSERT_NE(song->master, nullptr);
  EXPECT_DOUBLE_EQ(song->master->masterVolume.load(), 0.8);
  EXPECT_EQ(song->master->get_outChs(), (std::vector<int32_t>{2, 3}));
  EXPECT_FLOAT_EQ(song->master->getReturnLevel(0), 0.1f);
  EXPECT_FLOAT_EQ(song->master->getReturnLevel(1), 0.2f);
  EXPECT_FLOAT_EQ(song->master->getReturnLevel(3), 0.4f);

  // Mappings: equal press and release keep the defaults; channel 16 reads as -1; the scope
  // -n-2 of a pending visible track n is bound to the n-th visible track once it exists.
  {
    // The mapping pointers taken from the list are used only inside this block, while the lock is
    // held.
    std::lock_guard lock(song->midiMappingMutex);
    ASSERT_EQ(song->midiMappings.size(), 2u);
    const MidiMapping* fire = song->midiMappings[0];
    EXPECT_EQ(fire->CcPressValue, 127);
    EXPECT_EQ(fire->CcReleaseValue, 0);
    EXPECT_EQ(fire->Channel, -1);
    EXPECT_EQ(fire->status, 0xB0);
    const MidiMapping* mute = song->midiMappings[1];
    // By the -n-2 rule a pending scope of -3 stands for n = 1, since -1 - 2 = -3.
    EXPECT_EQ(mute->ParentTrack, 1);
    EXPECT_EQ(mute->Gesture, "double");
    EXPECT_EQ(mute->CcPressValue, 90);
    // The high nibble 9 is a note-on and the low nibble 2 is the channel counted from zero.
    EXPECT_EQ(mute->status, 0x92);
  }

  // The master clip is the first restored layer's clip; the saved selection is restored.
  EXPECT_EQ(song->masterClipId, 7);
  EXPECT_EQ(song->get_selected_track_id(), 4);
}

// One refused document: `name` is both the file's stem and the label in failure messages, `doc` is
// the whole text of the file, and `error` is what lastProjectLoadError must hold afterwards.
struct Hostile {
  const char* name;
  std::string doc;
  const char* error;  // a code ending in ':' is matched as a prefix
};

// A hostile or broken file is refused before the reset: the session, its generation and the
// files outside the project folder stay as they were.
TEST_F(ProjectLoadTest, HostileFilesAreRefusedWithTheSessionUntouched) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  // Plain text instead of audio, compared again at the end of the test to show that the file was
  // not rewritten.
  std::ofstream(outside / "secret.wav", std::ios::binary) << "keep me";
  WriteWav(folder() / "audio" / "ok.wav", 1, 100);
  // The link has an ordinary name without any folder part, so the name alone does not reveal that
  // it leads out; the path has to be resolved.
  fs::create_symlink(outside / "secret.wav", folder() / "audio" / "link_out.wav");
  const fs::path linkedProject = temp_.path() / "linked";
  fs::create_directories(linkedProject);
  fs::create_symlink(outside, linkedProject / "audio");

  // A valid session with a clip and a layer comes first, so a reset or a half-finished load would
  // have something visible to destroy.
  ASSERT_TRUE(song->new_project(-1, -1, write("base.twp", R"({"TotalTracks": 1, "TotalScenes": 3,
      "AudioClips": [{"Id": 1, "Filename": "ok.wav"}],
      "AudioTracks": [{"Id": 0, "Scenes": [{"Id": 1, "Layers": [{"Id": 0, "ClipId": 1}]}]}]})")));
  const std::string before = test::SessionFingerprint(*song);
  // Compared in addition to the fingerprint, which describes the content of the session.
  const uint64_t generation = song->projectSessionGeneration.load();
  // Members without the enclosing braces, so each case can append its own. The name given to
  // `clip` is pasted in without JSON escaping and must contain no quote or backslash.
  const std::string base = R"("TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Id": 0}])";
  auto clip = [&](const std::string& name) {
    return "{" + base + R"(, "AudioClips": [{"Id": 1, "Filename": ")" + name + "\"}]}";
  };
  // 2000000000 fits in 32 bits and is refused as a scene count, while 44294967296 already fails
  // when the member is read. In "hugeFloatId" AudioTracks appears twice, and the expected error on
  // Id shows that the later one counts. "cut" keeps 30 characters of the base, ending inside the
  // key TotalScenes before its closing quote.
  const Hostile cases[] = {
      {"parentFolder", clip("../x.wav"), "invalidAssetPath"},
      {"absolute", clip((outside / "secret.wav").string()), "invalidAssetPath"},
      {"subFolderState",
       R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Id": 0, "VSTPlugins": [
           {"Id": 0, "Path": "native:gain", "SnapshotPath": "sub/x.fxb"}]}]})",
       "invalidAssetPath"},
      {"linkOut", clip("link_out.wav"), "invalidAssetPath"},
      {"hugeSceneCount", R"({"TotalTracks": 0, "TotalScenes": 2000000000, "AudioTracks": []})", "invalidTotalScenes"},
      {"sceneCountPast32Bits", R"({"TotalTracks": 0, "TotalScenes": 44294967296, "AudioTracks": []})",
       "memberOutOfRange:TotalScenes"},
      {"hugeFloatId", "{" + base + R"(, "SelectedTrackId": 1, "AudioTracks": [{"Id": 1e300}]})", "memberOutOfRange:Id"},
      {"noScenesOldForm", R"({"TotalScenes": 0, "Tracks": [{"Id": 0}]})", "invalidTotalTracks"},
      {"noScenes", R"({"TotalTracks": 1, "TotalScenes": 0, "AudioTracks": [{"Id": 0}]})", "invalidTotalScenes"},
      {"cut", "{" + base.substr(0, 30), "parseError"},
  };
  // `before` and `generation` are not taken again between cases: each refusal must leave the very
  // same session, so damage done by one case also shows in those after it.
  for (const Hostile& c : cases) {
    EXPECT_FALSE(song->new_project(-1, -1, write(std::string(c.name) + ".twp", c.doc))) << c.name;
    const std::string expected = c.error;
    if (expected.back() == ':') {
      // rfind with position 0 can match at the start only, which makes it a prefix test.
      EXPECT_EQ(song->lastProjectLoadError.rfind(expected, 0), 0u) << c.name << ": " << song->lastProjectLoadError;
    } else {
      EXPECT_EQ(song->lastProjectLoadError, expected) << c.name;
    }
    EXPECT_EQ(test::SessionFingerprint(*song), before) << c.name;
    EXPECT_EQ(song->projectSessionGeneration.load(), generation) << c.name;
  }
  // The linked "audio" folder of another project leads outside its folder.
  const fs::path linkedFile = linkedProject / "p.twp";
  // The clip name is plain and the file can be reached through the link, so the only thing wrong
  // with this project is where its "audio" folder leads.
  std::ofstream(linkedFile) << clip("secret.wav");
  EXPECT_FALSE(song->new_project(-1, -1, linkedFile.string()));
  EXPECT_EQ(song->lastProjectLoadError, "invalidAssetPath");
  EXPECT_EQ(test::SessionFingerprint(*song), before);

  // Nothing outside was touched.
  size_t entries = 0;
  // One regular file means that secret.wav is still alone; a file written through a link would
  // raise the count.
  for (const auto& e : fs::directory_iterator(outside)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  std::ifstream kept(outside / "secret.wav", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// Every mutation of a valid project, cut short or with a value of another kind, is either
// refused with the session as it was, or loads whole: nothing ends a load half-way.
TEST_F(ProjectLoadTest, MutatedDocumentsAreRefusedOrLoadWhole) {
  const std::string path = richProject();
  std::ifstream in(path, std::ios::binary);
  const std::string original(std::istreambuf_iterator<char>(in), {});
  const json root = json::parse(original);
  const std::vector<json> replacements = {json("x"), json(1e300),         json(-1),  json(true),
                                          json::array(), json::object(), json(nullptr), json(44294967296LL),
                                          json(2.5),     json::array({1, "a"})};
  // A new seed on each run; the failure messages print it with the trial number, so putting that
  // value here repeats the same mutations.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 60; ++trial) {
    std::string text;
    // Trials 0, 4, 8 and so on, 15 of the 60, cut the text; the other 45 replace one value. The
    // cut length is at most size - 1, so at least one byte is lost, and 0 gives an empty file.
    if (trial % 4 == 0) {
      text = original.substr(0, std::uniform_int_distribution<size_t>(0, original.size() - 1)(rng));
    } else {
      json doc = root;
      // flatten lists the leaves under pointers such as /AudioTracks/0/Id, so one leaf is replaced
      // per trial and the rest of the document stays intact. The iterator points into `flat`,
      // which therefore has to stay alive until the key has been read.
      const json flat = doc.flatten();
      auto it = flat.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, flat.size() - 1)(rng));
      const json::json_pointer at(it.key());
      // The replacement may be a legal value for its place, which is why both outcomes are
      // accepted below.
      doc[at] = replacements[std::uniform_int_distribution<size_t>(0, replacements.size() - 1)(rng)];
      text = doc.dump();
    }
    // Taken anew in each trial, because an earlier mutation may have loaded and become the current
    // session.
    const std::string before = test::SessionFingerprint(*song);
    const uint64_t generation = song->projectSessionGeneration.load();
    const bool loaded = song->new_project(-1, -1, write("mutated.twp", text));
    if (!loaded) {
      EXPECT_FALSE(song->lastProjectLoadError.empty()) << "seed " << seed << " trial " << trial;
      EXPECT_EQ(test::SessionFingerprint(*song), before) << "seed " << seed << " trial " << trial;
      EXPECT_EQ(song->projectSessionGeneration.load(), generation) << "seed " << seed << " trial " << trial;
    } else {
      EXPECT_EQ(song->projectPath, folder() / "mutated.twp") << "seed " << seed << " trial " << trial;
    }
  }
}

// A project saved with names longer than they may now be still loads whole; each name is cut
// to its limit on a character boundary.
TEST_F(ProjectLoadTest, NamesLongerThanTheirLimitsAreCutOnRead) {
  const std::string path = richProject();
  std::ifstream in(path, std::ios::binary);
  json root = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // A single character of four UTF-8 bytes. Placed two bytes before the limit it straddles it:
  // with a limit of 64 it would occupy bytes 62 to 65, and a plain cut at 64 would leave half a
  // character.
  const std::string emoji = "\xF0\x9F\x8E\xB8";
  // Each long name ends with an emoji across its limit.
  const auto longName = [&emoji](NameKind kind) { return std::string(NameLimitBytes(kind) - 2, 'x') + emoji + "tail"; };
  // The expected name loses the emoji whole and so ends two bytes short of the limit, 62 bytes for
  // a limit of 64.
  const auto cutName = [](NameKind kind) { return std::string(NameLimitBytes(kind) - 2, 'x'); };
  root["AudioTracks"][0]["Name"] = longName(NameKind::kTrack);
  root["SceneNames"][1] = longName(NameKind::kScene);
  // The first clip in the document is the one read back below under id 7.
  root["AudioClips"][0]["Name"] = longName(NameKind::kClip);
  root["MidiMap"][0]["Name"] = longName(NameKind::kMapping);
  ASSERT_TRUE(song->new_project(-1, -1, write("long.twp", root.dump()))) << song->lastProjectLoadError;
  std::lock_guard lock(song->structureMutex);
  EXPECT_EQ(song->tracks[0]->get_name(), cutName(NameKind::kTrack));
  EXPECT_EQ(song->SceneNames[1], cutName(NameKind::kScene));
  ASSERT_NE(song->get_AudioClip(7), nullptr);
  EXPECT_EQ(song->get_AudioClip(7)->name, cutName(NameKind::kClip));
  MidiMappingLock mappings(*song);
  ASSERT_FALSE(song->midiMappings.empty());
  EXPECT_EQ(song->midiMappings[0]->Name, cutName(NameKind::kMapping));
}

// With room on the command bus every plug-in becomes one deferred restore and nothing is
// loaded during the load; bad, missing and unsupported entries are sorted out first.
TEST_F(ProjectLoadTest, PluginsBecomeDeferredRestoresOnTheBus) {
  // This file exists but is not a usable plug-in, while Gone.vst3 is never written, so an
  // unsupported entry and a missing one are told apart.
  std::ofstream(folder() / "Old.dll") << "x";
  const std::string dll = (folder() / "Old.dll").string();
  const std::string gone = (folder() / "Gone.vst3").string();
  // Nine entries, of which four become restores: slot 0 of tracks 0 and 2, slot 5 of track 1 and
  // slot 31 of the master. Slot 32 is out of range, an empty path names nothing, and native:GAIN
  // differs from a known name in case alone, which is enough for it to count as missing.
  const std::string doc = R"({"TotalTracks": 3, "TotalScenes": 1, "AudioTracks": [
      {"Id": 0, "VSTPlugins": [{"Id": 0, "Path": "native:gain", "SnapshotPath": "s.fxb", "Bypassed": true},
                               {"Id": 32, "Path": "native:gain"}, {"Id": 1, "Path": ""},
                               {"Id": 2, "Path": ")" + gone + R"("}, {"Id": 3, "Path": ")" + dll + R"("},
                               {"Id": 4, "Path": "native:GAIN"}]},
      {"Id": 1, "VSTPlugins": [{"Id": 5, "Path": "native:delay"}]},
      {"Id": 2, "VSTPlugins": [{"Id": 0, "Path": "native:reverb"}]}],
      "Master": {"VSTPlugins": [{"Id": 31, "Path": "native:mastering"}]}})";
  // The buses must exist before the load, or the restores have nowhere to wait and the plug-ins
  // are loaded at once, as the next test shows.
  CreateUiBuses();
  ASSERT_TRUE(song->new_project(-1, -1, write("plugins.twp", doc))) << song->lastProjectLoadError;
  struct Seen {
    int track;
    int slot;
    std::string path;
    std::string snapshot;
    bool bypassed;
  };
  std::vector<Seen> seen;
  {
    // The reference to the bus ends with this block, before DestroyUiBuses takes the buses down.
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    ASSERT_TRUE(bus);
    CoreCommand command;
    while (bus->tryPop(command)) {
      if (const auto* load = command.getIf<cmd::TrackLoadPlugin>(); load && load->projectRestore) {
        // The strings are copied out because the command is released right after. Each popped
        // command is released, whether it is recorded or not.
        seen.push_back({load->trackId, load->slot, *load->path, *load->snapshotPath, load->bypassed != 0});
      }
      ReleaseCoreCommand(command);
    }
  }
  DestroyUiBuses();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].track, 0);
  EXPECT_EQ(seen[0].path, "native:gain");
  // The bare name from the document has become a full path in the "audio" folder. No such file was
  // written here, so a restore is queued without its state file being present.
  EXPECT_EQ(seen[0].snapshot, (folder() / "audio" / "s.fxb").string());
  EXPECT_TRUE(seen[0].bypassed);
  // Track -2 addresses the master, whose restore comes after those of the tracks.
  EXPECT_EQ(seen[3].track, -2);
  EXPECT_EQ(seen[3].slot, 31);
  EXPECT_EQ(seen[3].snapshot, "");
  Track* t = track(0);
  ASSERT_NE(t, nullptr);
  // No holder and a holder without a plug-in both count as nothing loaded.
  EXPECT_EQ(t->plugin_slot_holder(0) ? t->plugin_slot_holder(0)->hasPlugin() : false, false);  // nothing loaded yet
  std::string name;
  // A missing plug-in keeps its slot and is named after its file without the extension: Gone.vst3
  // gives "Gone". Slot 1, whose path was empty, is not recorded as missing.
  EXPECT_TRUE(t->get_missing_plugin(2, &name));
  EXPECT_EQ(name, "Gone");
  EXPECT_TRUE(t->get_missing_plugin(3, &name));
  EXPECT_EQ(name, "Old");
  EXPECT_TRUE(t->get_missing_plugin(4, &name));
  EXPECT_FALSE(t->get_missing_plugin(1, &name));
}

// Without a command bus each plug-in is loaded on the spot with its bypass; a state file that
// is not there leaves the defaults and is logged.
TEST_F(ProjectLoadTest, PluginsLoadOnTheSpotWhenTheBusRefuses) {
  // No buses are created in this test, so queueing fails for each entry and the load itself has to
  // create the plug-ins.
  const std::string doc = R"({"TotalTracks": 1, "TotalScenes": 1, "AudioTracks": [
      {"Id": 0, "VSTPlugins": [{"Id": 0, "Path": "native:gain", "Bypassed": true},
                               {"Id": 1, "Path": "native:delay", "SnapshotPath": "none.fxb"}]}],
      "Master": {"VSTPlugins": [{"Id": 2, "Path": "native:gain", "SnapshotPath": "none.fxb"}]}})";
  test::LogCapture log;
  ASSERT_TRUE(song->new_project(-1, -1, write("spot.twp", doc))) << song->lastProjectLoadError;
  const std::string text = log.Finish();
  Track* t = track(0);
  ASSERT_NE(t, nullptr);
  // The slot is filled as soon as new_project returns, with no command left to process.
  ASSERT_NE(t->plugin_slot_holder(0), nullptr);
  EXPECT_TRUE(t->plugin_slot_holder(0)->isBypassed());
  EXPECT_NE(text.find("DeferredPluginRestoreQueueFailed trackId=0 slot=0 path=native:gain"), std::string::npos);
  EXPECT_NE(text.find("No snapshot specified for VST plugin: vstId=0. Loading plugin without snapshot."),
            std::string::npos);
  // The missing state file is reported with its scope and slot, while new_project still succeeds.
  EXPECT_NE(text.find("ProjectPluginSnapshotMissing scope=track trackId=0 slot=1"), std::string::npos);
  EXPECT_NE(text.find("ProjectPluginSnapshotMissing scope=master slot=2"), std::string::npos);
  // The master's plug-in is in its slot although its state file was not found.
  ASSERT_NE(song->master->plugin_slot(2), nullptr);
}

}  // namespace
}  // namespace tw
