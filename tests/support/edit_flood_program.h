#pragma once
// The real program started in a folder of its own with the edit flood page
// (tests/fixtures/ui/edit_flood_page) as its page and a start-up set of `tracks` x `scenes` with a
// layer of one short clip in every cell; the page's reports are read back from the program's
// standard error, where the host prints the unknown request types they are sent as. Without an
// audio device: the core thread applies the page's edits all the same. For the program test of a
// slow page's picture and for the flood benchmark. Needs a display.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/media/audio_file.h"
#include "support/spawned_program.h"
#include "support/test_files.h"

namespace tw::test {

class EditFloodProgram {
 public:
  // `folder` must exist and be empty; it holds the page, the set, the per-user folder and the
  // program's standard error.
  explicit EditFloodProgram(std::filesystem::path folder) : root_(std::move(folder)) {}
  ~EditFloodProgram() { stop(); }
  EditFloodProgram(const EditFloodProgram&) = delete;
  EditFloodProgram& operator=(const EditFloodProgram&) = delete;

  // Writes the page from `pageFile` with `settings` (the page's settings object; "project" is
  // filled in with the start-up set's path), the pages' shared page_work.js from the folder above
  // the page's, and the set, then starts `program`. False when any of it failed.
  bool start(const std::filesystem::path& program, const std::filesystem::path& pageFile, nlohmann::json settings,
             int tracks, int scenes) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "web");
    fs::create_directories(root_ / "set" / "audio");
    fs::create_directories(root_ / "appdata" / "Tarnwick");
    const fs::path project = root_ / "set" / "set.twp";
    if (!writeSet(project, tracks, scenes)) return false;
    settings["project"] = project.string();
    std::string page = ReadFile(pageFile);
    const std::string marker = "/*SETTINGS*/";
    const size_t at = page.find(marker);
    if (at == std::string::npos) return false;
    // The written settings stand in for the defaults that follow the marker.
    const size_t end = page.find("};", at);
    page.replace(at, end + 1 - at, settings.dump());
    std::ofstream(root_ / "web" / "index.html") << page;
    std::error_code copied;
    fs::copy_file(pageFile.parent_path().parent_path() / "page_work.js", root_ / "web" / "page_work.js", copied);
    if (copied) return false;
    const nlohmann::json preferences = {
        {"initSongMode", 1}, {"default_song_path", project.string()}, {"metronomeOn", false}};
    std::ofstream(root_ / "appdata" / "Tarnwick" / "SettingsPreferences.xml") << preferences.dump(2);
    std::vector<std::string> env = EnvironmentWithout({"LOCALAPPDATA=", "XDG_RUNTIME_DIR=", "JACK_DEFAULT_SERVER="});
    env.push_back("LOCALAPPDATA=" + (root_ / "appdata").string());
    pid_ = SpawnProgram({program.string()}, std::move(env), root_, root_ / "stderr.txt");
    return pid_ > 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string stderrText() const { return ReadFile(root_ / "stderr.txt"); }

  // The text after the last report that starts with `prefix`, once there is one, waiting at most
  // `limit` (a guard against a run that hangs, not a measure); none when it did not come or the
  // program ended.
  std::optional<std::string> waitForReport(const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<std::string> found = lastReport(prefix)) return found;
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) return lastReport(prefix);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The text after the last report that starts with `prefix`, if any came.
  std::optional<std::string> lastReport(const std::string& prefix) const {
    const std::string marker = "report:" + prefix;
    const std::string text = stderrText();
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + marker.size();
    return text.substr(start, text.find('\n', start) - start);
  }

 private:
  // A set of `tracks` audio tracks and `scenes` scenes, one layer of a short clip in every cell.
  static bool writeSet(const std::filesystem::path& project, int tracks, int scenes) {
    constexpr int kRate = 48000;
    constexpr int kFrames = 4800;
    std::vector<float> samples(2 * kFrames, 0.1f);
    bool ok = false;
    WriteWavFile((project.parent_path() / "audio" / "clip.wav").string().c_str(), kRate, samples.data(),
                 static_cast<int>(samples.size()), 2, 1, &ok);
    if (!ok) return false;
    nlohmann::json names = nlohmann::json::array();
    for (int s = 0; s < scenes; ++s) names.push_back("Scene " + std::to_string(s + 1));
    nlohmann::json trackList = nlohmann::json::array();
    for (int t = 0; t < tracks; ++t) {
      nlohmann::json cells = nlohmann::json::array();
      for (int s = 0; s < scenes; ++s) {
        const nlohmann::json layer = {{"Id", 0},           {"ClipId", 1},         {"Volume", 1.0},
                                      {"Gain", 1.0},       {"Pan", 0.5},          {"OriginalBpm", 120.0},
                                      {"PlaybackBpm", 120.0}, {"OriginalBars", 1.0}, {"PlaybackBars", 1.0},
                                      {"StartPoint", 0.0}, {"EndPoint", kFrames - 1.0}, {"PlayStart", 0.0},
                                      {"UseSelection", false}, {"PlayMode", 1}, {"FadeIn", 0},
                                      {"FadeOut", 0}};
        cells.push_back({{"Id", s}, {"Layers", nlohmann::json::array({layer})}, {"StopButtonEnabled", true}});
      }
      trackList.push_back({{"Id", t},
                           {"Name", "Track " + std::to_string(t + 1)},
                           {"ContentType", 0},
                           {"QuantizeMode", 0},
                           {"Volume", 1.0},
                           {"Gain", 1.0},
                           {"Pan", 0.5},
                           {"CurrentSceneIndex", 0},
                           {"AudioOutputChannels", "master"},
                           {"Scenes", std::move(cells)}});
    }
    const nlohmann::json set = {{"TotalTracks", tracks},
                                {"TotalScenes", scenes},
                                {"MetroBPM", 120.0},
                                {"SceneNames", std::move(names)},
                                {"AudioClips",
                                 {{{"Id", 1}, {"Filename", "clip.wav"}, {"Name", "clip"}, {"KeepInPool", false}}}},
                                {"AudioTracks", std::move(trackList)}};
    std::ofstream out(project);
    out << set.dump();
    return static_cast<bool>(out);
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
};

}  // namespace tw::test
