/*
 * Judges a plug-in path against the configured folders, and walks such a folder to find
 * candidates. Both start from the same form of the folder and share the depth limit and the test
 * against entering a folder again. A decision first places the path by its names as written, then
 * resolves links to examine the real target and its module. Nothing is remembered between calls,
 * so each answer reflects the file system at that moment.
 */
#include "plugins/plugin_link_policy.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include "plugin_hosts/plugin_module_file.h"
#include "runtime/paths.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Compares whole path elements, so "a/../b" matches but a name such as "a..b" does not.
bool HasParentElement(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// The absolute, lexically tidy form of `p` ("." and doubled separators gone, no trailing
// separator); empty when the working folder cannot be read.
fs::path Tidy(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) return {};
  out = out.lexically_normal();
  // Normalising keeps a trailing separator as an empty last element: "/p/a/" becomes "/p/a" here,
  // while the root "/" stays as it is.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// A configured folder as the scan walks it: as written, unless it holds "..", which only its
// resolution can place.
fs::path WalkRoot(const std::string& folder) {
  const fs::path written = Tidy(folder);
  if (written.empty() || !HasParentElement(written)) return written;
  std::error_code ec;
  const fs::path resolved = fs::canonical(written, ec);
  return ec ? fs::path() : resolved;
}

// The names of `path` below `root`; none when it is not strictly below.
std::vector<fs::path> NamesBelow(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    // Matching by element keeps "/pq/x" from counting as below "/p"; below "/p", "/p/a/b.vst3"
    // yields a and b.vst3.
    if (at == path.end() || *at != part) return {};
    ++at;
  }
  std::vector<fs::path> names;
  for (; at != path.end(); ++at) {
    if (!at->empty()) names.push_back(*at);
  }
  return names;
}

bool Contains(const std::vector<fs::path>& list, const fs::path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Whether `entry` lies below `root` as the walk would meet it: not too deep, and no folder on
// the way resolving to one passed before.
PluginPathVerdict PlaceBelow(const fs::path& entry, const fs::path& root) {
  const std::vector<fs::path> names = NamesBelow(entry, root);
  if (names.empty()) return PluginPathVerdict::kNotInPluginFolder;
  // The entry's own name counts too, so at the limit of 16 there are 15 folders between root and
  // entry.
  if (names.size() > static_cast<size_t>(kMaxPluginFolderDepth)) return PluginPathVerdict::kTooDeep;
  std::error_code ec;
  // Starting with the resolved root makes a link that leads back to it count as a loop.
  std::vector<fs::path> passed{fs::canonical(root, ec)};
  if (ec) return PluginPathVerdict::kMissing;
  fs::path folder = root;
  // Stops before the last name, since the entry itself is not a folder passed through.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= names[i];
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) return PluginPathVerdict::kMissing;
    if (Contains(passed, resolved)) return PluginPathVerdict::kFolderLoop;
    passed.push_back(std::move(resolved));
  }
  return PluginPathVerdict::kAllowed;
}

bool HasVst3Extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast matters because tolower is undefined for negative char values, which bytes outside
  // ASCII can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".vst3";
}

// `passed` holds the resolved folders of the current branch only, and `depth` is the number of
// names that entries of `folder` have below the root. Two sibling links to one folder are
// therefore both walked, each giving its own paths.
void WalkBelow(const fs::path& folder, int depth, std::vector<fs::path>& passed,
               const std::function<void(const std::string&, bool)>& visit) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    const fs::file_status status = entry.status(ec);
    if (ec) continue;
    const bool vst3 = HasVst3Extension(entry.path());
    if (fs::is_directory(status)) {
      // Tested before the depth limit, so a bundle lying exactly 16 names down is still reported.
      if (vst3) {
        visit(entry.path().string(), true);
        continue;
      }
      if (depth >= kMaxPluginFolderDepth) continue;
      fs::path resolved = fs::canonical(entry.path(), ec);
      if (ec || Contains(passed, resolved)) continue;
      passed.push_back(std::move(resolved));
      WalkBelow(entry.path(), depth + 1, passed, visit);
      passed.pop_back();
    } else if (vst3 && fs::is_regular_file(status)) {
      visit(entry.path().string(), false);
    }
  }
}

}  // namespace

const char* PluginPathVerdictCode(PluginPathVerdict verdict) {
  switch (verdict) {
    case PluginPathVerdict::kAllowed: return "allowed";
    case PluginPathVerdict::kNotInPluginFolder: return "not_in_plugin_folder";
    case PluginPathVerdict::kParentReference: return "parent_reference";
    case PluginPathVerdict::kTooDeep: return "too_deep";
    case PluginPathVerdict::kFolderLoop: return "folder_loop";
    case PluginPathVerdict::kMissing: return "missing";
    case PluginPathVerdict::kInProgramFolders: return "in_program_folders";
    case PluginPathVerdict::kNoModule: return "no_module";
    case PluginPathVerdict::kNotSharedObject: return "not_shared_object";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

PluginPathVerdict DecidePluginPath(PluginType type, const fs::path& path, const std::vector<std::string>& folders) {
  if (path.empty()) return PluginPathVerdict::kNotInPluginFolder;
  // Must look at the path as given: Tidy folds ".." away by text alone, which can name another
  // place when the element before it is a link.
  if (HasParentElement(path)) return PluginPathVerdict::kParentReference;
  const fs::path written = Tidy(path);
  if (written.empty()) return PluginPathVerdict::kMissing;
  const fs::path moduleFile = PluginModuleFile(type, written);
  // A VST3 path may name the bundle's module itself; the bundle is then what lies in the folder.
  const fs::path entry = type == PluginType::VST3 && !moduleFile.empty() && moduleFile == written
                             ? written.parent_path().parent_path().parent_path()
                             : written;

  PluginPathVerdict placed = PluginPathVerdict::kNotInPluginFolder;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::error_code ec;
    // With "/home/vst" linking to "/data/vst", a path written under either one is accepted. A
    // failed canonical leaves an empty path, skipped below.
    const fs::path roots[] = {WalkRoot(folder), fs::canonical(folder, ec)};
    for (const fs::path& root : roots) {
      if (root.empty()) continue;
      const PluginPathVerdict verdict = PlaceBelow(entry, root);
      // An allowed verdict wins; otherwise the first specific reason is kept, so kTooDeep from one
      // folder survives kNotInPluginFolder from the next.
      if (verdict == PluginPathVerdict::kAllowed || placed == PluginPathVerdict::kNotInPluginFolder) placed = verdict;
      if (placed == PluginPathVerdict::kAllowed) break;
    }
    if (placed == PluginPathVerdict::kAllowed) break;
  }
  if (placed != PluginPathVerdict::kAllowed) return placed;

  std::error_code ec;
  const fs::path target = fs::canonical(written, ec);
  if (ec) return PluginPathVerdict::kMissing;
  if (LiesInProgramFolders(target)) return PluginPathVerdict::kInProgramFolders;
  if (moduleFile.empty()) return PluginPathVerdict::kNoModule;
  // Resolved separately from the bundle, because the module inside may itself be a link leading
  // elsewhere.
  const fs::path module = fs::canonical(moduleFile, ec);
  if (ec) return PluginPathVerdict::kNoModule;
  if (LiesInProgramFolders(module)) return PluginPathVerdict::kInProgramFolders;
  if (!IsElfSharedObject(module)) return PluginPathVerdict::kNotSharedObject;
  return PluginPathVerdict::kAllowed;
}

void WalkPluginFolder(const std::string& folder, const std::function<void(const std::string&, bool)>& visit) {
  const fs::path root = WalkRoot(folder);
  if (root.empty()) throw fs::filesystem_error("walk", folder, std::make_error_code(std::errc::invalid_argument));
  // The throwing form of canonical reports a missing root as filesystem_error, like a folder that
  // cannot be listed.
  std::vector<fs::path> passed{fs::canonical(root)};
  WalkBelow(root, 1, passed, visit);
}

}  // namespace tw
