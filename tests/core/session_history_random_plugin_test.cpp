// The random history test's edits of plug-in loads, ejects, moves, bypass and parameter edits.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup PluginDrivers() { return {}; }

}  // namespace tw::test
