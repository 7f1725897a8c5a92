#pragma once
// The audio engine as a track sees it: the device configuration and the captured input of the
// engine block being rendered. The AudioServer is the only implementation.
#include <string>

namespace tw {

class IAudioConfig {
 public:
  virtual ~IAudioConfig() = default;

  // Configured sample rate in Hz (0 before a device is configured). Any thread.
  virtual double getSampleRate() const = 0;
  // Engine block length in frames. Any thread.
  virtual int getFramesPerBuffer() const = 0;
  // Engine input and output channel counts (0 when the side has no device). Any thread.
  virtual int getInputChannelCount() const = 0;
  virtual int getOutputChannelCount() const = 0;
  // The render gate: false while no device is selected. Any thread.
  virtual bool hasSelectedDevice() const = 0;
  // Channel pointers of the input block that the current engine block reads: a captured block or
  // the spare silent block; null when no ring storage exists. Core thread, during the render.
  virtual float** getCurrentInputBlock() const = 0;
  // Channel pointers of the output slot written last (slot 0 before any); null without storage.
  // Core thread.
  virtual float** getCurrentOutputBlock() const = 0;
  // Names of the selected host API and devices; empty when none. Core or UI thread.
  virtual std::string getHostApiName() = 0;
  virtual std::string getSelectedInputName() = 0;
  virtual std::string getSelectedOutputName() = 0;
  // The engine's audio-ready flag: true once ring storage exists and the engine may render.
  // Any thread.
  virtual bool isAudioReady() const = 0;
};

}  // namespace tw
