// The random history test's edits of track creation, addition, deletion, duplication and MIDI-to-audio conversion.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup TrackStructureDrivers() { return {}; }

}  // namespace tw::test
