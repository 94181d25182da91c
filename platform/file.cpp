// Files by DOS name, with the I/O status of a DOS program.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/internals.h"
#include "platform/replace.h"

namespace dos {
namespace {

// DOS reaches the NUL device by that name in any directory, with any extension.
bool IsNulDevice(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/:");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view base = last.substr(0, last.find('.'));
  return ToUpper(base) == "NUL";
}

bool Writes(FileMode mode) {
  return mode != FileMode::kRead;
}

int OpenFlags(FileMode mode) {
  switch (mode) {
    case FileMode::kRead:
      return O_RDONLY;
    case FileMode::kCreate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case FileMode::kAppend:
      return O_WRONLY | O_CREAT | O_APPEND;
    case FileMode::kReadWrite:
      return O_RDWR;
    case FileMode::kOpenOrCreate:
      return O_WRONLY | O_CREAT;
  }
  return O_RDONLY;
}

int Fail(System& sys, int code) {
  sys.io_status = code;
  return code;
}

}  // namespace

File::~File() = default;

File::File(File&& other) noexcept
    : sys_(other.sys_),
      fd_(std::move(other.fd_)),
      created_(std::exchange(other.created_, false)),
      host_path_(std::move(other.host_path_)),
      created_dev_(other.created_dev_),
      created_ino_(other.created_ino_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    sys_ = other.sys_;
    fd_ = std::move(other.fd_);
    created_ = std::exchange(other.created_, false);
    host_path_ = std::move(other.host_path_);
    created_dev_ = other.created_dev_;
    created_ino_ = other.created_ino_;
  }
  return *this;
}

int File::Open(System& sys, std::string_view path, FileMode mode) {
  sys_ = &sys;
  if (IsNulDevice(path)) {
    // NUL is there in every directory that exists, and only there.
    ResolvedPath where;
    int rc = ResolveDosPath(sys, path, &where);
    if (rc != kOk && rc != kErrAccessDenied) return Fail(sys, rc);
    created_ = false;
    host_path_.clear();
    fd_.reset();  // before the open, so its errno is the one reported
    fd_.reset(::open("/dev/null", (Writes(mode) ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd_) return Fail(sys, DosErrorFromErrno(errno, kErrFileNotFound));
    return kOk;
  }
  ResolvedPath resolved;
  int rc = ResolveDosPath(sys, path, &resolved);
  if (rc != kOk) return Fail(sys, rc);
  created_ = false;
  host_path_.clear();
  fd_.reset();
  if (resolved.name.empty()) return Fail(sys, kErrAccessDenied);  // a drive's root
  if (!resolved.exists) {
    // The DOS name reaches nothing, so the host entry is made under it; one already there
    // under that spelling is shown by another name (a case twin's alias) and is not this one.
    if (!Writes(mode) || mode == FileMode::kReadWrite) return Fail(sys, kErrFileNotFound);
    struct stat st;
    if (fstatat(resolved.parent.get(), resolved.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return Fail(sys, kErrAccessDenied);
  }
  // Relative to the directory the path was resolved to: no component is looked up again.
  rc = OpenIn(sys, resolved.parent.get(), resolved.name, resolved.host(), mode);
  if (rc == kOk && created_) ClaimCreatedName(sys, resolved.parent.get(), resolved.name);
  return rc;
}

int File::OpenHost(System& sys, const std::string& host_path, FileMode mode) {
  sys_ = &sys;
  created_ = false;
  host_path_.clear();
  fd_.reset();
  std::string parent = HostParent(host_path);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(sys, DosErrorFromErrno(errno, kErrPathNotFound));
  return OpenIn(sys, dir.get(), HostBaseName(host_path), host_path, mode);
}

int File::OpenIn(System& sys, int dirfd, const std::string& name, const std::string& host_path,
                 FileMode mode) {
  struct stat st;
  bool exists = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    // Only regular files: a FIFO or a device would block the program or hand it a line
    // that is not a file, and DOS has no such thing behind a file name. A symbolic link is
    // refused, never written or read through (a dangling one is not made into a file).
    if (!S_ISREG(st.st_mode)) return Fail(sys, kErrAccessDenied);
    // DOS refuses to write a read-only file even where the host (as root) would not.
    if (Writes(mode) && (st.st_mode & S_IWUSR) == 0) return Fail(sys, kErrAccessDenied);
  }
  // Non-blocking and never a controlling terminal, so whatever is swapped in between the
  // check and the open is opened harmlessly and then refused below.
  int flags = OpenFlags(mode) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  bool creates = !exists && (flags & O_CREAT) != 0;
  if (creates) flags |= O_EXCL;  // so created() is certain
  UniqueFd fd(::openat(dirfd, name.c_str(), flags, 0666));
  int err = errno;
  if (creates && !fd && err == EEXIST) {  // made by someone else a moment ago: open it
    creates = false;
    fd.reset(::openat(dirfd, name.c_str(), flags & ~(O_CREAT | O_EXCL), 0666));
    err = errno;
  }
  if (!fd) {
    int code = DosErrorFromErrno(err, kErrFileNotFound);
    if (err == ENXIO) code = kErrAccessDenied;  // a FIFO without a reader
    return Fail(sys, code);
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return Fail(sys, kErrAccessDenied);
  }
  fd_ = std::move(fd);
  created_ = creates;
  if (creates) {
    host_path_ = host_path;
    created_dev_ = st.st_dev;
    created_ino_ = st.st_ino;
  }
  return kOk;
}

void File::AdoptHost(UniqueFd fd) {
  fd_ = std::move(fd);
}

UniqueFd File::ReleaseHandle() {
  return std::move(fd_);
}

long File::Read(void* buffer, std::size_t size) {
  if (!fd_) {
    if (sys_) sys_->io_status = kErrInvalidHandle;
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (sys_) sys_->io_status = errno == EBADF ? kErrAccessDenied : kErrReadFault;
    return -1;
  }
}

int File::Write(std::string_view data) {
  if (!fd_) {
    if (sys_) sys_->io_status = kErrInvalidHandle;
    return kErrInvalidHandle;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno == EBADF ? kErrAccessDenied : kErrWriteFault;
      if (sys_) sys_->io_status = code;
      return code;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return kOk;
}

int File::Close() {
  if (fd_.close() != 0 && errno != EINTR) {
    if (sys_) sys_->io_status = kErrWriteFault;
    return kErrWriteFault;
  }
  return kOk;
}

int File::Truncate() {
  if (!fd_) {
    if (sys_) sys_->io_status = kErrInvalidHandle;
    return kErrInvalidHandle;
  }
  if (::ftruncate(fd_.get(), 0) != 0) {
    int code = DosErrorFromErrno(errno, kErrWriteFault);
    if (sys_) sys_->io_status = code;
    return code;
  }
  return kOk;
}

bool File::SameFileAs(const File& other) const {
  struct stat a;
  struct stat b;
  return fd_ && other.fd_ && fstat(fd_.get(), &a) == 0 && fstat(other.fd_.get(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int File::RemoveCreated() {
  Close();
  if (!created_ || sys_ == nullptr) return kErrAccessDenied;
  created_ = false;
  std::string path = std::move(host_path_);
  host_path_.clear();
  struct stat now;
  if (lstat(path.c_str(), &now) != 0 || now.st_dev != created_dev_ || now.st_ino != created_ino_)
    return kErrFileNotFound;  // the name has gone or names something else by now: leave it
  return ::unlink(path.c_str()) == 0 ? kOk : DosErrorFromErrno(errno, kErrAccessDenied);
}

int ReadWholeFile(System& sys, std::string_view path, std::string* out) {
  File file;
  int rc = file.Open(sys, path, FileMode::kRead);
  if (rc != kOk) return rc;
  std::string data;
  std::vector<char> buf(65536);
  for (;;) {
    long n = file.Read(buf.data(), buf.size());
    if (n < 0) return sys.io_status;
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  file.Close();
  *out = std::move(data);
  return kOk;
}

int WriteFileAtomically(System& sys, std::string_view path, std::string_view data) {
  if (IsNulDevice(path)) return kOk;
  ResolvedPath resolved;
  int rc = ResolveDosPath(sys, path, &resolved);
  if (rc != kOk) return Fail(sys, rc);
  if (resolved.name.empty()) return Fail(sys, kErrAccessDenied);  // a drive's root
  struct stat st;
  if (!resolved.exists &&
      fstatat(resolved.parent.get(), resolved.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(sys, kErrAccessDenied);  // shown under another name: not this one
  }
  rc = ReplaceHostFile(resolved.host(), data);
  if (rc != kOk) return Fail(sys, rc);
  if (!resolved.exists) ClaimCreatedName(sys, resolved.parent.get(), resolved.name);
  return kOk;
}

int OpenFoundEntry(System& sys, const DTA& dta, File* file) {
  UniqueFd fd;
  int rc = OpenLastFound(sys, dta, &fd);
  if (rc != kOk) return Fail(sys, rc);
  file->AdoptHost(std::move(fd));
  return kOk;
}

}  // namespace dos
