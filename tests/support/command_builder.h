#pragma once
// A command of payload type P with the fields `fill` sets; the rest keep their defaults.
#include <functional>

#include "bus/core_command.h"

namespace tw::test {

template <class P>
CoreCommand Make(std::function<void(P&)> fill = {}) {
  P p{};
  if (fill) fill(p);
  return CoreCommand(p);
}

}  // namespace tw::test
