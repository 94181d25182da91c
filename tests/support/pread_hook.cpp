#include "tests/support/pread_hook.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

struct Pending {
  dev_t device = 0;
  ino_t inode = 0;
  std::function<void()> change;
};

Pending& ThePending() {
  static Pending pending;
  return pending;
}

void MaybeChange(int fd) {
  Pending& p = ThePending();
  if (!p.change) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != p.device || st.st_ino != p.inode) return;
  std::function<void()> change = std::move(p.change);
  p.change = nullptr;
  change();
}

}  // namespace

namespace testutil {

void ChangeDuringRead(const std::string& path, std::function<void()> change) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  ThePending() = {st.st_dev, st.st_ino, std::move(change)};
}

}  // namespace testutil

extern "C" {

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  MaybeChange(fd);
  return ::syscall(SYS_pread64, fd, buffer, n, offset);
}

ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
  MaybeChange(fd);
  return ::syscall(SYS_pread64, fd, buffer, n, offset);
}

}  // extern "C"
