#include "core/bus/ui_event.h"

#include <array>

namespace tw {
namespace {

template <class T>
void ReleaseAlternative(UiEvent& event) noexcept {
  if constexpr (!std::is_trivially_copyable_v<T>) {
    // The box itself lives in the payload area; free what it points to.
    T* record = event.getIf<T>();
    delete record;
  }
}

using Releaser = void (*)(UiEvent&) noexcept;

template <class... Ts>
constexpr std::array<Releaser, sizeof...(Ts)> MakeReleasers(UiEventTypeList<Ts...>) {
  return {&ReleaseAlternative<Ts>...};
}

constexpr auto kReleasers = MakeReleasers(UiEventAlternatives{});

}  // namespace

void UiEvent::release() noexcept {
  if (index_ < kReleasers.size()) {
    kReleasers[index_](*this);
  }
  *this = UiEvent{};
}

}  // namespace tw
