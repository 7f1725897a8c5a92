// Writes the seed corpora of the harnesses (fuzz/corpus/<harness>/) from the tests' own
// generators and fixtures: run `build/test/fuzz/tw_fuzz_seeds fuzz/corpus` after a generator
// or the file formats change. The page message seeds are the request tests' own messages,
// written while those tests run: `TW_PAGE_MESSAGE_SEEDS=fuzz/corpus/page_message
// build/test/tests/tw_ui_tests` (two texts of each request type).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/song_settings.h"
#include "dsp/effects/native_effect_catalog.h"
#include "persistence/project_recovery.h"
#include "plugin_api/iplugin.h"
#include "plugin_api/plugin_info.h"
#include "session/song/preferences_file.h"
#include "session/session_test_util.h"
#include "session/smf_builder.h"
#include "support/test_fixtures.h"

namespace {

namespace fs = std::filesystem;
// Builds starting inputs from fixtures, test generators and literal text, and writes them as one
// subfolder per harness. Both text and bytes end in the same binary writer, which puts each seed
// below the global output root, so main sets that root before the first write. Where a harness
// peels off a selector byte or splits its input at zero bytes, the seed is framed the same way, so
// a layout change there must be repeated here. The preferences document is extended between
// writes, which makes the order of those calls matter.
fs::path gOut;

// Opening the stream truncates a seed of the same name, so a rerun replaces it, but files from
// names no longer used here stay in the folder.
void Seed(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(gOut / harness);
  std::ofstream(gOut / harness / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Copies by iterator rather than as a C string, so zero bytes inside the text survive; the
// recovery seeds depend on that.
void Seed(const std::string& harness, const std::string& name, const std::string& text) {
  Seed(harness, name, std::vector<uint8_t>(text.begin(), text.end()));
}
// Takes the bytes by value, so a caller's vector such as the rich project can be prefixed several
// times and stays unchanged.
std::vector<uint8_t> Prefixed(uint8_t first, std::vector<uint8_t> rest) {
  rest.insert(rest.begin(), first);
  return rest;
}
// Stream buffer iterators read the raw bytes without skipping whitespace, which binary audio
// fixtures need.
std::vector<uint8_t> FixtureBytes(const std::string& name) {
  std::ifstream in(tw::test::Fixture(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  // Without an output folder the program exits with 2 before writing anything.
  if (argc < 2) return 2;
  gOut = argv[1];

  const std::vector<uint8_t> rich = FixtureBytes("projects/rich.twp");
  Seed("project", "rich.twp", rich);
  Seed("project", "minimal.twp", R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": []})");

  tw::SongSettings defaults;
  nlohmann::json prefs = nlohmann::json::object();
  tw::WritePreferencesKeys(defaults, prefs);
  Seed("preferences", "written_defaults.xml", prefs.dump(4));
  Seed("preferences", "fixture_defaults.xml", FixtureBytes("preferences_defaults.json"));
  const std::string device = R"({"AudioHostName": "JACK Audio Connection Kit", "AudioInputDeviceName": "system",
      "AudioOutputDeviceName": "system", "AudioSampleRate": 48000, "AudioBufferSize": 256,
      "MidiInputDeviceName": "in", "MidiOutputDeviceName": "out", "AudioInputDeviceIndex": 1,
      "enabledInputStereoPairs": [[0, 1]], "enabledOutputMonoPairs": [0]})";
  // Added after written_defaults.xml was dumped, so that seed holds just the keys written from the
  // default settings, while the with_devices seeds hold those and the device object.
  prefs["audioMidi"] = nlohmann::json::parse(device);
  Seed("preferences", "with_devices.xml", prefs.dump(4));
  Seed("preferences_save", "with_devices.xml", prefs.dump(4));
  Seed("preferences_save", "fixture_defaults.xml", FixtureBytes("preferences_defaults.json"));
  // A foreign member nested far deeper than any settings file: the read sets it aside.
  Seed("preferences_save", "deep_foreign_member.xml",
       R"({"foreign": )" + std::string(4000, '[') + std::string(4000, ']') + "}");
  Seed("device_settings", "devices.xml", device);

  std::vector<int16_t> ramp;
  // Runs from -16000 at i = 0 to 15500 at i = 63, inside the 16-bit range. The 64 samples make 32
  // stereo frames or 64 mono ones.
  for (int i = 0; i < 64; ++i) ramp.push_back(static_cast<int16_t>(i * 500 - 16000));
  // The prefixes 0, 1 and 2 are the audio harness's indexes for the wav, flac and mp3 file names.
  Seed("audio_file", "pcm16_stereo.wav", Prefixed(0, tw::test::MakePcm16Wav(2, 44100, ramp)));
  Seed("audio_file", "pcm16_mono.wav", Prefixed(0, tw::test::MakePcm16Wav(1, 22050, ramp)));
  Seed("audio_file", "stereo16.flac", Prefixed(1, FixtureBytes("session_tone_stereo16.flac")));
  Seed("audio_file", "mono_cbr.mp3", Prefixed(2, FixtureBytes("session_tone_mono_cbr128.mp3")));

  // No prefix here, since the MIDI harness parses the whole input. The note ends 96 ticks after it
  // starts, one quarter note at this division.
  Seed("midi_file", "format0.mid",
       tw::test::SmfBuilder(0, 96).track().tempo(0, 500000).event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0})
           .endOfTrack().build());
  // The last event omits its status byte: running status repeats 0x90, and velocity 0 makes it a
  // note-off.
  Seed("midi_file", "format1.mid",
       tw::test::SmfBuilder(1, 480).track().tempo(0, 400000).endOfTrack().track().event(0, {0xB0, 1, 64})
           .event(240, {0x90, 64, 90}).event(0, {64, 0}).endOfTrack(480).build());

  // Same order as the effect harness's table, because the index is stored as the selector byte.
  const char* const ids[] = {"native:filter", "native:reverb",     "native:delay",  "native:eq",
                             "native:phaser", "native:chorus",     "native:flanger", "native:gain",
                             "native:compressor", "native:mastering"};
  for (uint8_t i = 0; i < 10; ++i) {
    std::unique_ptr<tw::IPlugin> effect = tw::CreateNativeEffect(ids[i], nullptr, 44100, 256);
    std::ostringstream state;
    // A skipped effect leaves no gap in the numbering: the prefix comes from i, not from a count
    // of written seeds.
    if (!effect || !effect->getNativeStateText(state)) continue;
    const std::string text = state.str();
    // Adding 7 steps past "native:", so "native:eq" is written as eq.fxb.
    Seed("effect_state", std::string(ids[i] + 7) + ".fxb", Prefixed(i, std::vector<uint8_t>(text.begin(), text.end())));
  }

  Seed("plugin_cache", "one.json",
       R"({"plugins": [{"type": "VST3", "isValid": true, "path": "/usr/lib/vst3/X.vst3", "name": "X", "id": "seven"}]})");
  Seed("plugin_cache", "empty.json", R"({"plugins": []})");

  Seed("single_instance", "raise", "raise");
  Seed("single_instance", "raise_newline", "raise\n");

  // Recovery: the manifest as the checkpoint tick writes it, then the checkpoints of slots A and
  // B (zero bytes apart), naming the clip and state files the harness puts in each slot.
  const std::string checkpoint = R"({"TotalTracks": 1, "TotalScenes": 2,
      "AudioClips": [{"Id": 1, "Filename": "1_tw_1_0.wav"}],
      "AudioTracks": [{"Id": 0, "VSTPlugins": [{"Id": 0, "Path": "native:gain",
          "SnapshotPath": "Track_0_VstSlot_0_tw_a.fxb", "RecoverySnapshotStatus": "reused_previous"}]}]})";
  // Built by count because a plain "\0" literal would convert to an empty string and the separator
  // would vanish.
  const std::string zero(1, '\0');
  tw::ProjectRecoveryManifest manifest;
  manifest.activeSlot = "A";
  manifest.sourceSongName = "Set";
  manifest.sourceSongPath = "/nowhere/Set.twp";
  Seed("recovery", "slot_a", tw::ProjectRecoveryManifestText(manifest) + zero + checkpoint + zero + checkpoint);
  manifest.activeSlot = "B";
  // Slot B is the active one here and holds the rich project, while slot A keeps the small
  // checkpoint.
  Seed("recovery", "slot_b_rich", tw::ProjectRecoveryManifestText(manifest) + zero + checkpoint + zero +
                                      std::string(rich.begin(), rich.end()));
  // The two leading zero bytes leave the manifest and slot A empty, so the checkpoint lands in
  // slot B.
  Seed("recovery", "no_manifest", zero + zero + checkpoint);

  // Templates: the kinds byte (bit 0 audio kept, bit 1 MIDI kept), then the copied project.
  Seed("project_template", "rich_audio_kept", Prefixed(1, rich));
  Seed("project_template", "rich_midi_kept", Prefixed(2, rich));
  // Kinds byte 0 keeps neither audio nor MIDI.
  Seed("project_template", "own_clip_dropped", Prefixed(0, std::vector<uint8_t>(checkpoint.begin(), checkpoint.end())));

  // The project documents beside an assets folder.
  Seed("asset_sidecar", "rich.twp", rich);
  // These names match files the sidecar harness creates in its audio folder, and the track and
  // slot ids lie within the ranges it queries.
  Seed("asset_sidecar", "own_assets.twp", R"({"AudioClips": [{"Id": 2, "Filename": "2_tw_1_0.wav"}],
      "Master": {"VSTPlugins": [{"Id": 1, "Path": "native:gain", "SnapshotPath": "Master_VstSlot_1_tw_b.fxb"}]},
      "AudioTracks": [{"Id": 0, "VSTPlugins": [{"Id": 0, "Path": "native:gain",
          "SnapshotPath": "Track_0_VstSlot_0_tw_a.fxb"}]}]})");

  // The probe's answer as the probe program writes it.
  tw::PluginInfo probed;
  probed.path = "/usr/lib/vst3/X.vst3";
  probed.name = "X";
  probed.nameShown = "X";
  probed.type = "VST3";
  probed.isValid = true;
  nlohmann::json answer;
  answer["record"] = tw::PluginInfoToJson(probed);
  // The braces make a JSON array with one string, not a plain string.
  answer["log"] = {"VST3 scan: one class"};
  Seed("probe_answer", "record.json", answer.dump());
  Seed("probe_answer", "empty_record.json", R"({"record": {}, "log": []})");

  // Resource paths after the app origin, from the content server's cases.
  const std::pair<const char*, const char*> paths[] = {
      {"root", "/"}, {"query", "/?x=1"}, {"index", "/index.html"}, {"sub_folder", "/sub/"},
      {"script", "/app.js?v=3#top"}, {"style", "/sub/style.css"}, {"parent", "/../secret.txt"},
      {"encoded_dots", "/%2e%2e/secret.txt"}, {"linked_folder", "/linked/x.js"}, {"backslash", "/sub\\..\\app.js"}};
  for (const auto& [name, path] : paths) Seed("web_resource", name, path);
  return 0;
}
