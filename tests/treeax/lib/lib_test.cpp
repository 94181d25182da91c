// The helper library: each routine's result as the program relies on it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/halt.h"
#include "platform/terminal.h"
#include "tests/treeax/fixture.h"
#include "treeax/lib/mbios2.h"
#include "treeax/lib/mdos.h"
#include "treeax/lib/mutil.h"
#include "treeax/lib/mutil2.h"

namespace treeax_test {
namespace {

using treeax::TreeaxRun;

struct Streams {
  treeax::StringSink out, err;
  treeax::StringKeys keys;
};

TEST(Getpname, TakesTheLowerCaseBaseName) {
  struct Case {
    const char* full;
    const char* name;
  } cases[] = {
      {"C:\\UTIL\\TREEAX.EXE", "treeax"}, {"A:TREEAX.EXE", "treeax"}, {"C:\\UTIL\\TOOL", "tool"},
      {"/usr/local/bin/Wiper", "wiper"},  {"WIPER.EXE", "wiper"},     {"./treeax", "treeax"},
  };
  for (const auto& c : cases) {
    char name[9] = "old";
    char* end = treeax::getpname(c.full, name);
    EXPECT_STREQ(name, c.name) << c.full;
    ASSERT_NE(end, nullptr) << c.full;
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(end - name, static_cast<long>(std::strlen(c.name)));
  }
}

TEST(Getpname, RefusesANameThatWouldNotFitInsteadOfCuttingIt) {
  char name[9] = "treeax";
  EXPECT_EQ(treeax::getpname("/opt/bin/treeax-debug", name), nullptr);
  EXPECT_STREQ(name, "treeax");
  EXPECT_NE(treeax::getpname("/opt/bin/abcdefgh.exe", name), nullptr);
  EXPECT_STREQ(name, "abcdefgh");
}

TEST(LastCh, GivesTheLastCharacterAsASignedByte) {
  EXPECT_EQ(treeax::last_ch("C:\\"), '\\');
  EXPECT_EQ(treeax::last_ch("C:\\WORK"), 'K');
  EXPECT_EQ(treeax::last_ch("AB\xE9"), static_cast<signed char>('\xE9'));
  EXPECT_LT(treeax::last_ch("AB\xE9"), 0);
}

TEST(Drvpath, FillsInTheCurrentDirectoryOfTheDrive) {
  Machine m("WORK/SUB");
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  struct Case {
    const char* drive;
    bool ok;
    const char* buffer;  // what the buffer holds afterwards
  } cases[] = {
      {"D:", true, "D:\\WORK\\SUB"}, {"d:", true, "d:\\WORK\\SUB"},
      {"`:", true, "`:\\WORK\\SUB"},  // drive number 0 is the current drive
      {"Q:", false, "Q:\\"},         {"1:", false, "1:\\"},
  };
  for (const auto& c : cases) {
    char buffer[67] = {c.drive[0], c.drive[1], '\0'};
    char* result = treeax::drvpath(run, buffer);
    EXPECT_EQ(result, c.ok ? buffer : nullptr) << c.drive;
    EXPECT_STREQ(buffer, c.buffer) << c.drive;
  }
}

TEST(Drvpath, AtTheRootGivesTheDriveAndBackslashAlone) {
  Machine m;
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  char buffer[67] = "D:";
  EXPECT_EQ(treeax::drvpath(run, buffer), buffer);
  EXPECT_STREQ(buffer, "D:\\");
}

TEST(Getkey, ReadsStandardInputByteByByte) {
  Machine m;
  Streams s;
  s.keys.input = std::string("yY\0;\r", 5);
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  EXPECT_EQ(treeax::getkey(run), 121);
  EXPECT_EQ(treeax::getkey(run), 89);
  EXPECT_EQ(treeax::getkey(run), dos::kKeyF1);  // zero byte, then the code
  EXPECT_EQ(treeax::getkey(run), 13);
  EXPECT_EQ(treeax::getkey(run), dos::kKeyEnd);
}

TEST(Kbclear, DropsTypeAheadButNotRedirectedInput) {
  Machine m;
  Streams s;
  s.keys.typed_ahead = "abc";
  s.keys.input = "Y\r\n";
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  treeax::kbclear(run);
  EXPECT_EQ(treeax::getkey(run), 'Y');
  treeax::kbclear(run);  // nothing waiting: returns at once, input untouched
  EXPECT_EQ(treeax::getkey(run), '\r');
}

TEST(FirstFm, FindsDirectoriesButNotRootsTrailingBackslashesOrHiddenEntries) {
  Machine m;
  m.Dir("WORK");
  m.Dir(".hidden");
  m.File("WORK/A.TXT");
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  dos::DTA dta;
  treeax::setdta(run, &dta);
  EXPECT_EQ(treeax::first_fm(run, "D:\\", 0x10), 1);
  EXPECT_EQ(treeax::first_fm(run, "D:\\WORK\\", 0x10), 1);
  EXPECT_EQ(treeax::first_fm(run, "D:\\NOSUCH", 0x10), 1);
  EXPECT_EQ(treeax::first_fm(run, "Q:\\WORK", 0x10), 1);
  ASSERT_EQ(treeax::first_fm(run, "D:\\WORK", 0x10), 0);
  EXPECT_TRUE(dta.d_attr & 0x10);
  EXPECT_STREQ(dta.d_fname, "WORK");
  // The hidden directory is not returned: only WORK is in the root's listing.
  ASSERT_EQ(treeax::first_fm(run, "D:\\*.*", 0x10), 0);
  std::vector<std::string> names{dta.d_fname};
  while (treeax::next_fm(run) == 0) names.push_back(dta.d_fname);
  EXPECT_EQ(names, std::vector<std::string>{"WORK"});
}

TEST(FirstFm, ASearchContinuesInTheRecordThatHoldsIt) {
  Machine m;
  m.File("A/ONE");
  m.File("A/TWO");
  m.File("B/X");
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  dos::DTA outer, inner;
  treeax::setdta(run, &outer);
  ASSERT_EQ(treeax::first_fm(run, "D:\\A\\*.*", 0x10), 0);
  std::vector<std::string> names;
  do {
    names.push_back(outer.d_fname);
    treeax::setdta(run, &inner);
    ASSERT_EQ(treeax::first_fm(run, "D:\\B\\X", 0x10), 0);
    treeax::setdta(run, &outer);
  } while (treeax::next_fm(run) == 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "ONE", "TWO"}));
}

TEST(Messages, IdentificationLineAndUsage) {
  Machine m;
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  treeax::pgm_id(run, "TREEAX", "Directory Delete", "1.1", 1988, "RDK");
  EXPECT_EQ(s.err.text, kIdLine);
  s.err.text.clear();
  try {
    treeax::usage(run, "treeax", "dirname", 1);
    FAIL() << "usage returned";
  } catch (const dos::ProgramHalt& halt) {
    EXPECT_EQ(halt.exit_code, 1);
  }
  EXPECT_EQ(s.err.text, "\r\n  Usage:  treeax dirname\r\n");
  EXPECT_EQ(s.out.text, "");
}

TEST(Beep, GoesToStandardOutputInOrder) {
  Machine m;
  Streams s;
  TreeaxRun run(m.sys, s.out, s.err, s.keys);
  treeax::put_out(run, "a");
  treeax::beep(run);
  treeax::put_out(run, "b\n");
  EXPECT_EQ(s.out.text, "a\ab\r\n");
  EXPECT_EQ(s.err.text, "");
}

}  // namespace
}  // namespace treeax_test
