#pragma once
// The published preferences record shared rather than copied, for paths that read a few of its
// fields very often (every new layer slot of a track reads the fade lengths).
#include <memory>

#include "runtime/pi_mutex.h"
#include "runtime/snapshot_cell.h"
#include "runtime/song_settings.h"

namespace tw {

// The published record itself, never changed once published (a shared default record before
// the first publish). Never null. Any thread, the core thread included: takes no lock, never
// waits, and dropping the handle never frees the record (the next publish does).
std::shared_ptr<const SongSettings> SharedPreferencesSnapshot();

// Where the record is published: the cell that readers load it from, and the lock that
// serialises its publishers (the core thread publishes too, so a lower-priority publisher it
// meets there is raised to its priority).
struct PreferencesPublication {
  SnapshotCell<SongSettings> cell{nullptr};
  PiMutex publishers;
};
// The process's publication. Tests, to stop a reader or a publisher half-way.
PreferencesPublication& PreferencesPublicationForTesting();

}  // namespace tw
