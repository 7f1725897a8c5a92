#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/my_app.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"
#include "support/fake_port_midi.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using nlohmann::json;

// The preferences writer and the device-choice writer rewrite one file from two threads while a
// third reads it: every read parses, and the file ends with each writer's last value.
TEST(SettingsFilesConcurrencyTest, TwoWritersOfOneFileNeverTearItOrLoseTheLastWrite) {
  test::ScopedTempDir dir;
  test::ScopedEnv env{"LOCALAPPDATA", dir.path().string()};
  std::filesystem::create_directories(dir.path() / "Tarnwick");
  const std::filesystem::path path = ResolvePreferencesFilePath("SettingsPreferences.xml");
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};

  std::thread preferences([&] {
    for (int i = 1; i <= kRounds; ++i) {
      SongSettings s;
      s.mainFramePosX = i;
      SavePreferencesFile(s, "SettingsPreferences.xml");
    }
  });
  std::thread devices([&] {
    for (int i = 1; i <= kRounds; ++i) {
      RewriteSettingsFile(path, [i](json& root) { root["audioMidi"] = {{"AudioBufferSize", i}}; });
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      if (!json::accept(in)) unreadable.fetch_add(1);
    }
  });
  preferences.join();
  devices.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(unreadable.load(), 0);
  std::ifstream in(path, std::ios::binary);
  const json root = json::parse(in);
  EXPECT_EQ(root["mainFramePosX"], kRounds);
  EXPECT_EQ(root["audioMidi"]["AudioBufferSize"], kRounds);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
  ResetPreferencesForTesting();
}

// The real hand-off: a core thread saves the device choice in a loop (each save posts its write
// to the UI thread with a copy of the object) while the UI thread, running the application's
// own GLib loop, saves preferences in a loop between the posted writes. A reader sees only
// whole files whose two writers' values never go back, and the file ends with each writer's
// last record.
TEST(SettingsFilesConcurrencyTest, CoreDeviceSavesAndUiPreferenceSavesKeepEachWritersLastRecord) {
  test::ScopedTempDir dir;
  test::ScopedEnv env{"LOCALAPPDATA", dir.path().string()};
  std::filesystem::create_directories(dir.path() / "Tarnwick");
  test::FakePortMidiDevices midi{{{"Out A", false, true}, {"Keys In", true, false}}};
  test::ScopedFakePortMidi midiScope{midi};
  auto app = std::make_unique<MyApp>();
  SetAppInstance(app.get());
  app->song = std::make_shared<Song>();
  ASSERT_TRUE(app->CreateDispatcher());
  app->PublishUiHooks();
  MyApp::UpdateRuntimeContext(app.get(), true);
  Song& song = *app->song;
  const std::filesystem::path path = ResolvePreferencesFilePath(song.settingsPreferencesFile);

  constexpr int kRounds = 200;
  auto deviceRecord = [](int i) {
    AudioMidiSettings s;
    s.hostApiName = "JACK Audio Connection Kit";
    s.inputDeviceName = s.outputDeviceName = "system";
    s.inputDeviceIndex = s.outputDeviceIndex = 0;
    s.sampleRate = 48000.0;
    s.framesPerBuffer = i;
    s.enabledInputMonoPairs = {0};
    s.enabledOutputStereoPairs = {0, 2};
    s.midiInputDeviceIndex = 1;
    return s;
  };
  auto preferencesRecord = [](int i) {
    SongSettings s;
    s.mainFramePosX = i;
    s.uiZoomPercent = 50 + i % 150;
    return s;
  };

  std::atomic<int> uiRounds{0};
  std::atomic<bool> devicesWritten{false};
  std::thread core([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // Spread the posts over the UI thread's rounds so that the two writers interleave.
      while (uiRounds.load() < i && uiRounds.load() < kRounds) std::this_thread::yield();
      song.save_settings_audiomidi(deviceRecord(i));
    }
    // Posts run in order: when this one runs, every device write before it has.
    PostToUi([&devicesWritten] { devicesWritten.store(true); });
  });

  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::atomic<int> wentBack{0};
  std::thread reader([&] {
    int lastPosX = 0;
    int lastFrames = 0;
    while (!stop.load()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      const json root = json::parse(in, nullptr, false);
      if (root.is_discarded() || !root.is_object()) {
        unreadable.fetch_add(1);
        continue;
      }
      const int posX = root.value("mainFramePosX", 0);
      const int frames = root.contains("audioMidi") ? root["audioMidi"].value("AudioBufferSize", 0) : 0;
      if (posX < lastPosX || frames < lastFrames) wentBack.fetch_add(1);
      lastPosX = posX;
      lastFrames = frames;
    }
  });

  auto runReady = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  for (int i = 1; i <= kRounds; ++i) {
    song.save_settings_preferences(preferencesRecord(i), song.settingsPreferencesFile);
    uiRounds.store(i);
    runReady();
  }
  guint heartbeat = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!devicesWritten.load() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(heartbeat);
  core.join();
  stop.store(true);
  reader.join();

  ASSERT_TRUE(devicesWritten.load());
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_EQ(wentBack.load(), 0);
  std::ifstream in(path, std::ios::binary);
  const json root = json::parse(in);
  SongSettings lastPreferences;
  ReadPreferencesKeys(root, lastPreferences);
  EXPECT_EQ(lastPreferences, preferencesRecord(kRounds));
  const json lastDevices = {
      {"HostApiName", "JACK Audio Connection Kit"}, {"HostApiType", 255},
      {"AudioInputDeviceName", "system"},           {"AudioOutputDeviceName", "system"},
      {"AudioInputDeviceIndex", 0},                 {"AudioOutputDeviceIndex", 0},
      {"AudioSampleRate", 48000.0},                 {"AudioBufferSize", kRounds},
      {"enabledInputMonoPairs", {0}},               {"enabledInputStereoPairs", json::array()},
      {"enabledOutputMonoPairs", json::array()},    {"enabledOutputStereoPairs", {0, 2}},
      {"MidiInputDeviceName", "Keys In"},           {"MidiInputDeviceIndex", 1},
      {"MidiOutputDeviceName", ""},                 {"MidiOutputDeviceIndex", -1}};
  EXPECT_EQ(root["audioMidi"], lastDevices);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }

  ClearRuntimeUiHooks();
  ClearRuntimeContext();
  SetAppInstance(nullptr);
  app->DestroyDispatcher();
  app.reset();
  ResetPreferencesForTesting();
}

}  // namespace
}  // namespace tw
