#include "upsieve/run/discover.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/upsieve/harness.h"

namespace upsieve_test {
namespace {

struct DiscoverCase {
  const char* name;
  std::vector<std::string> entries;  // host names in uploads.bbs; a trailing "/" makes a directory
  bool no_file;
  bool is_zip;
  std::string upload_name;
};

void PrintTo(const DiscoverCase& c, std::ostream* os) {
  *os << c.name;
}

void MakeEntries(const std::string& dir, const std::vector<std::string>& entries) {
  testutil::MakeDirs(dir);
  for (const std::string& e : entries) {
    if (!e.empty() && e.back() == '/') {
      testutil::MakeDirs(dir + "/" + e.substr(0, e.size() - 1));
    } else {
      testutil::WriteFile(dir + "/" + e, "data");
    }
  }
}

class DiscoverUploadTable : public testing::TestWithParam<DiscoverCase> {};

// Each row runs twice: BbsDirectory naming the board, and empty (the root of the current
// drive, which is the board here).
TEST_P(DiscoverUploadTable, SetsFlagsAndName) {
  const DiscoverCase& c = GetParam();
  for (const char* bbs : {"D:\\BBS", ""}) {
    SCOPED_TRACE(std::string("BbsDirectory \"") + bbs + "\"");
    Harness h;
    std::string board = *bbs ? h.dir / "BBS" : h.dir.path();
    MakeEntries(board + "/uploads.bbs", c.entries);
    upsieve::Run& run = h.NewRun();
    run.config.BbsDirectory = bbs;
    upsieve::DiscoverUpload(run);
    EXPECT_EQ(run.NoFile, c.no_file);
    EXPECT_EQ(run.IsZip, c.is_zip);
    EXPECT_EQ(run.UploadName, c.upload_name);
    EXPECT_EQ(std::string(run.UploadSearch.d_fname), c.upload_name);
  }
}

// Rows with more than one file give the same result in any directory order.
INSTANTIATE_TEST_SUITE_P(
    Uploads, DiscoverUploadTable,
    testing::Values(
        DiscoverCase{"one_zip", {"FOO.ZIP"}, false, true, "FOO.ZIP"},
        DiscoverCase{"one_text", {"README.TXT"}, false, false, "README.TXT"},
        DiscoverCase{"nothing", {}, true, false, ""},
        DiscoverCase{"only_subdirectories_and_hidden",
                     {"SUB/", "OTHER.ZIP/", ".hidden", ".secret.zip"},
                     true,
                     false,
                     ""},
        DiscoverCase{"text_and_zip", {"A.TXT", "B.ZIP"}, false, true, "B.ZIP"},
        DiscoverCase{"zip_and_exe", {"X.ZIP", "Y.EXE"}, false, true, "Y.EXE"},
        DiscoverCase{"com_exe_zip", {"P.COM", "Q.EXE", "R.ZIP"}, false, true, "P.COM"},
        DiscoverCase{"text_and_exe", {"DOC.TXT", "GAME.EXE"}, false, false, "GAME.EXE"},
        DiscoverCase{"no_extension", {"READ"}, false, false, "READ"},
        DiscoverCase{"lower_case_zip", {"foo.zip"}, false, true, "foo.zip"},
        DiscoverCase{"lower_case_exe_and_zip", {"game.exe", "foo.zip"}, false, true, "game.exe"},
        DiscoverCase{
            "zip_beside_a_zip_directory", {"DIR.ZIP/", "FOO.TXT"}, false, false, "FOO.TXT"}),
    [](const testing::TestParamInfo<DiscoverCase>& p) { return std::string(p.param.name); });

TEST(DiscoverUpload, NoUploadDirectoryMeansNoFile) {
  Harness h;
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:\\NOWHERE";
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.NoFile);
  EXPECT_FALSE(run.IsZip);
  EXPECT_EQ(run.UploadName, "");
}

TEST(DiscoverUpload, AReadOnlyFileIsFound) {
  Harness h;
  MakeEntries(h.dir / "uploads.bbs", {"LOCKED.ZIP"});
  chmod((h.dir / "uploads.bbs/LOCKED.ZIP").c_str(), 0444);
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  EXPECT_FALSE(run.NoFile);
  EXPECT_TRUE(run.IsZip);
  EXPECT_EQ(run.UploadName, "LOCKED.ZIP");
}

// The host lists a directory in its own order; the upload is the zip it lists first.
TEST(DiscoverUpload, OfTwoZipsTakesTheOneListedFirst) {
  Harness h;
  MakeEntries(h.dir / "uploads.bbs", {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"});
  std::string first;
  DIR* d = opendir((h.dir / "uploads.bbs").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') {
      first = e->d_name;
      break;
    }
  }
  closedir(d);
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.IsZip);
  EXPECT_EQ(run.UploadName, first);
}

// A pattern over the 79-character limit is never cut down to one that names something else.
// Here BbsDirectory is long only in its text ("D:\.\.\...\BBS"); cut at 79 characters, both
// the "*.*" and the "*.zip" pattern would end in "\uploads.bb", a file that exists.
TEST(DiscoverUpload, APatternOverTheLimitFindsNothing) {
  Harness h;
  std::string bbs = "D:";
  for (int i = 0; i < 31; ++i) bbs += "\\.";
  bbs += "\\BBS";
  ASSERT_EQ(bbs.size(), 68u);
  ASSERT_EQ((bbs + "\\uploads.bbs\\*.*").substr(0, 79), bbs + "\\uploads.bb");
  MakeEntries(h.dir / "BBS", {"UPLOADS.BB"});
  MakeEntries(h.dir / "BBS/uploads.bbs", {"FOO.ZIP"});
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = bbs;
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.NoFile);
  EXPECT_FALSE(run.IsZip);
  EXPECT_EQ(run.UploadName, "");
}

// A board named so that the "*.zip" pattern is exactly 79 characters long is searched.
TEST(DiscoverUpload, APatternAtTheLimitIsSearched) {
  Harness h;
  std::string bbs = "D:";
  for (int i = 0; i < 27; ++i) bbs += "\\.";
  bbs += "\\BBSX";
  ASSERT_EQ((bbs + "\\uploads.bbs\\*.zip").size(), 79u);
  MakeEntries(h.dir / "BBSX/uploads.bbs", {"FOO.ZIP"});
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = bbs;
  upsieve::DiscoverUpload(run);
  EXPECT_FALSE(run.NoFile);
  EXPECT_TRUE(run.IsZip);
  EXPECT_EQ(run.UploadName, "FOO.ZIP");
}

}  // namespace
}  // namespace upsieve_test
