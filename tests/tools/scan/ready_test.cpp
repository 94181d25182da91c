// scan /ready in-process: which engine a scan would use, and whether it can check anything,
// told in one line that names the setting, without checking a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "tools/scan/scan_core.h"

namespace {

const std::string kTestDb = std::string(UPSIEVE_SOURCE_DIR) + "/tools/scan/testdb";

struct ReadyCase {
  const char* name;
  const char* clamd_setting;
  // What UPSIEVE_SCAN_DB names below the test's directory ("" for none), and what it holds.
  const char* db;
  const char* db_file;
  const char* db_text;
  int code;
  const char* said;  // the start of the one line
};

void PrintTo(const ReadyCase& c, std::ostream* os) {
  *os << c.name;
}

class Ready : public testing::TestWithParam<ReadyCase> {};

TEST_P(Ready, SaysInOneLineWhetherAScanCouldCheckAnything) {
  const ReadyCase& c = GetParam();
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "empty");
  if (*c.db_file) testutil::WriteFile(tmp / (std::string(c.db) + "/" + c.db_file), c.db_text);
  dos::System sys = dos::MakeSystem("", tmp.path());
  scanfront::ScanRun run;
  run.sys = &sys;
  std::string out;
  run.write_out = [&](std::string_view t) { out += t; };
  run.db_setting = *c.db ? tmp / c.db : "";
  run.system_db_dir = tmp / "empty";
  run.test_db_dir = kTestDb;
  run.default_clamd = tmp / "no-daemon.sock";
  std::string clamd = c.clamd_setting;
  if (clamd == "SOCKET") clamd = tmp / "clamd.sock";
  run.clamd_setting = clamd;
  run.clamd_timeout_s = 2;
  EXPECT_EQ(scanfront::RunScan(run, {"/ready"}), c.code) << out;
  std::string said = c.said;
  std::size_t at = said.find("TMP");
  if (at != std::string::npos) said.replace(at, 3, tmp.path());
  EXPECT_EQ(out.rfind(said, 0), 0u) << out;
  EXPECT_EQ(out.find("\r\n"), out.size() - 2) << "one line: " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, Ready,
    testing::Values(
        ReadyCase{"shipped_signatures", "none", "", "", "", 0,
                  "scan: ready: in-process libclamav, signatures from "},
        ReadyCase{"no_daemon_found_so_in_process", "", "", "", "", 0,
                  "scan: ready: in-process libclamav"},
        ReadyCase{"the_named_database", "none", "db", "own.ndb",
                  "Own.Test:0:*:4f574e5349474e4154555245\n", 0,
                  "scan: ready: in-process libclamav, signatures from TMP/db"},
        ReadyCase{"a_named_database_that_is_missing", "none", "gone", "", "", 2,
                  "scan: not ready: UPSIEVE_SCAN_DB=TMP/gone cannot be used: "},
        ReadyCase{"a_named_database_without_signatures", "none", "db", "empty.ndb", "", 2,
                  "scan: not ready: UPSIEVE_SCAN_DB=TMP/db cannot be used: "},
        ReadyCase{"a_named_database_with_a_broken_line", "none", "db", "broken.ndb",
                  "no signature here\n", 2,
                  "scan: not ready: UPSIEVE_SCAN_DB=TMP/db cannot be used: Malformed database"},
        ReadyCase{"a_named_daemon_that_is_down", "SOCKET", "", "", "", 2,
                  "scan: not ready: UPSIEVE_CLAMD=TMP/clamd.sock cannot be used: "}),
    [](const testing::TestParamInfo<ReadyCase>& p) { return std::string(p.param.name); });

}  // namespace
