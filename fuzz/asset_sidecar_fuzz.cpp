// The project documents a save reads beside its assets folder: the previous project file (whose
// plug-in state names a save may reuse) and every project document in the folder, whose named
// clip and state files are never taken as left behind by a killed save. The input is such a
// document beside an "audio" folder holding files of every kind a save writes, one of them a
// link to a file outside. Whatever it names, only regular files directly in "audio" under the
// save's own names come back as left behind, never one the document names, and every name it
// gives for reuse is a bare state file name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "persistence/project_assets.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Project() {
  static const fs::path folder = [] {
    const fs::path p = tw::fuzz::WorkFolder() / "sidecar";
    fs::create_directories(p / "audio");
    for (const char* name : {"1_tw_1_0.wav", "2_tw_1_0.wav", "Track_0_VstSlot_0_tw_a.fxb", "Master_VstSlot_1_tw_b.fxb",
                             "mine.wav", "notes.txt"}) {
      std::ofstream(p / "audio" / name) << "RIFF";
    }
    std::ofstream(tw::fuzz::WorkFolder() / "3_tw_1_0.wav") << "outside";
    std::error_code ec;
    fs::create_symlink(tw::fuzz::WorkFolder() / "3_tw_1_0.wav", p / "audio" / "3_tw_1_0.wav", ec);
    return p;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& project = Project();
  const std::string assets = (project / "audio").string();
  const std::string document = tw::fuzz::WriteInput("sidecar/song.twp", data, size);

  const nlohmann::json doc = tw::ReadProjectJsonFile(document);
  std::set<std::string> named;
  for (const std::string& file : tw::CollectReferencedProjectAssets(doc, assets)) {
    if (fs::path(file).parent_path() != fs::path(assets)) std::abort();
    named.insert(fs::path(file).filename().string());
  }
  for (const int32_t track : {-1, 0, 1}) {
    for (const int32_t slot : {0, 1}) {
      const std::string reused = tw::FindPreviousSnapshotName(doc, track < 0, track, slot, "native:gain");
      if (!reused.empty() && !tw::IsOwnStateFileName(reused)) std::abort();
    }
  }
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const std::string& file : tw::CollectStrayProjectAssets(assets, {}, later)) {
    const fs::path p(file);
    std::error_code ec;
    if (p.parent_path() != fs::path(assets) || !fs::is_regular_file(fs::symlink_status(p, ec))) std::abort();
    if (named.count(p.filename().string()) != 0) std::abort();
  }
  return 0;
}
