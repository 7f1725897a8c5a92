#pragma once
// The one function the MP4 writer module exports: opens an Mp4SinkWriter for a run. The caller
// owns the result and deletes it through VideoRunEncoder; failures are thrown as the writer
// throws them (VideoStepError).
#include "video/video_run_encoder.h"

namespace tw {

using Mp4WriterOpenFunction = VideoRunEncoder* (*)(const VideoEncoderRequest& request);
inline constexpr const char* kMp4WriterEntryName = "TwOpenMp4SinkWriter";

}  // namespace tw
