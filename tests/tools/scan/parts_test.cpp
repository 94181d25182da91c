// What the engine never unpacked is never passed as clean: containers and compressed streams
// that libclamav cannot open, zip members it skips, and the upload's own bytes. Each case
// holds a signature of the test's own, a hex marker and a PCRE, as the upload itself and as a
// member of a zip upload.
#include "tools/scan/parts.h"

#include <functional>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "tests/tools/scan/parts_fixture.h"
#include "tools/scan/scan_core.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;
namespace pf = partsfixture;

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

using pf::PartCase;

class PartsBoard : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  void SetUp() override {
    std::string missing;
    if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
    pf::WriteDatabase(tmp / "db");
  }

  void Fresh() {
    testutil::Run({"/bin/rm", "-rf", tmp / "work"});
    testutil::MakeDirs(tmp / "work");
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };
  Outcome Scan() {
    scanfront::ScanRun run;
    run.sys = &sys;
    Outcome o;
    run.write_out = [&](std::string_view t) { o.out += t; };
    run.db_setting = tmp / "db";
    run.clamd_setting = "none";
    o.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
    return o;
  }
};

TEST_F(PartsBoard, WhatTheEngineCannotOpenIsUnpackedHereOrCouldNotBeScanned) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {pf::MarkerText(), pf::kMarkerSignature}, {pf::PcreText(), pf::kPcreSignature}};
  for (const PartCase& c : pf::EngineSkipsCases()) {
    for (const auto& [text, signature] : texts) {
      for (bool in_zip : {false, true}) {
        if (!in_zip && !c.as_upload) continue;
        SCOPED_TRACE(c.label + (in_zip ? ", in a zip" : "") + ", " + signature);
        Fresh();
        std::string bytes = c.make(text);
        std::string shown = "D:\\WORK\\" + c.name;
        if (in_zip) {
          bytes = pf::Zip({{c.name, bytes}});
          shown = "D:\\WORK\\UP.ZIP";
        }
        WriteFile(tmp / ("work/" + (in_zip ? std::string("UP.ZIP") : c.name)), bytes);
        Outcome o = Scan();
        if (c.unread.empty()) {
          EXPECT_EQ(o.code, scanfront::kExitInfected) << o.out;
          EXPECT_TRUE(Contains(o.out, shown + ": infected by " + signature)) << o.out;
        } else {
          EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
          EXPECT_TRUE(Contains(o.out, shown + ": could not scan: 1 part could not be read ("))
              << o.out;
          EXPECT_TRUE(Contains(o.out, "Parts not read: 1\r\n  " + c.unread + ": 1\r\n")) << o.out;
        }
      }
    }
  }
}

// A gzip or xz stream behind junk, which 7z finds by its mark, as the upload itself, as a
// file taken out of it, and as a member of a zip the engine reads itself.
TEST_F(PartsBoard, AStreamBehindJunkIsUnpacked) {
  for (bool xz : {false, true}) {
    for (const auto& [text, signature] : {std::pair{pf::MarkerText(), pf::kMarkerSignature},
                                          std::pair{pf::PcreText(), pf::kPcreSignature}}) {
      for (bool in_zip : {false, true}) {
        SCOPED_TRACE(std::string(xz ? "xz" : "gzip") + (in_zip ? ", in a zip, " : ", ") +
                     signature);
        Fresh();
        std::string bytes = std::string(100, 'J') + (xz ? pf::Xz(text) : pf::Gzip(text));
        const std::string name = in_zip ? "UP.ZIP" : "UP.BIN";
        WriteFile(tmp / ("work/" + name), in_zip ? pf::Zip({{"JUNK.BIN", bytes}}) : bytes);
        Outcome o = Scan();
        EXPECT_EQ(o.code, scanfront::kExitInfected) << o.out;
        EXPECT_TRUE(
            Contains(o.out, "D:\\WORK\\" + name + ": infected by " + std::string(signature)))
            << o.out;
      }
    }
  }
}

// The same containers around clean text: nothing is held against them, and the engine's own
// unpacking is trusted where it read the very bytes.
TEST_F(PartsBoard, CleanContainersAreClean) {
  const std::string clean = "nothing to see in this member\r\n" + std::string(4000, 'c');
  for (const PartCase& c : pf::EngineSkipsCases()) {
    if (!c.unread.empty()) continue;
    SCOPED_TRACE(c.label);
    Fresh();
    WriteFile(tmp / "work/UP.ZIP", pf::Zip({{c.name, c.make(clean)}}));
    Outcome o = Scan();
    EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
    EXPECT_FALSE(Contains(o.out, "Parts not read")) << o.out;
  }
  Fresh();
  WriteFile(tmp / "work/UP.ZIP", pf::Zip({{"a.txt", clean},
                                          {"b.tgz", pf::Tgz("t.txt", clean)},
                                          {"c.7z", pf::SevenZip("s.txt", clean)},
                                          {"d.cab", pf::Cab("c.txt", clean)}}));
  Outcome o = Scan();
  EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
}

// An image format nothing here decodes is told by its layout, not by its first letters alone:
// a file that merely begins like one is read as the file it is.
TEST(UndecodableFormat, TellsImagesByTheirLayout) {
  auto with = [](std::string bytes, std::size_t offset, const std::string& patch) {
    bytes.replace(offset, patch.size(), patch);
    return bytes;
  };
  const std::string text =
      "a plain text file that is long enough to be read\r\n" + std::string(600, 'x');
  struct Case {
    std::string label;
    std::string bytes;
    std::string format;  // "" for none
  } cases[] = {
      {"squashfs", pf::Image("squashfs", text), "squashfs image"},
      {"squashfs, block size not its log", with(pf::Image("squashfs", text), 22, "\x10"), ""},
      {"squashfs, version 3", with(pf::Image("squashfs", text), 28, "\x03"), ""},
      {"cramfs", pf::Image("cramfs", text), "cramfs image"},
      {"cramfs, big-endian", with(pf::Image("cramfs", text), 0, "\x28\xCD\x3D\x45"),
       "cramfs image"},
      {"cramfs magic without its signature", with(pf::Image("cramfs", text), 16, "Plain"), ""},
      {"WIM, compressed", pf::Image("wim", text), "compressed Windows image (WIM)"},
      {"WIM, not compressed", with(pf::Image("wim", text), 16, std::string(4, '\0')), ""},
      {"qcow", pf::Image("qcow", text), "QEMU disk image (qcow)"},
      {"qcow, version 9", with(pf::Image("qcow", text), 7, "\x09"), ""},
      {"VMDK, deflated grains", pf::Image("vmdk", text), "compressed VMware disk (VMDK)"},
      {"VMDK, plain grains", with(pf::Image("vmdk", text), 10, std::string(1, '\0')), ""},
      {"text beginning with a magic", "hsqs" + text, ""},
      {"too short for its header", pf::Image("wim", text).substr(0, 100), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanfront::UndecodableFormat(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                           c.bytes.size()),
              c.format)
        << c.label;
  }
}

// The walk on its own: what is handed to the engine, and what is counted.
TEST(CheckParts, HandsOverOnlyWhatTheEngineDidNotInspect) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  const std::string a = "member a\r\n", b = "member b\r\n";
  std::string zip = pf::Zip({{"a.txt", a}, {"b.txt", b}});
  const auto* data = reinterpret_cast<const unsigned char*>(zip.data());
  std::vector<std::string> handed;
  scanfront::PartCheck check = [&](const unsigned char* p, std::size_t n, int) {
    handed.emplace_back(reinterpret_cast<const char*>(p), n);
    return scanfront::FileResult{};
  };
  scanfront::InspectedParts seen;
  seen.Add(a.data(), a.size());
  scanfront::FileResult r = scanfront::CheckParts(data, zip.size(), {}, &seen, check);
  EXPECT_EQ(r.verdict, scanfront::Verdict::kClean);
  EXPECT_EQ(handed, std::vector<std::string>{b});
  // Handed over once, it counts as inspected.
  handed.clear();
  r = scanfront::CheckParts(data, zip.size(), {}, &seen, check);
  EXPECT_TRUE(handed.empty());
  // The engine's verdict on a handed part is the file's.
  scanfront::InspectedParts none;
  r = scanfront::CheckParts(
      data, zip.size(), {}, &none, [](const unsigned char*, std::size_t, int) {
        return scanfront::FileResult{scanfront::Verdict::kInfected, "Found.In.Part"};
      });
  EXPECT_EQ(r.verdict, scanfront::Verdict::kInfected);
  EXPECT_EQ(r.detail, "Found.In.Part");
}

// A zip member that the engine reads by the zip's layout (stored or deflated, headers that
// agree) and that holds nothing of its own is not decoded again once the engine inspected a
// part of its size; through the daemon the layout alone says so, for a zip from the first
// byte. Members the engine skips (a zip written from a pipe) are decoded and handed over.
TEST(CheckParts, ZipMembersTheEngineReadsAreNotDecodedAgain) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  const std::string text = "a member of the zip\r\n" + std::string(3000, 'm');
  const std::string same_size(text.size(), 'x');
  std::vector<std::string> handed;
  scanfront::PartCheck check = [&](const unsigned char* p, std::size_t n, int) {
    handed.emplace_back(reinterpret_cast<const char*>(p), n);
    return scanfront::FileResult{};
  };
  auto walk = [&](const std::string& bytes, scanfront::ZipMembers mode, bool inspected) {
    handed.clear();
    scanfront::InspectedParts seen;
    if (inspected) seen.Add(same_size.data(), same_size.size());
    scanfront::PartLimits limits;
    limits.zip_members = mode;
    return scanfront::CheckParts(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 limits, &seen, check);
  };
  using scanfront::ZipMembers;
  const std::string zip = pf::Zip({{"a.txt", text}});
  const std::string pipe = pf::PipeZip(text);
  walk(zip, ZipMembers::kEngineReports, true);
  EXPECT_TRUE(handed.empty());
  walk(zip, ZipMembers::kEngineReports, false);
  EXPECT_EQ(handed, std::vector<std::string>{text});
  walk(pipe, ZipMembers::kEngineReports, true);
  EXPECT_EQ(handed, std::vector<std::string>{text});
  walk(zip, ZipMembers::kDaemonReads, false);
  EXPECT_TRUE(handed.empty());
  walk("J" + zip, ZipMembers::kDaemonReads, false);
  EXPECT_EQ(handed, std::vector<std::string>{text});
  walk(pf::Zip({{"in.zip", zip}}), ZipMembers::kDaemonReads, false);
  EXPECT_TRUE(handed.empty()) << "a zip from the first byte of such a member";
  walk(pf::Zip({{"in.zip", pipe}}), ZipMembers::kDaemonReads, false);
  EXPECT_EQ(handed, std::vector<std::string>{text});
}

// An lzma stream of a dictionary size that libarchive does not list, cut short: what decodes
// before the cut is checked, as xz and 7z give it out before they fail.
TEST(CheckParts, ACutLzmaStreamIsCheckedAsFarAsItDecodes) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  std::string noise;
  std::uint32_t x = 1994;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  std::string lzma = pf::Lzma(pf::MarkerText() + noise);
  lzma.replace(1, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  const std::string cut = lzma.substr(0, lzma.size() * 3 / 4);
  std::vector<std::string> handed;
  scanfront::PartCheck check = [&](const unsigned char* p, std::size_t n, int) {
    handed.emplace_back(reinterpret_cast<const char*>(p), n);
    return scanfront::FileResult{};
  };
  scanfront::InspectedParts seen;
  scanfront::FileResult r = scanfront::CheckParts(
      reinterpret_cast<const unsigned char*>(cut.data()), cut.size(), {}, &seen, check);
  EXPECT_EQ(r.verdict, scanfront::Verdict::kClean) << r.detail;
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].starts_with(pf::MarkerText()));
  EXPECT_LT(handed[0].size(), pf::MarkerText().size() + noise.size());
}

TEST(CheckParts, LimitsAndDamage) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  const std::string text(5000, 't');
  auto clean = [](const unsigned char*, std::size_t, int) { return scanfront::FileResult{}; };
  struct Case {
    std::string label;
    std::string bytes;
    scanfront::PartLimits limits;
    std::string reason;  // "" for clean
  };
  scanfront::PartLimits small_part;
  small_part.max_part_size = 1000;
  scanfront::PartLimits small_total;
  small_total.max_unpacked = 6000;
  scanfront::PartLimits shallow;
  shallow.max_depth = 2;
  scanfront::PartLimits few;
  few.max_parts = 2;
  std::string nested = pf::Zip({{"x.txt", text}});
  for (int i = 0; i < 3; ++i) nested = pf::Zip({{"n.zip", nested}});
  std::string tgz = pf::Tgz("t.txt", text);
  std::string cut_tgz = tgz.substr(0, tgz.size() / 2);
  const std::string lzma_like =
      std::string("\x5D\xFF\xFF\xFF\xFF", 5) + std::string(8, '\xFF') + std::string(1, '\0') + text;
  std::string zip_behind_tar = pf::Tar("a.txt", "a") + pf::Zip({{"x.txt", text}});
  // The directory entry's local header offset, past the end of the file.
  zip_behind_tar.replace(zip_behind_tar.rfind("PK\x01\x02") + 42, 4, "\xFF\xFF\xFF\x7F");
  std::string many_marks = text;
  for (int i = 0; i < 1001; ++i) many_marks += "BZh";
  // A zip's own local headers are no containers within it, which the search would read again.
  std::vector<std::pair<std::string, std::string>> megabytes;
  for (int i = 0; i < 8; ++i) {
    megabytes.emplace_back("m" + std::to_string(i),
                           std::string(1 << 20, static_cast<char>('a' + i)));
  }
  const std::string eight = pf::Zip(megabytes);
  std::string big_dictionary = pf::Lzip(text);
  big_dictionary[5] = 0x1C;  // 256 MB
  std::string twice_the_bound = big_dictionary;
  twice_the_bound[5] = 0x1B;  // 128 MB, twice the largest taken
  std::string z8 = pf::Compress(text + "z");
  z8[2] = static_cast<char>(0x80 | 0x60 | 8);  // codes of 9 to 16 bits are the only ones read
  // 40 MB of zeros in some 40 KB: past the 32 MB a bomb may reach whatever its ratio, with
  // limits that would take it.
  scanfront::PartLimits roomy;
  roomy.max_part_size = roomy.max_unpacked = std::uint64_t{1} << 30;
  const std::string bomb = pf::Gzip(std::string(40 << 20, '\0'));
  const std::vector<Case> cases = {
      {"a stream that decodes past 32 MB at more than 200 times its size", bomb, roomy,
       "more than 200 times its size decoded (past 32 MB: a decompression bomb)"},
      {"a part over the size limit", pf::Zip({{"x.txt", text}}), small_part,
       "over the scanner's 1000 bytes file size limit"},
      {"the unpacked total over its limit", pf::Zip({{"x.txt", text}, {"y.txt", text + "y"}}),
       small_total, "more than 6000 bytes unpacked from one file"},
      {"nested deeper than the limit", nested, shallow, "nested too deep"},
      {"more parts than the limit", pf::Zip({{"x", "1"}, {"y", "2"}, {"z", "3"}}), few,
       "more than 2 parts"},
      {"a cut gzip stream", cut_tgz, {}, "gzip stream: damaged"},
      // Its decoder would take all of it at once.
      {"an lzip stream that names a 256 MB dictionary",
       big_dictionary,
       {},
       "lzip stream: a dictionary of 256 MB"},
      {"the same behind junk", "junk" + big_dictionary, {}, "lzip stream: a dictionary of 256 MB"},
      {"an lzip stream that names a 128 MB dictionary",
       twice_the_bound,
       {},
       "lzip stream: a dictionary of 128 MB"},
      // An lzma header is a weak mark: bytes that begin like one may be no stream at all.
      {"bytes that begin like an lzma stream", lzma_like, {}, ""},
      {"a compress stream with reserved flags and 8-bit codes", z8, {}, "compress stream: damaged"},
      // A zip's end record in plain bytes counts only with the directory it states before it.
      {"the bytes of a zip's end record in plain text",
       text + "PK\x05\x06" + std::string(4, '\0') + "\x01\x00\x01\x00" + std::string(10, '\0'),
       {},
       ""},
      {"a zip behind a tar, its directory damaged", zip_behind_tar, {}, "zip archive: damaged"},
      {"a gzip stream's mark in plain text", text + "\x1F\x8B\x08" + text, {}, ""},
      // A mark counts only where a stream's header stands behind it: chance marks cost nothing.
      {"chance stream marks in plain text", many_marks, {}, ""},
      // The tar ends early; the stream goes on past the limit, where a zip could end it.
      {"a compressed tar whose stream goes on past the unpacked limit",
       pf::Gzip(pf::Tar("t.txt", "t") + std::string(20000, '\0')), small_total,
       "more than 6000 bytes unpacked from one file"},
      {"a zip of eight members of a megabyte each", eight, {}, ""},
      {"plain text", text, {}, ""},
      {"an empty file", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scanfront::InspectedParts seen;
    scanfront::FileResult r =
        scanfront::CheckParts(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                              c.bytes.size(), c.limits, &seen, clean);
    if (c.reason.empty()) {
      EXPECT_EQ(r.verdict, scanfront::Verdict::kClean) << r.detail;
      continue;
    }
    EXPECT_EQ(r.verdict, scanfront::Verdict::kCouldNotScan);
    ASSERT_FALSE(r.unread.empty());
    EXPECT_EQ(r.unread.front(), c.reason) << r.detail;
  }
}

}  // namespace
