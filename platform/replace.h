// The layer's one atomic replace of a host file: what is written goes into a temporary beside
// the file, which is then put in the file's place, so a failure or a kill at any point leaves
// the old file whole. The file keeps its owner and permission bits (a new one gets 0666 less
// the umask, never 0); a read-only file, a directory, a FIFO or a device is never replaced
// (DOS never writes a read-only file). What differs between the callers is chosen in
// ReplaceOptions. All results are 0 or a DOS error, as elsewhere in the layer.
#pragma once

#include <string>
#include <string_view>

#include "platform/archive_files.h"
#include "platform/identity.h"

namespace dos {

struct ReplaceOptions {
  // kSynced: the new data is on disk before it takes the file's place. kUnsynced: not flushed,
  // for a large file that costs more to flush than to write.
  enum class Durability { kSynced, kUnsynced };
  // kRename: renamed over the file. kExchange: the two names swapped and the old file then
  // removed, as atomic as a rename but without the flush ext4 does before a rename that
  // replaces a file (a plain rename where the file system cannot swap or nothing is there).
  // A kill between the swap and the removal leaves the old file in the temporary's directory,
  // which the next replace in that directory clears.
  enum class Placing { kRename, kExchange };
  // A symbolic link at the file's own name is never written through: it is kErrAccessDenied
  // and stays as it is. kFollow: links on the way to the file's directory are followed (a
  // sysop's linked board directory). kRefuse: the directory's own name may not be a link
  // either.
  enum class Links { kFollow, kRefuse };

  Durability durability = Durability::kSynced;
  Placing placing = Placing::kRename;
  Links links = Links::kFollow;
};

// One replace of one file: Begin(), write through out(), Commit(). Dropped before Commit(),
// the temporary is removed and the file stays as it was.
//
// The new file is written in a directory of its own beside the file, made anew for each replace
// under a fresh name (TempPrefix and six random letters or digits, made exclusively) and locked
// (flock) for as long as the replace lives. So a kill at any moment leaves no file beside the
// file (a search for files, such as the one for an upload, never meets one), and no name an
// uploader could have chosen is ever written or removed: a plain file is never taken for a
// temporary. A directory of that shape that this user owns, that no live replace holds locked
// and that holds nothing but what a killed replace leaves (at most two plain files) is a killed
// replace's, and the next replace in the same directory removes it.
class HostReplacement {
 public:
  // The start of the temporary directory's name for a file named `base`: hidden, and a
  // directory, so the upload search never takes it or what it holds for an upload.
  static std::string TempPrefix(std::string_view base);

  HostReplacement() = default;
  ~HostReplacement();
  HostReplacement(const HostReplacement&) = delete;
  HostReplacement& operator=(const HostReplacement&) = delete;

  // Checks the file at `path` (or its absence) and creates the temporary with the file's owner
  // and mode, after clearing what killed replaces left in the directory. kErrAccessDenied for a
  // read-only file, anything but a regular file (a link included), or a file whose owner this
  // user cannot give the temporary (it would change hands); kErrPathNotFound when the directory
  // is missing.
  int Begin(const std::string& path, const ReplaceOptions& options = {});
  HostWriter& out() { return out_; }
  // Puts the finished temporary in the file's place.
  int Commit();
  // Commit(), but only over the file that was read: the file's place must hold `read` (its
  // device and inode, with the size and modification time it had) when the temporary goes
  // there. The two are exchanged and what came out of the place is looked at; anything else
  // is put back and the result is kErrSharingViolation, with both files kept: the one found
  // stays at the name, and the temporary is removed only while it is still the one written.
  // Nothing at the name is kErrSharingViolation too. `placed` gets the identity of the new
  // file at the name, its digest included.
  int CommitOver(const FileIdentity& read, FileIdentity* placed);

 private:
  // Makes and locks the temporary's directory under a fresh name.
  int MakeTempDirectory();
  // Removes the temporary's directory once nothing is in it.
  void RemoveTempDirectory();

  ReplaceOptions options_;
  HostDirectory dir_;
  std::string base_;
  HostDirectory temp_dir_;  // the temporary's directory, once made, locked while it lives
  std::string temp_name_;   // its name in dir_
  HostWriter out_;          // written in temp_dir_
};

// Removes from the directory `dir_path` (links on the way followed) what killed replaces left
// there, as Begin() does; for a program that ends with files of its own in the directory, or
// one that runs others that may have been killed there.
int RemoveLeftoverReplacements(const std::string& dir_path);

// Replaces (or creates) the file `path` with `data` in one HostReplacement with the default
// options: synced, renamed over the file, a link at the name refused. For
// settings and users files, where a cut-off write must never be seen.
int ReplaceHostFile(const std::string& path, std::string_view data);

}  // namespace dos
