// The zip format as both programs read and write it: the end record, the central directory and
// the local headers, checked so that every reader of the archive sees the same members. libzip
// decompresses; this reader decides what the archive is, so that an archive that two readers
// would see differently is refused before anything is tested or extracted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zipfront {

// Read access to the bytes of an archive: a host file or a buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `n` bytes at `offset`. False when they cannot all be read.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
};

// Bytes held in memory (the caller keeps them alive).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override;

 private:
  std::string_view bytes_;
};

// The transfer protocols of the boards pad the last block of an upload with Ctrl-Z (XMODEM to
// 128 bytes, others to 1024): up to this many 0x1A bytes after the end record are padding.
inline constexpr std::uint64_t kMaxPadding = 1023;
// The end record holds the comment length in 16 bits.
inline constexpr std::size_t kMaxZipComment = 65535;

// One member as the central directory describes it, checked against its local header.
struct Entry {
  std::string name;  // the stored bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint64_t end_offset = 0;  // one past its data and data descriptor
  std::string central;           // the raw central record (header, name, extra, comment)

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool utf8() const { return (flags & 0x0800) != 0; }
  // A directory entry: the name ends in "/" and the member holds no data.
  bool is_directory() const;
};

struct Layout {
  std::vector<Entry> entries;  // central directory order
  std::uint64_t cd_offset = 0;
  std::string comment;
  std::uint64_t padding = 0;  // Ctrl-Z bytes after the end record's comment
};

// True when `comment` holds the signature of a directory or end record, which would make
// readers that look for the last end record read the comment as the archive.
bool CommentHoldsRecords(std::string_view comment);

// Reads and checks the structure of the archive in `src`. Returns "" or why it is not an archive
// every reader sees alike: no end record, bytes after the end of the archive (other than Ctrl-Z
// padding), a comment holding another directory or end record, a second end record, a directory
// that does not fill the space before the end record, members whose data overlap, local headers
// that disagree with the directory, two members of the same name, more than one disk.
std::string ReadLayout(ByteSource& src, Layout* layout);

// The name for a listing line: control characters shown as "?".
std::string Printable(std::string_view name);

// --- Writing -----------------------------------------------------------------------------

// The central record of `entry` for a member whose local header now starts at `local_offset`:
// the stored record with its sizes and offset rewritten (and a zip64 field where one is needed).
std::string CentralRecord(const Entry& entry, std::uint64_t local_offset);

// The end of an archive whose `count` central records fill `cd_size` bytes at `cd_offset`: a
// zip64 end record and locator where the values need them, the end record and the comment.
std::string EndRecords(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                       std::string_view comment);

}  // namespace zipfront
