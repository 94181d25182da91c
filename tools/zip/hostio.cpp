/*
 * Reads an archive through a HostFile and builds its successor in a temporary beside it, working
 * on POSIX descriptors. Replacement ties the parts together: Begin opens the directory and creates
 * the temporary, the OutputFile is then filled by Write and CopyFrom, and Commit gives it the old
 * owner and mode and swaps it into place. Until that succeeds, the OutputFile destructor unlinks
 * the temporary. It does so through a descriptor borrowed from the TargetDirectory, which
 * therefore has to outlive it. Errors travel as text, with "" for success.
 */
#include "tools/zip/hostio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace zipfront {
namespace {

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT:
      return "no such file";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case EACCES:
    case EPERM:
      return "access denied";
    case ELOOP:
      return "is a symbolic link";
    case ENAMETOOLONG:
      return "name too long";
    default:
      return std::strerror(err);
  }
}

// A write may take fewer bytes than offered, so the loop goes on with the rest; a call interrupted
// by a signal is simply repeated.
std::string WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoText(errno);
    if (w == 0) return "write failed";
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return "";
}

}  // namespace

HostFile::~HostFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HostFile::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK keeps
  // it from waiting for a writer on a named pipe. The type is then checked on the open descriptor,
  // so it describes the very file that will be read.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return ErrnoText(errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  mode_ = st.st_mode & 07777;
  owner_ = st.st_uid;
  group_ = st.st_gid;
  mtime_ = static_cast<std::int64_t>(st.st_mtime);
  return "";
}

// All or nothing: reaching the end of the file early counts as failure, though the buffer may be
// partly filled by then. The file position is not used or moved.
bool HostFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Looks at the owner's write bit alone, whoever runs the program: mode 0464 counts as read-only
// although the group may write.
bool HostFile::read_only() const {
  return (mode_ & S_IWUSR) == 0;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_ && dir_fd_ >= 0 && !name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

std::string OutputFile::Write(std::string_view data) {
  std::string error = WriteAll(fd_, data.data(), data.size());
  if (error.empty()) written_ += data.size();
  return error;
}

std::string OutputFile::CopyFrom(const HostFile& in, std::uint64_t offset, std::uint64_t length) {
  // The kernel advances this offset as it copies, while the output side uses its own file
  // position. The loop by hand can therefore take over at any point: if 1 MiB of 3 was copied, it
  // continues with the remaining 2.
  loff_t from = static_cast<loff_t>(offset);
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    ssize_t n = ::copy_file_range(in.fd(), &from, fd_, nullptr, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here, or a short source: copy by hand below
    length -= static_cast<std::uint64_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer;
  while (length > 0) {
    // The buffer is allocated only when the kernel copy left something to do.
    if (buffer.empty()) buffer.resize(1 << 20);
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t r = ::pread(in.fd(), buffer.data(), chunk, from);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "cannot read the archive: " + ErrnoText(errno);
    if (r == 0) return "the archive is shorter than its directory says";
    std::string error = Write(std::string_view(buffer.data(), static_cast<std::size_t>(r)));
    if (!error.empty()) return error;
    from += r;
    length -= static_cast<std::uint64_t>(r);
  }
  return "";
}

// Closing can bring out a write error that was held back, so the result is checked before the file
// gets its final name. The descriptor is forgotten even on failure, which keeps the destructor
// from closing it again; a second call returns "".
std::string OutputFile::Finish() {
  if (fd_ < 0) return "";
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? "" : ErrnoText(errno);
}

TargetDirectory::~TargetDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TargetDirectory::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link in the last place is refused just as a plain file is, so both give the same message.
  if (fd_ < 0) return errno == ENOTDIR || errno == ELOOP ? "no such directory" : ErrnoText(errno);
  return "";
}

std::string TargetDirectory::Room(DirectoryRoom* room) const {
  struct statvfs vfs;
  if (::fstatvfs(fd_, &vfs) != 0) return ErrnoText(errno);
  // The free count below is in units of this size, so 1000 free blocks of 4096 bytes make 4096000
  // bytes. The fallback of 1 keeps the block size from being zero.
  room->block = vfs.f_frsize ? vfs.f_frsize : 1;
  room->bytes = static_cast<std::uint64_t>(vfs.f_bavail) * room->block;
  // Some file systems have no fixed number of files and report 0 in total; that is taken as no
  // limit, not as full.
  room->files = vfs.f_files == 0 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(vfs.f_favail);
  return "";
}

std::string TargetDirectory::Create(const std::string& name, OutputFile* out) {
  struct stat st;
  // Clears a leftover of the same name, and for a link the link itself. A directory is left alone,
  // and the exclusive create below then fails on it.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(fd_, name.c_str(), 0);
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoText(errno);
  if (out->fd_ >= 0) ::close(out->fd_);
  out->dir_fd_ = fd_;
  out->fd_ = fd;
  out->name_ = name;
  out->written_ = 0;
  out->keep_ = false;
  return "";
}

std::string TargetDirectory::Commit(OutputFile* out, const std::string& name) {
  std::string error = out->Finish();
  if (!error.empty()) return error;
  // The file is closed first, so a late write error leaves the old file in place. If the rename
  // fails, keep_ is still false and the destructor removes the temporary.
  if (::renameat(fd_, out->name_.c_str(), fd_, name.c_str()) != 0) return ErrnoText(errno);
  out->keep_ = true;
  return "";
}

std::string TargetDirectory::Exchange(OutputFile* out, const std::string& name) {
  std::string error = out->Finish();
  if (!error.empty()) return error;
  // Swapping the names is as atomic as a rename over the file, but ext4 does not flush the new
  // file's data first, as it does for a rename that replaces one: that flush would cost more
  // than writing the archive. The old archive then goes under the temporary's name.
  if (::renameat2(fd_, out->name_.c_str(), fd_, name.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(fd_, out->name_.c_str(), 0);
    // The temporary's name is no longer this object's to remove.
    out->keep_ = true;
    return "";
  }
  // These codes mean that the kernel or file system cannot swap names, or that there is no file
  // yet to swap with; a plain rename serves in those cases.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return ErrnoText(errno);
  return Commit(out, name);
}

void TargetDirectory::Remove(const std::string& name) {
  ::unlinkat(fd_, name.c_str(), 0);
}

std::string Replacement::TempName(std::string_view base) {
  // Hidden, so the upload search never takes it for an upload.
  return "." + std::string(base) + ".pkztmp";
}

// Splits the path so that the temporary lies in the archive's own directory, as a rename cannot
// cross file systems. "/srv/a.zip" gives "/srv", "a.zip" gives ".", and "/a.zip" gives an empty
// part that becomes "/".
std::string Replacement::Begin(const std::string& archive_path) {
  std::size_t slash = archive_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : archive_path.substr(0, slash);
  if (dir.empty()) dir = "/";
  base_ = slash == std::string::npos ? archive_path : archive_path.substr(slash + 1);
  std::string error = dir_.Open(dir);
  if (error.empty()) error = dir_.Create(TempName(base_), &out_);
  return error.empty() ? "" : "cannot create the temporary " + TempName(base_) + ": " + error;
}

std::string Replacement::Commit(const HostFile* like) {
  if (like) {
    // Keep who owns the archive and who may read it; only root can give a file away.
    if (::fchown(out_.fd_, like->owner(), like->group()) != 0 && geteuid() == 0)
      return "cannot keep the archive's owner: " + ErrnoText(errno);
    // Has to follow the change of owner, which can clear the set-user and set-group bits.
    if (::fchmod(out_.fd_, like->mode()) != 0)
      return "cannot keep the archive's mode: " + ErrnoText(errno);
  }
  return dir_.Exchange(&out_, base_);
}

}  // namespace zipfront
