// Saves killed at seeded random points leave a project that opens as the old or the new session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/audio_server.h"
#include "persistence/project_files.h"
#include "session/song/song.h"
#include "support/core_loop_rig.h"
#include "support/crash_child.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/song_ui_thread_test.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The saver program (built beside this test program), started once; each run forks a saver
// that the test may kill. Its log goes to a file for failure messages.
class Saver {
 public:
  explicit Saver(const fs::path& log) : program_("tw_project_crash_saver", log) {}
  bool started() const { return program_.started(); }

  struct Run {
    bool killed = false;      // by SIGKILL, from itself or from the test
    bool succeeded = false;   // every save succeeded
    long calls = -1;          // seam calls made, when it finished
    double seconds = 0.0;
  };
  // Saves `saves` times over `project` starting with session `first`; the saver kills itself
  // before seam call `killAt` (0: never), or the test kills it `delayUs` after the fork
  // (negative: never).
  Run run(const fs::path& project, char first, int saves, uint64_t seed, long killAt, long delayUs) {
    std::ostringstream request;
    request << project.string() << ' ' << first << ' ' << saves << ' ' << seed << ' ' << killAt;
    Run r;
    const auto onLine = [&](const std::string& line, pid_t saver) {
      if (line.rfind("pid ", 0) == 0 && delayUs >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(saver, SIGKILL);
      }
      std::sscanf(line.c_str(), "calls %ld", &r.calls);
    };
    const test::CrashChildProgram::Run done = program_.run(request.str(), onLine);
    r.killed = done.killed;
    r.succeeded = done.succeeded;
    r.seconds = done.seconds;
    return r;
  }
  std::string logTail() const { return program_.logTail(); }

 private:
  test::CrashChildProgram program_;
};

// Every file the document names, below the project's "audio" folder, that is missing.
std::vector<std::string> MissingNamedFiles(const fs::path& project) {
  std::vector<std::string> missing;
  const nlohmann::json doc = nlohmann::json::parse(ReadText(project), nullptr, false);
  if (!doc.is_object()) return {"<unreadable document>"};
  const fs::path audio = project.parent_path() / "audio";
  const auto need = [&](const nlohmann::json& name) {
    if (name.is_string() && !fs::exists(audio / name.get<std::string>())) missing.push_back(name.get<std::string>());
  };
  const auto slots = [&](const nlohmann::json& owner) {
    if (!owner.is_object() || !owner.contains("VSTPlugins")) return;
    for (const nlohmann::json& slot : owner["VSTPlugins"]) {
      if (slot.is_object() && slot.contains("SnapshotPath")) need(slot["SnapshotPath"]);
    }
  };
  for (const nlohmann::json& clip : doc.value("AudioClips", nlohmann::json::array())) {
    if (clip.is_object() && clip.contains("Filename")) need(clip["Filename"]);
  }
  for (const nlohmann::json& track : doc.value("AudioTracks", nlohmann::json::array())) slots(track);
  if (doc.contains("Master")) slots(doc["Master"]);
  return missing;
}

class ProjectCrashTest : public test::SongOnUiThreadTest {
 protected:
  ProjectCrashTest() : appData_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    fs::create_directories(temp_.path() / "appdata");
    for (const char* folder : {"a", "b", "song"}) fs::create_directories(temp_.path() / folder);
  }
  // The session the project opens as through a new project; empty when it does not open.
  std::string openedFingerprint(const fs::path& project) {
    if (!song->new_project(-1, -1, project.string())) return {};
    return test::SessionFingerprint(*song);
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appData_;
};

// A saver alternating sessions A and B over one project, synchronously and through the
// background writer, is killed in a seam call or after a delay into its save; every time the
// project opens as A or B with every file it names. Replay a failure with the printed seed in
// TW_PROJECT_CRASH_SEED.
TEST_F(ProjectCrashTest, KilledSavesLeaveTheOldOrTheNewSession) {
  constexpr int kTrials = 60;
  uint64_t seed = std::random_device{}();
  if (const char* replay = std::getenv("TW_PROJECT_CRASH_SEED")) seed = std::strtoull(replay, nullptr, 10);
  SCOPED_TRACE("TW_PROJECT_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  Saver saver(temp_.path() / "saver.log");
  ASSERT_TRUE(saver.started());
  // The two sessions as they open after a completed save.
  const fs::path refA = temp_.path() / "a" / "a.twp";
  const fs::path refB = temp_.path() / "b" / "b.twp";
  ASSERT_TRUE(saver.run(refA, 'A', 1, 1, 0, -1).succeeded) << saver.logTail();
  ASSERT_TRUE(saver.run(refB, 'B', 1, 1, 0, -1).succeeded) << saver.logTail();
  const std::string sessionA = openedFingerprint(refA);
  const std::string sessionB = openedFingerprint(refB);
  ASSERT_FALSE(sessionA.empty()) << song->lastProjectLoadError;
  ASSERT_FALSE(sessionB.empty()) << song->lastProjectLoadError;
  ASSERT_NE(sessionA, sessionB);

  // Whole saves set the range of kill points: the most seam calls and the longest time one save
  // took. The last of them leaves session B on disk.
  const fs::path project = temp_.path() / "song" / "song.twp";
  long saveCalls = 0;
  uint64_t saveUs = 0;
  for (const char session : {'A', 'B', 'A', 'B'}) {
    const Saver::Run whole = saver.run(project, session, 1, rng(), 0, -1);
    ASSERT_TRUE(whole.succeeded) << saver.logTail();
    saveCalls = std::max(saveCalls, whole.calls);
    saveUs = std::max(saveUs, static_cast<uint64_t>(whole.seconds * 1e6));
  }
  ASSERT_GT(saveCalls, 0);
  // Every seam call of a save, and one past the most (the save completes), is a kill point in a
  // seeded order; a mode and session only some saves have get their calls in later rounds.
  std::vector<long> seamPoints;
  for (long call = 1; call <= saveCalls + 1; ++call) seamPoints.push_back(call);
  size_t nextPoint = seamPoints.size();

  std::string onDisk = sessionB;
  for (int trial = 0; trial < kTrials; ++trial) {
    // Each run saves the session the project does not hold, so that a completed save changes it.
    const char next = onDisk == sessionA ? 'B' : 'A';
    const uint64_t runSeed = rng();
    const bool bySeam = trial % 3 != 2;
    if (bySeam && nextPoint == seamPoints.size()) {
      std::shuffle(seamPoints.begin(), seamPoints.end(), rng);
      nextPoint = 0;
    }
    const long killAt = bySeam ? seamPoints[nextPoint++] : 0;
    const long delayUs = bySeam ? -1 : static_cast<long>(rng() % (saveUs + 1));
    std::ostringstream what;
    what << "trial " << trial << ": saving " << next << ", "
         << (bySeam ? "killed before seam call " + std::to_string(killAt) : "killed after " + std::to_string(delayUs) + " us");
    SCOPED_TRACE(what.str());

    const Saver::Run r = saver.run(project, next, 1, runSeed, killAt, delayUs);
    ASSERT_TRUE(r.killed || r.succeeded) << "a save failed\n" << saver.logTail();
    onDisk = openedFingerprint(project);
    ASSERT_TRUE(onDisk == sessionA || onDisk == sessionB)
        << (onDisk.empty() ? "the project did not open: " + song->lastProjectLoadError : "another session opened")
        << '\n' << saver.logTail();
    if (r.succeeded) {
      EXPECT_EQ(onDisk, next == 'A' ? sessionA : sessionB);
    }
    const std::vector<std::string> missing = MissingNamedFiles(project);
    ASSERT_TRUE(missing.empty()) << "missing: " << missing.front() << '\n' << saver.logTail();
  }
}

}  // namespace
}  // namespace tw
