#pragma once
// The MP4 writer lives in a module of its own, installed beside the program, so that FFmpeg and
// its many codec libraries are loaded only when the first recording to a file starts, not
// before the program's main window.
#include <memory>
#include <string>

#include "video/video_run_encoder.h"

namespace tw {

// The module's file name beside the program.
inline constexpr const char* kMp4WriterModuleFileName = "tarnwick-mp4-writer.so";
// The run's error when the module cannot be loaded (the log line gives the loader's reason).
inline constexpr const char* kMp4WriterUnavailable = "The MP4 writer could not be loaded (tarnwick-mp4-writer.so)";

// Opens the MP4 writer for a run, loading the module on first use and keeping it loaded. Throws
// std::runtime_error with kMp4WriterUnavailable when the module cannot be loaded (the next run
// tries again), and whatever the writer throws when it cannot open. Worker thread.
std::unique_ptr<VideoRunEncoder> OpenMp4WriterFromModule(const VideoEncoderRequest& request);

// Loads the module from `path` instead of beside the program; empty restores that. Takes effect
// from the next run on (tests, and builds that run from elsewhere).
void SetMp4WriterModulePath(const std::string& path);

}  // namespace tw
