#pragma once
// The small notification ring that track, scene and song operations push to. It exists from
// static initialisation until process exit; nothing pops it, so once its 1,024 cells are
// filled every further push fails and is counted.
#include <cstdint>
#include <type_traits>

namespace tw {

struct Notification {
  uint64_t words[3] = {0, 0, 0};
  uint32_t kind = 0;
};

static_assert(std::is_trivially_copyable_v<Notification>);

class NotificationQueue {
 public:
  static constexpr uint64_t kCapacity = 1024;

  // Pushes a kind-3 notification carrying two words (the third is zero). False when full,
  // counting a drop. Any thread.
  static bool tryPush(uint64_t word0, uint64_t word1) noexcept;
  // Pushes a notification of any kind. False when full, counting a drop. Any thread.
  static bool tryPush(const Notification& notification) noexcept;
  // Pushes refused because the ring was full. Any thread.
  static uint64_t dropped() noexcept;
};

}  // namespace tw
