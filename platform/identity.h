// What a file is, as a check records it and every later step compares: the device and inode
// of the host file, its size, its modification and change times, and the SHA-256 of its bytes.
// Two files are the same and unchanged only when all of these agree; the change time moves on
// every write and every rename, and no caller can set it back. All results are 0 or a DOS
// error, as elsewhere in the layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace dos {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since 1970
  std::int64_t changed_ns = 0;   // change time (inode), nanoseconds since 1970
  std::string sha256;            // 64 lower-case hex digits; "" when the bytes were not read
};

// True when both name the same host file (device and inode).
bool SameFile(const FileIdentity& a, const FileIdentity& b);
// True when both are the same file with the same size and times (the digest is not compared).
bool SameFileUnchanged(const FileIdentity& a, const FileIdentity& b);

// True when both are the same file with the same size and modification time: no write came
// between them (a rename or a new link moves the change time only).
bool SameFileUnwritten(const FileIdentity& a, const FileIdentity& b);

// The status part of the identity of the open file `fd` (sha256 left ""). kErrAccessDenied
// for anything but a regular file.
int StatIdentity(int fd, FileIdentity* identity);

// The whole identity of the open regular file `fd`: its status, then its bytes read by offset
// from the start to the size it had, then its status again. A file written, grown or cut
// while it is read is kErrSharingViolation: the digest would be of no one version of it.
int IdentifyFile(int fd, FileIdentity* identity);

// The digest of `data`, as FileIdentity::sha256 holds it.
std::string Sha256Hex(std::string_view data);

// One line of text for the environment and the record files: "DEV:INO:SIZE:MTIME:CTIME:SHA"
// in decimal (times in nanoseconds) and the digest in hex.
std::string FormatIdentity(const FileIdentity& identity);
// False when `text` is not such a line.
bool ParseIdentity(std::string_view text, FileIdentity* identity);

// The status part of the identity of the file at the host path `path` now, its last component
// never followed and the open never blocking: kErrFileNotFound when nothing is there,
// kErrAccessDenied for anything but a regular file. IdentifyFileAt reads its bytes as well.
// `opened`, when given, gets the descriptor the identity was taken from.
int StatIdentityAt(const std::string& path, FileIdentity* identity, UniqueFd* opened = nullptr);
int IdentifyFileAt(const std::string& path, FileIdentity* identity);

// What differs between the recorded identity and the one found, in a few words for a report
// ("another file at the name", "its size changed from 10 to 12 bytes", "it was written",
// "its bytes changed"); "" when nothing does.
std::string DescribeChange(const FileIdentity& recorded, const FileIdentity& found);

// --- The upload of a check, as the programs a check runs are told of it -----------------
//
// The check names, in the environment of every program it starts, the host file of its upload,
// its identity as recorded, and a receipt file. A program that reads or changes that file first
// compares what it opened with the record and refuses a file that changed; an edit that puts a
// new file in the upload's place writes that file's identity into the receipt, so the check
// knows the new file as the one it made.

inline constexpr char kUploadFileSetting[] = "UPSIEVE_UPLOAD_FILE";
inline constexpr char kUploadIdentitySetting[] = "UPSIEVE_UPLOAD_IDENTITY";
inline constexpr char kUploadReceiptSetting[] = "UPSIEVE_UPLOAD_RECEIPT";

// Names the upload for every program started from now on; an empty `path` names none.
void ShareUploadIdentity(const std::string& path, const FileIdentity& identity,
                         const std::string& receipt);

// For a program of a check that opened the host file `path` and found `found` (its status):
// "" when `path` is not the check's upload or it is still the file recorded, else what changed
// (DescribeChange). A record that cannot be read is a change: nothing is known of the file.
std::string UploadChange(const std::string& path, const FileIdentity& found);

// For an edit that put `placed` at the host path `path`: when that is the check's upload, its
// identity goes into the receipt. 0, or a DOS error when the receipt cannot be written.
int WriteUploadReceipt(const std::string& path, const FileIdentity& placed);

// The receipt: a private file (0600) in TMPDIR or /tmp, emptied before each edit and read
// after it, removed when the object goes.
class ReceiptFile {
 public:
  ReceiptFile() = default;
  ~ReceiptFile();
  ReceiptFile(const ReceiptFile&) = delete;
  ReceiptFile& operator=(const ReceiptFile&) = delete;
  int Create();
  const std::string& path() const { return path_; }
  int Clear();
  // True when an edit has written an identity into it since it was cleared.
  bool Read(FileIdentity* placed) const;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace dos
