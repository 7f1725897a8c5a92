#pragma once
// A plug-in whose every required operation does the least it can: accepts, refuses or ignores,
// and reports a stereo plug-in at the rate and block size it was built with. Test fakes derive
// from it and override only the operations they script.
#include <cstdint>
#include <string>
#include <utility>

#include "plugin_api/iplugin.h"

namespace tw::test {

class StubPlugin : public IPlugin {
 public:
  // `name` is what getName() returns; `path` what getPath() and getPluginPath() return.
  StubPlugin(PluginFactory* owner, double sampleRate, int blockSize, std::string name,
             std::string path)
      : IPlugin(owner, sampleRate, blockSize), name_(std::move(name)), path_(std::move(path)) {}

  bool load(const std::string&) override { return true; }
  void cleanup() override {}
  // Accepts the tempo without keeping it.
  bool setTempo(double) override { return true; }
  bool startProcessing() override { return true; }
  bool transportPlay() override { return true; }
  bool stopProcessing() override { return true; }
  bool transportStop() override { return true; }
  void close() override {}
  bool SaveChunk(const char*) override { return false; }
  void LoadChunk(const char*) override {}
  // Leaves the block's audio unchanged.
  float** processChunk(float**, int, int, int) override { return nullptr; }
  const std::string& getPluginPath() override { return path_; }
  const std::string& getPath() override { return path_; }
  void sendNoteEvent(int, int, bool, float, int) override {}
  void sendControlChange(int, int, int, int) override {}
  std::string getName() override { return name_; }
  int64_t getMainOutputChannelCount() override { return 2; }
  int64_t getNumInputs() override { return 2; }
  int64_t getNumOutputs() override { return 2; }
  double getTempo() override { return tempo.load(); }
  int64_t getSampleRate() override { return static_cast<int64_t>(sampleRate); }
  int64_t getBlockSize() override { return blockSize; }
  int64_t getSamplePosition() override { return 0; }
  bool isEditorShown() override { return false; }
  void UpdateWindowSize(int, int) override {}
  void Show() override {}
  void Hide() override {}
  bool isEditorOpen() override { return false; }
  bool reservedQuery41() override { return false; }
  bool reservedQuery42() override { return false; }
  bool reservedQuery43() override { return false; }
  bool reservedQuery44() override { return false; }
  void queueMidiEvent(int, int, int, int, int) override {}
  bool isLegacyVst2() override { return false; }

 private:
  std::string name_;
  std::string path_;
};

}  // namespace tw::test
