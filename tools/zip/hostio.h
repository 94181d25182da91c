// Host file access for the archive front-ends, on descriptors: the archive opened once and read
// by offset, the target directory of an extraction opened once and written relative to it, and
// the replacement of an archive through one fixed temporary beside it. Results are "" or a short
// error text, since every caller prints it next to a name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/zip/zipformat.h"

namespace zipfront {

// A regular file opened for reading (never through a final symbolic link, never blocking on a
// FIFO or device), read by offset.
class HostFile : public ByteSource {
 public:
  HostFile() = default;
  ~HostFile() override;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Opens `path`; "" or why not ("no such file", "not a regular file", ...).
  std::string Open(const std::string& path);
  std::uint64_t size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override;
  // No write permission for its owner: DOS's read-only attribute.
  bool read_only() const;
  mode_t mode() const { return mode_; }
  uid_t owner() const { return owner_; }
  gid_t group() const { return group_; }
  int fd() const { return fd_; }
  std::int64_t mtime() const { return mtime_; }  // seconds since 1970

 private:
  int fd_ = -1;
  std::int64_t mtime_ = 0;
  std::uint64_t size_ = 0;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

// A file being written; removed again unless Keep() is called.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::string Write(std::string_view data);
  // Copies `length` bytes of `in` from `offset` (in the kernel where it can).
  std::string CopyFrom(const HostFile& in, std::uint64_t offset, std::uint64_t length);
  std::uint64_t written() const { return written_; }

 private:
  friend class TargetDirectory;
  friend class Replacement;
  int dir_fd_ = -1;  // not owned
  int fd_ = -1;
  std::string name_;  // in dir_fd_
  std::uint64_t written_ = 0;
  bool keep_ = false;
  std::string Finish();  // closes; "" or the error
};

// Room left for new files in a directory.
struct DirectoryRoom {
  std::uint64_t bytes = 0;  // available to this user
  std::uint64_t files = 0;  // inodes available; UINT64_MAX when the file system has no count
  std::uint64_t block = 1;  // allocation unit
};

// A directory opened once (a symbolic link is refused), into which files are written.
class TargetDirectory {
 public:
  TargetDirectory() = default;
  ~TargetDirectory();
  TargetDirectory(const TargetDirectory&) = delete;
  TargetDirectory& operator=(const TargetDirectory&) = delete;

  std::string Open(const std::string& path);
  std::string Room(DirectoryRoom* room) const;
  // Creates `name` anew (a file or link of that name is removed first, never followed).
  std::string Create(const std::string& name, OutputFile* out);
  // Closes `out` and renames it to `name`, replacing a file of that name.
  std::string Commit(OutputFile* out, const std::string& name);
  // The same, by exchanging the two names and removing the old file (a plain rename where the
  // file system cannot exchange or nothing is at `name`).
  std::string Exchange(OutputFile* out, const std::string& name);
  void Remove(const std::string& name);

 private:
  int fd_ = -1;
};

// Replaces an archive: what is written goes into one fixed temporary beside it, which Commit()
// renames over the archive with the archive's mode and owner. A temporary left by a killed run
// has the same name and is removed at Begin(); nothing else beside the archive is touched.
class Replacement {
 public:
  // The fixed temporary's name for an archive named `base`.
  static std::string TempName(std::string_view base);

  // Opens the archive's directory and creates the temporary.
  std::string Begin(const std::string& archive_path);
  OutputFile& out() { return out_; }
  // Renames the finished temporary over the archive; `like` gives mode and owner (null for a
  // new archive: mode 0666 less the umask).
  std::string Commit(const HostFile* like);

 private:
  TargetDirectory dir_;
  std::string base_;
  OutputFile out_;
};

}  // namespace zipfront
