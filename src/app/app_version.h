#pragma once
// The product's name, version and release type, as the splash, message boxes, logs and crash
// reports show them.
#include <string>

namespace tw {

inline constexpr const char* kProductName = "Tarnwick";
inline constexpr const char* kVersionText = TARNWICK_VERSION_TEXT;
inline constexpr const char* kReleaseType = "Beta";
inline constexpr const char* kBuildType = "Release";

// "Tarnwick 0.3.869 Beta": the title of the splash and the main window and the default caption
// of message boxes. Any thread.
std::string BuildAppVersionLabel();

}  // namespace tw
