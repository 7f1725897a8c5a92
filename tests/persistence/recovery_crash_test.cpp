// Checkpoints killed at seeded random points: the next start recovers exactly the session the
// manifest names, and never gives up a usable checkpoint.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/preferences.h"
#include "persistence/project_recovery.h"
#include "support/crash_child.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The record file of the child program: "<generation> <slot> <fingerprint>" per checkpoint
// begun (and per recovered session), the later record of a key winning.
std::map<std::pair<uint64_t, std::string>, std::string> ReadRecords(const fs::path& file) {
  std::map<std::pair<uint64_t, std::string>, std::string> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t generation = 0;
    std::string slot;
    if (!(fields >> generation >> slot)) continue;
    std::string fingerprint;
    std::getline(fields >> std::ws, fingerprint);
    records[{generation, slot}] = fingerprint;
  }
  return records;
}

// What a start finds in the recovery folder, read before the child recovers it.
struct RecoveryState {
  bool manifestValid = false;
  ProjectRecoveryManifest manifest;
  std::vector<std::string> usableSlots;

  static RecoveryState Read() {
    RecoveryState s;
    s.manifestValid = ReadProjectRecoveryManifest(s.manifest);
    for (const char* slot : {"A", "B"}) {
      ProjectRecoveryManifest m;
      m.activeSlot = slot;
      if (IsProjectRecoveryPayloadUsable(m)) s.usableSlots.push_back(slot);
    }
    return s;
  }
  std::string describe() const {
    std::string text = manifestValid ? "manifest names generation " + std::to_string(manifest.dirtyGeneration) +
                                           " in slot " + manifest.activeSlot
                                     : "no valid manifest";
    text += ", usable slots:";
    for (const std::string& slot : usableSlots) text += ' ' + slot;
    return text;
  }
};

class RecoveryCrashTest : public testing::Test {
 protected:
  RecoveryCrashTest() : appData_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    fs::create_directories(temp_.path() / "appdata");
    fs::create_directories(temp_.path() / "song");
  }
  void SetUp() override { ResetPreferencesForTesting(); }
  void TearDown() override { ResetPreferencesForTesting(); }

  // One child run: "<records> <source> <seed> <checkpoints> <kill checkpoint> <kill call>".
  std::string request(uint64_t seed, int checkpoints, int killCheckpoint, long killCall) const {
    std::ostringstream out;
    out << records_.string() << ' ' << source_.string() << ' ' << seed << ' ' << checkpoints << ' ' << killCheckpoint
        << ' ' << killCall;
    return out.str();
  }

  test::ScopedTempDir temp_;
  test::ScopedEnv appData_;
  fs::path records_ = temp_.path() / "records.txt";
  fs::path source_ = temp_.path() / "song" / "song.twp";
};

// A child editing its session on the UI loop and the core thread is killed in a seam call of a
// checkpoint, or a seeded delay after the checkpoint began, and started again, trial after
// trial. Every start recovers the session the manifest names, by its fingerprint recorded
// before that checkpoint; without a valid manifest it recovers a usable slot; it starts fresh
// only when no checkpoint was usable. Replay a failure with the printed seed in
// TW_RECOVERY_CRASH_SEED.
TEST_F(RecoveryCrashTest, KilledCheckpointsRecoverTheSessionTheManifestNames) {
  constexpr int kTrials = 40;
  uint64_t seed = std::random_device{}();
  if (const char* replay = std::getenv("TW_RECOVERY_CRASH_SEED")) seed = std::strtoull(replay, nullptr, 10);
  SCOPED_TRACE("TW_RECOVERY_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  test::CrashChildProgram child("tw_recovery_crash_app", temp_.path() / "child.log");
  ASSERT_TRUE(child.started());

  // A whole run sets the range of kill points: the most seam calls and the longest time one
  // checkpoint took.
  long checkpointCalls = 0;
  int64_t checkpointUs = 0;
  {
    Clock::time_point began;
    const auto measure = [&](const std::string& line, pid_t) {
      long calls = 0;
      int n = 0;
      if (line.rfind("checkpoint ", 0) == 0) began = Clock::now();
      if (std::sscanf(line.c_str(), "committed %d %ld", &n, &calls) == 2) {
        checkpointCalls = std::max(checkpointCalls, calls);
        checkpointUs = std::max<int64_t>(
            checkpointUs, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
      }
    };
    ASSERT_TRUE(child.run(request(rng(), 3, 0, 0), measure).succeeded) << child.logTail();
  }
  ASSERT_GT(checkpointCalls, 0);

  // Every seam call of a checkpoint, and one past the most (killed right after the commit), is
  // a kill point in a seeded order.
  std::vector<long> seamPoints;
  for (long call = 1; call <= checkpointCalls + 1; ++call) seamPoints.push_back(call);
  size_t nextPoint = seamPoints.size();

  int recoveries = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const RecoveryState before = RecoveryState::Read();
    const auto records = ReadRecords(records_);
    const int checkpoints = std::uniform_int_distribution<int>(1, 2)(rng);
    const int killCheckpoint = std::uniform_int_distribution<int>(1, checkpoints)(rng);
    const bool bySeam = trial % 3 != 2;
    if (bySeam && nextPoint == seamPoints.size()) {
      std::shuffle(seamPoints.begin(), seamPoints.end(), rng);
      nextPoint = 0;
    }
    const long killCall = bySeam ? seamPoints[nextPoint++] : 0;
    const int64_t delayUs = bySeam ? -1 : static_cast<int64_t>(rng() % static_cast<uint64_t>(checkpointUs + 1));
    std::ostringstream what;
    what << "trial " << trial << " (" << before.describe() << "): killed in checkpoint " << killCheckpoint << " of "
         << checkpoints << ", " << (bySeam ? "before seam call " + std::to_string(killCall) : std::to_string(delayUs) + " us in");
    SCOPED_TRACE(what.str());

    bool started = false;
    const auto onLine = [&](const std::string& line, pid_t pid) {
      if (line == "fresh") {
        started = true;
        EXPECT_FALSE(before.manifestValid) << "the checkpoint the manifest names was not recovered";
        EXPECT_TRUE(before.usableSlots.empty()) << "a usable checkpoint was not recovered";
      } else if (line.rfind("recovered ", 0) == 0) {
        started = true;
        ++recoveries;
        std::istringstream fields(line.substr(10));
        std::string slot;
        std::string fingerprint;
        fields >> slot;
        std::getline(fields >> std::ws, fingerprint);
        if (before.manifestValid) {
          EXPECT_NE(std::find(before.usableSlots.begin(), before.usableSlots.end(), before.manifest.activeSlot),
                    before.usableSlots.end())
              << "the manifest names a checkpoint that is not complete";
          EXPECT_EQ(slot, before.manifest.activeSlot);
          const auto it = records.find({before.manifest.dirtyGeneration, before.manifest.activeSlot});
          ASSERT_NE(it, records.end()) << "no fingerprint recorded for the manifest's checkpoint";
          EXPECT_EQ(fingerprint, it->second) << "the recovered session is not the checkpoint the manifest names";
        } else {
          // A checkpoint written but not committed: one of those recorded for its slot.
          EXPECT_NE(std::find(before.usableSlots.begin(), before.usableSlots.end(), slot), before.usableSlots.end());
          bool known = false;
          for (const auto& [key, recorded] : records) known = known || (key.second == slot && recorded == fingerprint);
          EXPECT_TRUE(known) << "the recovered session was never checkpointed";
        }
      } else if (!bySeam && line.rfind("checkpoint " + std::to_string(killCheckpoint) + ' ', 0) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(pid, SIGKILL);
      }
    };
    const test::CrashChildProgram::Run r =
        child.run(request(rng(), checkpoints, bySeam ? killCheckpoint : 0, killCall), onLine);
    ASSERT_TRUE(started) << child.logTail();
    ASSERT_TRUE(r.killed || r.succeeded) << "the child failed\n" << child.logTail();
    if (HasFailure()) {
      ADD_FAILURE() << child.logTail();
      return;
    }
  }
  // Most starts found a checkpoint; the first can find none.
  EXPECT_GT(recoveries, kTrials / 2);
}

}  // namespace
}  // namespace tw
