// scan, the built program, with its engine made to fail: a preloaded library makes every scan
// call of libclamav answer an error code without looking at the file. Whatever the error,
// each file is one that could not be scanned, and the run ends with code 2, never clean.
#include <clamav.h>

#include "gtest/gtest.h"
#include "tests/support/testutil.h"
#include "tools/scan/scan_core.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(ScanEngineError, EveryErrorOfTheEngineIsCouldNotScan) {
  TempDir tmp;
  WriteFile(tmp / "work/CLEAN.TXT", "nothing to see in this file, only clean text\r\n");
  WriteFile(tmp / "work/OTHER.TXT", "another clean file, larger than the engine ignores\r\n");
  const std::vector<std::string> names = {"CLEAN.TXT", "OTHER.TXT"};
  for (cl_error_t code : {CL_EMEM, CL_EMAXREC, CL_EMAXSIZE, CL_EMAXFILES, CL_ETIMEOUT, CL_EFORMAT,
                          CL_EREAD, CL_ETMPFILE, CL_EMAP, CL_BREAK, CL_ERROR}) {
    SCOPED_TRACE(cl_strerror(code));
    // One file checked in scan's own process, and two, which worker processes check.
    for (const std::string& files : {std::string("CLEAN.TXT"), std::string("*.*")}) {
      RunResult r = testutil::Run(
          {testutil::Bin("scan"), "D:\\work\\" + files, "/a"}, tmp.path(), "",
          {"UPSIEVE_DRIVES=D=" + tmp.path(), "UPSIEVE_CLAMD=none",
           "LD_PRELOAD=" + std::string(ENGINE_ANSWER_PRELOAD),
           "UPSIEVE_TEST_ENGINE_ANSWER=" + std::to_string(code),
           // A sanitized build wants its runtime first; the preloaded library comes before it.
           "ASAN_OPTIONS=verify_asan_link_order=0"});
      EXPECT_EQ(r.exit_code, scanfront::kExitCouldNotScan) << r.out << r.err;
      const std::size_t count = files == "*.*" ? names.size() : 1;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(Contains(
            r.out, "D:\\work\\" + names[i] + ": could not scan: " + std::string(cl_strerror(code))))
            << r.out;
      }
      EXPECT_TRUE(Contains(r.out, "Could not scan: " + std::to_string(count))) << r.out;
    }
  }
}

}  // namespace
