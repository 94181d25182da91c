// Files opened by DOS name, with the I/O status of a DOS program: every failed operation leaves
// its DOS error code in System::io_status (read and cleared by dos::IoResult).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace dos {

struct System;
struct DTA;

enum class FileMode {
  kRead,    // existing file, read only
  kCreate,  // create or truncate, write only
  kAppend,  // create if missing, write at the end
  kReadWrite,
  kOpenOrCreate,  // create if missing, else write over it from the start; Truncate() cuts it
};

// An open file; closes itself on destruction. The device name "NUL" (any case, any directory)
// opens the null device. Only regular files open otherwise: a FIFO, a device or a socket is
// refused with kErrAccessDenied without being opened in a way that could block or take it over
// (DOS programs open files, and a name of an upload must never reach a device).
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
  // Cuts the open file to length 0; returns 0 or a DOS error (also left in io_status).
  int Truncate();
  // True when the last Open made the file (it did not exist before).
  bool created() const { return created_; }
  // True when both are open on the same host file (same device and inode), whatever names
  // reached them.
  bool SameFileAs(const File& other) const;
  // Closes and removes the file that the last Open made, by the name it was made under and
  // only while that name still names it; a file that was there before is never removed.
  // Returns 0 or a DOS error.
  int RemoveCreated();

  bool is_open() const { return static_cast<bool>(fd_); }
  // The host descriptor, for the layer's own use (child redirection) and for libraries that
  // read a descriptor (the scanner's engine).
  int native_handle() const { return fd_.get(); }
  // Takes over the open host descriptor `fd` (closing what was open), for the layer's own use.
  void AdoptHost(UniqueFd fd);
  // Gives the descriptor up to the caller, who owns it from then on; the File is closed after.
  UniqueFd ReleaseHandle();

 private:
  int OpenIn(System& sys, int dirfd, const std::string& name, const std::string& host_path,
             FileMode mode);
  System* sys_ = nullptr;
  UniqueFd fd_;
  bool created_ = false;
  std::string host_path_;  // where a created file was made, and what it is, for RemoveCreated
  std::uint64_t created_dev_ = 0;
  std::uint64_t created_ino_ = 0;
};

// Reads the whole file named by the DOS path into `out`; returns 0 or a DOS error (also left
// in io_status). For settings files and lists.
int ReadWholeFile(System& sys, std::string_view path, std::string* out);

// Writes `data` to the DOS path with the layer's one atomic replace (ReplaceHostFile: a
// temporary beside it and a rename, a link at the name refused, owner and mode kept), so
// a failed or cut-off write leaves any old file whole. Returns 0 or a DOS error (also left in
// io_status).
int WriteFileAtomically(System& sys, std::string_view path, std::string_view data);

// Opens, for reading, the entry that the search held in `dta` handed out last, relative to
// the directory the search has open: no name is looked up again, so nothing renamed, swapped
// or linked in since the search can be opened in its place. Only a regular file is opened (a
// link, directory, FIFO or device gives kErrAccessDenied; the open never blocks), and it
// must still be the entry the search saw (else kErrFileNotFound). Returns 0 or a DOS error,
// also left in io_status; `file` is then open for reading.
int OpenFoundEntry(System& sys, const DTA& dta, File* file);

}  // namespace dos
