// Files opened by DOS name, with the I/O status of a DOS program: every failed operation leaves
// its DOS error code in System::io_status (read and cleared by dos::IoResult).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dos {

struct System;

enum class FileMode {
  kRead,     // existing file, read only
  kCreate,   // create or truncate, write only
  kAppend,   // create if missing, write at the end
  kReadWrite,
};

// An open file; closes itself on destruction. The device name "NUL" (any case, any directory)
// opens the null device.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` (a DOS name). Returns 0 or a DOS error, which is also left in io_status.
  int Open(System& sys, std::string_view path, FileMode mode);
  // Opens a host path directly (for settings that name host files). Same results.
  int OpenHost(System& sys, const std::string& host_path, FileMode mode);
  // Reads up to `size` bytes; returns the count (0 at the end), or -1 with io_status set.
  long Read(void* buffer, std::size_t size);
  // Writes all of `data`; returns 0 or a DOS error (also left in io_status).
  int Write(std::string_view data);
  // Closes; returns 0 or a DOS error (also left in io_status). Closing a closed file is 0.
  int Close();

  bool is_open() const { return fd_ >= 0; }
  // The host descriptor, for the layer's own use (child redirection).
  int native_handle() const { return fd_; }

 private:
  System* sys_ = nullptr;
  int fd_ = -1;
};

// Reads the whole file named by the DOS path into `out`; returns 0 or a DOS error (also left
// in io_status). For settings files and lists.
int ReadWholeFile(System& sys, std::string_view path, std::string* out);

// Writes `data` to the DOS path by a temporary beside it and a rename, so a failed or cut-off
// write leaves any old file whole. Returns 0 or a DOS error (also left in io_status).
int WriteFileAtomically(System& sys, std::string_view path, std::string_view data);

}  // namespace dos
