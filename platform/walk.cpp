// Working on what a search found through the directories the layer holds open: entering a
// found directory, deleting a found file, removing a directory by the name it was entered
// under, and telling whether the program's current directory lies inside a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/internals.h"

namespace dos {

struct DirHandleAccess {
  static void Fill(DirHandle* dir, UniqueFd fd, UniqueFd parent, std::string name,
                   const struct stat& st) {
    DirHandle fresh;
    fresh.fd_ = fd.release();
    fresh.parent_fd_ = parent.release();
    fresh.name_ = std::move(name);
    fresh.dev_ = st.st_dev;
    fresh.ino_ = st.st_ino;
    *dir = std::move(fresh);
  }
  static int Fd(const DirHandle& dir) { return dir.fd_; }
  static int ParentFd(const DirHandle& dir) { return dir.parent_fd_; }
  static const std::string& Name(const DirHandle& dir) { return dir.name_; }
  static bool Is(const DirHandle& dir, const struct stat& st) {
    return dir.dev_ == static_cast<std::uint64_t>(st.st_dev) &&
           dir.ino_ == static_cast<std::uint64_t>(st.st_ino);
  }
};

DirHandle::~DirHandle() {
  if (fd_ >= 0) close(fd_);
  if (parent_fd_ >= 0) close(parent_fd_);
}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      name_(std::move(other.name_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    if (parent_fd_ >= 0) close(parent_fd_);
    fd_ = std::exchange(other.fd_, -1);
    parent_fd_ = std::exchange(other.parent_fd_, -1);
    name_ = std::move(other.name_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

bool DirHandle::SameAs(const DirHandle& other) const {
  return is_open() && other.is_open() && dev_ == other.dev_ && ino_ == other.ino_;
}

int OpenDirHandle(UniqueFd parent, const std::string& name, DirHandle* dir) {
  UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return errno == EMFILE || errno == ENFILE ? kErrTooManyOpenFiles : kErrPathNotFound;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return kErrPathNotFound;
  DirHandleAccess::Fill(dir, std::move(fd), std::move(parent), name, st);
  return kOk;
}

int OpenFoundDirectory(System& sys, const DTA& dta, DirHandle* dir) {
  SearchSlot* slot = SearchOf(sys, dta);
  if (!slot || !slot->has_last) return kErrFileNotFound;
  UniqueFd parent(fcntl(slot->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!parent) return kErrTooManyOpenFiles;
  return OpenDirHandle(std::move(parent), slot->last_name, dir);
}

int FindFirstIn(System& sys, const DirHandle& dir, std::string_view pattern, std::uint8_t attr_mask,
                DTA* dta) {
  if (!dir.is_open()) return kErrPathNotFound;
  if (pattern.find_first_of("\\/:") != std::string_view::npos) return kErrPathNotFound;
  UniqueFd fd(fcntl(DirHandleAccess::Fd(dir), F_DUPFD_CLOEXEC, 0));
  if (!fd) return kErrTooManyOpenFiles;
  bool root = DirHandleAccess::ParentFd(dir) < 0;
  return SearchOpenDirectory(sys, std::move(fd), root, std::string(pattern), attr_mask, dta, true,
                             true);
}

int DeleteFoundFile(System& sys, const DTA& dta) {
  SearchSlot* slot = SearchOf(sys, dta);
  if (!slot || !slot->has_last) return kErrFileNotFound;
  // The one status read the read-only rule needs.
  struct stat st;
  if (fstatat(slot->fd.get(), slot->last_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return DosErrorFromErrno(errno, kErrFileNotFound);
  }
  return UnlinkChecked(sys, slot->fd.get(), slot->has_dir_st ? &slot->dir_st : nullptr,
                       slot->last_name, st);
}

namespace {

// True when `dir` is the current directory of a drive of `sys` (DOS refuses to remove one).
bool IsDriveCurrentDirectory(System& sys, const DirHandle& dir) {
  for (int d = 0; d < 26; ++d) {
    if (sys.drive_root[d].empty() || sys.drive_cwd_lost[d]) continue;
    ResolvedPath cwd;
    if (ResolveDosPath(sys, DriveCwdPath(sys, d), &cwd) == kOk && cwd.exists &&
        DirHandleAccess::Is(dir, cwd.st)) {
      return true;
    }
  }
  struct stat st;
  return stat(".", &st) == 0 && DirHandleAccess::Is(dir, st);
}

}  // namespace

int RemoveOpenedDirectory(System& sys, const DirHandle& dir) {
  if (!dir.is_open()) return kErrPathNotFound;
  int parent = DirHandleAccess::ParentFd(dir);
  if (parent < 0) return kErrAccessDenied;  // a drive's root
  if (IsDriveCurrentDirectory(sys, dir)) return kErrCurrentDirectory;
  const std::string& name = DirHandleAccess::Name(dir);
  // The name must still lead to the directory that was emptied; whatever took its place
  // stays.
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      !DirHandleAccess::Is(dir, st)) {
    return kErrPathNotFound;
  }
  ++Internals(sys).tick;
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    int rc = DosErrorFromErrno(errno, kErrPathNotFound);
    return rc == kErrFileExists ? kErrAccessDenied : rc;  // not empty
  }
  ForgetEntry(sys, parent, nullptr, name);
  return kOk;
}

namespace {

// True when the directory open as `start`, or one of its parents up to the root, is `dir`.
// A mount point's parent is the directory it is mounted on, so a bind mount of `dir` that
// holds `start` is caught as well.
bool ChainHolds(UniqueFd start, const DirHandle& dir) {
  UniqueFd at = std::move(start);
  for (int depth = 0; at && depth < 4096; ++depth) {
    struct stat st;
    if (fstat(at.get(), &st) != 0) return false;
    if (DirHandleAccess::Is(dir, st)) return true;
    UniqueFd up(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (!up || fstat(up.get(), &ust) != 0) return false;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // the root
    at = std::move(up);
  }
  return false;
}

}  // namespace

bool HoldsCurrentDirectory(System& sys, const DirHandle& dir) {
  if (!dir.is_open()) return false;
  int d = sys.current_drive;
  if (d >= 0 && d < 26 && !sys.drive_root[d].empty() && !sys.drive_cwd_lost[d]) {
    ResolvedPath cwd;
    if (ResolveDosPath(sys, DriveCwdPath(sys, d), &cwd) == kOk && cwd.exists) {
      UniqueFd fd(cwd.name.empty() ? cwd.parent.Dup().release()
                                   : openat(cwd.parent.get(), cwd.name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (ChainHolds(std::move(fd), dir)) return true;
    }
  }
  return ChainHolds(UniqueFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir);
}

}  // namespace dos
