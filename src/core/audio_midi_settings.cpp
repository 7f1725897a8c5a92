/*
 * Selects the host, then its default devices, then a rate and block size, returning false before
 * reconfigure when no usable output was found.
 */
#include "core/audio_midi_settings.h"

#include "core/core_thread.h"
#include "engine/audio_server.h"

namespace tw {

bool applyAudioMidiSettings(CoreThread& core, const AudioMidiSettings& settings) {
  AudioServer* audio = core.audioServer();
  if (!audio || !audio->ensurePortAudioInitialized()) return false;
  if (!settings.hostApiName.empty()) audio->selectHostApiByName(settings.hostApiName);
  audio->selectDefaultDevices();
  if (!audio->hasSelectedDevice() || audio->getOutputChannelCount() < 1) return false;
  double rate = settings.sampleRate > 0.0 ? settings.sampleRate : audio->getSampleRate();
  // The negated test also catches NaN, which fails such comparisons, so 44100 replaces it.
  if (!(rate > 0.0)) rate = 44100.0;
  int fpb = settings.framesPerBuffer >= 1 ? settings.framesPerBuffer : audio->getFramesPerBuffer();
  if (fpb < 1) fpb = 512;
  return audio->reconfigure(rate, fpb);
}

}  // namespace tw
