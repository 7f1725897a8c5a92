#pragma once
// Scene identifiers ("sc" + the 1-based scene number) and the scene chain's auto modes, as free
// functions shared by the song's scene and chain operations and the requests of the page.
#include <string>
#include <vector>

namespace tw {

// "sc" followed by index + 1; an empty string for a negative index. Any thread.
std::string MakeDefaultSceneName(int index);

// Accepts exactly "sc" followed by decimal digits whose value lies in [1, sceneCount] and writes
// it without leading zeros into `out`. False (out untouched) for anything else. Any thread.
bool TryNormalizeSceneId(const std::string& id, int sceneCount, std::string& out);

// Keeps the identifiers TryNormalizeSceneId accepts, normalised and in order, in place: the list
// only shrinks and a normalised identifier fits a string's own storage, so a list whose dropped
// entries were short is sanitised without allocating or freeing. Any thread.
void SanitizeSceneChainIds(std::vector<std::string>& ids, int sceneCount);

// The 0-based scene of an identifier TryNormalizeSceneId accepts, else -1. Any thread.
int SceneIndexFromSceneId(const std::string& id, int sceneCount);

// The stored form of an auto mode text: "SceneCycle" becomes "SceneCycleBar", the nine mode
// names stay as they are (case-sensitive), anything else becomes "NextBar". Any thread.
std::string NormalizeSceneChainAutoMode(const std::string& mode);

// Index of a stored auto mode: "NextBar" 0, "SceneCycleBar" 1, "SceneCycleBeat" 2,
// "FixedBars2".."FixedBars128" 3..9; -1 for any other text. Any thread.
int SceneChainAutoModeIndex(const std::string& mode);

// Bars a step lasts in a fixed-length mode (index 0 and 3..9); 0 for the other modes.
int SceneChainFixedBarsForModeIndex(int index);

}  // namespace tw
