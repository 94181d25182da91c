// The parts of a file that scan accounts for: every container and compressed or encoded stream
// that it recognises by content (read with libarchive: zip with every common method and
// zip64, 7z, RAR, CAB, LHA, ISO 9660, tar, cpio, ar, xar and WARC, and every filter it has:
// gzip, bzip2, xz, lzma, lzip, zstd, lz4, lzop, compress, uuencoded, rpm and the rest), at any
// depth within the limits, and what the content classifier (libmagic) calls an archive, a
// compressed or encoded stream or an image. Every decoded stream is a part of its own, whatever
// it holds, and so is each member of an archive. Each part's decoded bytes must have reached
// the engine: either the engine inspected exactly those bytes itself, or they are handed to
// it here. A part that reached it neither way, or that cannot be decoded, could not be checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/scan/scan_core.h"

namespace scanfront {

// What the engine has looked at: the size and SHA-256 of every part it inspected. Two parts
// with the same bytes get the same verdict wherever they sit, so the place is not kept.
class InspectedParts {
 public:
  void Add(const void* data, std::size_t size);
  bool Has(const void* data, std::size_t size) const;
  // True, once for each part of this size it inspected: that part vouches for a zip member
  // that the engine reads by the zip's layout (see PartLimits::zip_members).
  bool TakeSize(std::uint64_t size);
  // True when a part of this size it inspected holds the mark of a compressed stream past its
  // first byte, which the engine does not look for and 7z does: such a member is unpacked
  // here, though the engine read it.
  bool MarkedSize(std::uint64_t size) const { return marked_sizes_.count(size) > 0; }
  // True when a part of this size it inspected begins like a container or a stream.
  bool ContainerSize(std::uint64_t size) const { return container_sizes_.count(size) > 0; }
  std::size_t count() const { return seen_.size(); }
  // The size and SHA-256 of each part it holds.
  std::vector<std::pair<std::uint64_t, std::array<unsigned char, 32>>> keys() const {
    return {seen_.begin(), seen_.end()};
  }

 private:
  std::set<std::pair<std::uint64_t, std::array<unsigned char, 32>>> seen_;
  std::map<std::uint64_t, int> sizes_;  // how many inspected parts have each size
  std::set<std::uint64_t> marked_sizes_;
  std::set<std::uint64_t> container_sizes_;
};

enum class ZipMembers { kNone, kEngineReports, kDaemonReads };

// How far the unpacking goes. Beyond any of these a part could not be checked.
struct PartLimits {
  std::uint64_t max_part_size = kDefaultMaxFileSize;  // one decoded part
  std::uint64_t max_unpacked = kDefaultMaxScanSize;   // all parts of one file together
  int max_depth = 16;                                 // containers within containers
  std::size_t max_parts = 10000;                      // parts of one file
  // The name that a reason carries for a part over max_part_size ("over the daemon's
  // MaxFileSize"); empty: the scanner's own limit in megabytes.
  std::string part_size_reason;
  // The engine reads the members of a zip whose parts agree (one reading of the archive) as
  // far as they are stored or deflated, without data descriptors or zip64 fields, and within
  // its size limit. Such a member that holds no parts of its own is not decoded here again
  // when the engine says it inspected a part of its size (kEngineReports, in-process). The
  // daemon says nothing of what it inspected: it is trusted with those members of a zip that
  // begins at the first byte of the file or of such a member (kDaemonReads), and every other
  // part is sent to it.
  ZipMembers zip_members = ZipMembers::kEngineReports;
};

// Hands one decoded part to the engine and gives its verdict on it. The engine records what
// it inspected in the same InspectedParts, so the parts within are not handed over again.
// `fd` is an unnamed temporary file that holds exactly those bytes, or -1 for a small part
// that is held in memory only.
using PartCheck = std::function<FileResult(const unsigned char* data, std::size_t size, int fd)>;

// What a walk cost: the bytes it decoded, all levels together, and the most decoded bytes it
// held in memory at once.
struct PartStats {
  std::uint64_t decoded = 0;
  std::uint64_t most_held = 0;
};

// Lists the parts of `data` and makes sure each reached the engine, handing over through
// `check` those that `seen` does not hold. Infected when a handed part is; could not scan
// when any part could not be read or checked (result.unread holds one reason for each, as
// "RAR member: no decoder"); clean otherwise. Each stream is decoded once; all decoding
// together stops at limits.max_unpacked, and a stream or a directory that states more than
// the limits is not decoded at all. Decoded bytes are held in memory only up to a small size
// for each level of nesting; beyond that they go to unnamed temporary files (TMPDIR).
FileResult CheckParts(const unsigned char* data, std::size_t size, const PartLimits& limits,
                      InspectedParts* seen, const PartCheck& check, PartStats* stats = nullptr);

// The short name of a format that nothing here decodes ("ARC archive", "MS compress (SZDD)
// file", or an image whose files are compressed: squashfs, cramfs, compressed WIM, qcow,
// stream-optimized VMDK) when `data` is laid out like one, else "".
std::string UndecodableFormat(const unsigned char* data, std::size_t size);

}  // namespace scanfront
