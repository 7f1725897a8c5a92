/*
 * Fills the ramp's table once, at construction, from the point count.
 */
#include "engine/linear_ramp.h"

#include "runtime/paths.h"

namespace tw {

LinearRamp::LinearRamp(int points) : pointCount(points), table(MakeFloatRange(0.0f, 1.0f, points)) {}

}  // namespace tw
