#include "platform/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/dos.h"
#include "platform/internals.h"

namespace dos {
namespace {

constexpr char kTempMark[] = ".replacing.";
constexpr std::size_t kTempRandom = 6;
constexpr char kTempChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// What a killed replace leaves in its directory: the new file, and after an exchange the old.
constexpr std::size_t kMostLeft = 2;

// True when `name` has the shape of a temporary directory's name: ".", a file's name, the
// mark and six letters or digits.
bool IsTempName(const std::string& name) {
  const std::size_t mark = sizeof kTempMark - 1;
  if (name.size() < 2 + mark + kTempRandom || name[0] != '.') return false;
  std::size_t at = name.size() - kTempRandom - mark;
  if (name.compare(at, mark, kTempMark) != 0) return false;
  for (std::size_t i = name.size() - kTempRandom; i < name.size(); ++i) {
    if (std::strchr(kTempChars, name[i]) == nullptr || name[i] == '\0') return false;
  }
  return true;
}

// The names in the directory open as `fd`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  UniqueFd listing(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!listing) return names;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return names;
  listing.release();  // closedir closes it
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the temporary directory `name` of `dir_fd` when it is a killed replace's: a real
// directory of this user, locked by no live replace, holding at most kMostLeft plain files.
// Anything else of that name is left as it is; it is not this layer's to judge.
void RemoveIfLeftover(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid())
    return;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat held;
  if (::fstat(fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) return;
  std::vector<std::string> inside = NamesIn(fd.get());
  if (inside.size() > kMostLeft) return;
  for (const std::string& file : inside) {
    struct stat f;
    if (::fstatat(fd.get(), file.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(f.st_mode))
      return;
  }
  for (const std::string& file : inside) ::unlinkat(fd.get(), file.c_str(), 0);
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

void RemoveLeftoversIn(int dir_fd) {
  for (const std::string& name : NamesIn(dir_fd)) {
    if (IsTempName(name)) RemoveIfLeftover(dir_fd, name);
  }
}

}  // namespace

int RemoveLeftoverReplacements(const std::string& dir_path) {
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return DosErrorFromErrno(errno, kErrPathNotFound);
  RemoveLeftoversIn(dir.get());
  return kOk;
}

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
  ::unlinkat(dir_.fd_.get(), temp_name_.c_str(), AT_REMOVEDIR);
  temp_dir_.fd_.reset();  // and with it the lock
}

std::string HostReplacement::TempPrefix(std::string_view base) {
  return "." + std::string(base) + kTempMark;
}

int HostReplacement::MakeTempDirectory() {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = TempPrefix(base_);
    for (std::size_t i = 0; i < kTempRandom; ++i)
      name += kTempChars[random() % (sizeof kTempChars - 1)];
    // Made exclusively: a name already taken, by anyone, is never used.
    if (::mkdirat(dir_.fd_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return DosErrorFromErrno(errno, kErrAccessDenied);
    }
    UniqueFd fd(
        ::openat(dir_.fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    // Another replace's clearing may take the new directory before it is locked here: the lock
    // then waits for that clearing, and a directory gone meanwhile is made anew.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd.get(), &held) != 0 || held.st_nlink == 0 ||
        ::fstatat(dir_.fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev)
      continue;
    temp_dir_.fd_ = std::move(fd);
    temp_name_ = std::move(name);
    return kOk;
  }
  return kErrAccessDenied;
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

  RemoveLeftoversIn(dir_.fd_.get());
  // A new file is made with 0666 less the umask; a replacing one starts private and takes the
  // old file's mode and owner before anything is written into it.
  unsigned mode = exists ? 0600 : 0666;
  int rc = MakeTempDirectory();
  if (rc == kOk) rc = temp_dir_.CreateNew(base_, mode, &out_);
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
  // Out of the temporary's directory into the file's place, the directory then removed.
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

namespace {

bool IsFileThatWasRead(int dir_fd, const std::string& name, const FileIdentity& read) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  FileIdentity out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The exchange itself moves the change time on; the modification time moves only on a write.
  return SameFileUnwritten(out, read);
}

}  // namespace

int HostReplacement::CommitOver(const FileIdentity& read, FileIdentity* placed) {
  if (options_.durability == ReplaceOptions::Durability::kSynced && ::fsync(out_.fd_.get()) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  // The new file's identity is taken while it is still private, and its descriptor kept, so
  // the identity given back is of this file whatever is done to the name afterwards.
  FileIdentity made;
  if (int rc = IdentifyFile(out_.fd_.get(), &made); rc != kOk) return rc;
  UniqueFd made_fd(::fcntl(out_.fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!made_fd) return DosErrorFromErrno(errno, kErrTooManyOpenFiles);
  if (int rc = out_.Finish(); rc != kOk) return rc;
  const int temp_fd = out_.dir_fd_;
  const std::string temp = out_.name_;
  const int place_fd = dir_.fd_.get();
  const char* name = base_.c_str();

  if (::renameat2(temp_fd, temp.c_str(), place_fd, name, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return kErrSharingViolation;  // the file read is gone from its place
    if (errno != EINVAL && errno != ENOSYS) return DosErrorFromErrno(errno, kErrFileNotFound);
    // A file system that cannot exchange: the place is looked at just before the rename.
    if (!IsFileThatWasRead(place_fd, base_, read)) return kErrSharingViolation;
    if (::renameat(temp_fd, temp.c_str(), place_fd, name) != 0)
      return DosErrorFromErrno(errno, kErrFileNotFound);
  } else if (!IsFileThatWasRead(temp_fd, temp, read)) {
    // Someone else's file was at the name: it goes back there. What comes back to the
    // temporary's name is removed only when it is the file written here.
    ::renameat2(temp_fd, temp.c_str(), place_fd, name, RENAME_EXCHANGE);
    struct stat st;
    bool ours = ::fstatat(temp_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<std::uint64_t>(st.st_dev) == made.device &&
                static_cast<std::uint64_t>(st.st_ino) == made.inode;
    if (!ours) out_.keep_ = true;
    return kErrSharingViolation;
  } else {
    ::unlinkat(temp_fd, temp.c_str(), 0);
  }
  out_.keep_ = true;
  out_.name_.clear();
  RemoveTempDirectory();
  if (int rc = StatIdentity(made_fd.get(), placed); rc != kOk) return rc;
  placed->sha256 = made.sha256;
  return kOk;
}

int ReplaceHostFile(const std::string& path, std::string_view data) {
  HostReplacement replacement;
  int rc = replacement.Begin(path);
  if (rc == kOk) rc = replacement.out().Write(data);
  return rc == kOk ? replacement.Commit() : rc;
}

}  // namespace dos
