#pragma once
// The spin-wait hint the runtime's lock-free loops share. Not for use outside the runtime
// library's own files.

namespace tw {

// Tells the processor that the caller spins on a value another thread writes; any thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace tw
