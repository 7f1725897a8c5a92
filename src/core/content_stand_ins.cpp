/*
 * Gives callers a linkable repair call that reads neither argument.
 */
#include "core/content_stand_ins.h"

namespace tw {

void MaterialEditMasterClipRepair(CoreThread&, const char*) {}

}  // namespace tw
