#pragma once
// The page's uploads ("TarnwickDrop" and "Tarnwick_Imported" in the private temporary folder)
// outlive the run that received them only while something still names them.
#include <cstddef>

namespace tw {

class Song;

// Removes every upload that nothing names: not a clip file of `song`, nor any text of the
// session's project file, of the recovery checkpoints (the "Recovery" folder beside the
// preferences file and the kept "Recovery.unrecovered-..." folders) or of their manifests,
// compared as paths with links resolved. When one of those documents exists but cannot be read
// nothing is removed (it might name an upload). Logs what it removed and returns the count.
// UI thread, at start-up after the session is in place and before the page can upload; only
// while no other instance runs, whose session might name an upload.
size_t RemoveUnnamedUploads(Song& song);

}  // namespace tw
