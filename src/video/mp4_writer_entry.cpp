// The entry point of the MP4 writer module (built apart from tw_video, linked with FFmpeg).
#include "video/mp4_writer_entry.h"

#include <type_traits>

#include "video/mp4_sink_writer.h"

extern "C" __attribute__((visibility("default"))) tw::VideoRunEncoder* TwOpenMp4SinkWriter(
    const tw::VideoEncoderRequest& request) {
  return new tw::Mp4SinkWriter(request.fileFd, request.sampleRate, request.width, request.height,
                               request.settings);
}

// The loader calls the entry through this type.
static_assert(std::is_same_v<decltype(&TwOpenMp4SinkWriter), tw::Mp4WriterOpenFunction>);
