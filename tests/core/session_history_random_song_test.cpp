// The random history test's edits of tempo, metronome, master and PFL routing, preferences, master clip, scene creation, scene chain state and MIDI mappings.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup SongSettingDrivers() { return {}; }

}  // namespace tw::test
