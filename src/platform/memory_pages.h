#pragma once
// Hints to the kernel about how a large block of memory will be used.
#include <cstddef>

namespace tw::platform {

// Asks for transparent huge pages over the whole 2 MiB pages inside [data, data + bytes): the
// first touch of fresh memory then faults once per 2 MiB instead of once per 4 KiB. The block
// must belong to the caller (a heap buffer is fine); too small a block, or a kernel that refuses,
// leaves it as it was. Any thread.
void AdviseHugePages(void* data, size_t bytes);

// Brings the pages of [data, data + bytes) into memory, writable, and reads each once from this
// thread, so that the first write there does not fault (a real-time thread writes them later);
// the bytes keep their values. The read matters under a hypervisor that maps a page for the guest
// only on its first access from user space: a page the kernel alone brought in then still costs
// that access a trap of tens to hundreds of microseconds. The range must be committed memory of
// the caller, which no other thread writes meanwhile. Any thread.
void PrefaultPages(void* data, size_t bytes);

// Leaves the whole pages inside [data, data + bytes) out of what a fork copies: a child gets them
// zeroed, and the parent's stay its own and writable. Otherwise every page the process wrote turns
// copy-on-write at a fork (a library that starts a helper process by a fork and an exec), and
// the next write to each costs a fault on whichever thread makes it, the core thread's included.
// For memory that only this process's threads use (rings between them). The range must be private
// anonymous memory of the caller (its own mapping, a heap block, static storage past the program's
// file); a kernel that refuses leaves it as it was. Undo it before a heap block goes back to the
// allocator, whose next users a child may need. Any thread.
void KeepOutOfForks(void* data, size_t bytes);
// Puts the same pages back into what a fork copies. Any thread.
void CopyIntoForks(void* data, size_t bytes);

}  // namespace tw::platform
