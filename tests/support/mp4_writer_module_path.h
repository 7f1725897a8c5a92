#pragma once
// Where the build put the MP4 writer module, which the program finds beside itself and the test
// programs do not.
#include <string>

namespace tw::test {

std::string Mp4WriterModulePath();

}  // namespace tw::test
