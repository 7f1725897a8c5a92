#include "core/core_family_handlers.h"

namespace tw {

// No handler of this family is in place yet.
CoreCommandHandler TrackCellContentHandlerFor(uint16_t) noexcept { return nullptr; }

}  // namespace tw
