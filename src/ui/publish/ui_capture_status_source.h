#pragma once
// Where the pump reads the video capture status: the capture service, or a test's source.
#include <functional>

#include "video/video_capture_service.h"

namespace tw {

// Installs a source of capture status readings (empty restores the capture service). Tests.
void SetCaptureStatusSourceForTesting(std::function<VideoCaptureStatus()> source);

}  // namespace tw
