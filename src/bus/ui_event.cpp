#include "bus/ui_event.h"

#include <iterator>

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

#define TW_UI_EVENT_RELEASER(n, Type) &ReleaseAlternative<Type>,
constexpr Releaser kReleasers[] = {TW_UI_EVENT_CATALOGUE(TW_UI_EVENT_RELEASER)};
#undef TW_UI_EVENT_RELEASER

static_assert(std::size(kReleasers) == kUiEventAlternativeCount);

}  // namespace

void UiEvent::release() noexcept {
  if (index_ < kUiEventAlternativeCount) {
    kReleasers[index_](*this);
  }
  *this = UiEvent{};
}

}  // namespace tw
