// Headers that libarchive refuses where other readers take them, patched for libarchive so
// that it decodes the same bytes they do.
#include <algorithm>
#include <cstring>
#include <string>

#include "tools/scan/parts_internal.h"

namespace scanfront::parts {

namespace {

// The largest lzma dictionary libarchive takes (it takes the powers of two from 4 KiB on).
constexpr std::uint32_t kLargestLzmaDictionary = std::uint32_t{1} << 27;

// The CRC-16 of LHA headers and data (the reflected polynomial 0xA001).
std::uint16_t Crc16(const unsigned char* p, std::size_t n, std::uint16_t crc = 0) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

bool LhaMethod(const unsigned char* p) {
  return p[0] == '-' && p[1] == 'l' && (p[2] == 'h' || p[2] == 'z') && p[4] == '-';
}

}  // namespace

// Two streams that 7z, xz, gzip, uncompress or Python read and libarchive does not:
//  - lzma (the format before xz) with a dictionary size that libarchive does not list, as
//    4 GiB or 1 byte. The mark is weak (a properties byte of at most 224, the range coder's
//    first byte 0), so a failure may mean no stream. The dictionary is made the next power of
//    two: a distance within the stream never exceeds what was decoded before it, so a
//    dictionary as large as that decodes the same bytes, and past 128 MiB a failure is
//    counted (the smaller dictionary may be the cause).
//  - compress with reserved flag bits set (0x60 of its third byte), which its readers ignore.
Relaxed RelaxedHeader(const unsigned char* data, std::size_t size) {
  Relaxed relaxed;
  if (size >= 3 && data[0] == 0x1F && data[1] == 0x9D && (data[2] & 0x60) != 0) {
    relaxed.header = {'\x1F', '\x9D', static_cast<char>(data[2] & ~0x60)};
    return relaxed;
  }
  if (size < 14 || data[0] > 224 || data[13] != 0) return relaxed;
  std::uint32_t stated = Le32(data + 1);
  std::uint32_t dictionary = 1 << 12;
  while (dictionary < stated && dictionary < kLargestLzmaDictionary) dictionary <<= 1;
  relaxed.header.assign(reinterpret_cast<const char*>(data), 13);
  for (int i = 0; i < 4; ++i) relaxed.header[1 + i] = static_cast<char>(dictionary >> (8 * i));
  relaxed.weak_below = dictionary < stated ? dictionary : ~std::uint64_t{0};
  return relaxed;
}

Patches AsPatches(const std::string& header) {
  Patches patches;
  for (std::size_t i = 0; i < header.size(); ++i) {
    patches.emplace_back(i, static_cast<unsigned char>(header[i]));
  }
  return patches;
}

// An LHA header: level 0 and 1 give the basic header's size less 2 in their first byte and a
// checksum of it in the second; level 2 gives its whole size in the first two and a CRC of
// the header in an extended header of type 0. The attribute is byte 19 in each.
Patches MendedLha(const unsigned char* data, std::size_t size) {
  Patches patches;
  bool needed = false;
  std::size_t at = 0;
  for (int members = 0; members < 65536; ++members) {
    if (at >= size || data[at] == 0) break;  // the end mark
    if (size - at < 27 || !LhaMethod(data + at + 2)) return {};
    const unsigned char* h = data + at;
    const int level = h[20];
    std::uint64_t packed = Le32(h + 7);
    std::size_t header = 0;
    if (level == 0 || level == 1) {
      header = std::size_t{h[0]} + 2;
      if (header < 24 || header > size - at) return {};
      if (level == 1 && h[19] != 0x20) {
        unsigned sum = 0;
        for (std::size_t i = 2; i < header; ++i) sum += i == 19 ? 0x20 : h[i];
        patches.emplace_back(at + 1, static_cast<unsigned char>(sum));
        patches.emplace_back(at + 19, 0x20);
        needed = true;
      }
    } else if (level == 2) {
      header = Le16(h);
      if (header < 26 || header > size - at) return {};
      if (h[19] != 0x20) {
        patches.emplace_back(at + 19, 0x20);
        needed = true;
        // The header CRC, when there is one: over the header as mended, its own field zero.
        for (std::size_t ext = 24; ext + 2 <= header;) {
          std::size_t length = Le16(h + ext);
          if (length == 0) break;
          if (length < 3 || ext + 2 + length > header) return {};
          if (h[ext + 2] == 0 && length >= 5) {
            std::string mended(reinterpret_cast<const char*>(h), header);
            mended[19] = 0x20;
            mended[ext + 3] = mended[ext + 4] = 0;
            std::uint16_t crc =
                Crc16(reinterpret_cast<const unsigned char*>(mended.data()), header);
            patches.emplace_back(at + ext + 3, static_cast<unsigned char>(crc & 0xFF));
            patches.emplace_back(at + ext + 4, static_cast<unsigned char>(crc >> 8));
          }
          ext += length;
        }
      }
    } else {
      return {};
    }
    if (packed > size - at - header) return needed ? patches : Patches{};
    at += header + static_cast<std::size_t>(packed);
  }
  if (!needed) return {};
  std::sort(patches.begin(), patches.end());
  return patches;
}

la_ssize_t PatchedSource::Read(archive*, void* self, const void** buffer) {
  auto* s = static_cast<PatchedSource*>(self);
  constexpr std::size_t kBlock = 64 * 1024;
  if (s->offset >= s->size) return 0;
  std::size_t n = std::min(kBlock, s->size - s->offset);
  auto first = std::lower_bound(s->patches.begin(), s->patches.end(),
                                std::pair<std::size_t, unsigned char>{s->offset, 0});
  if (first == s->patches.end() || first->first >= s->offset + n) {
    *buffer = s->data + s->offset;  // nothing to change in this block
  } else {
    s->block.assign(reinterpret_cast<const char*>(s->data + s->offset), n);
    for (auto p = first; p != s->patches.end() && p->first < s->offset + n; ++p) {
      s->block[p->first - s->offset] = static_cast<char>(p->second);
    }
    *buffer = s->block.data();
  }
  s->offset += n;
  return static_cast<la_ssize_t>(n);
}

}  // namespace scanfront::parts
