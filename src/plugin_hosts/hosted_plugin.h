#pragma once
// `HostedPlugin`: what the VST3 and the VST2 host keep alike for a plug-in loaded from a file:
// its path and display name, the sample rate and block size it was prepared for, its transport
// position and playing flag, its editor's shown flag and its instrument and effect class, with
// the operations that only report them.
#include <atomic>
#include <cstdint>
#include <string>

#include "plugin_api/iplugin.h"

namespace tw {

class HostedPlugin : public IPlugin {
 public:
  bool supportsParameterUndo() override { return true; }
  const std::string& getPluginPath() override { return path_; }
  const std::string& getPath() override { return path_; }
  std::string getName() override { return name_; }
  double getTempo() override { return tempo.load(std::memory_order_relaxed); }
  int64_t getSampleRate() override { return sampleRate_; }
  int64_t getBlockSize() override { return blockSize_; }
  int64_t getSamplePosition() override { return samplePosition_.load(std::memory_order_acquire); }
  bool isEditorShown() override { return editorShown_.load(std::memory_order_acquire); }
  bool reservedQuery41() override { return false; }
  bool reservedQuery42() override { return false; }
  bool reservedQuery43() override { return false; }
  bool reservedQuery44() override { return false; }
  bool isInstrument() override { return instrument_; }
  bool isEffect() override { return effect_; }
  bool isTransportPlaying() override { return transportPlaying_.load(std::memory_order_acquire); }

 protected:
  // The rate and block size are kept as given, beside the base record's own conversion of them.
  HostedPlugin(PluginFactory* owner, const std::string& path, int sampleRate, int blockSize)
      : IPlugin(owner, sampleRate, blockSize), path_(path), sampleRate_(sampleRate), blockSize_(blockSize) {}

  // Fixed at construction.
  const std::string path_;
  // Set while the plug-in is brought up (UI thread), before it is published.
  std::string name_;
  // Fixed at construction.
  const int sampleRate_;
  const int blockSize_;
  // Written by the block path and the transport operations (core thread); read by any thread.
  std::atomic<int64_t> samplePosition_{0};
  // Written on the UI thread (and by the teardown); read by any thread.
  std::atomic<bool> editorShown_{false};
  // Written by the transport operations (core thread); read by any thread.
  std::atomic<bool> transportPlaying_{false};
  // Set while the plug-in is brought up, before it is published.
  bool instrument_ = false;
  bool effect_ = false;
};

}  // namespace tw
