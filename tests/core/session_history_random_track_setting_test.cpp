// The random history test's edits of track settings, routing, arming, monitoring and record-monitor options.
#include "core/history_random_drivers.h"

namespace tw::test {

DriverGroup TrackSettingDrivers() { return {}; }

}  // namespace tw::test
