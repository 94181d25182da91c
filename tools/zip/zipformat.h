// The zip format as both programs read and write it: the end records, the central directory and
// the local headers. This is the one reader of an archive's structure: it decides where every
// member's header and data lie, its method, sizes, CRC and name, and refuses an archive whose
// bytes admit another reading by any reader (a record hidden in a comment or extra field, end
// records that disagree, local headers that disagree with the directory, bytes no member holds),
// so that what is tested and extracted is what every other reader sees.
#pragma once

#include <cstdint>
#include <memory>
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

// Reads of another source served from one window read ahead of them: an archive is read mostly
// in order, in pieces (headers, small members) far smaller than a read of the disk is worth.
// Reads of at least half a window go to the source as they are.
class ReadAheadSource : public ByteSource {
 public:
  explicit ReadAheadSource(ByteSource& src, std::size_t window = 1 << 19)
      : src_(src), window_(window) {}
  std::uint64_t size() const override { return src_.size(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override;
  // The `n` bytes at `offset` (n at most half a window), valid until the next call; null when
  // they cannot all be read.
  const char* View(std::uint64_t offset, std::size_t n);

 private:
  ByteSource& src_;
  std::size_t window_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t start_ = 0;  // of what buffer_ holds
  std::size_t held_ = 0;
};

// The transfer protocols of the boards pad the last block of an upload with Ctrl-Z (XMODEM to
// 128 bytes, others to 1024): up to this many 0x1A bytes after the end record are padding.
inline constexpr std::uint64_t kMaxPadding = 1023;
// The end record holds the comment length in 16 bits.
inline constexpr std::size_t kMaxZipComment = 65535;

// General purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;  // CRC and sizes follow the data
inline constexpr std::uint16_t kFlagPatched = 0x0020;     // patch data, which no reader applies
inline constexpr std::uint16_t kFlagStrong = 0x0040;      // strong encryption (with bit 0)
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;
// Methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodAes = 99;  // WinZip AES: the real method is in its field

// One member as the central directory describes it, checked against its local header.
struct Entry {
  std::string name;  // the stored bytes
  std::uint16_t version_made = 20;
  std::uint16_t version_needed = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;  // DOS time and date
  std::uint16_t mod_date = 0;
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0;
  std::uint64_t size = 0;
  std::uint16_t internal_attr = 0;
  // Its local header is byte for byte the one LocalHeader writes for it with the flags a change
  // gives it (WrittenFlags), so a change copies header and data together.
  bool local_as_written = false;
  std::uint32_t external_attr = 0;
  std::uint64_t local_offset = 0;
  std::uint64_t data_offset = 0;  // the first byte of its (compressed) data
  std::uint64_t end_offset = 0;   // one past its data and data descriptor
  // Checked extra fields without their zip64 blocks (those are written anew) and the file
  // comment: most members have none, so they are kept apart (null when all are empty) and
  // shared by the entry's copies, which keeps an archive of many members small in memory.
  struct Extras {
    std::string central_extra, local_extra, comment;
  };
  std::shared_ptr<const Extras> extras;
  std::string_view central_extra() const {
    return extras ? std::string_view(extras->central_extra) : std::string_view();
  }
  std::string_view local_extra() const {
    return extras ? std::string_view(extras->local_extra) : std::string_view();
  }
  std::string_view comment() const {
    return extras ? std::string_view(extras->comment) : std::string_view();
  }

  bool encrypted() const { return (flags & kFlagEncrypted) != 0 || method == kMethodAes; }
  bool utf8() const { return (flags & kFlagUtf8) != 0; }
  // A directory entry: the name ends in "/" (the reader refuses one that holds data).
  bool is_directory() const;
};

struct Layout {
  std::vector<Entry> entries;  // central directory order
  std::uint64_t cd_offset = 0;
  std::string comment;
  std::uint64_t padding = 0;  // Ctrl-Z bytes after the end record's comment
  // Set with the refusal when the archive holds more files than ReadLayout's bound.
  std::uint64_t files_over_bound = 0;
};

// How a reader takes a ".." part of a name: most take the part before it with it, some
// (Info-ZIP's unzip, 7z, Python) leave it out.
enum class ParentParts { kResolved, kDropped };

// The path a reader extracts a member under, from its name as the reader decodes it: "\\" as
// "/", a drive prefix ("C:", which bsdtar and unar drop) left out, empty and "." parts left out,
// ".." parts as `parents` says. Linear in the length of the name.
std::string ExtractedPath(std::string_view decoded, ParentParts parents);

// True when `bytes` hold the signature of a local header, a directory record or an end record
// (zip64 ones included), which a reader that searches for records could take for the archive.
bool CommentHoldsRecords(std::string_view bytes);

// Reads and checks the structure of the archive in `src`. Returns "" or why it is not an archive
// every reader sees alike: no end record, bytes after the end of the archive (other than Ctrl-Z
// padding), a record signature in a comment, a name or an extra field, a second end record, zip64
// and 32-bit end values that differ, a directory that does not fill the space before the end
// records, members whose data overlap or leave bytes between them, local headers (sizes, zip64
// block, data descriptor, flags, name) that disagree with the directory, extra fields that do not
// divide into whole blocks, a Unicode Path field naming something else, a directory entry with
// data, two members of the same name, more than one disk, a stored member under a data
// descriptor that a reader of a stream would end early. An archive of more than `max_files` files
// (members that are not directory entries) is refused from its end record and a count of the
// directory's records, before the directory is read into memory (layout->files_over_bound then
// holds the count).
struct LayoutChecks {
  std::uint64_t max_files = UINT64_MAX;
  // Also refuses what reads one way to every reader but some reader refuses outright (flags or
  // needless zip64 fields that Python, unar or busybox's unzip refuse, a descriptor beside a
  // Unicode Path field, which Info-ZIP refuses): what is published must be read by all.
  bool every_reader = false;
};
std::string ReadLayout(ByteSource& src, Layout* layout, const LayoutChecks& checks = {});

// The name for a listing line: control characters shown as "?".
std::string Printable(std::string_view name);

// --- Writing -----------------------------------------------------------------------------

// The flags a member is written with: its own, less the data descriptor when its sizes go into
// the local header (an encrypted member keeps it: its password check depends on it).
std::uint16_t WrittenFlags(const Entry& entry);
// The version needed to extract it when its local header is at `local_offset`: 4.5 at least
// where zip64 is needed.
std::uint16_t WrittenVersion(const Entry& entry, std::uint64_t local_offset);
// The local header of `entry` written anew from its fields (its flags as they are): name, the
// checked local extra blocks and a zip64 block where the sizes need one.
std::string LocalHeader(const Entry& entry);
// The data descriptor that follows its data when its flags have kFlagDescriptor ("" if not).
std::string DataDescriptor(const Entry& entry);
// The central record of `entry` for a member whose local header now starts at `local_offset`,
// written anew from its fields (and a zip64 block where one is needed).
std::string CentralRecord(const Entry& entry, std::uint64_t local_offset);

// The end of an archive whose `count` central records fill `cd_size` bytes at `cd_offset`: a
// zip64 end record and locator where the values need them, the end record and the comment.
std::string EndRecords(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                       std::string_view comment);

}  // namespace zipfront
