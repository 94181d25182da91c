// The one owner of an open host descriptor: closed when its owner goes, handed on by move.
// Every class that holds a descriptor holds it in one of these, so no early return and no
// exception can leave one open.
#pragma once

#include <unistd.h>

namespace dos {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; -1 (a failed open) holds nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it from then on.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (what close says is not heard) and takes `fd` over.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says how it went, for a file written: a write's last error can surface
  // only here. 0, or -1 with errno set; nothing is held after either way, and closing what
  // holds nothing is 0.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(release());
  }

 private:
  int fd_ = -1;
};

}  // namespace dos
