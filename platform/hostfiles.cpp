#include "platform/hostfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dos.h"

namespace dos {
namespace {

int ErrorOf(int err) {
  switch (err) {
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EEXIST:
      return kErrFileExists;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    case ENOSPC:
    case EIO:
    case EDQUOT:
      return kErrWriteFault;
    case ENAMETOOLONG:
      return kErrNameTooLong;
    default:
      return kErrAccessDenied;
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? ErrorOf(errno) : kErrWriteFault;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return kOk;
}

// Writes, syncs and closes a freshly created file; removes it on any failure.
int FillNewFile(int fd, const std::string& path, std::string_view data) {
  int err = WriteAll(fd, data);
  if (err == kOk && ::fsync(fd) != 0) err = ErrorOf(errno);
  if (::close(fd) != 0 && err == kOk) err = ErrorOf(errno);
  if (err != kOk) ::unlink(path.c_str());
  return err;
}

}  // namespace

int MakeHostDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return kErrPathNotFound;
  std::size_t pos = 0;
  for (;;) {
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return ErrorOf(errno);
  return FillNewFile(fd, path, data);
}

int ReadHostFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorOf(errno);
  char buffer[65536];
  int err = kOk;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = kErrReadFault;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

int ReplaceHostFile(const std::string& path, std::string_view data) {
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // One fixed temporary name: a run killed half way leaves at most this one file, which the
  // next run replaces.
  std::string temp = path + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrorOf(errno);
  ::fchmod(fd, mode);  // the umask must not narrow the file's own bits
  if (int err = FillNewFile(fd, temp, data); err != kOk) return err;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = ErrorOf(errno);
    ::unlink(temp.c_str());
    return err;
  }
  return kOk;
}

int RenameHostFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? kOk : ErrorOf(errno);
}

int RemoveHostFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? kOk : ErrorOf(errno);
}

HostLock::~HostLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

int HostLock::Lock(const std::string& path) {
  if (fd_ >= 0) return kOk;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorOf(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = ErrorOf(errno);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return kOk;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

}  // namespace dos
