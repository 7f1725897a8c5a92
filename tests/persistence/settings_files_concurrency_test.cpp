#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/runtime/preferences.h"
#include "session/preferences_file.h"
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

}  // namespace
}  // namespace tw
