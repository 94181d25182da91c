#include "tools/scan/office.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace scanfront {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::size_t kEntrySize = 128;
// Enough of each stream for the marks looked for; nothing here needs a whole stream.
constexpr std::size_t kEnoughBytes = 64 * 1024;

std::uint16_t U16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A read-only view of an OLE2 compound file: its sector allocation table, mini stream and
// directory, every offset checked against the buffer.
class CompoundFile {
 public:
  CompoundFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  bool Open() {
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size_ < 512 || std::memcmp(data_, kSignature, 8) != 0) return false;
    unsigned shift = U16(data_ + 0x1E);
    unsigned mini_shift = U16(data_ + 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6) return false;
    sector_size_ = std::size_t{1} << shift;
    mini_cutoff_ = U32(data_ + 0x38);
    // The allocation table's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
    // Whatever the header claims, there are no more of them than sectors in the file, and the
    // table needs no more entries than that either: every structure read below is then at
    // most as large as the file, however its chains loop.
    const std::size_t sectors = SectorCount();
    std::size_t fat_sectors = std::min<std::size_t>(U32(data_ + 0x2C), sectors);
    std::vector<std::uint32_t> fat_list;
    for (unsigned i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) {
      fat_list.push_back(U32(data_ + 0x4C + 4 * i));
    }
    std::uint32_t dif = U32(data_ + 0x44);
    std::vector<bool> seen_dif(sectors, false);
    while (fat_list.size() < fat_sectors) {
      const unsigned char* s = Sector(dif);
      if (s == nullptr || seen_dif[dif]) return false;  // a DIFAT chain that loops or leaves
      seen_dif[dif] = true;
      std::size_t per = sector_size_ / 4 - 1;
      for (std::size_t i = 0; i < per && fat_list.size() < fat_sectors; ++i) {
        fat_list.push_back(U32(s + 4 * i));
      }
      dif = U32(s + 4 * per);
    }
    for (std::uint32_t sector : fat_list) {
      const unsigned char* s = Sector(sector);
      if (s == nullptr) return false;
      for (std::size_t i = 0; i < sector_size_ / 4 && fat_.size() < sectors; ++i) {
        fat_.push_back(U32(s + 4 * i));
      }
    }
    directory_ = ReadChain(fat_, U32(data_ + 0x30), SIZE_MAX, false);
    if (directory_.size() < kEntrySize) return false;
    mini_fat_bytes_ = ReadChain(fat_, U32(data_ + 0x3C), SIZE_MAX, false);
    for (std::size_t i = 0; i + 4 <= mini_fat_bytes_.size(); i += 4) {
      mini_fat_.push_back(U32(mini_fat_bytes_.data() + i));
    }
    // The root entry's stream is the mini stream.
    mini_stream_ = ReadChain(fat_, U32(directory_.data() + 0x74), StreamSize(0), false);
    return true;
  }

  std::size_t EntryCount() const { return directory_.size() / kEntrySize; }

  // The entry's name, ASCII letters only (others become '?'), or "" for an unused entry.
  std::string Name(std::size_t entry) const {
    const unsigned char* e = directory_.data() + entry * kEntrySize;
    std::size_t bytes = U16(e + 0x40);
    if (bytes < 2 || bytes > 64) return "";
    std::string name;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      std::uint16_t c = U16(e + i);
      if (c == 0) break;
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return name;
  }

  bool IsStream(std::size_t entry) const { return directory_[entry * kEntrySize + 0x42] == 2; }

  // The first bytes (at most `limit`) of a stream entry. False once the streams read from this
  // file add up to more than a few times its size: no document holds that many streams of the
  // kinds looked at, and a file built to make this read on and on is not read further.
  bool Stream(std::size_t entry, std::size_t limit, std::vector<unsigned char>* out) {
    std::uint64_t size = StreamSize(entry);
    std::size_t wanted = size < limit ? static_cast<std::size_t>(size) : limit;
    if (wanted > stream_budget_) return false;
    stream_budget_ -= wanted;
    *out = ReadStream(entry, wanted);
    return true;
  }

 private:
  std::vector<unsigned char> ReadStream(std::size_t entry, std::size_t wanted) const {
    std::uint64_t size = StreamSize(entry);
    std::uint32_t start = U32(directory_.data() + entry * kEntrySize + 0x74);
    if (size < mini_cutoff_) return ReadChain(mini_fat_, start, wanted, true);
    return ReadChain(fat_, start, wanted, false);
  }

  std::size_t SectorCount() const { return size_ / sector_size_; }

  const unsigned char* Sector(std::uint32_t n) const {
    std::uint64_t offset = (static_cast<std::uint64_t>(n) + 1) * sector_size_;
    if (offset + sector_size_ > size_) return nullptr;
    return data_ + offset;
  }

  std::uint64_t StreamSize(std::size_t entry) const {
    const unsigned char* e = directory_.data() + entry * kEntrySize;
    std::uint64_t size = U32(e + 0x78);
    if (sector_size_ == 4096) size |= static_cast<std::uint64_t>(U32(e + 0x7C)) << 32;
    return size;
  }

  // Follows a chain of sectors (or of mini sectors in the mini stream), at most `wanted` bytes;
  // a chain that loops or leaves the file ends where it breaks.
  std::vector<unsigned char> ReadChain(const std::vector<std::uint32_t>& table, std::uint32_t n,
                                       std::size_t wanted, bool mini) const {
    std::vector<unsigned char> out;
    std::size_t unit = mini ? 64 : sector_size_;
    for (std::size_t steps = 0; n != kEndOfChain && out.size() < wanted && steps <= table.size();
         ++steps) {
      const unsigned char* s = nullptr;
      if (mini) {
        std::size_t offset = static_cast<std::size_t>(n) * 64;
        if (offset + 64 <= mini_stream_.size()) s = mini_stream_.data() + offset;
      } else {
        s = Sector(n);
      }
      if (s == nullptr) break;
      out.insert(out.end(), s, s + unit);
      if (n >= table.size()) break;
      n = table[n];
    }
    if (out.size() > wanted) out.resize(wanted);
    return out;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t stream_budget_ = 4 * size_ + (std::size_t{256} << 10);
  std::size_t sector_size_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<unsigned char> directory_;
  std::vector<unsigned char> mini_fat_bytes_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<unsigned char> mini_stream_;
};

bool SameName(const std::string& a, const char* b) {
  return dos::EqualNoCase(a, b);
}

// Word: the FIB's fEncrypted flag (bit 8 of the flags word at 0x0A), under the Word magic.
bool WordEncrypted(const std::vector<unsigned char>& s) {
  return s.size() >= 12 && U16(s.data()) == 0xA5EC && (U16(s.data() + 0x0A) & 0x0100) != 0;
}

// Excel: a FILEPASS record (0x002F) among the workbook globals, before their EOF (0x000A).
bool WorkbookEncrypted(const std::vector<unsigned char>& s) {
  std::size_t at = 0;
  for (int records = 0; at + 4 <= s.size() && records < 4096; ++records) {
    std::uint16_t type = U16(s.data() + at);
    std::uint16_t length = U16(s.data() + at + 2);
    if (type == 0x002F) return true;
    if (type == 0x000A) return false;
    at += 4 + length;
  }
  return false;
}

// PowerPoint: the CurrentUserAtom's header token for an encrypted document.
bool CurrentUserEncrypted(const std::vector<unsigned char>& s) {
  return s.size() >= 16 && U32(s.data() + 12) == 0xF3D1C4DF;
}

}  // namespace

bool IsEncryptedOfficeFile(const unsigned char* data, std::size_t size) {
  if (data == nullptr) return false;
  CompoundFile file(data, size);
  if (!file.Open()) return false;
  std::vector<unsigned char> stream;
  for (std::size_t i = 0; i < file.EntryCount(); ++i) {
    if (!file.IsStream(i)) continue;
    std::string name = file.Name(i);
    if (SameName(name, "EncryptedPackage")) return true;
    std::size_t wanted = 0;
    bool (*encrypted)(const std::vector<unsigned char>&) = nullptr;
    if (SameName(name, "WordDocument")) {
      wanted = 64, encrypted = WordEncrypted;
    } else if (SameName(name, "Workbook") || SameName(name, "Book")) {
      wanted = kEnoughBytes, encrypted = WorkbookEncrypted;
    } else if (SameName(name, "Current User")) {
      wanted = 64, encrypted = CurrentUserEncrypted;
    } else {
      continue;
    }
    // Past the budget the rest is not looked at, and the file is not vouched for.
    if (!file.Stream(i, wanted, &stream)) return true;
    if (encrypted(stream)) return true;
  }
  return false;
}

}  // namespace scanfront
