// The record of a whole check by the real programs (UPSIEVE_RESULT), read by Python's JSON
// parser: the upload's digests as it came and as published, its FILE_ID.DIZ, a second check of
// the same bytes told as a duplicate from the log, and a mail that could not be delivered.
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

class CheckRecord : public CheckBoard {};

// The fields a test looks at, one "key=value" line each, as Python's json module reads them.
std::string ReadRecord(const std::string& path) {
  const char* script = R"(
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
u = r["upload"]
print("ending=%s" % r["ending"])
print("sha256=%s" % u["sha256"])
print("sha256_published=%s" % u["sha256_published"])
print("size=%d" % u["size"])
print("name=%s" % u["name"])
print("description=%s" % json.dumps(r["description"]))
d = r["duplicate_of"]
print("duplicate=%s" % ("null" if d is None else d["caller"] + " " + d["name"] + " " + d["when"][:2]))
print("mail=%s" % r["consequences"]["mail"]["done"])
print("cleanup=%s" % r["consequences"]["cleanup"]["done"])
)";
  RunResult r = testutil::Run({"/usr/bin/python3", "-c", script, path});
  EXPECT_EQ(r.exit_code, 0) << r.err << ReadFile(path);
  return r.out;
}

std::string Sha256Of(const std::string& path) {
  RunResult r = testutil::Run({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST_F(CheckRecord, HashesDescriptionDuplicateAndALostMail) {
  Members members = kCleanMembers;
  members.push_back({"FILE_ID.DIZ", "COOLGAME v1.0 \x84 a game\r\nfor two players\r\n\x1a"});
  Zip(Upload("FOO.ZIP"), members);
  const std::string came = Sha256Of(Upload("FOO.ZIP"));
  const std::string bytes = ReadFile(Upload("FOO.ZIP"));
  const std::string record = Board("result.json");
  extra_env_.push_back("UPSIEVE_RESULT=" + record);

  RunResult first = Check("GUEST");
  EXPECT_EQ(first.exit_code, kCompleted) << first.err;
  std::string r1 = ReadRecord(record);
  EXPECT_TRUE(Has(r1, "ending=completed")) << r1;
  EXPECT_TRUE(Has(r1, "sha256=" + came)) << r1;
  EXPECT_TRUE(Has(r1, "sha256_published=" + Sha256Of(Upload("FOO.ZIP")))) << r1;
  EXPECT_NE(came, Sha256Of(Upload("FOO.ZIP"))) << "the edits changed the upload";
  EXPECT_TRUE(Has(r1, "size=" + std::to_string(bytes.size()))) << r1;
  // Code page 437 decoded (0x84 is a-umlaut), line ends and the end-of-text mark dropped.
  EXPECT_TRUE(Has(r1, "description=\"COOLGAME v1.0 \\u00e4 a game\\nfor two players\"")) << r1;
  EXPECT_TRUE(Has(r1, "duplicate=null")) << r1;
  EXPECT_TRUE(Has(r1, "mail=True")) << r1;
  EXPECT_TRUE(Has(r1, "cleanup=True")) << r1;
  EXPECT_EQ(Lines(ReadFile(Board("upsieve.log"))).size(), 1u);

  // BOB uploads the same bytes; the Maildir cannot be written (a file stands at its name).
  fs::remove(Upload("FOO.ZIP"));
  WriteFile(Upload("BAR.ZIP"), bytes);
  fs::remove_all(Board("mail"));
  WriteFile(Board("mail"), "not a directory");
  RunResult second = Check("BOB");
  EXPECT_EQ(second.exit_code, kCompleted) << second.err;
  std::string r2 = ReadRecord(record);
  EXPECT_TRUE(Has(r2, "sha256=" + came)) << r2;
  EXPECT_TRUE(Has(r2, "duplicate=GUEST FOO.ZIP 20")) << r2;
  EXPECT_TRUE(Has(r2, "mail=False")) << r2;
  EXPECT_NE(second.err.find("UPSIEVE: the report was not mailed to SYSOP: slmail failed"),
            std::string::npos)
      << second.err;
  std::vector<std::string> log = Lines(ReadFile(Board("upsieve.log")));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("\tcaller=BOB\tupload=BAR.ZIP\tsha256=" + came +
                        "\tending=completed"
                        "\tfailed=mail: slmail failed"),
            std::string::npos)
      << log[1];
}

}  // namespace
}  // namespace check_test
