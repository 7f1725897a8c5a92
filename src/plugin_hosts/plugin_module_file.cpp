/*
 * Maps a plug-in path to the file to load, and separately tests a file's ELF header. The mapping
 * goes by the path's shape plus one directory test, so a returned path need not exist or be a
 * module; IsElfSharedObject answers that.
 */
#include "plugin_hosts/plugin_module_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlatformFolder = "x86_64-linux";

bool IsBundleName(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".vst3";
}

}  // namespace

fs::path Vst3BundleModuleFile(const fs::path& path) {
  fs::path p = path;
  // A trailing slash leaves the filename empty: "/a/Foo.vst3/" becomes "/a/Foo.vst3".
  if (!p.has_filename()) p = p.parent_path();
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  if (IsBundleName(p) && fs::is_directory(p, ec)) {
    return p / "Contents" / kPlatformFolder / (p.stem().string() + ".so");
  }
  const fs::path platform = p.parent_path();
  const fs::path contents = platform.parent_path();
  const fs::path bundle = contents.parent_path();
  // Both stems must agree: "Foo.vst3/Contents/x86_64-linux/Foo.so" is accepted, "Bar.so" in the
  // same folder is not.
  if (platform.filename() == kPlatformFolder && contents.filename() == "Contents" && IsBundleName(bundle) &&
      p.filename() == bundle.stem().string() + ".so") {
    return p;
  }
  return {};
}

fs::path PluginModuleFile(PluginType type, const fs::path& path) {
  switch (type) {
    case PluginType::VST3:
      return Vst3BundleModuleFile(path);
    case PluginType::VST2:
      return path;
    default:
      return {};
  }
}

bool IsElfSharedObject(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, as the file type is known
  // only after fstat.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  Elf64_Ehdr header {};
  bool read = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t n = -1;
    do {
      n = ::pread(fd, &header, sizeof header, 0);
    } while (n < 0 && errno == EINTR);
    // A file shorter than the header gives a short read and is refused.
    read = n == static_cast<ssize_t>(sizeof header);
  }
  ::close(fd);
  return read && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_type == ET_DYN;
}

}  // namespace tw
