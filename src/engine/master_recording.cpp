// The master bus's recording commands; the recorder itself is in master_recorder.cpp.
#include <cmath>

#include "runtime/log.h"
#include "engine/audio_config.h"
#include "engine/master.h"

namespace tw {

void Master::start_recording(const std::string& path, int sampleRate) {
  if (path.empty()) {
    TW_LOG(1, 1) << "[MasterRec] start_recording: ruta vacía\n";
    return;
  }
  const IAudioConfig* config = song_ ? song_->engine_audio_config() : nullptr;
  const int engineRate = config ? static_cast<int>(config->getSampleRate()) : 0;
  int rate = sampleRate;
  if (engineRate >= 1 && sampleRate >= 1 && sampleRate != engineRate) {
    TW_LOG(1, 1) << "[MasterRec] start_recording: overriding SR " << sampleRate << " -> engine SR " << engineRate
                 << '\n';
  }
  // The recorder writes the block's samples without resampling, so the engine's rate wins: a
  // request for 44100 on a 48000 engine gives a 48000 file.
  if (engineRate >= 1) rate = engineRate;
  if (rate < 1) {
    TW_LOG(1, 1) << "[MasterRec] start_recording: sampleRate inválido: " << rate << '\n';
    return;
  }
  // A refused path or rate returns before this and leaves a running recording alone; the recorder
  // must be stopped before its chunks are replaced.
  stop_recording();
  // This sets the longest block push accepts; a non-positive value goes on as 0, which the
  // recorder turns into 64.
  const int fpb = config ? config->getFramesPerBuffer() : 512;
  if (!recorder_.start(path, rate, fpb > 0 ? static_cast<uint32_t>(fpb) : 0)) return;
  // Stored before recording, so a reader that acquires recording as true also sees the old pause
  // cleared.
  recordingPaused.store(false, std::memory_order_release);
  recording.store(true, std::memory_order_release);
  TW_LOG(1, 1) << "[MasterRec] START sr=" << rate << " -> " << path << '\n';
}

void Master::stop_recording() {
  recording.store(false, std::memory_order_release);
  recordingPaused.store(false, std::memory_order_release);
  recorder_.stop();
}

int Master::set_recording_paused(bool paused) {
  recordingPaused.store(paused, std::memory_order_release);
  return recording.load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace tw
