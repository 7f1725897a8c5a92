#pragma once
// Where the build put the marker module, the shared object whose constructor writes the file
// named by the environment variable kMarkerFileVariable.
#include <string>

namespace tw::test {

constexpr const char* kMarkerFileVariable = "TW_TEST_MARKER_FILE";
std::string MarkerModulePath();

}  // namespace tw::test
