#pragma once
// The settings of one recording or live run, the states the page watches and the status
// snapshot that the requests and the event pump read.
#include <cstdint>
#include <string>

namespace tw {

struct VideoCaptureSettings {
  std::string directory;     // folder for MP4 files; empty selects the default folder
  int sizeIndex = 0;         // 0: at most 3840 x 2160; 1: 1920 x 1080; 2: 1280 x 720
  int fps = 30;              // 30 or 60
  int videoBitrateMbps = 16; // 8, 16 or 32
  bool audio = true;         // record the master output
  int audioKbps = 192;       // 128, 192 or 256
};

// Shared by MP4 and live runs; the page sees it as a "phase" text.
enum class CaptureState : uint8_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3, Done = 4, Error = 5 };

struct VideoCaptureStatus {
  uint8_t state = 0;  // a CaptureState value
  std::string outputPath;
  std::string message;
  uint64_t stateVersion = 0;
  int64_t elapsedMs = 0;
  int64_t droppedAudioBlocks = 0;
  int64_t droppedAudioFrames = 0;  // the frames of the dropped blocks
  int64_t audioBlocks = 0;
  int64_t nonSilentAudioBlocks = 0;
  int64_t picturesWritten = 0;
  int64_t picturesSkipped = 0;  // left out because encoding fell behind the clock
  bool isLive = false;
};

// The settings with each value brought into its set: sizeIndex outside 0..2 becomes 2, fps 60
// stays and anything else becomes 30, videoBitrateMbps 8 and 32 stay and anything else becomes
// 16, audioKbps 128 and 256 stay and anything else becomes 192.
VideoCaptureSettings NormalizeVideoCaptureSettings(VideoCaptureSettings settings);

// The fixed settings of a live run: sizeIndex 2, 30 fps, 8 Mbit/s, audio on at 192 kbit/s; the
// folder is kept.
VideoCaptureSettings LiveVideoCaptureSettings(VideoCaptureSettings settings);

}  // namespace tw
