/*
 * Builds OLE2 compound files in memory, byte by byte, along with short Word, Excel and PowerPoint
 * streams to put in them. The container builder first splits the streams by size and assigns
 * sector numbers, then writes the header, allocation table and directory from those numbers, and
 * finally joins the pieces. Sector numbers are fixed before any piece is placed, so the order of
 * allocation and the order of joining must agree.
 */
#include "tests/tools/scan/office_fixture.h"

#include "gtest/gtest.h"

namespace officefixture {

std::string CompoundFile(const std::vector<std::pair<std::string, std::string>>& streams) {
  const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  // Both put helpers write little-endian in place and never grow the string, so it must already
  // cover the offset.
  auto put16 = [](std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto sectors = [](std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; };
  std::string mini;                 // the mini stream
  std::vector<std::uint32_t> mfat;  // its allocation table
  std::vector<std::uint32_t> start(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string& data = streams[i].second;
    if (data.size() >= 4096) continue;
    start[i] = static_cast<std::uint32_t>(mfat.size());
    std::size_t n = sectors(data.size(), 64);
    for (std::size_t k = 0; k < n; ++k) {
      // Each entry names the next mini sector: 200 bytes starting at 0 take four entries, 1, 2, 3,
      // kEnd.
      mfat.push_back(k + 1 < n ? start[i] + static_cast<std::uint32_t>(k) + 1 : kEnd);
    }
    mini += data;
    // Padding to whole 64-byte units keeps mini sector k at offset 64 * k for the next stream.
    mini.resize(mfat.size() * 64, '\0');
  }
  std::size_t dir_sectors = sectors((streams.size() + 1) * 128, 512);
  std::vector<std::uint32_t> fat;
  fat.push_back(kFatSect);
  // Appends n linked sectors to the table and returns the number of the first. With n at 0 it
  // would return a sector it never reserved, hence the kEnd checks in the callers below.
  auto chain = [&](std::size_t n) {
    std::uint32_t first = static_cast<std::uint32_t>(fat.size());
    for (std::size_t k = 0; k < n; ++k) {
      fat.push_back(k + 1 < n ? first + static_cast<std::uint32_t>(k) + 1 : kEnd);
    }
    return first;
  };
  std::uint32_t dir_start = chain(dir_sectors);
  std::uint32_t mfat_start = mfat.empty() ? kEnd : chain(sectors(mfat.size() * 4, 512));
  std::uint32_t mini_start = mini.empty() ? kEnd : chain(sectors(mini.size(), 512));
  std::string body;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string& data = streams[i].second;
    if (data.size() < 4096) continue;
    start[i] = chain(sectors(data.size(), 512));
    body += data;
    body.resize(sectors(body.size(), 512) * 512, '\0');
  }
  // One 512-byte sector holds 128 four-byte entries, and the table counts its own sector too.
  EXPECT_LE(fat.size(), 128u) << "fixture too large for one allocation sector";
  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  put16(header, 0x18, 0x3E);
  put16(header, 0x1A, 3);
  put16(header, 0x1C, 0xFFFE);
  // Sizes are stored as powers of two: 9 means 512-byte sectors and 6 means 64-byte mini sectors.
  put16(header, 0x1E, 9);
  put16(header, 0x20, 6);
  put32(header, 0x2C, 1);
  put32(header, 0x30, dir_start);
  // Must equal the limit used to split the streams above, or a reader looks in the wrong table.
  put32(header, 0x38, 4096);
  put32(header, 0x3C, mfat_start);
  put32(header, 0x40, mfat.empty() ? 0 : static_cast<std::uint32_t>(sectors(mfat.size() * 4, 512)));
  put32(header, 0x44, kEnd);
  for (int i = 0; i < 109; ++i) put32(header, 0x4C + 4 * i, i == 0 ? 0 : kFree);
  std::string fat_sector(512, '\0');
  for (std::size_t i = 0; i < 128; ++i) put32(fat_sector, 4 * i, i < fat.size() ? fat[i] : kFree);
  std::string dir(dir_sectors * 512, '\0');
  // Fills one 128-byte directory entry. The name field has 64 bytes for two-byte characters and a
  // terminator, so names may have at most 31 characters.
  auto entry = [&](std::size_t n, const std::string& name, int type, std::uint32_t first,
                   std::uint32_t size, std::uint32_t child, std::uint32_t right) {
    std::size_t at = n * 128;
    for (std::size_t k = 0; k < name.size(); ++k)
      put16(dir, at + 2 * k, static_cast<unsigned char>(name[k]));
    put16(dir, at + 0x40, static_cast<std::uint16_t>(2 * (name.size() + 1)));
    dir[at + 0x42] = static_cast<char>(type);
    dir[at + 0x43] = 1;  // black
    put32(dir, at + 0x44, kFree);
    put32(dir, at + 0x48, right);
    put32(dir, at + 0x4C, child);
    put32(dir, at + 0x74, first);
    put32(dir, at + 0x78, size);
  };
  entry(0, "Root Entry", 5, mini_start, static_cast<std::uint32_t>(mini.size()),
        streams.empty() ? kFree : 1, kFree);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Streams hang off the root as a list through their right links: three streams give 1, 2, 3,
    // then kFree.
    std::uint32_t right = i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kFree;
    entry(i + 1, streams[i].first, 2, start[i],
          static_cast<std::uint32_t>(streams[i].second.size()), kFree, right);
  }
  // Zero would be a link to entry 0, the root, so unused slots get kFree links.
  for (std::size_t n = streams.size() + 1; n < dir_sectors * 4; ++n) {
    put32(dir, n * 128 + 0x44, kFree);
    put32(dir, n * 128 + 0x48, kFree);
    put32(dir, n * 128 + 0x4C, kFree);
  }
  std::string mfat_bytes(sectors(mfat.size() * 4, 512) * 512, '\xFF');
  for (std::size_t i = 0; i < mfat.size(); ++i) put32(mfat_bytes, 4 * i, mfat[i]);
  std::string mini_sectors = mini;
  mini_sectors.resize(sectors(mini.size(), 512) * 512, '\0');
  // Same order as the chain calls. A single 4608-byte stream gives table 0, directory 1, stream 2
  // to 10.
  return header + fat_sector + dir + mfat_bytes + mini_sectors + body;
}

namespace {

std::string Le16(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string Le32(std::uint32_t v) {
  return Le16(static_cast<std::uint16_t>(v & 0xFFFF)) + Le16(static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

// A Word FIB start: the magic, then the flags word at 0x0A.
std::string WordStream(bool encrypted) {
  std::string s =
      Le16(0xA5EC) + Le16(0x00C1) + std::string(6, '\0') + Le16(encrypted ? 0x0100 : 0x0000);
  // At 4608 bytes the stream passes the 4096 limit and gets nine sectors of its own.
  s.resize(4608, '\0');
  return s;
}

// BIFF8 workbook globals: BOF, optionally FILEPASS, a padding record, EOF.
std::string WorkbookStream(bool encrypted) {
  std::string s = Le16(0x0809) + Le16(16) + std::string(16, '\0');
  // The second word of a record is the length of its body, here three words.
  if (encrypted) s += Le16(0x002F) + Le16(6) + Le16(1) + Le16(1) + Le16(1);
  s += Le16(0x00E1) + Le16(2) + Le16(0x04B0);
  s += Le16(0x000A) + Le16(0);
  s.resize(4608, '\0');
  return s;
}

// The PowerPoint current-user record: header, size, then the document's token.
std::string CurrentUserStream(bool encrypted) {
  return Le16(0) + Le16(0x0FF6) + Le32(20) + Le32(20) + Le32(encrypted ? 0xF3D1C4DF : 0xE391C05F) +
         std::string(24, '\0');
}

}  // namespace officefixture
