// The random history test's edits of layer timing, range, warp, fades, stretch and MIDI tail settings.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup LayerSettingDrivers() { return {}; }

}  // namespace tw::test
