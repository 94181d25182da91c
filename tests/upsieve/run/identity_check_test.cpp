// A whole check in-process against another writer: the upload changed after any step that reads
// or changes it ends the check as held, with what changed in the report, and no step after it
// works on the file found there. An edit that receipts the file it put there makes that file
// the upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/identity.h"
#include "tests/upsieve/check_harness.h"

namespace upsieve_test {
namespace {

using Strings = std::vector<std::string>;

const std::string kUpload = "BBS/uploads.bbs/FOO.ZIP";

enum class Change { kInPlace, kRenamedOver, kRemoved, kReceipted, kReceiptedThenWritten };

struct ChangeCase {
  const char* name;
  const char* after;  // the command the change comes after
  Change change;
  int exit_code;
  const char* reason;  // in the held line; "" when the check completes
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

void Make(const std::string& path, const std::string& data) {
  testutil::WriteFile(path + ".new", data);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class ChangedUpload : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedUpload, EndsHeldAndNothingAfterWorksOnIt) {
  const ChangeCase& c = GetParam();
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / kUpload;
  testutil::WriteFile(upload, "ALICE's zip");
  h.scripted.answers.push_back({c.after, 0, 0, 0, [&] {
                                  switch (c.change) {
                                    case Change::kInPlace: {
                                      // Same inode, same size: only its times and bytes tell.
                                      int fd = open(upload.c_str(), O_WRONLY);
                                      ASSERT_EQ(pwrite(fd, "MALLORY", 7, 0), 7);
                                      close(fd);
                                      break;
                                    }
                                    case Change::kRenamedOver:
                                      Make(upload, "MALLORY's zip");
                                      break;
                                    case Change::kRemoved:
                                      unlink(upload.c_str());
                                      break;
                                    case Change::kReceipted: {
                                      // What pkzip does: a new file in its place, receipted.
                                      Make(upload, "ALICE's zip, edited");
                                      dos::FileIdentity placed;
                                      ASSERT_EQ(dos::IdentifyFileAt(upload, &placed), dos::kOk);
                                      ASSERT_EQ(dos::WriteUploadReceipt(upload, placed), dos::kOk);
                                      break;
                                    }
                                    case Change::kReceiptedThenWritten: {
                                      // Written to after the edit receipted it, before the
                                      // check takes it: the receipt no longer names it.
                                      Make(upload, "ALICE's zip, edited");
                                      dos::FileIdentity placed;
                                      ASSERT_EQ(dos::IdentifyFileAt(upload, &placed), dos::kOk);
                                      ASSERT_EQ(dos::WriteUploadReceipt(upload, placed), dos::kOk);
                                      int fd = open(upload.c_str(), O_WRONLY | O_APPEND);
                                      ASSERT_EQ(write(fd, "!", 1), 1);
                                      close(fd);
                                      break;
                                    }
                                  }
                                }});
  EXPECT_EQ(h.Check(), c.exit_code);
  Strings traces = h.scripted.Traces();
  std::size_t at = 0;
  while (at < traces.size() && traces[at].find(c.after) == std::string::npos) ++at;
  ASSERT_LT(at, traces.size());
  Strings after(traces.begin() + static_cast<std::ptrdiff_t>(at) + 1, traces.end());
  if (*c.reason == '\0') {
    EXPECT_EQ(after.back(), "B- /c treeax upsieve <D:\\BBS\\y.dat");
    return;
  }
  // The held line (at once, or at the last look before the exit code), the mail and the
  // clean-up: no archive step, no access drop.
  const std::string held = std::string(
                               "-- /c echo UPLOAD HELD, NOT CHECKED: the upload changed "
                               "during the check: ") +
                           c.reason + " >>upsieve.rpt";
  ASSERT_FALSE(after.empty());
  if (std::string(c.after) != "slmail") {
    EXPECT_EQ(after.front(), held);
  }
  EXPECT_NE(std::find(after.begin(), after.end(), held), after.end());
  for (const std::string& t : after) {
    EXPECT_EQ(t.find("pkzip"), std::string::npos) << t;
    EXPECT_EQ(t.find("validate"), std::string::npos) << t;
  }
  EXPECT_NE(h.Row(1).find("UPLOAD HELD FOR THE SYSOP"), std::string::npos) << h.Row(1);
  EXPECT_EQ(dos::GetVector(h.sys, 0x10), kBiosVideo) << "every exchange undone";
  EXPECT_EQ(dos::GetVector(h.sys, 0x23), kOwnCtrlBreak);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ChangedUpload,
    testing::Values(
        ChangeCase{"rewritten_after_the_test", "pkunzip -t", Change::kInPlace, 10,
                   "it was written or moved since"},
        ChangeCase{"renamed_over_after_the_extraction", "pkunzip -o", Change::kRenamedOver, 10,
                   "another file is at its name"},
        ChangeCase{"rewritten_after_the_scan", "/c scan", Change::kInPlace, 10,
                   "it was written or moved since"},
        ChangeCase{"renamed_over_after_the_scan", "/c scan", Change::kRenamedOver, 10,
                   "another file is at its name"},
        ChangeCase{"removed_after_the_scan", "/c scan", Change::kRemoved, 10,
                   "it is gone from its name"},
        ChangeCase{"renamed_over_by_the_comment_step_unreceipted", "pkzip -z", Change::kRenamedOver,
                   10, "another file is at its name"},
        ChangeCase{"edited_and_receipted_by_the_comment_step", "pkzip -z", Change::kReceipted, 0,
                   ""},
        ChangeCase{"receipted_then_written_by_the_comment_step", "pkzip -z",
                   Change::kReceiptedThenWritten, 10,
                   "after its edit, its size changed from 19 to 20 bytes"},
        ChangeCase{"rewritten_after_the_insert", "pkzip -a", Change::kInPlace, 10,
                   "it was written or moved since"},
        // After the last look before the mail: the look at the end, before the exit code.
        ChangeCase{"rewritten_while_the_report_is_mailed", "slmail", Change::kInPlace, 10,
                   "it was written or moved since"}),
    [](const testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

// An upload that did not open as a file when it was found (a link) is never read; a file put
// at its name afterwards was never looked at either, and ends the check as held.
TEST(ChangedUpload, AFileInPlaceOfALinkIsNeverTaken) {
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / kUpload;
  testutil::WriteFile(h.dir / "elsewhere.zip", "ALICE's zip");
  ASSERT_EQ(symlink((h.dir / "elsewhere.zip").c_str(), upload.c_str()), 0);
  h.scripted.answers.push_back({"pkunzip -t", 0, 0, 0, [&] {
                                  unlink(upload.c_str());
                                  testutil::WriteFile(upload, "MALLORY's zip");
                                }});
  EXPECT_EQ(h.Check(), 10);
  Strings traces = h.scripted.Traces();
  std::size_t at = 0;
  while (at < traces.size() && traces[at].find("pkunzip -t") == std::string::npos) ++at;
  ASSERT_LT(at + 1, traces.size());
  EXPECT_EQ(traces[at + 1],
            "-- /c echo UPLOAD HELD, NOT CHECKED: the upload changed during the check: a file "
            "took its name after it was found >>upsieve.rpt");
}

// After a receipted edit the new file is the record: a later change to it is seen, and one to
// the file read before is not the upload's.
TEST(ChangedUpload, TheEditedFileIsTheRecordFromThenOn) {
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / kUpload;
  testutil::WriteFile(upload, "ALICE's zip");
  ASSERT_EQ(link(upload.c_str(), (h.dir / "OLD.ZIP").c_str()), 0);
  h.scripted.answers.push_back({"pkzip -z", 0, 0, 0, [&] {
                                  Make(upload, "ALICE's zip, edited");
                                  dos::FileIdentity placed;
                                  ASSERT_EQ(dos::IdentifyFileAt(upload, &placed), dos::kOk);
                                  ASSERT_EQ(dos::WriteUploadReceipt(upload, placed), dos::kOk);
                                }});
  h.scripted.answers.push_back(
      {"pkzip -d", 0, 0, 0, [&] { testutil::WriteFile(h.dir / "OLD.ZIP", "written later"); }});
  h.scripted.answers.push_back({"pkzip -a", 0, 0, 0, [&] {
                                  int fd = open(upload.c_str(), O_WRONLY | O_APPEND);
                                  ASSERT_EQ(write(fd, "!", 1), 1);
                                  close(fd);
                                }});
  EXPECT_EQ(h.Check(), 10);
  Strings traces = h.scripted.Traces();
  std::size_t at = 0;
  while (at < traces.size() && traces[at].find("pkzip -a") == std::string::npos) ++at;
  ASSERT_LT(at + 1, traces.size());
  EXPECT_EQ(traces[at + 1],
            "-- /c echo UPLOAD HELD, NOT CHECKED: the upload changed during the check: its size "
            "changed from 19 to 20 bytes >>upsieve.rpt");
}

// The record tells the BBS what it may move: for a completed check the SHA-256 of the bytes the
// check passed (its last edit's file), beside that of the bytes as they came; none for a check
// whose upload changed under it.
TEST(ChangedUpload, TheRecordNamesThePublishedBytes) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "renamed over after the edit" : "edited");
    CheckHarness h;
    h.Configure({});
    const std::string upload = h.dir / kUpload;
    testutil::WriteFile(upload, "ALICE's zip");
    h.scripted.answers.push_back({"pkzip -z", 0, 0, 0, [&] {
                                    Make(upload, "ALICE's zip, edited");
                                    dos::FileIdentity placed;
                                    ASSERT_EQ(dos::IdentifyFileAt(upload, &placed), dos::kOk);
                                    ASSERT_EQ(dos::WriteUploadReceipt(upload, placed), dos::kOk);
                                  }});
    if (changed)
      h.scripted.answers.push_back({"pkzip -a", 0, 0, 0, [&] { Make(upload, "MALLORY's"); }});
    const std::string record = h.dir / "result.json";
    setenv("UPSIEVE_RESULT", record.c_str(), 1);
    EXPECT_EQ(h.Check(), changed ? 10 : 0);
    unsetenv("UPSIEVE_RESULT");
    testutil::RunResult r =
        testutil::Run({"/usr/bin/python3", "-c",
                       "import json, sys\nu = json.load(open(sys.argv[1]))['upload']\n"
                       "print(u['sha256'], u['sha256_published'])",
                       record});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, dos::Sha256Hex("ALICE's zip") + " " +
                         (changed ? std::string("None") : dos::Sha256Hex("ALICE's zip, edited")) +
                         "\n");
  }
}

// The board lock is held through the closing banner to the exit: another node's check cannot
// start its report while this one's BBS is yet to read the outcome.
class LockProbingClock : public PauseClock {
 public:
  void SleepMs(std::uint32_t ms) override {
    int fd = open(board.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    held.push_back(!free);
    PauseClock::SleepMs(ms);
  }
  std::string board;
  std::vector<bool> held;
};

TEST(ChangedUpload, TheBoardLockIsHeldThroughTheClosingBanner) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  LockProbingClock clock;
  clock.con = &h.con;
  clock.board = h.board();  // the board directory the check runs in
  h.sys.clock = &clock;
  h.con.clock = &clock;
  EXPECT_EQ(h.Check(), 0);
  EXPECT_EQ(clock.pauses, (std::vector<std::uint32_t>{500, 30, 10000}));
  EXPECT_EQ(clock.held, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace upsieve_test
