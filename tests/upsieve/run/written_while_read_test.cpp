// An upload still being written when the check reads it at discovery (the write comes in the
// middle of that read, see pread_hook.h): it is recorded as changed, and the check ends held at
// its first look, whatever the file looks like by then.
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

}  // namespace
}  // namespace upsieve_test
