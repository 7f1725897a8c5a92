/*
 * Hands out the marker module's path, compiled in through a macro.
 */
#include "support/marker_module_path.h"

namespace tw::test {

std::string MarkerModulePath() { return TW_TEST_MARKER_MODULE; }

}  // namespace tw::test
