#pragma once
// The file half of real_time_call_counter.h: replaces the C library's file-system calls for the
// whole test program that includes this header, in exactly one of its sources (the one that
// includes real_time_lock_waits.h). On a counted thread each call (opening, creating, closing,
// statting, making and removing folders, renaming and unlinking, and reading, writing, syncing
// and truncating files) is counted with its caller under the call's name, then made as before;
// every other thread passes straight through. The sanitizer runtime's own interceptors stay in
// the chain: each call goes on to the next definition of its name, theirs or the C library's.
//
// A read or a write counts only on a regular file other than the standard streams: a real-time
// thread may wake another through a pipe or an event counter, and where the test's own output
// goes must not change a count. Each call's next definition is looked up when the program loads,
// so that no lookup allocates on a counted thread.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "support/real_time_call_counter.h"

namespace tw::test::file_calls_detail {

// The next definition of one call, found on first use (or at load, whichever comes first).
template <typename Fn>
class NextCall {
 public:
  constexpr explicit NextCall(const char* name) : name_(name) {}
  Fn get() {
    Fn fn = fn_.load(std::memory_order_acquire);
    if (fn == nullptr) {
      fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name_));
      fn_.store(fn, std::memory_order_release);
    }
    return fn;
  }

 private:
  const char* name_;
  std::atomic<Fn> fn_{nullptr};
};

inline void Note(const char* name) {
  const RtThread thread = RealTimeCallCounter::CountedThread();
  if (thread != RtThread::kNone) RealTimeCallCounter::NoteCall(thread, RtCall::kFileCall, name);
}

}  // namespace tw::test::file_calls_detail

// One call counted on every use: its return type, name, parameters, the arguments passed on,
// and (after them) the exception specification the C library declares it with.
#define TW_COUNTED_FILE_CALL(ret, name, params, args, ...)                                            \
  namespace tw::test::file_calls_detail {                                                             \
  inline constinit NextCall<ret(*) params> next_##name{#name};                                        \
  inline const bool resolved_##name = next_##name.get() != nullptr;                                   \
  }                                                                                                   \
  extern "C" ret name params __VA_ARGS__ {                                                            \
    tw::test::file_calls_detail::Note(#name);                                                         \
    return tw::test::file_calls_detail::next_##name.get() args;                                       \
  }

TW_COUNTED_FILE_CALL(int, stat, (const char* path, struct stat* buf), (path, buf), noexcept)
TW_COUNTED_FILE_CALL(int, stat64, (const char* path, struct stat64* buf), (path, buf), noexcept)
TW_COUNTED_FILE_CALL(int, lstat, (const char* path, struct stat* buf), (path, buf), noexcept)
TW_COUNTED_FILE_CALL(int, lstat64, (const char* path, struct stat64* buf), (path, buf), noexcept)
TW_COUNTED_FILE_CALL(int, fstat, (int fd, struct stat* buf), (fd, buf), noexcept)
TW_COUNTED_FILE_CALL(int, fstat64, (int fd, struct stat64* buf), (fd, buf), noexcept)
TW_COUNTED_FILE_CALL(int, fstatat, (int dirFd, const char* path, struct stat* buf, int flags),
                     (dirFd, path, buf, flags), noexcept)
TW_COUNTED_FILE_CALL(int, fstatat64, (int dirFd, const char* path, struct stat64* buf, int flags),
                     (dirFd, path, buf, flags), noexcept)
TW_COUNTED_FILE_CALL(int, statx, (int dirFd, const char* path, int flags, unsigned int mask, struct statx* buf),
                     (dirFd, path, flags, mask, buf), noexcept)
TW_COUNTED_FILE_CALL(int, access, (const char* path, int mode), (path, mode), noexcept)
TW_COUNTED_FILE_CALL(int, faccessat, (int dirFd, const char* path, int mode, int flags), (dirFd, path, mode, flags),
                     noexcept)
TW_COUNTED_FILE_CALL(ssize_t, readlink, (const char* path, char* buf, size_t size), (path, buf, size), noexcept)
TW_COUNTED_FILE_CALL(char*, realpath, (const char* path, char* resolved), (path, resolved), noexcept)
TW_COUNTED_FILE_CALL(int, mkdir, (const char* path, mode_t mode), (path, mode), noexcept)
TW_COUNTED_FILE_CALL(int, mkdirat, (int dirFd, const char* path, mode_t mode), (dirFd, path, mode), noexcept)
TW_COUNTED_FILE_CALL(int, rmdir, (const char* path), (path), noexcept)
TW_COUNTED_FILE_CALL(int, rename, (const char* from, const char* to), (from, to), noexcept)
TW_COUNTED_FILE_CALL(int, renameat, (int fromDir, const char* from, int toDir, const char* to),
                     (fromDir, from, toDir, to), noexcept)
TW_COUNTED_FILE_CALL(int, renameat2, (int fromDir, const char* from, int toDir, const char* to, unsigned int flags),
                     (fromDir, from, toDir, to, flags), noexcept)
TW_COUNTED_FILE_CALL(int, unlink, (const char* path), (path), noexcept)
TW_COUNTED_FILE_CALL(int, unlinkat, (int dirFd, const char* path, int flags), (dirFd, path, flags), noexcept)
TW_COUNTED_FILE_CALL(int, remove, (const char* path), (path), noexcept)
TW_COUNTED_FILE_CALL(int, truncate, (const char* path, off_t length), (path, length), noexcept)
TW_COUNTED_FILE_CALL(int, ftruncate, (int fd, off_t length), (fd, length), noexcept)
TW_COUNTED_FILE_CALL(int, creat, (const char* path, mode_t mode), (path, mode))
TW_COUNTED_FILE_CALL(int, creat64, (const char* path, mode_t mode), (path, mode))
TW_COUNTED_FILE_CALL(int, close, (int fd), (fd))
TW_COUNTED_FILE_CALL(int, fsync, (int fd), (fd))
TW_COUNTED_FILE_CALL(int, fdatasync, (int fd), (fd))
TW_COUNTED_FILE_CALL(FILE*, fopen, (const char* path, const char* mode), (path, mode))
TW_COUNTED_FILE_CALL(FILE*, fopen64, (const char* path, const char* mode), (path, mode))
TW_COUNTED_FILE_CALL(DIR*, opendir, (const char* path), (path))

#undef TW_COUNTED_FILE_CALL

// The opening calls take their mode only when they create.
#define TW_COUNTED_OPEN(name, params, args)                                                           \
  namespace tw::test::file_calls_detail {                                                             \
  inline constinit NextCall<int (*)(params, ...)> next_##name{#name};                                 \
  inline const bool resolved_##name = next_##name.get() != nullptr;                                   \
  }                                                                                                   \
  extern "C" int name(params, int flags, ...) {                                                       \
    mode_t mode = 0;                                                                                  \
    if (__OPEN_NEEDS_MODE(flags)) {                                                                   \
      va_list more;                                                                                   \
      va_start(more, flags);                                                                          \
      mode = va_arg(more, mode_t);                                                                    \
      va_end(more);                                                                                   \
    }                                                                                                 \
    tw::test::file_calls_detail::Note(#name);                                                         \
    return tw::test::file_calls_detail::next_##name.get()(args, flags, mode);                         \
  }

TW_COUNTED_OPEN(open, const char* path, path)
TW_COUNTED_OPEN(open64, const char* path, path)

#undef TW_COUNTED_OPEN

// Two parameters before the flags: the macro above takes one.
namespace tw::test::file_calls_detail {
inline constinit NextCall<int (*)(int, const char*, int, ...)> next_openat{"openat"};
inline constinit NextCall<int (*)(int, const char*, int, ...)> next_openat64{"openat64"};
inline const bool resolved_openat = next_openat.get() != nullptr && next_openat64.get() != nullptr;

inline int OpenAt(NextCall<int (*)(int, const char*, int, ...)>& next, const char* name, int dirFd, const char* path,
                  int flags, va_list more) {
  const mode_t mode = __OPEN_NEEDS_MODE(flags) ? va_arg(more, mode_t) : 0;
  Note(name);
  return next.get()(dirFd, path, flags, mode);
}
}  // namespace tw::test::file_calls_detail

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  const int fd = tw::test::file_calls_detail::OpenAt(tw::test::file_calls_detail::next_openat, "openat", dirFd, path,
                                                     flags, more);
  va_end(more);
  return fd;
}

extern "C" int openat64(int dirFd, const char* path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  const int fd = tw::test::file_calls_detail::OpenAt(tw::test::file_calls_detail::next_openat64, "openat64", dirFd,
                                                     path, flags, more);
  va_end(more);
  return fd;
}

// Reads and writes: counted on a regular file that is none of the standard streams.
namespace tw::test::file_calls_detail {
inline bool OnAFile(int fd) {
  if (fd <= STDERR_FILENO || RealTimeCallCounter::CountedThread() == RtThread::kNone) return false;
  struct stat st {};
  return next_fstat.get()(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace tw::test::file_calls_detail

#define TW_COUNTED_FILE_IO(ret, name, params, args)                                                   \
  namespace tw::test::file_calls_detail {                                                             \
  inline constinit NextCall<ret(*) params> next_##name{#name};                                        \
  inline const bool resolved_##name = next_##name.get() != nullptr;                                   \
  }                                                                                                   \
  extern "C" ret name params {                                                                        \
    if (tw::test::file_calls_detail::OnAFile(fd)) tw::test::file_calls_detail::Note(#name);           \
    return tw::test::file_calls_detail::next_##name.get() args;                                       \
  }

TW_COUNTED_FILE_IO(ssize_t, read, (int fd, void* buf, size_t size), (fd, buf, size))
TW_COUNTED_FILE_IO(ssize_t, write, (int fd, const void* buf, size_t size), (fd, buf, size))
TW_COUNTED_FILE_IO(ssize_t, pread, (int fd, void* buf, size_t size, off_t at), (fd, buf, size, at))
TW_COUNTED_FILE_IO(ssize_t, pwrite, (int fd, const void* buf, size_t size, off_t at), (fd, buf, size, at))
TW_COUNTED_FILE_IO(ssize_t, pread64, (int fd, void* buf, size_t size, off64_t at), (fd, buf, size, at))
TW_COUNTED_FILE_IO(ssize_t, pwrite64, (int fd, const void* buf, size_t size, off64_t at), (fd, buf, size, at))

#undef TW_COUNTED_FILE_IO
