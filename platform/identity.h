// What a file is, as a check records it and every later step compares: the device and inode
// of the host file, its size, its modification and change times, and the SHA-256 of its bytes.
// Two files are the same and unchanged only when all of these agree; the change time moves on
// every write and every rename, and no caller can set it back. All results are 0 or a DOS
// error, as elsewhere in the layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// What differs between the recorded identity and the one found, in a few words for a report
// ("another file at the name", "its size changed from 10 to 12 bytes", "it was written",
// "its bytes changed"); "" when nothing does.
std::string DescribeChange(const FileIdentity& recorded, const FileIdentity& found);

}  // namespace dos
