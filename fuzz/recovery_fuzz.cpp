// The crash-recovery files read at start-up: the input is the manifest, the checkpoint of slot
// "A" and that of slot "B", separated by zero bytes, in a private recovery folder whose slots
// hold a clip file and a plug-in state file. The start-up recovery reads them, offers what it
// finds (the answer is Yes, or No for every third input size) and opens the chosen checkpoint
// through the real project check; the project loader itself has a harness of its own, so here
// the load only takes the checkpoint's paths. Whatever the files hold, nothing outside the
// recovery folder is touched, only a checkpoint file of the folder is opened, and a refused
// offer leaves no recovery folder behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "platform/private_folder.h"
#include "runtime/paths.h"
#include "runtime/runtime_ui_hooks.h"
#include "session/song/project_file_access.h"
#include "session/song/song.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"

namespace {

namespace fs = std::filesystem;

std::string gLoaded;

bool LoadOnlyPaths(tw::Song& song, const std::string& path, const nlohmann::json*) {
  gLoaded = path;
  song.update_project_paths(path.c_str());
  return true;
}

struct Rig {
  Rig() : installed(portAudio) {
    (void)tw::fuzz::WorkFolder();
    tw::InstallProjectFiles();
    tw::ProjectFileAccess access = tw::GetProjectFileAccess();
    access.load = &LoadOnlyPaths;
    tw::InstallProjectFileAccess(access);
    tw::RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    tw::PublishRuntimeUiHooks(hooks);
    song = new tw::Song;
    outside = tw::fuzz::WorkFolder() / "outside.twp";
    std::ofstream(outside) << "{}";
  }
  tw::test::FakePortAudio portAudio;
  tw::test::ScopedFakePortAudio installed;
  tw::test::FakeMessageBoxService boxes;
  tw::Song* song = nullptr;
  fs::path outside;
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  const fs::path root = tw::GetProjectRecoveryRootPath();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    if (entry.path().filename().string().rfind("Recovery", 0) == 0) fs::remove_all(entry.path(), ec);
  }
  std::string error;
  if (!tw::platform::EnsurePrivateFolder(root.string(), error)) std::abort();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0; parts.size() < 3;) {
    const size_t end = std::min(input.find('\0', start), input.size());
    parts.push_back(input.substr(start, end - start));
    if (end == input.size()) break;
    start = end + 1;
  }
  WriteFile(root / "manifest.json", parts[0]);
  for (const char* slot : {"A", "B"}) {
    const fs::path payload = tw::GetProjectRecoveryPayloadPath(slot);
    WriteFile(payload.parent_path() / "audio" / "1_tw_1_0.wav", "RIFF");
    WriteFile(payload.parent_path() / "audio" / "Track_0_VstSlot_0_tw_a.fxb", "state");
    const size_t part = slot[0] == 'A' ? 1 : 2;
    if (parts.size() > part) WriteFile(payload, parts[part]);
  }

  tw::ProjectRecoveryManifest manifest;
  (void)tw::ReadProjectRecoveryManifest(manifest);
  const bool refuse = size % 3 == 0;
  rig.boxes.answers.clear();
  rig.boxes.answers.push_back(refuse ? tw::platform::MessageBoxResult::No : tw::platform::MessageBoxResult::Yes);
  gLoaded.clear();
  const bool recovered = tw::TryRecoverStartupProject(rig.song, size % 2 == 0, nullptr);
  rig.boxes.requests.clear();

  std::ifstream check(rig.outside, std::ios::binary);
  if (std::string(std::istreambuf_iterator<char>(check), {}) != "{}") std::abort();
  if (recovered && gLoaded != tw::GetProjectRecoveryPayloadPath("A").string() &&
      gLoaded != tw::GetProjectRecoveryPayloadPath("B").string()) {
    std::abort();
  }
  if (refuse && fs::exists(fs::symlink_status(root, ec))) std::abort();
  return 0;
}
