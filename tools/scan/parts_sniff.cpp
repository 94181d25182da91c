// Formats told by their bytes: where a zip ends other bytes and which of its members the
// engine reads, the headers of streams found anywhere, the sizes headers state, ARJ's
// headers, the formats nothing here decodes, and what the content classifier (libmagic) calls
// a part.
#include <magic.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tools/scan/parts.h"
#include "tools/scan/parts_internal.h"
#include "tools/zip/zipformat.h"

namespace scanfront {

namespace parts {

// The members that the engine reads in a zip that begins at the first byte: stored or
// deflated, sizes in the local header as in the directory (no zip64 field, no data descriptor
// of a zip written from a pipe), not encrypted, within `limit`. The zip's parts must agree
// (one reading of the archive), or none counts.
ReadMembers MembersTheEngineReads(const unsigned char* data, std::size_t size,
                                  std::uint64_t limit) {
  ReadMembers read;
  if (size < 30 || std::memcmp(data, "PK\x03\x04", 4) != 0) return read;
  zipfront::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  zipfront::Layout layout;
  if (!zipfront::ReadLayout(src, &layout).empty()) return read;
  for (const zipfront::Entry& e : layout.entries) {
    if (e.encrypted() || (e.flags & 0x0008) != 0 || (e.method != 0 && e.method != 8)) continue;
    if (e.size > limit || e.local_offset > size - 30) continue;
    const unsigned char* local = data + e.local_offset;
    if (Le32(local + 18) != e.comp_size || Le32(local + 22) != e.size) continue;
    read.emplace(e.name, e.size);
  }
  return read;
}

// Where the zip ends `data` as unzip and Python's zipfile look for one: an end record within
// the last 64 KiB and 22 bytes, its comment within the file, and right before it the central
// directory it states (or a zip64 locator). Gives the zip's first and last byte + 1 (the
// first as the directory's offset places it; 0 when that is unknown), or {0, 0}.
std::pair<std::size_t, std::size_t> ZipAtTheEnd(const unsigned char* data, std::size_t size) {
  if (size < 22) return {0, 0};
  const std::size_t from = size > 0xFFFF + 22 ? size - 0xFFFF - 22 : 0;
  for (std::size_t p = size - 22 + 1; p-- > from;) {
    if (std::memcmp(data + p, "PK\x05\x06", 4) != 0) continue;
    const std::size_t end = p + 22 + Le16(data + p + 20);
    if (end > size) continue;
    if (p >= 20 && std::memcmp(data + p - 20, "PK\x06\x07", 4) == 0) return {0, end};
    std::uint32_t directory = Le32(data + p + 12), offset = Le32(data + p + 16);
    if (Le16(data + p + 10) == 0 || directory < 46 || directory > p) continue;
    if (std::memcmp(data + p - directory, "PK\x01\x02", 4) != 0) return {0, 0};
    std::size_t first = p - directory;
    return {offset <= first ? first - offset : 0, end};
  }
  return {0, 0};
}

std::uint64_t ZipStatedTotal(const unsigned char* data, std::size_t size) {
  auto [first, end] = ZipAtTheEnd(data, size);
  if (end == 0) return 0;
  zipfront::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  zipfront::Layout layout;
  zipfront::ReadLayout(src, &layout);  // a directory that reads is enough: sizes are stated
  std::uint64_t total = 0;
  for (const zipfront::Entry& e : layout.entries) {
    total = e.size > ~std::uint64_t{0} - total ? ~std::uint64_t{0} : total + e.size;
  }
  return total;
}

std::uint64_t StatedStreamSize(const unsigned char* data, std::size_t size) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // lzma alone: the properties, the dictionary, then the size (all ones when not stated).
  if (size >= 13 && data[0] <= 224 && (data[0] == 0x5D || data[0] == 0x6D) &&
      std::memcmp(data + 1, "\x00\x00", 2) != 0) {
    return Le64(data + 5);
  }
  // zstd: the frame header's content size, when the descriptor says it is there.
  if (size >= 6 && std::memcmp(data, "\x28\xB5\x2F\xFD", 4) == 0) {
    const unsigned char fhd = data[4];
    const int size_code = fhd >> 6;
    const bool single = (fhd & 0x20) != 0;
    const int dictionary_bytes = (fhd & 3) == 3 ? 4 : (fhd & 3);
    const std::size_t at = 5 + (single ? 0 : 1) + static_cast<std::size_t>(dictionary_bytes);
    const int field = size_code == 0 ? (single ? 1 : 0) : (1 << size_code);
    if (field == 0 || at + static_cast<std::size_t>(field) > size) return kNone;
    const unsigned char* p = data + at;
    switch (field) {
      case 1:
        return p[0];
      case 2:
        return Le16(p) + 256u;
      case 4:
        return Le32(p);
      default:
        return Le64(p);
    }
  }
  return kNone;
}

const std::string_view kStreamMarks[3] = {std::string_view("\x1F\x8B\x08", 3),
                                          std::string_view("BZh", 3),
                                          std::string_view("\xFD"
                                                           "7zXZ\0",
                                                           6)};

bool StreamHeaderAt(const unsigned char* data, std::size_t size, std::size_t at) {
  const unsigned char* p = data + at;
  const std::size_t left = size - at;
  // gzip: deflate, no reserved flag bits.
  if (left >= 18 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 8) return (p[3] & 0xE0) == 0;
  // bzip2: a block size digit, then a block's mark or the end of the stream.
  if (left >= 14 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h') {
    return p[3] >= '1' && p[3] <= '9' &&
           (std::memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
            std::memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0);
  }
  // xz: the stream flags' first byte zero, a known check type.
  if (left >= 32 && std::memcmp(p,
                                "\xFD"
                                "7zXZ\0",
                                6) == 0) {
    return p[6] == 0 && (p[7] == 0 || p[7] == 1 || p[7] == 4 || p[7] == 10);
  }
  return false;
}

namespace {

struct Mark {
  std::string_view bytes;
  std::size_t offset;  // where the mark stands in the container's header
};

// Archive and stream marks of four bytes or more (chance matches are rare), and the short ones
// that StreamHeaderAt or ArjMembers confirm.
const Mark kMarks[] = {
    {std::string_view("7z\xBC\xAF\x27\x1C", 6), 0},
    {std::string_view("xar!", 4), 0},
    {std::string_view("MSCF\0\0\0\0", 8), 0},
    {std::string_view("Rar!\x1A\x07", 6), 0},
    {std::string_view("070701", 6), 0},
    {std::string_view("070702", 6), 0},
    {std::string_view("070707", 6), 0},
    {std::string_view("ustar", 5), 257},
    {std::string_view("CD001", 5), 32769},
    {std::string_view("!<arch>\n", 8), 0},
    {std::string_view("WARC/1.", 7), 0},
    {std::string_view("PK\x03\x04", 4), 0},
    {std::string_view("\x28\xB5\x2F\xFD", 4), 0},
    {std::string_view("LZIP\x01", 5), 0},
    {std::string_view("\x04\x22\x4D\x18", 4), 0},
    {std::string_view("\x89LZO\0\r\n\x1A\n", 9), 0},
    {std::string_view("-lh", 3), 2},
    {std::string_view("-lz", 3), 2},
    {std::string_view("\x60\xEA", 2), 0},
    {std::string_view("\x1A", 1), 0},       // ARC, by its header chain
    {std::string_view("FAT12   ", 8), 54},  // a FAT boot sector, by its 0x55AA as well
    {std::string_view("FAT16   ", 8), 54},
    {std::string_view("FAT32   ", 8), 82},
    {std::string_view("SZDD\x88\xF0\x27\x33", 8), 0},
    {std::string_view("\x1F\x8B\x08", 3), 0},
    {std::string_view("BZh", 3), 0},
    {std::string_view("\xFD"
                      "7zXZ\0",
                      6),
     0},
};

bool Confirmed(const unsigned char* data, std::size_t size, std::size_t start,
               std::string_view mark) {
  if (mark == "\x60\xEA") {
    std::vector<ArjMember> members;
    return ArjMembers(data + start, size - start, &members);
  }
  if (mark == "\x1A") return !UndecodableFormat(data + start, size - start).empty();
  if (mark.starts_with("FAT")) return IsFatImage(data + start, size - start);
  if (mark == "-lh" || mark == "-lz") {
    return size - start >= 24 && data[start + 6] == '-';
  }
  if (mark.size() == 3 || mark.size() == 6) {
    if (mark[0] == '\x1F' || mark == "BZh" || mark[0] == '\xFD') {
      return StreamHeaderAt(data, size, start);
    }
  }
  return true;
}

}  // namespace

std::vector<std::size_t> EmbeddedStarts(const unsigned char* data, std::size_t size,
                                        std::size_t most, std::size_t first,
                                        const Stretches& skip) {
  // One pass: the first byte of a place picks the marks worth comparing there.
  static const auto kByFirst = [] {
    std::array<std::vector<const Mark*>, 256> by{};
    for (const Mark& mark : kMarks) by[static_cast<unsigned char>(mark.bytes[0])].push_back(&mark);
    return by;
  }();
  std::set<std::size_t> starts;
  auto next_skip = skip.begin();
  for (std::size_t at = first; at < size && starts.size() < most;) {
    while (next_skip != skip.end() && next_skip->second <= at) ++next_skip;
    if (next_skip != skip.end() && next_skip->first <= at) {
      at = next_skip->second;
      continue;
    }
    const std::size_t stop = next_skip != skip.end() ? next_skip->first : size;
    for (; at < stop && starts.size() < most; ++at) {
      const auto& marks = kByFirst[data[at]];
      if (marks.empty()) continue;
      for (const Mark* mark : marks) {
        const std::size_t n = mark->bytes.size();
        if (at < mark->offset || at - mark->offset < first || size - at < n ||
            (n > 1 && data[at + 1] != static_cast<unsigned char>(mark->bytes[1])) ||
            std::memcmp(data + at, mark->bytes.data(), n) != 0) {
          continue;
        }
        const std::size_t start = at - mark->offset;
        if (Confirmed(data, size, start, mark->bytes)) starts.insert(start);
      }
    }
  }
  return {starts.begin(), starts.end()};
}

Stretches ZipDataRanges(const unsigned char* data, std::size_t size) {
  Stretches ranges;
  zipfront::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  zipfront::Layout layout;
  zipfront::ReadLayout(src, &layout);
  for (const zipfront::Entry& e : layout.entries) {
    if (e.local_offset > size || size - e.local_offset < 30) continue;
    const unsigned char* local = data + e.local_offset;
    // The local header's mark: a zip that begins there is this one.
    ranges.emplace_back(static_cast<std::size_t>(e.local_offset),
                        static_cast<std::size_t>(e.local_offset) + 4);
    const std::uint64_t first = e.local_offset + 30 + Le16(local + 26) + Le16(local + 28);
    if (first > size) continue;
    const std::uint64_t end = std::min<std::uint64_t>(size, first + e.comp_size);
    ranges.emplace_back(static_cast<std::size_t>(first), static_cast<std::size_t>(end));
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

std::string OversizedDictionary(const unsigned char* data, std::size_t size) {
  if (size < 6 || std::memcmp(data, "LZIP", 4) != 0) return "";
  // The size is a power of two less sixteenths of it, given in the sixth byte.
  const unsigned code = data[5];
  const std::uint64_t base = std::uint64_t{1} << (code & 0x1F);
  const std::uint64_t dictionary = base - (base / 16) * ((code >> 5) & 7);
  if (dictionary <= kLargestDictionary) return "";
  return "lzip stream: a dictionary of " + Megabytes(dictionary);
}

bool IsFatImage(const unsigned char* data, std::size_t size) {
  return size >= 512 && data[510] == 0x55 && data[511] == 0xAA &&
         (std::memcmp(data + 54, "FAT1", 4) == 0 || std::memcmp(data + 82, "FAT32", 5) == 0);
}

bool BeginsLikeAContainer(const unsigned char* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  for (const Mark& mark : kMarks) {
    if (mark.offset < size && all.substr(mark.offset).starts_with(mark.bytes) &&
        (mark.bytes.size() >= 4 || Confirmed(data, size, 0, mark.bytes))) {
      return true;
    }
  }
  // The marks of the formats the engine does not read and that begin with fewer bytes: ARC,
  // compress, lzma.
  return !UndecodableFormat(data, size).empty() ||
         (size >= 2 && data[0] == 0x1F && data[1] == 0x9D) ||
         (size >= 14 && data[0] == 0x5D && data[1] == 0 && data[13] == 0);
}

bool HoldsStreamMark(std::string_view all) {
  return std::any_of(std::begin(kStreamMarks), std::end(kStreamMarks), [&](std::string_view mark) {
    return all.find(mark, 1) != std::string_view::npos;
  });
}

namespace {

// The classifier is loaded once per process; its cookie serves one caller at a time (checks
// through a daemon run on several threads).
struct Classifier {
  std::mutex lock;
  magic_t cookie = nullptr;
  bool loaded = false;
};

Classifier& TheClassifier() {
  static Classifier classifier;
  return classifier;
}

// libmagic's first words for a kind of container: archives, compressed and encoded streams,
// file-system and disk images. Pictures and documents are read by the engine as they are.
bool NamesAContainer(const std::string& words) {
  static const char* const kKinds[] = {
      "archive",
      "compressed",
      "ompress'd",
      "file system",
      "filesystem",
      "FAT (",
      "partition ",
      "disk image",
      "Disk Image",
      "uuencoded",
      "xxencoded",
      "btoa",
      "Cabinet",
      "ISO 9660",
      "UDF ",
      "squashfs",
      "Squashfs",
      "cramfs",
      "romfs",
      "VirtualBox",
      "QEMU",
      "VMware",
      "VHD",
      "self-extracting",
      "installer",
      "StuffIt",
      "BinHex",
      "RPM",
      "Debian binary package",
      "cpio",
      "ARJ",
      "LHa",
      "LHarc",
      "ZOO",
      "ACE",
  };
  return std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](const char* kind) { return words.find(kind) != std::string::npos; });
}

}  // namespace

std::string ClassifiedContainer(const unsigned char* data, std::size_t size) {
  if (size == 0) return "";
  Classifier& c = TheClassifier();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.loaded) {
    c.loaded = true;
    // Not into compressed data (the walk decodes it), not the slow text and document checks.
    c.cookie = magic_open(MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_CDF |
                          MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV | MAGIC_ERROR);
    if (c.cookie != nullptr && magic_load(c.cookie, nullptr) != 0) {
      magic_close(c.cookie);
      c.cookie = nullptr;
    }
  }
  if (c.cookie == nullptr) return "";
  constexpr std::size_t kLookedAt = 1 << 20;
  const char* words = magic_buffer(c.cookie, data, std::min(size, kLookedAt));
  if (words == nullptr) return "";
  std::string all = words;
  if (!NamesAContainer(all)) return "";
  if (all.find("FAT (") != std::string::npos) return "FAT file-system image";
  // The kind, without the details that follow it (names, dates, sizes).
  std::string kind = all.substr(0, all.find(','));
  while (!kind.empty() && (kind.back() == ' ' || kind.front() == ' ')) {
    if (kind.back() == ' ') kind.pop_back();
    if (!kind.empty() && kind.front() == ' ') kind.erase(0, 1);
  }
  std::string shown;
  for (char ch : kind) {
    if (shown.size() >= 60) break;
    auto u = static_cast<unsigned char>(ch);
    shown += u < 0x20 || u >= 0x7F ? '?' : ch;
  }
  return shown;
}

bool ArjMembers(const unsigned char* data, std::size_t size, std::vector<ArjMember>* members) {
  members->clear();
  std::size_t at = 0;
  bool main_header = true;
  for (int n = 0; n < 65536; ++n) {
    if (size - at < 4 || data[at] != 0x60 || data[at + 1] != 0xEA) return false;
    const std::size_t basic = Le16(data + at + 2);
    if (basic == 0) return !main_header;  // the end of the archive
    if (basic < 30 || basic > 2600 || basic + 8 > size - at) return false;
    const unsigned char* b = data + at + 4;
    std::size_t next = at + 4 + basic + 4;  // the basic header and its CRC
    for (;;) {                              // extended headers, each with its CRC
      if (size - next < 2) return false;
      const std::size_t extended = Le16(data + next);
      next += 2;
      if (extended == 0) break;
      if (extended + 4 > size - next) return false;
      next += extended + 4;
    }
    if (!main_header) {
      ArjMember m;
      const std::size_t first = b[0];
      if (first < 30 || first > basic) return false;
      const std::uint64_t packed = Le32(b + 12);
      m.size = Le32(b + 16);
      m.encrypted = (b[4] & 0x01) != 0;
      m.has_data = b[6] == 0 || b[6] == 1;
      const char* name = reinterpret_cast<const char*>(b + first);
      m.name.assign(name, strnlen(name, basic - first));
      if (packed > size - next) return false;
      next += static_cast<std::size_t>(packed);
      members->push_back(std::move(m));
    }
    main_header = false;
    at = next;
  }
  return false;
}

}  // namespace parts

std::string UndecodableFormat(const unsigned char* data, std::size_t size) {
  // ARC (and PAK, its follower): 0x1A, a method byte, a name of up to 12 bytes ending in NUL
  // (any bytes: nomarch takes blanks and bytes past 0x7F), the stored size, which must fit in
  // the file, and behind the member the next header's 0x1A or the end.
  if (size >= 29 && data[0] == 0x1A && data[1] >= 1 && data[1] <= 11) {
    const void* end = std::memchr(data + 2, 0, 13);
    const std::size_t n =
        end != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(end) - data - 2)
                       : 13;
    const std::uint32_t stored = parts::Le32(data + 15);
    const std::size_t header = data[1] == 1 ? 25 : 29;
    if (n >= 1 && n <= 12 && stored <= size - header &&
        (header + stored == size || data[header + stored] == 0x1A)) {
      return "ARC archive";
    }
  }
  // Microsoft's compress.exe (SZDD, the .EX_ and .DL_ files that EXPAND.EXE restores), which
  // 7z reads.
  if (size >= 14 && std::memcmp(data, "SZDD\x88\xF0\x27\x33", 8) == 0) {
    return "MS compress (SZDD) file";
  }
  // Images whose files 7z unpacks from compressed blocks, which the engine sees only
  // compressed. Each is told by more than its magic, so a file that merely begins with the
  // same letters is not taken for one.
  // squashfs 4: the block size is 2 to the power the superblock states, a known compressor.
  if (size >= 96 && std::memcmp(data, "hsqs", 4) == 0 && parts::Le16(data + 28) == 4 &&
      parts::Le16(data + 22) >= 12 && parts::Le16(data + 22) <= 20 &&
      parts::Le32(data + 12) == (1u << parts::Le16(data + 22)) && parts::Le16(data + 20) >= 1 &&
      parts::Le16(data + 20) <= 6) {
    return "squashfs image";
  }
  // cramfs, in either byte order: zlib-compressed pages.
  if (size >= 64 &&
      (std::memcmp(data, "\x45\x3D\xCD\x28", 4) == 0 ||
       std::memcmp(data, "\x28\xCD\x3D\x45", 4) == 0) &&
      std::memcmp(data + 16, "Compressed ROMFS", 16) == 0) {
    return "cramfs image";
  }
  // A Windows image (WIM, or the pipable and ESD forms) whose resources are compressed (LZX,
  // XPRESS or LZMS); an uncompressed one the engine reads as it is.
  if (size >= 208 &&
      (std::memcmp(data, "MSWIM\0\0\0", 8) == 0 || std::memcmp(data, "WLPWM\0\0\0", 8) == 0) &&
      parts::Le32(data + 8) == 208 && (parts::Le32(data + 16) & 0x2) != 0) {
    return "compressed Windows image (WIM)";
  }
  // A QEMU disk image (its clusters may be compressed).
  if (size >= 72 && std::memcmp(data, "QFI\xFB", 4) == 0 && data[4] == 0 && data[5] == 0 &&
      data[6] == 0 && data[7] >= 1 && data[7] <= 3) {
    return "QEMU disk image (qcow)";
  }
  // A VMware sparse disk whose grains are deflated (the stream-optimized form).
  if (size >= 512 && std::memcmp(data, "KDMV", 4) == 0 && (parts::Le32(data + 8) & 0x10000) != 0 &&
      parts::Le16(data + 77) == 1) {
    return "compressed VMware disk (VMDK)";
  }
  return "";
}

}  // namespace scanfront
