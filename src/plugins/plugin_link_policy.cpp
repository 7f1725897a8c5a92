#include "plugins/plugin_link_policy.h"

#include <sys/stat.h>

#include <deque>
#include <system_error>

namespace tw {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;
constexpr uint32_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool SystemOwned(const PathOwnerLookup& owner, const fs::path& p) {
  PathOwner o;
  return owner(p.string(), o) && o.uid == 0 && (o.mode & kWritableByOthers) == 0;
}

// The folder and every folder above it.
bool FolderChainSystemOwned(const PathOwnerLookup& owner, const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (!SystemOwned(owner, prefix)) return false;
  }
  return true;
}

// Puts the names of `target` in front of `pending`, in order.
void PushFront(std::deque<fs::path>& pending, const fs::path& target) {
  std::deque<fs::path> names;
  for (const fs::path& part : target.relative_path()) names.push_back(part);
  pending.insert(pending.begin(), names.begin(), names.end());
}

}  // namespace

bool ReadPathOwner(const std::string& path, PathOwner& owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  owner.uid = st.st_uid;
  owner.mode = st.st_mode;
  return true;
}

std::optional<fs::path> ResolveThroughSystemLinks(const fs::path& path, const PathOwnerLookup& owner) {
  if (!path.is_absolute() || !owner) return std::nullopt;
  std::deque<fs::path> pending;
  PushFront(pending, path);
  fs::path resolved = path.root_path();
  bool pastLink = false;
  int links = 0;
  while (!pending.empty()) {
    const fs::path name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(next, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) {
      PathOwner linkOwner;
      if (++links > kMaxLinks || !owner(next.string(), linkOwner) || linkOwner.uid != 0 ||
          !FolderChainSystemOwned(owner, resolved)) {
        return std::nullopt;
      }
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_absolute()) resolved = target.root_path();
      PushFront(pending, target);
      pastLink = true;
      continue;
    }
    if (pastLink && !SystemOwned(owner, next)) return std::nullopt;
    resolved = next;
  }
  return resolved;
}

}  // namespace tw
