#pragma once
// Records one take on a record-monitor track through its real capture: the take file is made in
// the private takes folder, `frames` stereo frames (frame n holds `level` on the left and
// -`level` on the right) are fed block by block as the engine block feeds them, and the stop
// waits for the writer and the import that adds the clip to the pool and the track's take list.
// The caller stands for the core thread: no core pass may run meanwhile.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "session/tracks/track.h"

namespace tw::test {

// True when the take was recorded and imported.
inline bool RecordMonitorTake(Track& track, uint64_t frames, float level = 0.25f, uint64_t block = 256) {
  if (!track.prepare_rm_capture(44100)) return false;
  track.rmTakePath = MakeRmTakePath(&track);
  if (track.rmTakePath.empty() || !start_rm_capture_writer_nonrt(&track, track.rmTakePath, 44100)) return false;
  const size_t takesBefore = track.rmTakeClipIds.size();
  track.rmCaptureActive.store(true);
  track.isRecording.store(true);
  for (uint64_t done = 0; done < frames; done += block) {
    const uint64_t n = std::min(block, frames - done);
    track.inputBuffer.assign(2, std::vector<float>(n, level));
    for (float& v : track.inputBuffer[1]) v = -level;
    track.processBuffer.assign(2, std::vector<float>(n, 0.0f));
    track.outputBuffer.assign(2, std::vector<float>(n, 0.0f));
    track.process_record_monitor(n, true);
  }
  track.process_stop(false);
  track.stop_rm_capture_writer(false);
  if (track.rmTakeImporter.joinable()) track.rmTakeImporter.join();
  return track.rmTakeClipIds.size() == takesBefore + 1;
}

}  // namespace tw::test
