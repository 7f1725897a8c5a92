/*
 * Hands out the MP4 writer module's path, compiled in likewise.
 */
#include "support/mp4_writer_module_path.h"

namespace tw::test {

std::string Mp4WriterModulePath() { return TW_TEST_MP4_WRITER_MODULE; }

}  // namespace tw::test
