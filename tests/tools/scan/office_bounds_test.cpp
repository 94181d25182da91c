// The Office check on compound files built to make it work without end: chains of sectors that
// name themselves, counts past the file's size, a directory of nothing but streams it reads.
// The test program counts what the check allocates, and stops it (bad_alloc) well before it
// could take the machine's memory.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/scan/office_fixture.h"
#include "tools/scan/office.h"

namespace {

// While set: the bytes allocated so far, and the most that may be.
thread_local std::size_t* allocated = nullptr;
thread_local std::size_t allocation_limit = 0;

}  // namespace

// The replaced pair: allocation through malloc, release through free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (allocated != nullptr) {
    *allocated += n;
    if (*allocated > allocation_limit) throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A compound file of `size` bytes (512-byte sectors): the header, then zeros.
std::string Blank(std::size_t size) {
  std::string b(size, '\0');
  b.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  b[0x1E] = 9;
  b[0x20] = 6;
  Put32(b, 0x38, 4096);
  return b;
}

// Sector 0 is its own DIFAT sector, and the header says there are 2^32-1 allocation sectors,
// every one of them sector 0: every chain is 0, 0, 0, ...
std::string SelfNamingDifat(std::size_t size) {
  std::string b = Blank(size);
  Put32(b, 0x2C, 0xFFFFFFFF);
  Put32(b, 0x44, 0);
  return b;
}

// A directory sector whose chain loops on itself, full of streams named "Workbook" whose own
// chains loop on that sector too: each would be read for 64 KiB.
std::string WorkbooksWithoutEnd(std::size_t size) {
  std::string b = Blank(size);
  Put32(b, 0x2C, 1);  // one allocation sector ...
  Put32(b, 0x4C, 0);  // ... sector 0
  Put32(b, 0x30, 1);  // the directory starts at sector 1
  Put32(b, 0x3C, 0xFFFFFFFE);
  Put32(b, 0x44, 0xFFFFFFFE);
  std::size_t fat = 512, dir = 1024;
  Put32(b, fat + 0, 0xFFFFFFFD);
  Put32(b, fat + 4, 1);  // sector 1 is followed by sector 1
  for (std::size_t e = 0; e < 4; ++e) {
    std::size_t at = dir + e * 128;
    const std::string name = "Workbook";
    for (std::size_t k = 0; k < name.size(); ++k) b[at + 2 * k] = name[k];
    b[at + 0x40] = static_cast<char>(2 * (name.size() + 1));
    b[at + 0x42] = 2;
    Put32(b, at + 0x74, 1);
    Put32(b, at + 0x78, 0x100000);
  }
  return b;
}

TEST(OfficeBounds, HostileCompoundFilesCostAFewTimesTheirSize) {
  struct Case {
    std::string label;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"a 64 KiB file whose DIFAT chain names itself", SelfNamingDifat(64 << 10)},
      {"a 1 MiB file whose DIFAT chain names itself", SelfNamingDifat(1 << 20)},
      {"64 KiB of workbooks that loop", WorkbooksWithoutEnd(64 << 10)},
      {"1 MiB of workbooks that loop", WorkbooksWithoutEnd(1 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t bytes = 0;
    allocation_limit = 8 * c.file.size() + (std::size_t{2} << 20);
    allocated = &bytes;
    bool threw = false;
    try {
      scanfront::IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(c.file.data()),
                                       c.file.size());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocated = nullptr;
    EXPECT_FALSE(threw) << "allocated more than " << allocation_limit << " bytes";
  }
}

TEST(OfficeBounds, RealDocumentsAreStillJudged) {
  using officefixture::CompoundFile;
  const std::vector<std::pair<std::string, bool>> cases = {
      {CompoundFile({{"Workbook", officefixture::WorkbookStream(true)}}), true},
      {CompoundFile({{"Workbook", officefixture::WorkbookStream(false)}}), false},
      {CompoundFile({{"WordDocument", officefixture::WordStream(true)}}), true},
      {CompoundFile({{"Current User", officefixture::CurrentUserStream(false)}}), false},
  };
  for (const auto& [file, encrypted] : cases) {
    std::size_t bytes = 0;
    allocation_limit = 8 * file.size() + (std::size_t{2} << 20);
    allocated = &bytes;
    bool got = scanfront::IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(file.data()),
                                                file.size());
    allocated = nullptr;
    EXPECT_EQ(got, encrypted);
  }
}

}  // namespace
