#include "platform/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/dos.h"
#include "platform/internals.h"

namespace dos {
namespace {

// ".NAME." and six letters or digits, not yet taken.
std::string UniqueTempName(std::string_view base) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = "." + std::string(base) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

// Clears what a killed replace may have left at the fixed temporary's name `temp` for the file
// `base`: a directory holding at most `base` (or a file of that name, from an older layout),
// never followed. Anything else there is not this replace's to remove: kErrAccessDenied.
int ClearFixedTemporary(int dir_fd, const std::string& temp, const std::string& base) {
  struct stat st;
  if (::fstatat(dir_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? kOk : DosErrorFromErrno(errno, kErrAccessDenied);
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dir_fd, temp.c_str(), 0) == 0 ? kOk
                                                    : DosErrorFromErrno(errno, kErrAccessDenied);
  }
  {
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return DosErrorFromErrno(errno, kErrAccessDenied);
    struct stat inner;
    if (::fstatat(fd.get(), base.c_str(), &inner, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(inner.st_mode))
      ::unlinkat(fd.get(), base.c_str(), 0);
  }
  return ::unlinkat(dir_fd, temp.c_str(), AT_REMOVEDIR) == 0 ? kOk : kErrAccessDenied;
}

}  // namespace

HostReplacement::~HostReplacement() {
  if (!temp_dir_.fd_) return;
  // Dropped before the commit: the half-written file goes first, then its directory.
  out_.fd_.reset();
  if (!out_.keep_ && !out_.name_.empty()) ::unlinkat(temp_dir_.fd_.get(), out_.name_.c_str(), 0);
  out_.name_.clear();
  RemoveTempDirectory();
}

void HostReplacement::RemoveTempDirectory() {
  if (!temp_dir_.fd_) return;
  temp_dir_.fd_.reset();
  ::unlinkat(dir_.fd_.get(), TempName(base_).c_str(), AT_REMOVEDIR);
}

std::string HostReplacement::TempName(std::string_view base) {
  return "." + std::string(base) + ".pkztmp";
}

int HostReplacement::Begin(const std::string& path, const ReplaceOptions& options) {
  options_ = options;
  base_ = HostBaseName(path);
  bool through_links = options.links == ReplaceOptions::Links::kFollow;
  if (int rc = dir_.Open(HostParent(path), through_links); rc != kOk) return rc;

  // Read on the directory's descriptor without following: a link at the name is refused, so
  // whatever it leads to is never written, and the rename never turns the link into a file.
  struct stat st;
  bool exists = ::fstatat(dir_.fd_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return DosErrorFromErrno(errno, kErrFileNotFound);
  if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) return kErrAccessDenied;

  // A new file is made with 0666 less the umask; a replacing one starts private and takes the
  // old file's mode and owner before anything is written into it.
  unsigned mode = exists ? 0600 : 0666;
  int rc;
  if (options.temporary == ReplaceOptions::Temporary::kFixed) {
    const std::string temp = TempName(base_);
    rc = ClearFixedTemporary(dir_.fd_.get(), temp, base_);
    if (rc == kOk && ::mkdirat(dir_.fd_.get(), temp.c_str(), 0700) != 0)
      rc = DosErrorFromErrno(errno, kErrAccessDenied);
    if (rc == kOk) {
      temp_dir_.fd_.reset(
          ::openat(dir_.fd_.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!temp_dir_.fd_) {
        rc = DosErrorFromErrno(errno, kErrAccessDenied);
        ::unlinkat(dir_.fd_.get(), temp.c_str(), AT_REMOVEDIR);
      }
    }
    if (rc == kOk) rc = temp_dir_.CreateNew(base_, mode, &out_);
  } else {
    rc = kErrFileExists;
    for (int tries = 0; tries < 100 && rc == kErrFileExists; ++tries)
      rc = dir_.CreateNew(UniqueTempName(base_), mode, &out_);
  }
  if (rc != kOk || !exists) return rc;
  // Only root can give a file away: a file this user cannot hand back to its owner is left as
  // it is rather than changing hands.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(out_.fd_.get(), st.st_uid, st.st_gid) != 0)
    return kErrAccessDenied;
  if (::fchmod(out_.fd_.get(), st.st_mode & 07777) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  return kOk;
}

int HostReplacement::Commit() {
  if (options_.durability == ReplaceOptions::Durability::kSynced && ::fsync(out_.fd_.get()) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  if (!temp_dir_.fd_) {
    if (options_.placing == ReplaceOptions::Placing::kExchange) return dir_.Exchange(&out_, base_);
    return dir_.Commit(&out_, base_);
  }
  // Out of the fixed temporary's directory into the file's place, the directory then removed.
  if (int rc = out_.Finish(); rc != kOk) return rc;
  const char* name = base_.c_str();
  bool placed = false;
  if (options_.placing == ReplaceOptions::Placing::kExchange) {
    // The old file goes into the temporary's directory, and is removed there.
    if (::renameat2(temp_dir_.fd_.get(), name, dir_.fd_.get(), name, RENAME_EXCHANGE) == 0) {
      ::unlinkat(temp_dir_.fd_.get(), name, 0);
      placed = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
      return DosErrorFromErrno(errno, kErrFileNotFound);
    }
  }
  if (!placed && ::renameat(temp_dir_.fd_.get(), name, dir_.fd_.get(), name) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  out_.keep_ = true;
  out_.name_.clear();
  RemoveTempDirectory();
  return kOk;
}

int ReplaceHostFile(const std::string& path, std::string_view data) {
  HostReplacement replacement;
  int rc = replacement.Begin(path);
  if (rc == kOk) rc = replacement.out().Write(data);
  return rc == kOk ? replacement.Commit() : rc;
}

}  // namespace dos
