/*
 * Keeps the record pointers packed at the front of one fixed array, shifting them on a front
 * insert or an erase so their order holds.
 */
#include "session/song/timed_action_list.h"

#include <algorithm>
#include <utility>

namespace tw {

TimedActionList::TimedActionList() : items_(std::make_unique<TimedAction*[]>(capacity())) {}

TimedActionList::~TimedActionList() = default;

bool TimedActionList::push_back(TimedAction* a) {
  if (size_ == capacity()) return false;
  items_[size_++] = a;
  return true;
}

bool TimedActionList::push_front(TimedAction* a) {
  if (size_ == capacity()) return false;
  // Copies from the back because the ranges overlap; a forward copy would overwrite entries not
  // yet moved.
  std::copy_backward(begin(), end(), end() + 1);
  items_[0] = a;
  ++size_;
  return true;
}

bool TimedActionList::append_all(TimedActionList& from) {
  // Appending a list to itself is refused, since emptying `from` would empty this list.
  if (&from == this || from.size_ > capacity() - size_) return false;
  std::copy(from.begin(), from.end(), end());
  size_ += from.size_;
  from.size_ = 0;
  return true;
}

TimedActionList::iterator TimedActionList::erase(iterator it) {
  std::copy(it + 1, end(), it);
  --size_;
  return it;
}

void TimedActionList::swap(TimedActionList& other) noexcept {
  std::swap(items_, other.items_);
  std::swap(size_, other.size_);
}

}  // namespace tw
