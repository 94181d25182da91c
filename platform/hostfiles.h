// Host-path file services for the outside-program front-ends whose settings name host files
// (a Maildir, a users file): directories made as needed, a new file written whole and synced,
// a file replaced atomically, an exclusive lock, and the names a unique delivery needs. All
// results are 0 or a DOS error, as elsewhere in the layer.
#pragma once

#include <string>
#include <string_view>

namespace dos {

// Makes `path` and every missing parent with `mode`; an existing directory is fine.
// kErrAccessDenied when a component is not a directory or cannot be made.
int MakeHostDirectories(const std::string& path, unsigned mode);

// Creates `path`, which must not exist yet (kErrFileExists), writes `data` and syncs it to
// disk before closing. A failed write removes the file again.
int CreateHostFile(const std::string& path, std::string_view data, unsigned mode);

// Reads the whole host file. kErrFileNotFound when it is missing.
int ReadHostFile(const std::string& path, std::string* out);

// Replaces (or creates) `path` with `data` by a synced temporary beside it and a rename, so a
// failure or a kill leaves the old file whole. The file keeps its permission bits. The
// temporary has a fixed name ("PATH.new"), so writers that may race hold a HostLock.
int ReplaceHostFile(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing `to` if it exists.
int RenameHostFile(const std::string& from, const std::string& to);

// Removes the file `path` (a link itself, never its target).
int RemoveHostFile(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, created if missing; held until the
// object dies. Lock() waits for another holder to let go.
class HostLock {
 public:
  HostLock() = default;
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  int Lock(const std::string& path);

 private:
  int fd_ = -1;
};

// The host's name ("localhost" when it has none) and this process's id.
std::string HostName();
long ProcessId();

}  // namespace dos
