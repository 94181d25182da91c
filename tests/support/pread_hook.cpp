#include "tests/support/pread_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>

namespace {

struct Pending {
  dev_t device = 0;
  ino_t inode = 0;
  std::function<void()> change;
  int error = 0;
  std::string open_name;
  std::function<void()> before_open;
};

Pending& ThePending() {
  static Pending pending;
  return pending;
}

// The error the read is to fail with, or 0.
int BeforeRead(int fd) {
  Pending& p = ThePending();
  if (!p.change && p.error == 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != p.device || st.st_ino != p.inode) return 0;
  int error = p.error;
  p.error = 0;
  std::function<void()> change = std::move(p.change);
  p.change = nullptr;
  if (change) change();
  return error;
}

void BeforeOpen(const char* name) {
  Pending& p = ThePending();
  if (!p.before_open || name == nullptr || !std::string_view(name).ends_with(p.open_name)) return;
  std::function<void()> change = std::move(p.before_open);
  p.before_open = nullptr;
  change();
}

void Watch(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  ThePending().device = st.st_dev;
  ThePending().inode = st.st_ino;
}

ssize_t Read(int fd, void* buffer, size_t n, off_t offset) {
  if (int error = BeforeRead(fd); error != 0) {
    errno = error;
    return -1;
  }
  return ::syscall(SYS_pread64, fd, buffer, n, offset);
}

int Open(int dirfd, const char* name, int flags, va_list args) {
  BeforeOpen(name);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  return static_cast<int>(::syscall(SYS_openat, dirfd, name, flags, mode));
}

}  // namespace

namespace testutil {

void ChangeDuringRead(const std::string& path, std::function<void()> change) {
  Watch(path);
  ThePending().change = std::move(change);
}

void FailRead(const std::string& path, int error) {
  Watch(path);
  ThePending().error = error;
}

void ChangeBeforeOpen(const std::string& name, std::function<void()> change) {
  ThePending().open_name = name;
  ThePending().before_open = std::move(change);
}

}  // namespace testutil

extern "C" {

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  return Read(fd, buffer, n, offset);
}

ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
  return Read(fd, buffer, n, offset);
}

int openat(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Open(dirfd, name, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = Open(dirfd, name, flags, args);
  va_end(args);
  return fd;
}

}  // extern "C"
