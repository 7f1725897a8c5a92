// The random history test's edits of imports, clip pool, spreads, recorded layers, take edits and the track layer undo.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup MaterialDrivers() { return {}; }

}  // namespace tw::test
