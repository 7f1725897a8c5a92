/*
 * Lets code handle a CoreCommand by its alternative number without knowing the payload type. The
 * command catalogue macro is expanded twice: once to check at compile time that named payloads are
 * flat, and once to build a table of names and functions. The public functions check the number
 * against the table size, then call or read that entry, so a new catalogue entry gets its row here
 * by itself.
 */
#include "bus/core_command.h"

#include <iterator>

namespace tw {
namespace {

// A payload's release walks its fields, so a box inside a nested record would be missed.
#define TW_COMMAND_IS_FLAT(n, name, family)           \
  static_assert(IsFlatHeapBoxRecord<cmd::name>(), \
                "cmd::" #name " may hold only scalars and HeapBoxes: a nested record hides its boxes");
// Expands to nothing, so the flatness check covers the named commands and passes over the reserved
// numbers.
#define TW_RESERVED_IS_FLAT(n)
TW_CORE_COMMAND_CATALOGUE(TW_COMMAND_IS_FLAT, TW_RESERVED_IS_FLAT)
#undef TW_RESERVED_IS_FLAT
#undef TW_COMMAND_IS_FLAT

template <class P>
void ReleasePayload(CoreCommand& command) noexcept {
  // The pointer is used without a null check: the table is indexed by the command's own
  // alternative, so P has to be the type it holds.
  ReleaseCoreCommandPayload(*command.getIf<P>());
}

template <class P>
void RetirePayload(CoreCommand& command) noexcept {
  RetireHeapBoxes(*command.getIf<P>());
}

template <class P>
uint64_t PressStampOf(const CoreCommand& command) noexcept {
  // Decided at compile time for each payload type. A payload without a pressStamp field compiles
  // to a plain 0.
  if constexpr (requires(const P& p) { p.pressStamp; }) {
    return command.getIf<P>()->pressStamp;
  } else {
    return 0;
  }
}

// What this file knows of one alternative; kAlternatives holds them in number order.
struct Alternative {
  const char* name;
  void (*release)(CoreCommand&) noexcept;
  void (*retire)(CoreCommand&) noexcept;
  uint64_t (*pressStamp)(const CoreCommand&) noexcept;
  bool reserved;
};

#define TW_COMMAND_ALTERNATIVE(n, name, family) \
  {#name, &ReleasePayload<cmd::name>, &RetirePayload<cmd::name>, &PressStampOf<cmd::name>, false},
// Reserved numbers get a full row as well, which keeps the index equal to the number. Number 7
// would be named "Reserved7".
#define TW_RESERVED_ALTERNATIVE(n)                                                    \
  {"Reserved" #n, &ReleasePayload<cmd::Reserved##n>, &RetirePayload<cmd::Reserved##n>, \
   &PressStampOf<cmd::Reserved##n>, true},
constexpr Alternative kAlternatives[] = {
    TW_CORE_COMMAND_CATALOGUE(TW_COMMAND_ALTERNATIVE, TW_RESERVED_ALTERNATIVE)};
#undef TW_RESERVED_ALTERNATIVE
#undef TW_COMMAND_ALTERNATIVE

// A catalogue whose rows do not match the alternative count stops the build instead of leading to
// reads past the table's end.
static_assert(std::size(kAlternatives) == kCoreCommandAlternativeCount);

}  // namespace

void ReleaseCoreCommand(CoreCommand& command) noexcept {
  const uint16_t alternative = command.alternative();
  // A number outside the table has no release function; the command is then only reset.
  if (alternative < kCoreCommandAlternativeCount) {
    kAlternatives[alternative].release(command);
  }
  // Leaves a default command behind, so the released payload is not reached through it again.
  command = CoreCommand{};
}

void RetireCoreCommand(CoreCommand& command) noexcept {
  const uint16_t alternative = command.alternative();
  if (alternative < kCoreCommandAlternativeCount) {
    // Same path as ReleaseCoreCommand, but the boxes go to RetireHeapBoxes instead of
    // ReleaseCoreCommandPayload.
    kAlternatives[alternative].retire(command);
  }
  command = CoreCommand{};
}

uint64_t CoreCommandPressStamp(const CoreCommand& command) noexcept {
  const uint16_t alternative = command.alternative();
  // 0 stands both for a number outside the table and for a payload that carries no stamp.
  return alternative < kCoreCommandAlternativeCount ? kAlternatives[alternative].pressStamp(command) : 0;
}

const char* CoreCommandAlternativeName(uint16_t alternative) noexcept {
  // An unknown number gives an empty string rather than null, so the result can be printed
  // directly.
  return alternative < kCoreCommandAlternativeCount ? kAlternatives[alternative].name : "";
}

bool IsReservedCoreCommandAlternative(uint16_t alternative) noexcept {
  return alternative < kCoreCommandAlternativeCount && kAlternatives[alternative].reserved;
}

}  // namespace tw
