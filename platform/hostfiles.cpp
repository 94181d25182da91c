#include "platform/hostfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/dos.h"
#include "platform/exec.h"

namespace dos {
namespace {

int ErrorOf(int err) {
  return DosErrorFromErrno(err, kErrFileNotFound);
}

int WriteAll(int fd, std::string_view data) {
  // A write may take only part: if 4 of 10 bytes go out, the remaining 6 are tried next. A result
  // of 0 counts as a fault, or the loop could spin forever.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? ErrorOf(errno) : kErrWriteFault;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return kOk;
}

// Writes, syncs and closes a freshly created file; removes it on any failure.
int FillNewFile(UniqueFd fd, const std::string& path, std::string_view data) {
  int err = WriteAll(fd.get(), data);
  if (err == kOk && ::fsync(fd.get()) != 0) err = ErrorOf(errno);
  if (fd.close() != 0 && err == kOk) err = ErrorOf(errno);
  if (err != kOk) ::unlink(path.c_str());
  return err;
}

}  // namespace

int MakeHostDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return kErrPathNotFound;
  std::size_t pos = 0;
  for (;;) {
    // For "/a/b" the parts are "" (skipped), "/a" and "/a/b". An existing part is accepted if
    // stat, which follows links, finds a directory.
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    if (!part.empty()) {
      if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return ErrorOf(errno);
      struct stat st;
      if (::stat(part.c_str(), &st) != 0) return ErrorOf(errno);
      if (!S_ISDIR(st.st_mode)) return kErrAccessDenied;
    }
    if (slash == std::string::npos) return kOk;
    pos = slash + 1;
  }
}

int CreateHostFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return ErrorOf(errno);
  return FillNewFile(std::move(fd), path, data);
}

int UnnamedTemporaryFile(UniqueFd* fd) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  UniqueFd made(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600));
  if (!made && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/upsieve-part-XXXXXX";
    made = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (made) ::unlink(name.c_str());
  }
  if (!made) return ErrorOf(errno);
  *fd = std::move(made);
  return kOk;
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorOf(errno);
    if (n == 0) return kErrWriteFault;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return kOk;
}

int ReadHostFile(const std::string& path, std::string* out) {
  out->clear();
  // Without blocking and never a controlling terminal: whatever stands at the name is
  // opened harmlessly and read only when it is a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return ErrorOf(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrAccessDenied;
  char buffer[65536];
  int err = kOk;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = kErrReadFault;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  return err;
}

int ReadHostFileLines(const std::string& path, std::size_t max_line,
                      const std::function<bool(std::string_view)>& line) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return ErrorOf(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrAccessDenied;
  char buffer[65536];
  std::string pending;
  bool overlong = false;  // the rest of a line past max_line is being passed over
  auto end_line = [&]() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    bool more = line(pending);
    pending.clear();
    overlong = false;
    return more;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrReadFault;
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (!overlong) {
        std::size_t room = max_line > pending.size() ? max_line - pending.size() : 0;
        pending.append(part.substr(0, room));
        overlong = part.size() > room;
      }
      if (lf == std::string_view::npos) break;
      if (!end_line()) return kOk;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty() || overlong) end_line();
  return kOk;
}

int RemoveHostFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return kOk;
  return ErrorOf(errno);
}

int CheckHostFileWritable(const std::string& path) {
  // A link is never written through, so a linked file is refused here as its replace would be.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrorOf(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return kErrAccessDenied;
  return kOk;
}

int CheckHostFileReadable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return ErrorOf(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrorOf(errno);
  return S_ISREG(st.st_mode) ? kOk : kErrAccessDenied;
}

bool IsHostDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int CheckHostDirectoryWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno, kErrPathNotFound);
  if (!S_ISDIR(st.st_mode)) return kErrPathNotFound;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return ErrorOf(errno);
  return kOk;
}

ProcessLimits CurrentProcessLimits() {
  ProcessLimits limits;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    limits.descriptors = limit.rlim_cur;
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    limits.processes = limit.rlim_cur;
  return limits;
}

HostLock::~HostLock() {
  Unlock();
}

void HostLock::ShareWithChildren() {
  if (!fd_) return;
  dos::ShareWithChildren(fd_.get());
  shared_ = true;
}

void HostLock::Unlock() {
  if (shared_) dos::ShareWithChildren(-1);
  shared_ = false;
  fd_.reset();  // closing lets go of the lock (children started meanwhile aside)
}

namespace {

int LockOpened(UniqueFd fd, UniqueFd* held, const std::function<void()>& waiting = {}) {
  if (!fd) return ErrorOf(errno);
  if (waiting) {
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      *held = std::move(fd);
      return kOk;
    }
    if (errno == EWOULDBLOCK) waiting();
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ErrorOf(errno);
  }
  *held = std::move(fd);
  return kOk;
}

}  // namespace

int HostLock::LockDirectory(const std::string& path, const std::function<void()>& waiting) {
  if (fd_) return kOk;
  return LockOpened(UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), &fd_,
                    waiting);
}

int HostLock::Lock(const std::string& path) {
  if (fd_) return kOk;
  return LockOpened(
      UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644)),
      &fd_);
}

int ResolveSysopPath(const std::string& path, std::string* real) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *real = path;
    return kOk;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return ErrorOf(errno);
  *real = resolved;
  std::free(resolved);
  return kOk;
}

int HostLock::LockFile(const std::string& path) {
  if (fd_) return kOk;
  for (int tries = 0; tries < 100; ++tries) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return errno == ELOOP ? kErrAccessDenied : ErrorOf(errno);
    UniqueFd held;
    if (int rc = LockOpened(std::move(fd), &held); rc != kOk) return rc;
    struct stat locked;
    struct stat named;
    if (::fstat(held.get(), &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      fd_ = std::move(held);
      return kOk;
    }
  }
  return kErrAccessDenied;
}

int MoveHostFileNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return kOk;
  // Only a kernel or file system without RENAME_NOREPLACE leads to the link fallback; a taken name
  // returns its error here.
  if (errno != EINVAL && errno != ENOSYS) return ErrorOf(errno);
  // A link fails when the name is taken, so nothing is ever replaced this way either.
  if (::link(from.c_str(), to.c_str()) != 0) return ErrorOf(errno);
  ::unlink(from.c_str());
  return kOk;
}

int IdentifyHostFile(const std::string& path, FileIdentity* identity) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? kErrAccessDenied : ErrorOf(errno);
  return IdentifyFile(fd.get(), identity);
}

void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int AppendHostLine(const std::string& path, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno == ELOOP ? kErrAccessDenied : ErrorOf(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrAccessDenied;
  ssize_t n;
  while ((n = ::write(fd.get(), line.data(), line.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) return ErrorOf(errno);
  if (static_cast<std::size_t>(n) != line.size()) return kErrWriteFault;
  return kOk;
}

std::string HostName() {
  char name[256] = {};
  // The last byte stays zero, so a cut-off name still ends.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

namespace {

// Nobody but this user (or root) can change what the directory at `path` holds.
bool DirectoryIsPrivate(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Opens `dir` when it and every directory above it are private (see ReadPrivateFile).
int OpenPrivateDirectory(const std::string& dir, UniqueFd* fd) {
  if (dir.empty() || dir[0] != '/') return kErrAccessDenied;
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    struct stat st;
    if (::stat(dir.substr(0, slash).c_str(), &st) != 0) return ErrorOf(errno);
    if (!DirectoryIsPrivate(st)) return kErrAccessDenied;
  }
  struct stat root;
  if (::stat("/", &root) != 0 || !DirectoryIsPrivate(root)) return kErrAccessDenied;
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return errno == ELOOP || errno == ENOTDIR ? kErrAccessDenied : ErrorOf(errno);
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return ErrorOf(errno);
  if (!DirectoryIsPrivate(st) || (st.st_mode & 022) != 0 || st.st_uid != ::geteuid()) {
    return kErrAccessDenied;
  }
  *fd = std::move(opened);
  return kOk;
}

}  // namespace

int ReadPrivateFile(const std::string& dir, const std::string& name, std::size_t limit,
                    std::string* out) {
  out->clear();
  UniqueFd at;
  if (int rc = OpenPrivateDirectory(dir, &at); rc != kOk) return rc;
  UniqueFd fd(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? kErrAccessDenied : ErrorOf(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrorOf(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return kErrAccessDenied;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrReadFault;
    if (n == 0) return kOk;
    if (out->size() + static_cast<std::size_t>(n) > limit) return kErrAccessDenied;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

int WritePrivateFile(const std::string& dir, const std::string& name, std::string_view data) {
  std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) ::mkdir(dir.substr(0, slash).c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  UniqueFd at;
  if (int rc = OpenPrivateDirectory(dir, &at); rc != kOk) return rc;
  std::string temporary = name + "." + std::to_string(::getpid()) + ".new";
  ::unlinkat(at.get(), temporary.c_str(), 0);
  UniqueFd fd(::openat(at.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return ErrorOf(errno);
  int rc = WriteAll(fd.get(), data.data(), data.size());
  if (rc == kOk && fd.close() != 0) rc = ErrorOf(errno);
  if (rc == kOk && ::renameat(at.get(), temporary.c_str(), at.get(), name.c_str()) != 0) {
    rc = ErrorOf(errno);
  }
  if (rc != kOk) ::unlinkat(at.get(), temporary.c_str(), 0);
  return rc;
}

std::size_t FreeDescriptors() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  std::size_t open = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    // Without /proc: the descriptors below the limit that are in use, each asked for.
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 65536; ++fd) {
      if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  } else {
    while (const dirent* e = readdir(dir)) open += e->d_name[0] != '.';
    closedir(dir);
    --open;  // the listing's own
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

}  // namespace dos
