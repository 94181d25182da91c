#include "platform/archive_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/identity.h"

namespace dos {
namespace {

int ErrorOf(int err) {
  return DosErrorFromErrno(err, kErrFileNotFound);
}

}  // namespace

HostReader::~HostReader() = default;

int HostReader::Open(const std::string& path) {
  fd_.reset();
  fd_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) return errno == ELOOP ? kErrAccessDenied : ErrorOf(errno);
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_.reset();
    return kErrAccessDenied;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  mode_ = st.st_mode & 07777;
  owner_ = st.st_uid;
  group_ = st.st_gid;
  mtime_ = static_cast<std::int64_t>(st.st_mtime);
  return kOk;
}

int HostReader::Identity(FileIdentity* identity) const {
  return StatIdentity(fd_.get(), identity);
}

bool HostReader::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t r = ::pread(fd_.get(), p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool HostReader::read_only() const {
  return (mode_ & S_IWUSR) == 0;
}

HostWriter::~HostWriter() {
  fd_.reset();
  if (!keep_ && dir_fd_ >= 0 && !name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

int HostWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? ErrorOf(errno) : kErrWriteFault;
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return kOk;
}

int HostWriter::WriteAt(std::uint64_t offset, std::string_view data) {
  if (offset > written_ || data.size() > written_ - offset) return kErrWriteFault;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? ErrorOf(errno) : kErrWriteFault;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return kOk;
}

bool HostWriter::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const {
  if (offset > written_ || n > written_ - offset) return false;
  char* to = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t r = ::pread(fd_.get(), to, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

int HostWriter::CopyFrom(const HostReader& in, std::uint64_t offset, std::uint64_t length) {
  loff_t from = static_cast<loff_t>(offset);
  // In the kernel only where source and target share their place in a page: otherwise it
  // copies more slowly than reading and writing does.
  constexpr std::uint64_t kPage = 4096;
  bool in_kernel = offset % kPage == written_ % kPage;
  while (in_kernel && length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    ssize_t n = ::copy_file_range(in.fd_.get(), &from, fd_.get(), nullptr, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here, or a short source: copied by hand below
    length -= static_cast<std::uint64_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer;
  while (length > 0) {
    if (buffer.empty()) buffer.resize(1 << 20);
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t r = ::pread(in.fd_.get(), buffer.data(), chunk, from);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kErrReadFault;
    int rc = Write(std::string_view(buffer.data(), static_cast<std::size_t>(r)));
    if (rc != kOk) return rc;
    from += r;
    length -= static_cast<std::uint64_t>(r);
  }
  return kOk;
}

int HostWriter::Finish() {
  return fd_.close() == 0 ? kOk : ErrorOf(errno);
}

HostDirectory::~HostDirectory() = default;

int HostDirectory::Open(const std::string& path, bool through_links) {
  fd_.reset();
  fd_.reset(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_links ? 0 : O_NOFOLLOW)));
  return fd_ ? kOk : DosErrorFromErrno(errno, kErrPathNotFound);
}

int HostDirectory::Room(DirectoryRoom* room) const {
  struct statvfs vfs;
  if (::fstatvfs(fd_.get(), &vfs) != 0) return ErrorOf(errno);
  room->block = vfs.f_frsize ? vfs.f_frsize : 1;
  room->bytes = static_cast<std::uint64_t>(vfs.f_bavail) * room->block;
  room->files = vfs.f_files == 0 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(vfs.f_favail);
  return kOk;
}

int HostDirectory::Create(const std::string& name, HostWriter* out) {
  return CreateReplacing(name, 0666, out);
}

int HostDirectory::CreateReplacing(const std::string& name, unsigned mode, HostWriter* out) {
  struct stat st;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(fd_.get(), name.c_str(), 0);
  return CreateNew(name, mode, out);
}

int HostDirectory::CreateNew(const std::string& name, unsigned mode, HostWriter* out) {
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  if (!fd) return ErrorOf(errno);
  out->dir_fd_ = fd_.get();
  out->fd_ = std::move(fd);
  out->name_ = name;
  out->written_ = 0;
  out->keep_ = false;
  return kOk;
}

int HostDirectory::Commit(HostWriter* out, const std::string& name) {
  int rc = out->Finish();
  if (rc != kOk) return rc;
  if (::renameat(fd_.get(), out->name_.c_str(), fd_.get(), name.c_str()) != 0)
    return ErrorOf(errno);
  out->keep_ = true;
  return kOk;
}

int HostDirectory::Exchange(HostWriter* out, const std::string& name) {
  int rc = out->Finish();
  if (rc != kOk) return rc;
  // Swapping the names is as atomic as a rename over the file, but ext4 does not flush the new
  // file's data first, as it does for a rename that replaces one: that flush costs more than
  // writing the archive. The old archive then goes under the temporary's name.
  if (::renameat2(fd_.get(), out->name_.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(fd_.get(), out->name_.c_str(), 0);
    out->keep_ = true;
    return kOk;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return ErrorOf(errno);
  return Commit(out, name);
}

}  // namespace dos
