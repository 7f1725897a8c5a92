/*
 * Checks and normalises scene identifiers and auto mode texts, and turns them into indices and bar
 * counts. One digit parser decides which identifiers are valid, and the normalising, list-cleaning
 * and index functions all go through it, so they accept the same texts. The mode functions rest on
 * two parallel tables in which a mode's position is its index.
 */
#include "session/song/scene_chain.h"

#include <array>
#include <cstddef>

namespace tw {

namespace {
constexpr std::array<const char*, 10> kModes = {"NextBar",     "SceneCycleBar", "SceneCycleBeat", "FixedBars2",
                                                "FixedBars4",  "FixedBars8",    "FixedBars16",    "FixedBars32",
                                                "FixedBars64", "FixedBars128"};
// Parallel to kModes, so a mode added there needs its entry at the same position here; 0 marks the
// two cycle modes, which have no fixed length.
constexpr std::array<int, 10> kFixedBars = {1, 0, 0, 2, 4, 8, 16, 32, 64, 128};

// Parses "sc" + digits; the value is checked against the count after every digit, so a long
// digit string can never overflow. -1 when rejected.
int ParseSceneNumber(const std::string& id, int sceneCount) {
  if (sceneCount <= 0 || id.size() <= 2 || id[0] != 's' || id[1] != 'c') return -1;
  int value = 0;
  for (size_t i = 2; i < id.size(); ++i) {
    const char c = id[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // With 12 scenes, "sc0012" runs through 0, 0, 1, 12 and passes, while "sc130" is rejected at
    // 13, before its last digit.
    if (value > sceneCount) return -1;
  }
  return value == 0 ? -1 : value;
}
}  // namespace

std::string MakeDefaultSceneName(int index) {
  if (index < 0) return std::string();
  return "sc" + std::to_string(index + 1);
}

bool TryNormalizeSceneId(const std::string& id, int sceneCount, std::string& out) {
  const int value = ParseSceneNumber(id, sceneCount);
  if (value < 1) return false;
  out = "sc" + std::to_string(value);
  return true;
}

void SanitizeSceneChainIds(std::vector<std::string>& ids, int sceneCount) {
  size_t kept = 0;
  std::string normal;
  for (size_t i = 0; i < ids.size(); ++i) {
    // kept never gets ahead of i, so a write lands on an entry that has already been read.
    if (TryNormalizeSceneId(ids[i], sceneCount, normal)) ids[kept++] = normal;
  }
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end());
}

int SceneIndexFromSceneId(const std::string& id, int sceneCount) {
  const int value = ParseSceneNumber(id, sceneCount);
  return value < 1 ? -1 : value - 1;
}

std::string NormalizeSceneChainAutoMode(const std::string& mode) {
  // This short form is not in kModes and would otherwise fall through to "NextBar".
  if (mode == "SceneCycle") return "SceneCycleBar";
  for (const char* m : kModes) {
    if (mode == m) return mode;
  }
  return "NextBar";
}

int SceneChainAutoModeIndex(const std::string& mode) {
  for (size_t i = 0; i < kModes.size(); ++i) {
    if (mode == kModes[i]) return static_cast<int>(i);
  }
  return -1;
}

int SceneChainFixedBarsForModeIndex(int index) {
  // The -1 that SceneChainAutoModeIndex gives for an unknown text ends here as 0 bars.
  if (index < 0 || static_cast<size_t>(index) >= kFixedBars.size()) return 0;
  return kFixedBars[static_cast<size_t>(index)];
}

}  // namespace tw
