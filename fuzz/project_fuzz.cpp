// The project file: the check the preflight runs, then, for a document it accepts, the load
// into an emptied session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "persistence/project_load.h"
#include "persistence/project_validation.h"
#include "session/song/song.h"

namespace {
// Each scene preallocates every track's layer pool; the machine's budget lets a document ask
// for gigabytes, more than a fuzzing process may hold, so larger documents stop at the check.
constexpr int kMaxFuzzScenes = 16;
constexpr size_t kMaxFuzzTracks = 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<tw::Song> song = [] {
    (void)tw::fuzz::WorkFolder();
    return std::make_unique<tw::Song>();
  }();
  const std::string path = tw::fuzz::WriteInput("project/song.twp", data, size);
  std::string error;
  nlohmann::json doc;
  if (!tw::LoadProjectJsonForValidation(path, &error, &doc)) return 0;
  const auto tracks = doc.find("AudioTracks");
  if (doc.value("TotalScenes", 0) > kMaxFuzzScenes || tracks == doc.end() || tracks->size() > kMaxFuzzTracks) {
    return 0;
  }
  song->cleanup_song();
  tw::LoadProjectIntoSong(*song, path, &doc);
  return 0;
}
