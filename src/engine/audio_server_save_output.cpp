// AudioServer: the output fade and mute that a project save uses around its write.
#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "engine/audio_server.h"
#include "engine/port_audio_api.h"

namespace tw {

// The fade state is a handshake: this side stores -1 and polls up to 120 times, 1 ms apart, for
// the audio side to answer -2. True means the fade finished, the device had time to play it out
// and the stream is still active.
bool AudioServer::fadeOutForProjectSave(AudioServer* server) {
  if (!server || !server->engineEnabled.load() || !isStreamActive()) return false;
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  // The count goes in before the state, so whoever sees -1 finds a full fade to run.
  st.outputFadeFramesLeft.store(kOutputFadeFrames);
  st.outputFadeState.store(-1);
  for (int i = 0; i < 120; ++i) {
    if (st.outputFadeState.load() != -1 || !isStreamActive()) break;
    pa.sleepMs(1);
  }
  if (st.outputFadeState.load() != -2 || !isStreamActive()) return false;

  double latency = 0.0;
  {
    std::lock_guard lock(st.streamMutex);
    PaStream* stream = st.stream.load();
    const PaStreamInfo* info = stream ? pa.streamInfo(stream) : nullptr;
    if (info) latency = info->outputLatency;
  }
  const double rate = server->sampleRate.load();
  const double blockTime =
      rate > 0.0 ? static_cast<double>(server->framesPerBuffer.load()) / rate : 0.0;
  // Latency is still 0 when no stream info was found, so that case fails here too.
  if (!std::isfinite(latency) || !(latency > 0.0) || latency > 0.15 || !(blockTime > 0.0)) {
    return false;
  }
  // One block plus latency, 3 ms of margin, at least 20 ms: 64 frames at 44100 Hz with 50 ms
  // latency gives 52 + 3 = 55 ms.
  const long waitMs =
      std::max(static_cast<long>(std::ceil((blockTime + latency) * 1000.0)) + 3, 20L);
  TW_LOG(2, 2) << "[DIAG] ProjectSaveFadeDeviceDrain waitMs=" << waitMs
               << " latencyMs=" << latency * 1000.0 << '\n';
  pa.sleepMs(waitMs);
  return isStreamActive() && st.outputFadeState.load() == -2;
}

// True needs a muted callback counted since entry and none still running. After a timeout the mute
// stays set.
bool AudioServer::muteStreamForProjectSave(AudioServer* server) {
  if (!server || !server->engineEnabled.load() || !isStreamActive()) return false;
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  const uint64_t before = st.mutedCallbackCount.load();
  st.outputMute.store(1);
  for (int i = 0; i < 60; ++i) {
    if (st.mutedCallbackCount.load() != before && st.callbackDepth.load() == 0) {
      return isStreamActive();
    }
    pa.sleepMs(1);
  }
  return false;
}

bool AudioServer::unmuteStreamAfterProjectSave(AudioServer* server) {
  if (!server) return false;
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  const bool result = isStreamActive();
  if (result && server->engineEnabled.load()) {
    for (int i = 0; i < 25 && server->outputRingDepth() < 3; ++i) pa.sleepMs(1);
  }
  // The fade-in is armed before the mute is lifted, or the first blocks could come out at full
  // level. Both steps run even when the stream is inactive.
  startOutputFadeIn();
  st.outputMute.store(0);
  return result;
}

void AudioServer::startOutputFadeIn() {
  AudioStreamState& st = GetAudioStreamState();
  st.outputFadeFramesLeft.store(kOutputFadeFrames);
  st.outputFadeState.store(1);
}

// Clears the state before the count, so the count is not zeroed while a fade is still marked
// active.
void AudioServer::clearOutputFade() {
  AudioStreamState& st = GetAudioStreamState();
  st.outputFadeState.store(0);
  st.outputFadeFramesLeft.store(0);
}

void AudioServer::clearOutputMute() { GetAudioStreamState().outputMute.store(0); }

}  // namespace tw
