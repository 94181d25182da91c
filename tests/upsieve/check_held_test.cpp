// Whole checks by the real programs of uploads that could not be checked: nothing in them was
// found at fault, so they are held for the sysop (exit 10), never called a virus or corrupted,
// and nobody is lowered. Each case is a ctest test of its own. (Zips packed with AES or a
// method nothing decodes: UnreadableZip, beside the other archive tests.)
#include <unistd.h>

#include <ostream>

#include "tests/tools/scan/office_fixture.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

bool Shows(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

struct HeldCase {
  const char* label;
  const char* upload;
  // Makes the upload at the host path it is given; false when a tool it needs is missing.
  bool (*make)(const std::string& path);
  const char* finding;  // in the mailed report
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.label;
}

bool Have(const std::string& tool) {
  return access(tool.c_str(), X_OK) == 0;
}

// A sound zip whose one member is password-protected: the archive test cannot read it.
bool EncryptedZip(const std::string& path) {
  TempDir stage;
  WriteFile(stage / "SECRET.TXT", "the caller's own text\r\n");
  return testutil::Run({testutil::FindOnPath("zip"), "-q", "-P", "secret", path, "SECRET.TXT"},
                       stage.path())
             .exit_code == 0;
}

// A 7z archive cut short: damaged, but nothing in it is a virus.
bool Damaged7z(const std::string& path) {
  if (!Have("/usr/bin/7z")) return false;
  TempDir stage;
  WriteFile(stage / "A.TXT", "hello\r\n");
  const std::string whole = stage / "A.7Z";
  if (testutil::Run({"/usr/bin/7z", "a", "-bd", "-bso0", whole, "A.TXT"}, stage.path()).exit_code !=
      0)
    return false;
  WriteFile(path, ReadFile(whole).substr(0, 60));
  return true;
}

// A password-protected Word document: the scanner cannot read its content.
bool EncryptedDocument(const std::string& path) {
  WriteFile(path, officefixture::CompoundFile({{"WordDocument", officefixture::WordStream(true)}}));
  return true;
}

class Held : public CheckBoard, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(Held, WaitsForTheSysopAndNobodyIsLowered) {
  const HeldCase& c = GetParam();
  if (!c.make(Upload(c.upload))) GTEST_SKIP() << "a tool to make the upload is missing";
  const std::string before = ReadFile(Upload(c.upload));
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, kHeld) << r.out << r.err << ReadFile(Board("upsieve.rpt"));
  EXPECT_TRUE(Shows(r, "UPLOAD HELD FOR THE SYSOP")) << r.out;
  EXPECT_FALSE(Shows(r, "VIRUS")) << r.out;
  EXPECT_FALSE(Shows(r, "CORRUPTED")) << r.out;
  EXPECT_EQ(Level("GUEST"), 20);
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("UPLOAD HELD, NOT CHECKED: "), std::string::npos) << mail[0];
  EXPECT_NE(mail[0].find(c.finding), std::string::npos) << mail[0];
  EXPECT_EQ(ReadFile(Upload(c.upload)), before) << "a held upload gets no comment or ad";
  EXPECT_FALSE(testutil::Exists(Board("upsieve"))) << "nothing of it is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    CheckEndToEnd, Held,
    ::testing::Values(HeldCase{"EncryptedZip", "FOO.ZIP", EncryptedZip, "SECRET.TXT"},
                      HeldCase{"Damaged7z", "FOO.7Z", Damaged7z, "7z archive: damaged"},
                      HeldCase{"EncryptedOfficeDocument", "SECRET.DOC", EncryptedDocument,
                               "password-protected Office document"}),
    [](const ::testing::TestParamInfo<HeldCase>& param_info) {
      return std::string(param_info.param.label);
    });

}  // namespace
}  // namespace check_test
