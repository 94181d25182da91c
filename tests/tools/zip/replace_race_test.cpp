// pkzip's edits against another writer: the edited archive takes the archive's place only while
// the name still holds the file that was read, unchanged; whatever else is found there is kept,
// and so is the file read. For a check's upload, the new file's identity goes into the receipt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/identity.h"
#include "tests/tools/zip/fixture.h"

namespace ziptest {
namespace {

// What another writer does just before the edited archive would take FOO.ZIP's place.
enum class Race { kNone, kRenamedOver, kWrittenInPlace, kRemoved };

struct RaceCase {
  const char* label;
  std::vector<std::string> args;  // after the program name; the archive is D:\FOO.ZIP
  std::string input;              // standard input (the comment)
  Race race;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.label;
}

class PkzipRace : public ZipFixture, public ::testing::WithParamInterface<RaceCase> {
 protected:
  void SetUp() override {
    MakeZip("FOO.ZIP", {{"README.TXT", "the caller's text\r\n"}, {"OTHER.AD", "call us\r\n"}});
    WriteFile(Host("INSERT.TXT"), "the sysop's file\r\n");
    WriteFile(Host("BAD.LST"), "*.AD\r\n");
  }
  void TearDown() override { dos::ShareUploadIdentity("", {}, ""); }

  Result Run(const RaceCase& c, const std::function<void()>& race) {
    dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
    zipfront::ZipRun run;
    run.sys = &sys;
    std::string out;
    run.write_out = [&](std::string_view text) { out.append(text); };
    run.read_input = [&](std::string* data) {
      *data = c.input;
      return true;
    };
    run.get_env = [](std::string_view) { return std::string(); };
    run.before_replace = race;
    int code = zipfront::RunPkzip(run, c.args);
    return {code, out};
  }
};

TEST_P(PkzipRace, NeverDestroysAFileItDidNotRead) {
  const RaceCase& c = GetParam();
  const std::string archive = Host("FOO.ZIP");
  const std::string original = ReadFile(archive);
  // The file read stays reachable under a second name, so the test can see it is untouched.
  ASSERT_EQ(link(archive.c_str(), Host("READ.ZIP").c_str()), 0);
  const std::string theirs = "another caller's bytes";
  auto race = [&] {
    switch (c.race) {
      case Race::kNone:
        break;
      case Race::kRenamedOver:
        WriteFile(Host("THEIRS"), theirs);
        ASSERT_EQ(rename(Host("THEIRS").c_str(), archive.c_str()), 0);
        break;
      case Race::kWrittenInPlace: {
        int fd = open(archive.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
        close(fd);
        break;
      }
      case Race::kRemoved:
        ASSERT_EQ(unlink(archive.c_str()), 0);
        break;
    }
  };
  Result r = Run(c, race);
  if (c.race == Race::kNone) {
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(ReadFile(archive), original);
    EXPECT_EQ(ReadFile(Host("READ.ZIP")), original);  // replaced, never written through
  } else {
    EXPECT_EQ(r.code, zipfront::kExitFailed) << r.out;
    const char* why = c.race == Race::kWrittenInPlace ? "it was written to while it was read"
                                                      : "another file took its name";
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    if (c.race == Race::kRemoved) {
      EXPECT_FALSE(testutil::Exists(archive)) << "nothing is put where the file read went";
    } else {
      EXPECT_EQ(ReadFile(archive), theirs);
    }
    if (c.race != Race::kWrittenInPlace) {
      EXPECT_EQ(ReadFile(Host("READ.ZIP")), original);
    }
  }
  // No temporary is left beside the archive.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    names.push_back(e.path().filename());
  for (const std::string& name : names)
    EXPECT_NE(name.rfind(dos::HostReplacement::TempPrefix("FOO.ZIP"), 0), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, PkzipRace,
    testing::Values(
        RaceCase{"comment_alone", {"-z", "D:\\FOO.ZIP"}, "new comment", Race::kNone},
        RaceCase{"comment_renamed_over", {"-z", "D:\\FOO.ZIP"}, "new comment", Race::kRenamedOver},
        RaceCase{"comment_written_in_place",
                 {"-z", "D:\\FOO.ZIP"},
                 "new comment",
                 Race::kWrittenInPlace},
        RaceCase{"comment_removed", {"-z", "D:\\FOO.ZIP"}, "new comment", Race::kRemoved},
        RaceCase{
            "delete_renamed_over", {"-d", "D:\\FOO.ZIP", "@D:\\BAD.LST"}, "", Race::kRenamedOver},
        RaceCase{"delete_written_in_place",
                 {"-d", "D:\\FOO.ZIP", "@D:\\BAD.LST"},
                 "",
                 Race::kWrittenInPlace},
        RaceCase{
            "add_renamed_over", {"-a", "D:\\FOO.ZIP", "D:\\INSERT.TXT"}, "", Race::kRenamedOver},
        RaceCase{"add_written_in_place",
                 {"-a", "D:\\FOO.ZIP", "D:\\INSERT.TXT"},
                 "",
                 Race::kWrittenInPlace}),
    [](const testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.label); });

// The check's upload: an edit refuses a file that is no longer the one the check recorded, and
// after an edit the receipt names the new file, digest and all.
TEST_F(ZipFixture, TheChecksUploadIsEditedOnlyAsRecordedAndTheNewFileIsReceipted) {
  MakeZip("FOO.ZIP", {{"README.TXT", "the caller's text\r\n"}});
  const std::string archive = Host("FOO.ZIP");
  dos::FileIdentity recorded;
  ASSERT_EQ(dos::IdentifyFileAt(archive, &recorded), dos::kOk);
  dos::ReceiptFile receipt;
  ASSERT_EQ(receipt.Create(), dos::kOk);

  dos::FileIdentity stale = recorded;
  stale.changed_ns -= 1;
  dos::ShareUploadIdentity(archive, stale, receipt.path());
  const std::string before = ReadFile(archive);
  Result r = Pkzip({"-z", "D:\\FOO.ZIP"}, "comment");
  EXPECT_EQ(r.code, zipfront::kExitFailed);
  EXPECT_NE(r.out.find("the upload changed since it was checked: it was written or moved since"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(archive), before);
  dos::FileIdentity placed;
  EXPECT_FALSE(receipt.Read(&placed));

  dos::ShareUploadIdentity(archive, recorded, receipt.path());
  r = Pkzip({"-z", "D:\\FOO.ZIP"}, "comment");
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(receipt.Read(&placed));
  dos::FileIdentity now;
  ASSERT_EQ(dos::IdentifyFileAt(archive, &now), dos::kOk);
  EXPECT_TRUE(dos::SameFileUnchanged(placed, now));
  EXPECT_EQ(placed.sha256, now.sha256);
  EXPECT_EQ(placed.sha256, dos::Sha256Hex(ReadFile(archive)));
  EXPECT_FALSE(dos::SameFile(placed, recorded));
  dos::ShareUploadIdentity("", {}, "");
}

}  // namespace
}  // namespace ziptest
