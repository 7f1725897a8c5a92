#pragma once
// Which symbolic links a plug-in path may pass through on its way out of a plug-in folder. A
// distribution's plug-in package may link its plug-ins into the plug-in folders from a folder of
// its own; such a link is followed. A link a user could have planted is not: one owned by someone
// other than root, or lying in a folder (or below one) that someone other than root may write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tw {

// The owner and mode bits of one directory entry itself (a final link is not followed).
struct PathOwner {
  uint32_t uid = 0;
  uint32_t mode = 0;
};

// Fills `owner` for `path`; false when the entry cannot be read.
using PathOwnerLookup = std::function<bool(const std::string& path, PathOwner& owner)>;

// The lookup of the running system: lstat(2). Any thread.
bool ReadPathOwner(const std::string& path, PathOwner& owner);

// Resolves the absolute `path` one name at a time as the kernel does and returns the real path
// it names, when every link met on the way is the system's: the link owned by root, its folder
// and every folder above it owned by root and writable by no one else, and from the first link
// on every entry the resolution passes through (the final one included) owned by root and
// writable by no one else. Empty for a relative path, a missing entry, any other link, or more
// than 40 links. Any thread.
std::optional<std::filesystem::path> ResolveThroughSystemLinks(const std::filesystem::path& path,
                                                               const PathOwnerLookup& owner);

}  // namespace tw
