#pragma once
// One asynchronous manual project save: made by the project writer, shared by the Song (its
// pending-save slot) and the background writer thread, completed by the Song's poll on the UI
// thread. The writer thread touches only this record, never the Song.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tw {

// One state file to write later: its full path and raw bytes.
struct PendingStateFile {
  std::string path;
  std::string bytes;
};

// One clip's audio copied for writing as a WAV file.
struct ClipAssetRecord {
  int32_t clipId = -1;
  int32_t channels = 0;
  std::string name;
  bool keepInPool = false;
  int32_t sampleRate = 0;
  int32_t format = 0;  // 1: 32-bit IEEE float; any other value: 16-bit PCM
  std::vector<float> samples;
};

// A queued audio write: the record and its full target path.
struct PendingAudioWrite {
  ClipAssetRecord record;
  std::string path;
};

struct PendingProjectSave {
  // Set last by the writer thread (release); read by the UI thread (acquire) before anything
  // else of the writer's.
  std::atomic<bool> done{false};
  bool succeeded = false;  // writer thread, before done
  bool committed = false;  // UI thread, at completion
  // Filled by the project writer before the writer thread starts; read-only afterwards.
  uint64_t sessionGeneration = 0;
  uint64_t dirtyGeneration = 0;
  std::string previousProjectPath;
  std::string finalPath;
  std::string stagedPath;  // finalPath + ".tmp_" + token
  std::string token;
  std::string jsonText;
  bool sameFile = false;
  bool stateWarning = false;
  std::string leftOutStatesWarning;  // for the page once committed; "" when every state was saved
  std::vector<std::string> createdFiles;    // deleted when the save fails or goes stale
  std::vector<std::string> previousAssets;  // only when sameFile
  std::vector<std::string> strayAssets;     // a killed save's files: retired once committed
  std::set<std::string> newAssetNames;
  std::set<std::string> keptNames;
  std::vector<PendingStateFile> nativeStateWrites;
  std::vector<PendingStateFile> vst3StateWrites;
  std::vector<PendingAudioWrite> audioAssetWrites;
};

}  // namespace tw
