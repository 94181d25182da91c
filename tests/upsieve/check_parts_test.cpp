// Whole checks of uploads whose content the scan engine does not unpack by itself: a RAR, a
// zip written from a pipe inside a zip, and a zip inside a .tgz whose member is past the
// daemon's MaxFileSize; and zips whose signature lies in no member at all but in a member's
// comment or extra field, which the extraction leaves behind and the published upload keeps.
// Each ends as a virus (exit 5, the caller lowered) or, for content that could not be scanned,
// held for the sysop (exit 10, nobody lowered), never as a completed check. The real programs take
// the real pauses, so each case is a ctest test of its own.
#include <functional>
#include <memory>
#include <ostream>

#include "tests/tools/scan/clamd_fixture.h"
#include "tests/tools/scan/parts_fixture.h"
#include "tests/tools/zip/zipbuild.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

namespace pf = partsfixture;

struct PartsCase {
  const char* label;
  const char* upload;
  std::function<std::string()> make;
  bool through_daemon;  // checked by a clamd with MaxFileSize 1M instead of in-process
  const char* finding;  // in the mailed report
  int exit_code = kVirus;
};

void PrintTo(const PartsCase& c, std::ostream* os) {
  *os << c.label;
}

class UnpackedHere : public CheckBoard, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(UnpackedHere, NeverPassesWhatTheEngineDidNotRead) {
  const PartsCase& c = GetParam();
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  if (c.through_daemon && access(clamdfixture::kClamd.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "clamd is not installed";
  }
  WriteFile(Upload(c.upload), c.make());
  pf::WriteDatabase(Board("db"));
  std::unique_ptr<clamdfixture::Clamd> clamd;
  if (c.through_daemon) {
    clamd = std::make_unique<clamdfixture::Clamd>(
        "AlertEncrypted yes\nAlertExceedsMax yes\nMaxFileSize 1M\n", false, pf::MarkerDatabase());
    ASSERT_TRUE(clamd->ready()) << clamd->log();
    extra_env_ = {"UPSIEVE_CLAMD=" + clamd->address(), "UPSIEVE_CLAMD_MAXFILESIZE=1M"};
  } else {
    extra_env_ = {"UPSIEVE_CLAMD=none", "UPSIEVE_SCAN_DB=" + Board("db")};
  }
  RunResult r = Check("GUEST");
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  std::vector<std::string> mail = Mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find(c.finding), std::string::npos) << mail[0];
  EXPECT_EQ(Level("GUEST"), c.exit_code == kVirus ? 10 : 20);
}

std::string RarUpload() {
  return pf::StoredRar("part.gz", pf::Gzip(pf::MarkerText()));
}

std::string NestedPipeZip() {
  return pf::Zip({{"IN.ZIP", pf::PipeZip(pf::MarkerText())}});
}

std::string ZipInTgzPastTheLimit() {
  std::string zip = pf::Zip({{"big.bin", std::string(2 << 20, '\0') + pf::MarkerText()}});
  return pf::Zip({{"UP.TGZ", pf::Tgz("in.zip", zip)}});
}

// A clean member whose directory entry carries the marker as its comment, or in an extra block
// of a kind no reader knows (both headers).
std::string ZipWithMarkerBeside(bool in_comment) {
  zipbuild::RawMember m;
  m.name = "README.TXT";
  m.plain = "a clean member\r\n";
  if (in_comment) {
    m.comment = pf::MarkerText();
  } else {
    std::string block;
    zipbuild::Le(block, 0x5555, 2);
    zipbuild::Le(block, pf::MarkerText().size(), 2);
    block += pf::MarkerText();
    m.local_extra = m.central_extra = block;
  }
  return zipbuild::BuildZip({m});
}

INSTANTIATE_TEST_SUITE_P(
    CheckEndToEnd, UnpackedHere,
    ::testing::Values(
        PartsCase{"Rar", "FOO.RAR", RarUpload, false,
                  "FOO.RAR: infected by Upsieve.Test.Marker.UNOFFICIAL"},
        PartsCase{"NestedPipeZip", "FOO.ZIP", NestedPipeZip, false,
                  "IN.ZIP: infected by Upsieve.Test.Marker.UNOFFICIAL"},
        PartsCase{"ZipInTgzPastTheDaemonsLimit", "FOO.ZIP", ZipInTgzPastTheLimit, true,
                  "UP.TGZ: could not scan: 1 part could not be read ((gzip stream)/in.zip/big.bin: "
                  "over the daemon's MaxFileSize)",
                  kHeld},
        PartsCase{"MarkerInAMemberComment", "FOO.ZIP", [] { return ZipWithMarkerBeside(true); },
                  false, "FOO.ZIP: infected by Upsieve.Test.Marker.UNOFFICIAL"},
        PartsCase{"MarkerInAnExtraField", "FOO.ZIP", [] { return ZipWithMarkerBeside(false); },
                  false, "FOO.ZIP: infected by Upsieve.Test.Marker.UNOFFICIAL"},
        PartsCase{"MarkerInAMemberCommentThroughTheDaemon", "FOO.ZIP",
                  [] { return ZipWithMarkerBeside(true); }, true,
                  "FOO.ZIP: infected by Upsieve.Test.Marker.UNOFFICIAL"}),
    [](const ::testing::TestParamInfo<PartsCase>& param_info) {
      return std::string(param_info.param.label);
    });

}  // namespace
}  // namespace check_test
