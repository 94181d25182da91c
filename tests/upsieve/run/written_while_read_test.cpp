// What happens to the upload between its discovery's search and its read, made to happen
// there every time (see pread_hook.h): written while it is read, it is recorded as changed and
// the check ends held at its first look, whatever the file looks like by then; gone before it
// is opened, there is no upload; unreadable, the sysop is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "tests/support/pread_hook.h"
#include "tests/upsieve/check_harness.h"

namespace upsieve_test {
namespace {

TEST(WrittenWhileRead, AnUploadWrittenAtDiscoveryIsHeld) {
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / "BBS/uploads.bbs/FOO.ZIP";
  testutil::WriteFile(upload, "ALICE's zip, still coming");
  testutil::ChangeDuringRead(upload, [&] {
    dos::UniqueFd w(::open(upload.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(w.get(), "...", 3), 3);
  });
  EXPECT_EQ(h.Check(), upsieve::kExitHeld);
  const std::vector<std::string> traces = h.scripted.Traces();
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      "-- /c echo UPLOAD HELD, NOT CHECKED: the upload changed during the check: "
                      "it was being written while it was read >>upsieve.rpt"),
            traces.end());
  for (const std::string& t : traces) EXPECT_EQ(t.find("pkzip"), std::string::npos) << t;
}

TEST(WrittenWhileRead, AnUploadGoneBeforeItIsOpenedIsNoUpload) {
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / "BBS/uploads.bbs/FOO.ZIP";
  testutil::WriteFile(upload, "ALICE's zip");
  testutil::ChangeBeforeOpen("FOO.ZIP", [&] { ASSERT_EQ(::unlink(upload.c_str()), 0); });
  EXPECT_EQ(h.Check(), upsieve::kExitNoFile);
  for (const std::string& t : h.scripted.Traces()) {
    EXPECT_EQ(t.find("pkunzip"), std::string::npos) << t;
    EXPECT_EQ(t.find("/c scan"), std::string::npos) << t;
  }
}

TEST(WrittenWhileRead, AnUploadThatCannotBeReadIsTheSysops) {
  CheckHarness h;
  h.Configure({});
  const std::string upload = h.dir / "BBS/uploads.bbs/FOO.ZIP";
  testutil::WriteFile(upload, "ALICE's zip");
  testutil::FailRead(upload, EIO);
  EXPECT_EQ(h.Check(), upsieve::kExitNotConfigured);
  for (const std::string& t : h.scripted.Traces())
    EXPECT_EQ(t.find("pkunzip"), std::string::npos) << t;
}

}  // namespace
}  // namespace upsieve_test
