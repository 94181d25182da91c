// Host files on descriptors, for the archive front-ends and the atomic replace (replace.h): a
// file opened once and read by offset, a directory opened once and written relative to it, and
// a file written there (data copied in the kernel where that is faster). All results are 0 or a
// DOS error, as elsewhere in the layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace dos {

struct FileIdentity;

// A regular file opened for reading (never through a final symbolic link, never blocking on a
// FIFO or device), read by offset.
class HostReader {
 public:
  HostReader() = default;
  ~HostReader();
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  // kErrFileNotFound when missing, kErrAccessDenied for anything but a regular file.
  int Open(const std::string& path);
  std::uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset`; false when they cannot all be read.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const;
  // No write permission for its owner: DOS's read-only attribute.
  bool read_only() const;
  mode_t mode() const { return mode_; }
  std::int64_t mtime() const { return mtime_; }  // seconds since 1970
  // The status part of the open file's identity now (identity.h).
  int Identity(FileIdentity* identity) const;

 private:
  friend class HostWriter;
  friend class HostReplacement;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::int64_t mtime_ = 0;
};

// A file being written in a HostDirectory; removed again unless it is committed.
class HostWriter {
 public:
  HostWriter() = default;
  ~HostWriter();
  HostWriter(const HostWriter&) = delete;
  HostWriter& operator=(const HostWriter&) = delete;

  int Write(std::string_view data);
  // Overwrites bytes already written at `offset` (a header whose values are known only after
  // its data is written).
  int WriteAt(std::uint64_t offset, std::string_view data);
  // Reads back exactly `n` bytes written at `offset`; false when they cannot all be read.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const;
  // Copies `length` bytes of `in` from `offset` to the end of what is written so far (in the
  // kernel where that is faster).
  int CopyFrom(const HostReader& in, std::uint64_t offset, std::uint64_t length);
  std::uint64_t written() const { return written_; }

 private:
  friend class HostDirectory;
  friend class HostReplacement;
  int Finish();      // closes
  int dir_fd_ = -1;  // not owned
  UniqueFd fd_;
  std::string name_;  // in dir_fd_
  std::uint64_t written_ = 0;
  bool keep_ = false;
};

// Room left for new files in a directory.
struct DirectoryRoom {
  std::uint64_t bytes = 0;  // available to this user
  std::uint64_t files = 0;  // inodes available; UINT64_MAX when the file system counts none
  std::uint64_t block = 1;  // allocation unit
};

// A directory opened once, into which files are written.
class HostDirectory {
 public:
  HostDirectory() = default;
  ~HostDirectory();
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;

  // kErrPathNotFound when it is not a directory. A link as the last component is refused
  // unless `through_links` (a path a sysop's settings give).
  int Open(const std::string& path, bool through_links = false);
  int Room(DirectoryRoom* room) const;
  // Creates `name` anew; a file or link of that name is removed first, never followed.
  int Create(const std::string& name, HostWriter* out);
  // Closes `out` and renames it to `name`, replacing a file of that name.
  int Commit(HostWriter* out, const std::string& name);
  // The same by exchanging the two names and removing the old file (a plain rename where the
  // file system cannot exchange or nothing is at `name`).
  int Exchange(HostWriter* out, const std::string& name);

 private:
  friend class HostReplacement;
  // Create() with the permission bits `mode` (less the umask).
  int CreateReplacing(const std::string& name, unsigned mode, HostWriter* out);
  // Creates `name` only when nothing is there (kErrFileExists otherwise).
  int CreateNew(const std::string& name, unsigned mode, HostWriter* out);
  UniqueFd fd_;
};

}  // namespace dos
