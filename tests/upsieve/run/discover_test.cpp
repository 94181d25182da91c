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

INSTANTIATE_TEST_SUITE_P(
    Uploads, DiscoverUploadTable,
    testing::Values(
        DiscoverCase{"one_zip", {"FOO.ZIP"}, false, true, "FOO.ZIP"},
        DiscoverCase{"one_text", {"README.TXT"}, false, false, "README.TXT"},
        DiscoverCase{"nothing", {}, true, false, ""},
        DiscoverCase{"only_subdirectories", {"SUB/", "OTHER.ZIP/"}, true, false, ""},
        DiscoverCase{"no_extension", {"READ"}, false, false, "READ"},
        DiscoverCase{"lower_case_zip", {"foo.zip"}, false, true, "foo.zip"},
        DiscoverCase{"an_exe", {"GAME.EXE"}, false, false, "GAME.EXE"},
        DiscoverCase{
            "zip_beside_subdirectories", {"DIR.ZIP/", "FOO.ZIP", "SUB/"}, false, true, "FOO.ZIP"},
        DiscoverCase{
            "text_beside_a_zip_directory", {"DIR.ZIP/", "FOO.TXT"}, false, false, "FOO.TXT"}),
    [](const testing::TestParamInfo<DiscoverCase>& p) { return std::string(p.param.name); });

// More than one file and none named: no file is taken for the caller's. Hidden files count.
TEST(DiscoverUpload, SeveralFilesAndNoneNamedStopWithTheirNames) {
  for (const std::vector<std::string>& entries : {std::vector<std::string>{"A.TXT", "B.ZIP"},
                                                  {"X.ZIP", "Y.EXE"},
                                                  {"P.COM", "Q.EXE", "R.ZIP"},
                                                  {"FOO.ZIP", ".hidden"},
                                                  {".one", ".two.zip"}}) {
    Harness h;
    MakeEntries(h.dir / "uploads.bbs", entries);
    upsieve::Run& run = h.NewRun();
    run.config.BbsDirectory = "D:";
    EXPECT_EQ(StopCode([&] { upsieve::DiscoverUpload(run); }), upsieve::kExitWhichUpload);
    const std::string line = h.Row(1);
    EXPECT_EQ(
        line.rfind(std::to_string(entries.size()) + " files in the upload directory, none named:",
                   0),
        0u)
        << line;
    for (const std::string& e : entries)
      if (e[0] != '.') {
        EXPECT_NE(line.find(" " + e), std::string::npos) << line;
      }
  }
}

// The upload alone may be hidden: a leading dot is the caller's choice on this host.
TEST(DiscoverUpload, AHiddenFileAloneIsTheUpload) {
  Harness h;
  MakeEntries(h.dir / "uploads.bbs", {".GAME.ZIP", "SUB/"});
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  EXPECT_FALSE(run.NoFile);
  EXPECT_TRUE(run.IsZip);
  std::string host;
  ASSERT_EQ(dos::ResolvePath(h.sys, "D:\\uploads.bbs\\" + run.UploadName, &host), dos::kOk)
      << run.UploadName;
  EXPECT_EQ(host, h.dir / "uploads.bbs/.GAME.ZIP");
}

// The upload's identity is taken when it is found: the host file's device and inode, its
// size and times, and the SHA-256 of its bytes as they came, from the descriptor kept open.
TEST(DiscoverUpload, RecordsWhatTheUploadIs) {
  Harness h;
  testutil::MakeDirs(h.dir / "uploads.bbs");
  testutil::WriteFile(h.dir / "uploads.bbs/FOO.ZIP", "abc");
  struct stat st;
  ASSERT_EQ(stat((h.dir / "uploads.bbs/FOO.ZIP").c_str(), &st), 0);
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  const dos::FileIdentity& id = run.upload_identity;
  EXPECT_EQ(id.device, st.st_dev);
  EXPECT_EQ(id.inode, st.st_ino);
  EXPECT_EQ(id.size, 3u);
  EXPECT_EQ(id.modified_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(id.changed_ns, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(id.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(run.upload_host_path, h.dir / "uploads.bbs/FOO.ZIP");
  EXPECT_TRUE(run.upload_file);
  EXPECT_EQ(run.upload_change, "");

  // The descriptor is the file found: whatever is renamed over the name later, it still reads
  // the bytes the identity was taken from.
  testutil::WriteFile(h.dir / "uploads.bbs/NEW", "other");
  ASSERT_EQ(rename((h.dir / "uploads.bbs/NEW").c_str(), (h.dir / "uploads.bbs/FOO.ZIP").c_str()),
            0);
  dos::FileIdentity again;
  ASSERT_EQ(dos::IdentifyFile(run.upload_file.get(), &again), dos::kOk);
  EXPECT_EQ(again.sha256, id.sha256);
  EXPECT_TRUE(dos::SameFile(again, id));
}

// Nothing found, nothing recorded.
TEST(DiscoverUpload, NoUploadRecordsNoIdentity) {
  Harness h;
  testutil::MakeDirs(h.dir / "uploads.bbs");
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.NoFile);
  EXPECT_FALSE(run.upload_file);
  EXPECT_EQ(run.upload_identity.sha256, "");
}

// UPSIEVE_UPLOAD names the upload, whatever else the directory holds and lists first: as a bare
// name, a DOS path or a host path (under its alias for a host name that is no DOS name).
TEST(DiscoverUpload, TheNamedUploadIsTakenWhateverLiesBesideIt) {
  struct Named {
    std::string setting;
    std::string host_name;
  };
  Harness h;
  MakeEntries(h.dir / "BBS/uploads.bbs", {"ONE.ZIP", "TWO.ZIP", "THREE.TXT", "my game.zip"});
  for (const Named& n : {Named{"TWO.ZIP", "TWO.ZIP"}, Named{"two.zip", "TWO.ZIP"},
                         Named{"D:\\BBS\\UPLOADS.BBS\\THREE.TXT", "THREE.TXT"},
                         Named{"D:/BBS/uploads.bbs/ONE.ZIP", "ONE.ZIP"},
                         Named{h.dir / "BBS/uploads.bbs/THREE.TXT", "THREE.TXT"},
                         Named{h.dir / "BBS/uploads.bbs/my game.zip", "my game.zip"},
                         Named{"my game.zip", "my game.zip"}}) {
    SCOPED_TRACE(n.setting);
    setenv("UPSIEVE_UPLOAD", n.setting.c_str(), 1);
    upsieve::Run& run = h.NewRun();
    run.config.BbsDirectory = "D:\\BBS";
    upsieve::DiscoverUpload(run);
    EXPECT_FALSE(run.NoFile);
    std::string host;
    ASSERT_EQ(dos::ResolvePath(h.sys, "D:\\BBS\\uploads.bbs\\" + run.UploadName, &host), dos::kOk);
    EXPECT_EQ(host, h.dir / ("BBS/uploads.bbs/" + n.host_name));
    EXPECT_EQ(run.IsZip, n.host_name.find(".zip") != std::string::npos ||
                             n.host_name.find(".ZIP") != std::string::npos);
  }
  // A named file that is not there is nothing uploaded, even beside others.
  setenv("UPSIEVE_UPLOAD", "GONE.ZIP", 1);
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:\\BBS";
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.NoFile);
  EXPECT_EQ(run.UploadName, "");
  unsetenv("UPSIEVE_UPLOAD");
}

// A name of the upload directory that is longer than an 8.3 name is never cut down to one
// that names another file.
TEST(DiscoverUpload, ANamedUploadIsMatchedWhole) {
  Harness h;
  MakeEntries(h.dir / "uploads.bbs", {"ABCDEFGH.ZIP"});
  setenv("UPSIEVE_UPLOAD", "ABCDEFGHIJ.ZIP", 1);
  upsieve::Run& run = h.NewRun();
  run.config.BbsDirectory = "D:";
  upsieve::DiscoverUpload(run);
  EXPECT_TRUE(run.NoFile);
  unsetenv("UPSIEVE_UPLOAD");
}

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

// A board named so that the search pattern is exactly 79 characters long is searched.
TEST(DiscoverUpload, APatternAtTheLimitIsSearched) {
  Harness h;
  std::string bbs = "D:";
  for (int i = 0; i < 28; ++i) bbs += "\\.";
  bbs += "\\BBSX";
  ASSERT_EQ((bbs + "\\uploads.bbs\\*.*").size(), 79u);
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
