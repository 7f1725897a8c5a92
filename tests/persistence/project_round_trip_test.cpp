// A rich session loaded, saved and loaded again is the same session by fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "dsp/effects/native_effect_catalog.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "persistence/project_files.h"
#include "plugin_api/iplugin.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/fake_audio_config.h"
#include "support/fake_port_audio.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/song_ui_thread_test.h"
#include "support/test_fixtures.h"
#include "support/test_files.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The lines of `a` that `b` lacks, for a readable failure.
std::string MissingLines(const std::string& a, const std::string& b) {
  std::string out;
  const std::vector<std::string> other = test::SplitLines(b);
  for (const std::string& line : test::SplitLines(a)) {
    if (std::find(other.begin(), other.end(), line) == other.end()) out += line + '\n';
  }
  return out;
}

class ProjectRoundTripTest : public test::SongOnUiThreadTest {
 protected:
  ProjectRoundTripTest() : appData_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    fs::create_directories(temp_.path() / "appdata");
    fs::create_directories(folder() / "audio");
  }
  void adjustPreferences() override {
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.internalAudioSaveFormat = 1;  // float clips: the samples come back bit for bit
    PublishPreferences(prefs);
  }
  fs::path folder() const { return temp_.path() / "song"; }
  void clip(const std::string& name, int channels, int frames) {
    std::vector<float> samples(static_cast<size_t>(channels * frames));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 89) / 100.0f - 0.4f;
    bool ok = false;
    WriteWavFile((folder() / "audio" / name).c_str(), 44100, samples.data(), static_cast<int>(samples.size()),
                 channels, 1, &ok);
    ASSERT_TRUE(ok);
  }
  // A built-in effect's state file with its first parameter moved off its default.
  void state(const std::string& id, const std::string& name, double value) {
    std::unique_ptr<IPlugin> effect = CreateNativeEffect(id, nullptr, 44100, 256);
    ASSERT_TRUE(effect);
    effect->setNativeParameter(0, value);
    ASSERT_TRUE(effect->SaveChunk((folder() / "audio" / name).c_str()));
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appData_;
  test::FakeAudioConfig audio_;
};

// The session: every track kind, takes, named scenes and the chain with its cycles, warp
// markers, MIDI clips, built-in effects with moved parameters on a track (one bypassed) and on
// the master, and note, controller and pitch-bend mappings with gestures and press values.
// Without a command bus the plug-ins are loaded on the spot, so both sessions hold them.
//
// What the format derives or drops by design, so the first load is the reference and not the
// fixture itself: the save derives "TotalTracks", "GlobalMidiSwing", a cell's "Status",
// "IsReversed", "LastLayer" and "TotalLayers", "ResumeSourceSceneOnPlay" and the arm state to
// persist; the load recomputes the playback bars of audio layers from their selection, rebinds
// pending mappings, clamps values to their ranges and drops what it cannot use (clips whose file
// is missing and the layers on them, invalid warp lists, entries of the chain that name no
// scene); "MetroSpeedRatio" is written but not read; missing-plug-in marks are not saved.
TEST_F(ProjectRoundTripTest, LoadOfTheSavedSessionGivesTheSameSession) {
  clip("7_tw_1_0.wav", 2, 10);
  clip("8_tw_1_0.wav", 1, 44100);
  state("native:gain", "Track_0_VstSlot_0_tw_1_0.fxb", 0.3);
  state("native:eq", "Master_VstSlot_1_tw_1_0.fxb", 0.7);
  std::ifstream fixture(test::Fixture("projects/round_trip.twp"), std::ios::binary);
  const fs::path original = folder() / "original.twp";
  std::ofstream(original, std::ios::binary) << fixture.rdbuf();

  ASSERT_TRUE(song->new_project(-1, -1, original.string())) << song->lastProjectLoadError;
  const std::string loaded = test::SessionFingerprint(*song);
  ASSERT_NE(loaded.find("slot0=native:gain/1/"), std::string::npos) << loaded;

  const fs::path saved = temp_.path() / "copy" / "saved.twp";
  fs::create_directories(saved.parent_path());
  // The engine has no device here; the writer takes the clip files' rate from the configuration.
  audio_.rate = 44100.0;
  song->audioCfg_ = &audio_;
  {
    test::LogCapture log;
    const bool ok = song->save_project_consistent(saved.string());
    const std::string text = log.Finish();
    ASSERT_TRUE(ok) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }
  ASSERT_TRUE(song->new_project(-1, -1, saved.string())) << song->lastProjectLoadError;
  const std::string reloaded = test::SessionFingerprint(*song);
  EXPECT_EQ(reloaded, loaded) << "only before the save:\n"
                              << MissingLines(loaded, reloaded) << "only after the load:\n"
                              << MissingLines(reloaded, loaded);
}

// Each track's kind, output route, record-monitor flag and (for explicit routes) channels, and
// the master's channels: what a save and a load must keep whatever device the machine has.
std::string RoutingPicture(Song& song) {
  std::ostringstream out;
  if (song.master) {
    out << "master out=";
    for (int32_t c : song.master->get_outChs()) out << c << ',';
    out << '\n';
  }
  for (Track* t : song.tracks) {
    if (!t) continue;
    std::vector<int32_t> in, outs;
    t->get_io_channels(in, outs);
    const std::string target = t->get_output_target();
    out << "track " << t->id << " kind=" << t->type.load() << " target=" << target
        << " rmFlag=" << t->recordMonitorFlag;
    if (target.empty()) {
      out << " out=";
      for (int32_t c : outs) out << c << ',';
    }
    out << '\n';
  }
  return out.str();
}

// Tracks routed to the master bus and to the PFL bus, a record-monitor track with and one
// without the record-monitor flag, and explicit channels, saved and loaded on a machine without
// an output device, with a mono one and with a stereo one: the master's channel list, which
// differs from a bus-routed track's own list on the first two, must not turn those tracks into
// direct outputs, and a record-monitor kind must not come back carrying the flag.
TEST_F(ProjectRoundTripTest, RoutingAndRecordMonitorFlagSurviveOnEveryDevice) {
  AudioServer& server = *AudioServer::instance();
  for (int outputs : {0, 1, 2}) {
    SCOPED_TRACE("device outputs " + std::to_string(outputs));
    server.engineOutputChannels.store(static_cast<uint64_t>(outputs));
    server.framesPerBuffer.store(256);
    ASSERT_TRUE(song->new_project(0, 2, std::string()));
    auto add = [&](int id, int kind) {
      Track* t = song->add_track(id, 0, 0, false);
      t->audioCfg_ = song->audioCfg_;
      if (kind != 0) t->set_type(kind);
      return t;
    };
    add(0, 0)->set_output_bus("master");
    add(1, 0)->set_output_bus("pfl");
    add(2, 2)->set_output_bus("master");
    add(3, 0)->set_is_record_monitor(true);
    add(4, 0)->set_outChs({1});
    add(5, 1)->set_output_bus("master");
    const std::string before = RoutingPicture(*song);
    ASSERT_NE(before.find("track 0 kind=0 target=master"), std::string::npos) << before;

    const fs::path path = temp_.path() / ("routing" + std::to_string(outputs) + ".twp");
    ASSERT_TRUE(song->save_project_consistent(path.string()));
    ASSERT_TRUE(song->new_project(-1, -1, path.string())) << song->lastProjectLoadError;
    const std::string after = RoutingPicture(*song);
    EXPECT_EQ(after, before) << "only before the save:\n"
                             << MissingLines(before, after) << "only after the load:\n"
                             << MissingLines(after, before);
  }
}

}  // namespace
}  // namespace tw
