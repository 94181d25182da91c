// The record of a check (UPSIEVE_RESULT) at every ending, read back by a JSON parser that is
// not ours, and the log's one line per check with what an earlier check of the same bytes is.
#include "upsieve/process/record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/upsieve/check_harness.h"

namespace upsieve_test {
namespace {

// The record read by Python's json module: its keys in order, then "key=value" lines for the
// fields a test looks at (a missing or mistyped field shows as an error line).
std::string ReadRecord(const std::string& path) {
  const char* script = R"(
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
print(",".join(r.keys()))
print("upload_keys=" + (",".join(r["upload"].keys()) if r["upload"] is not None else "null"))
print("exit_code=%d" % r["exit_code"])
print("ending=" + r["ending"])
print("caller=%s" % r["caller"])
for name in ["access", "comment", "removed", "insert", "mail", "cleanup"]:
    c = r["consequences"][name]
    assert set(c.keys()) == ({"done"} if c["done"] else {"done", "reason"}), c
    print("%s=%s" % (name, "done" if c["done"] else "not: " + c["reason"]))
print("consequence_keys=" + ",".join(r["consequences"].keys()))
print("signatures=" + "|".join(r["signatures"]))
print("unread=%d" % len(r["unread"]))
print("description=%s" % r["description"])
print("duplicate_of=%s" % r["duplicate_of"])
)";
  testutil::RunResult r = testutil::Run({"/usr/bin/python3", "-c", script, path});
  EXPECT_EQ(r.exit_code, 0) << r.err << testutil::ReadFile(path);
  return r.out;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

constexpr char kKeys[] =
    "exit_code,ending,caller,upload,signatures,unread,description,duplicate_of,consequences";

struct EndingCase {
  const char* name;
  std::string upload;  // "" for none
  std::vector<Answer> answers;
  int exit_code;
  std::vector<std::string> lines;  // each must be in the parsed record
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

const EndingCase kEndings[] = {
    {"completed",
     "FOO.ZIP",
     {},
     0,
     {"ending=completed",
      "access=not: not called for: no signature was found in the caller's bytes", "comment=done",
      "removed=done", "insert=done", "mail=done", "cleanup=done", "description=None",
      "duplicate_of=None", "caller=GUEST"}},
    {"no_file",
     "",
     {},
     2,
     {"ending=no_file", "upload_keys=null", "comment=not: nothing was uploaded", "mail=done",
      "cleanup=done"}},
    {"bad_format_at_the_removal",
     "FOO.ZIP",
     {{"pkzip -d", 0, 1}},
     3,
     {"ending=bad_format", "comment=done", "removed=not: pkzip -d failed with exit code 1",
      "insert=not: not reached: the check ended before it", "mail=done"}},
    {"corrupted",
     "FOO.ZIP",
     {{"pkunzip -t", 0, 1}},
     4,
     {"ending=corrupted", "comment=not: not reached: the check ended before it"}},
    {"virus_lowered", "FOO.ZIP", {{"/c scan", 0, 1}}, 5, {"ending=virus", "access=done"}},
    {"virus_drop_failed",
     "FOO.ZIP",
     {{"/c scan", 0, 1}, {"/c validate", 0, 1}},
     5,
     {"ending=virus", "access=not: validate failed with exit code 1"}},
    {"held",
     "FOO.ZIP",
     {{"/c scan", 0, 2}},
     10,
     {"ending=held", "access=not: not called for: no signature was found in the caller's bytes"}},
    {"mail_and_cleanup_fail",
     "FOO.ZIP",
     {{"slmail", 0, 1}, {"treeax", 0, 1}},
     0,
     {"ending=completed", "mail=not: slmail failed with exit code 1",
      "cleanup=not: TREEAX failed with exit code 1"}},
    {"no_zip",
     "README.TXT",
     {},
     0,
     {"ending=completed", "comment=not: the upload is no zip", "insert=not: the upload is no zip"}},
};

class RecordEndings : public testing::TestWithParam<EndingCase> {};

TEST_P(RecordEndings, AreOneJsonObjectWithEveryField) {
  const EndingCase& c = GetParam();
  CheckHarness h;
  const std::string record = h.dir / "result.json";
  setenv("UPSIEVE_RESULT", record.c_str(), 1);
  h.Configure({});
  if (!c.upload.empty()) h.Upload(c.upload);
  for (const Answer& a : c.answers) h.scripted.answers.push_back(a);
  EXPECT_EQ(h.Check(), c.exit_code);
  unsetenv("UPSIEVE_RESULT");
  std::string parsed = ReadRecord(record);
  EXPECT_EQ(parsed.substr(0, parsed.find('\n')), kKeys);
  EXPECT_TRUE(Has(parsed, "exit_code=" + std::to_string(c.exit_code))) << parsed;
  EXPECT_TRUE(Has(parsed, "consequence_keys=access,comment,removed,insert,mail,cleanup"));
  if (!c.upload.empty()) {
    EXPECT_TRUE(Has(parsed, "upload_keys=name,path,size,sha256,sha256_published")) << parsed;
  }
  for (const std::string& line : c.lines) EXPECT_TRUE(Has(parsed, line)) << line << "\n" << parsed;
  // Nothing of the record's writing is left beside it.
  for (const std::string& name : testutil::ListDir(h.dir.path()))
    EXPECT_EQ(name.find("result.json."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Endings, RecordEndings, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<EndingCase>& p) {
                           return std::string(p.param.name);
                         });

// What the record takes from the upload's report (a signature's name here) is written as JSON
// text whatever it holds: quotes, backslashes and control characters do not end or break it.
TEST(Record, TextTakenFromTheReportStaysOneJsonString) {
  CheckHarness h;
  const std::string record = h.dir / "result.json";
  setenv("UPSIEVE_RESULT", record.c_str(), 1);
  h.Configure({});
  h.Upload("FOO.ZIP");
  const std::string signature = "Evil\"Sig\\x\x1f\x7f";
  h.scripted.answers.push_back(
      {"/c scan", 0, 1, 0, [&] {
         testutil::WriteFile(h.dir / "BBS/upsieve.rpt",
                             "========================== VIRUS SCAN REPORT "
                             "==============================  \r\nD:\\BBS\\uploads.bbs\\FOO.ZIP: "
                             "infected by " +
                                 signature + "\r\n");
       }});
  EXPECT_EQ(h.Check(), upsieve::kExitVirus);
  unsetenv("UPSIEVE_RESULT");
  std::string parsed = ReadRecord(record);
  EXPECT_TRUE(Has(parsed, "signatures=" + signature)) << parsed;
}

// Endings before any check (the usage text, no settings) still write the record; only a check
// is logged.
TEST(Record, EndingsWithoutACheckAreRecordedNotLogged) {
  CheckHarness h;
  const std::string record = h.dir / "result.json";
  setenv("UPSIEVE_RESULT", record.c_str(), 1);
  EXPECT_EQ(h.RunProgram({}), upsieve::kExitNameTooLong);
  std::string usage = ReadRecord(record);
  EXPECT_TRUE(Has(usage, "ending=no_usable_name")) << usage;
  EXPECT_TRUE(Has(usage, "caller=None")) << usage;
  EXPECT_EQ(h.Check(), upsieve::kExitNotConfigured);
  unsetenv("UPSIEVE_RESULT");
  std::string missing = ReadRecord(record);
  EXPECT_TRUE(Has(missing, "ending=not_set_up")) << missing;
  EXPECT_FALSE(testutil::Exists(h.dir / "BBS/upsieve.log"));
}

TEST(Record, TheLogHasALineForEachCheckAndTellsAnEarlierOneOfTheSameBytes) {
  CheckHarness h;
  h.Configure({});
  const std::string log = h.dir / "checks.log";
  setenv("UPSIEVE_LOG", log.c_str(), 1);
  h.Upload("FOO.ZIP");
  h.scripted.answers.push_back({"slmail", 0, 1});
  EXPECT_EQ(h.Check(), 0);
  unsetenv("UPSIEVE_LOG");
  std::string text = testutil::ReadFile(log);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("\tcaller=GUEST\tupload=FOO.ZIP\tsha256="), std::string::npos) << text;
  EXPECT_NE(text.find("\tending=completed\tfailed=mail: slmail failed with exit code 1\r\n"),
            std::string::npos)
      << text;

  upsieve::LogEntry found;
  const std::string sha = text.substr(text.find("sha256=") + 7, 64);
  ASSERT_TRUE(upsieve::FindEarlierCheck(text +
                                            "2027-01-05T02:00:00Z\tpid=9\tcaller=BOB\t"
                                            "upload=BAR.ZIP\tsha256=" +
                                            sha + "\n",
                                        sha, &found));
  EXPECT_EQ(found.caller, "GUEST") << "the earliest check of those bytes";
  EXPECT_EQ(found.upload, "FOO.ZIP");
  EXPECT_FALSE(upsieve::FindEarlierCheck(text, std::string(64, '0'), &found));
  EXPECT_FALSE(upsieve::FindEarlierCheck(text, "", &found));
}

}  // namespace
}  // namespace upsieve_test

namespace upsieve_test {
namespace {

// What a killed edit left beside the upload (its locked-directory temporary with the old
// archive in it) goes with the clean-up; another caller's hidden file named like it stays.
TEST(CleanUp, AKilledEditsLeftoverBesideTheUploadGoesAndNothingElse) {
  CheckHarness h;
  h.Configure({});
  h.Upload("FOO.ZIP");
  const std::string left = h.dir / "BBS/uploads.bbs/.FOO.ZIP.replacing.Ab12Cd";
  testutil::WriteFile(left + "/FOO.ZIP", "the old archive");
  testutil::WriteFile(h.dir / "BBS/uploads.bbs/.BAR.ZIP.replacing.Zz9Zz9", "BOB's upload");
  setenv("UPSIEVE_UPLOAD", "FOO.ZIP", 1);
  EXPECT_EQ(h.Check(), 0);
  unsetenv("UPSIEVE_UPLOAD");
  EXPECT_FALSE(testutil::Exists(left));
  EXPECT_EQ(testutil::ReadFile(h.dir / "BBS/uploads.bbs/.BAR.ZIP.replacing.Zz9Zz9"),
            "BOB's upload");
}

}  // namespace
}  // namespace upsieve_test
