// The faults of a parts list that was a list of formats: decoded streams never scanned whole,
// filters left out, refusals by too narrow a look, and work and memory without bounds. Each
// row holds a signature of the test's own, hidden from the raw bytes (only a decoder gives it
// back), and the outside extractor that does give it back; scan must find it, or say why it
// could not scan, in-process and through a clamd the test starts.
#include <unistd.h>

#include <functional>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "tests/tools/scan/clamd_fixture.h"
#include "tests/tools/scan/parts_fixture.h"
#include "tools/scan/parts.h"
#include "tools/scan/scan_core.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;
namespace pf = partsfixture;

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string Marker() {
  return std::string("UPSIEVE-") + "PARTS-" + "MARKER-4711";
}

struct FaultCase {
  std::string label;
  std::string name;
  std::function<std::string(const std::string& text)> make;
  // A shell command that gives the text back on its standard output from the file "$1".
  std::string judge;
  // "" when the signature must be found; else the reason its part could not be read.
  std::string unread;
  // Through the daemon, when it differs: the check beside the daemon refuses the zip as one
  // whose structure it cannot check (the daemon reads only its last zip).
  bool daemon_refuses = false;
};

std::vector<FaultCase> FaultCases() {
  const std::string zeros(1024, '\0');
  auto arc_named = [](unsigned char c) {
    return [c](const std::string& t) {
      std::string arc = pf::Arc("PART.TXT", t + t + t);
      arc[4] = static_cast<char>(c);  // the stored name's third byte
      return arc;
    };
  };
  return {
      // A decoded stream that opens as an archive is a part of its own all the same.
      {"a zstd stream: a zero block (an empty tar), then the text", "UP.ZST",
       [zeros](const std::string& t) { return pf::Zstd(zeros + t); }, "zstd -dc \"$1\"", ""},
      {"an lzip stream: a zero block, then the text", "UP.LZ",
       [zeros](const std::string& t) { return pf::Lzip(zeros + t); }, "lzip -dc \"$1\"", ""},
      {"a compress stream: a zero block, then the text", "UP.Z",
       [zeros](const std::string& t) { return pf::Compress(zeros + t); }, "uncompress -c < \"$1\"",
       ""},
      {"an lzma stream: a zero block, then the text", "UP.LMA",
       [zeros](const std::string& t) { return pf::Lzma(zeros + t); }, "unlzma -c < \"$1\"", ""},
      {"a zstd stream: a tar, then the text behind its end", "UP.TZS",
       [](const std::string& t) { return pf::Zstd(pf::Tar("clean.txt", "clean\r\n") + t); },
       "zstd -dc \"$1\"", ""},
      // Filters that were left out.
      {"a .tar.lz4", "UP.LZ4", [](const std::string& t) { return pf::Lz4(pf::Tar("part.txt", t)); },
       "bsdtar -xOf \"$1\"", ""},
      {"a .tar.lzo", "UP.LZO",
       [](const std::string& t) { return pf::Lzop(pf::Tar("part.txt", t)); }, "bsdtar -xOf \"$1\"",
       ""},
      // Refusals by structure, not by printable names and attribute bytes.
      {"ARC, a blank in a stored name", "UP.ARC", arc_named(' '), "nomarch -p \"$1\"",
       "ARC archive: no decoder"},
      {"ARC, a byte past 0x7F in a stored name", "UP.ARC", arc_named(0xE9), "nomarch -p \"$1\"",
       "ARC archive: no decoder"},
      {"LZH, a level-1 header of attribute 0", "UP.LZH",
       [](const std::string& t) { return pf::Lha(1, 0, "part.lz", pf::Lzip(t)); },
       "7z x -so \"$1\" | lzip -dc", ""},
      {"LZH, a level-2 header of attribute 0", "UP.LZH",
       [](const std::string& t) { return pf::Lha(2, 0, "part.lz", pf::Lzip(t)); },
       "7z x -so \"$1\" | lzip -dc", ""},
      {"an encrypted ARJ", "UP.ARJ",
       [](const std::string& t) { return pf::EncryptedArj("P.TXT", t); },
       "d=$(mktemp -d) && cd \"$d\" && arj e -gsecret -y \"$1\" >/dev/null && cat P.TXT; "
       "rm -rf \"$d\"",
       "ARJ member: encrypted"},
      // A stream the engine does not decode, stored in an archive it reads: found within.
      {"an ARJ storing an lzip stream", "UP.ARJ",
       [](const std::string& t) { return pf::StoredArj("P.LZ", pf::Lzip(t)); },
       "d=$(mktemp -d) && cd \"$d\" && arj e -y \"$1\" >/dev/null && lzip -dc P.LZ; "
       "rm -rf \"$d\"",
       ""},
      {"a FAT image, the file's clusters fragmented around a deleted file", "UP.IMG",
       [](const std::string& t) {
         // The signature's text begins just before the first cluster's end, so it is split.
         const std::size_t at = t.find(" then ") + 6;
         return pf::FragmentedFat(std::string(500 - at, 'x') + t + std::string(1200, 'y'));
       },
       "mtype -i \"$1\" ::PART.TXT", "FAT file-system image: no decoder"},
      {"a zip with a harmless zip glued behind it", "UP.ZIP",
       [](const std::string& t) {
         return pf::Zip({{"part.lz", pf::Lzip(t)}}) + pf::Zip({{"clean.txt", "clean\r\n"}});
       },
       "cat \"$1\" | bsdtar -xOf - | lzip -dc", "", true},
  };
}

class StreamFaults : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  void SetUp() override {
    std::string missing;
    if (!pf::HaveTools(&missing) || !pf::HaveJudges(&missing)) {
      GTEST_SKIP() << missing << " is not installed";
    }
    pf::WriteDatabase(tmp / "db");
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };
  Outcome Scan(const std::string& clamd) {
    scanfront::ScanRun run;
    run.sys = &sys;
    Outcome o;
    run.write_out = [&](std::string_view t) { o.out += t; };
    if (clamd.empty()) {
      run.db_setting = tmp / "db";
      run.clamd_setting = "none";
    } else {
      run.system_db_dir = tmp / "nodb";
      run.test_db_dir = tmp / "db";
      run.clamd_setting = clamd;
      run.default_clamd = tmp / "no-daemon.sock";
    }
    o.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
    return o;
  }

  // Every row with each text, as the upload and as a member of a zip upload.
  void RunTable(const std::string& clamd) {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {pf::HiddenMarkerText(), pf::kMarkerSignature}, {pf::HiddenPcreText(), pf::kPcreSignature}};
    for (const FaultCase& c : FaultCases()) {
      for (const auto& [text, signature] : texts) {
        const std::string bytes = c.make(text);
        SCOPED_TRACE(c.label + ", " + signature);
        const std::string judged_path = tmp / ("judged-" + c.name);  // arj wants its extension
        WriteFile(judged_path, bytes);
        testutil::RunResult judged = testutil::Run({"/bin/sh", "-c", c.judge, "-", judged_path});
        ASSERT_TRUE(Contains(judged.out, text.substr(text.find("then ")))) << judged.err;
        if (signature == pf::kMarkerSignature) {
          ASSERT_FALSE(Contains(bytes, Marker())) << "the marker stands in the raw bytes";
        }
        for (bool in_zip : {false, true}) {
          SCOPED_TRACE(in_zip ? "in a zip" : "as the upload");
          testutil::Run({"/bin/rm", "-rf", tmp / "work"});
          testutil::MakeDirs(tmp / "work");
          const std::string name = in_zip ? "UP.ZIP" : c.name;
          WriteFile(tmp / ("work/" + name), in_zip ? pf::Zip({{c.name, bytes}}) : bytes);
          Outcome o = Scan(clamd);
          const std::string shown = "D:\\WORK\\" + name;
          if (c.daemon_refuses && !clamd.empty()) {
            EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
            EXPECT_TRUE(Contains(o.out, shown + ": could not scan: the daemon cannot check all"))
                << o.out;
          } else if (c.unread.empty()) {
            EXPECT_EQ(o.code, scanfront::kExitInfected) << o.out;
            EXPECT_TRUE(Contains(o.out, shown + ": infected by " + signature)) << o.out;
          } else {
            EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
            EXPECT_TRUE(Contains(o.out, shown + ": could not scan: 1 part could not be read ("))
                << o.out;
            EXPECT_TRUE(Contains(o.out, "  " + c.unread + ": 1\r\n")) << o.out;
          }
        }
      }
    }
  }
};

TEST_F(StreamFaults, InProcess) {
  RunTable("");
}

TEST_F(StreamFaults, ThroughADaemon) {
  if (access(clamdfixture::kClamd.c_str(), X_OK) != 0) GTEST_SKIP() << "clamd is not installed";
  clamdfixture::Clamd clamd("AlertEncrypted yes\nAlertExceedsMax yes\n", false,
                            pf::MarkerDatabase(), pf::PcreDatabase());
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  RunTable(clamd.address());
}

// Bombs, scaled down with the limits: each stream decoded once, everything decoded bounded by
// the file's budget (a directory or header that states more is not decoded at all), the mark
// search bounded in bytes decoded, memory bounded whatever the nesting; a bound reached is
// could-not-scan.
TEST(StreamBounds, EachStreamOnceWithinTheBudget) {
  std::string missing;
  if (!pf::HaveTools(&missing) || !pf::HaveJudges(&missing)) {
    GTEST_SKIP() << missing << " is not installed";
  }
  constexpr std::uint64_t kMB = 1 << 20;
  struct Case {
    std::string label;
    std::string bytes;
    scanfront::PartLimits limits;
    std::string reason;  // "" for clean
    std::uint64_t most_decoded;
    std::uint64_t most_held;
  };
  scanfront::PartLimits small;
  small.max_part_size = 4 * kMB;
  small.max_unpacked = 64 * kMB;
  scanfront::PartLimits budget;
  budget.max_unpacked = 4 * kMB;
  // An lzma stream of 8 MB of zeros, five copies of it in a .tar.zst.
  const std::string lzma = pf::Lzma(std::string(8 * kMB, '\0'));
  TempDir dir;
  for (int i = 0; i < 5; ++i) WriteFile(dir / ("z" + std::to_string(i) + ".lzma"), lzma);
  testutil::Run(
      {"/usr/bin/tar", "cf", "copies.tar", "z0.lzma", "z1.lzma", "z2.lzma", "z3.lzma", "z4.lzma"},
      dir.path());
  const std::string copies = pf::Zstd(testutil::ReadFile(dir / "copies.tar"));
  // A zip whose directory states 10 MB.
  std::vector<std::pair<std::string, std::string>> megabytes;
  for (int i = 0; i < 10; ++i)
    megabytes.emplace_back("m" + std::to_string(i), std::string(kMB, 'm'));
  const std::string stated = pf::Zip(megabytes);
  // Gzip streams of a megabyte of zeros each, one behind the other behind a junk byte: every
  // mark begins a stream.
  std::string marks = "J";
  const std::string megabyte_gz = pf::Gzip(std::string(kMB, '\0'));
  for (int i = 0; i < 40; ++i) marks += "J" + megabyte_gz;
  // A zstd stream of 100 MB of zeros: a bomb past 32 MB.
  const std::string bomb = pf::Zstd(std::string(100 * kMB, '\0'));
  // Four levels of .tar.zst around 30 MB of zeros.
  std::string levels = std::string(30 * kMB, '\0');
  for (int i = 0; i < 4; ++i) levels = pf::Zstd(pf::Tar("l" + std::to_string(i), levels));
  const std::vector<Case> cases = {
      {"an lzma stream of zeros, five copies in a .tar.zst", copies, small,
       "over the scanner's 4 MB file size limit", 5 * kMB, 2 * kMB},
      {"a zip whose directory states more than the budget", stated, budget,
       "more than 4 MB unpacked from one file", 0, 0},
      {"gzip streams behind marks in a file of no format",
       marks,
       {},
       "more than 16 MB decoded from containers behind marks",
       17 * kMB,
       16 * 300 * 1024},
      {"four levels of .tar.zst around 40 MB of zeros",
       levels,
       {},
       "",
       3 * 40 * kMB + kMB,
       16 * 300 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scanfront::InspectedParts seen;
    scanfront::PartStats stats;
    scanfront::FileResult r = scanfront::CheckParts(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.limits, &seen,
        [](const unsigned char*, std::size_t, int) { return scanfront::FileResult{}; }, &stats);
    if (c.reason.empty()) {
      EXPECT_EQ(r.verdict, scanfront::Verdict::kClean) << r.detail;
    } else {
      EXPECT_EQ(r.verdict, scanfront::Verdict::kCouldNotScan);
      ASSERT_FALSE(r.unread.empty());
      EXPECT_EQ(r.unread.front(), c.reason) << r.detail;
    }
    EXPECT_LE(stats.decoded, c.most_decoded);
    EXPECT_LE(stats.most_held, c.most_held);
  }
}

}  // namespace
