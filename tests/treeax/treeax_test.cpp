// The command line: argument count, full name, the refusals, the confirmation, the exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include "tests/treeax/fixture.h"

namespace treeax_test {
namespace {

// Expected for a wrong argument count, taken after a wildcard is expanded: `KEEP KEEP` and a `T*`
// that matches T1 and T2 both end in this text.
const std::string kUsage = "\n  Usage:  treeax dirname\n";

// The prompt ends without a newline, so each caller appends what the run prints next: "\n" after
// an N, "\n\n" after a Y that goes through. `dirname` is the full upper-case name with its drive,
// not the argument as typed.
std::string Question(const std::string& dirname) {
  return "\a\nDelete directory " + dirname + " ? (Y/N): ";
}

// `dirname` appears twice and must be spelled the same both times. `pgm` differs from the default
// only where a test runs the program under another file name.
std::string Refusal(const std::string& dirname, const std::string& current,
                    const std::string& pgm = "treeax") {
  return "\a\nDirectory to be deleted is " + dirname + "\nCurrent directory is " + current +
         "\nMove out of " + dirname + " and re-execute " + pgm + " command\n";
}

// A run refused before anything is deleted: its standard error after the identification line.
struct RefusalCase {
  const char* name;
  std::string cwd;  // host directory below the drive root that is current
  // Runs after the current directory and KEEP/FILE.TXT have been made, so a case may link to
  // either of them.
  std::function<void(Machine&)> build;
  std::vector<std::string> args;  // after the program name
  std::string err;
};
// Test names show the case by its name, not as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

// GoogleTest lists the table's cases under "Cases/Refused" and the plain TEST(Refused, ...) ones
// under "Refused", so a filter has to match both names to run them all.
class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, ExitsOneWithItsMessageAndDeletesNothing) {
  const RefusalCase& c = GetParam();
  Machine m(c.cwd);
  m.File("KEEP/FILE.TXT");
  c.build(m);
  std::vector<std::string> args{"treeax"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The "y" is there to be ignored. If a refusal were missed, the run would take it as consent,
  // and the exit code, the output or the missing directory would show it.
  Outcome r = m.Run(args, "y");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kIdLine + Dos(c.err));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(m.Exists("KEEP/FILE.TXT"));
  // An empty `cwd` stands for the drive root, which leaves no directory of its own to look for.
  if (!c.cwd.empty()) {
    EXPECT_TRUE(m.Exists(c.cwd));
  }
}

// The `build` step of cases that need no more than the KEEP tree.
void Nothing(Machine&) {}

// Relative arguments are resolved against `cwd` before they are reported: with WORK current,
// `d:nosuch` becomes D:\WORK\NOSUCH. The A/B cases reach the current directory or its parent by
// different spellings (case, dots, slashes, drive-relative), and each must give the same refusal
// as the plain name. The names built by the lambda must be unique and hold only letters, digits or
// underscores, or GoogleTest rejects the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefusalCase{"NoArgument", "", Nothing, {}, kUsage},
        RefusalCase{"TwoArguments", "", Nothing, {"KEEP", "KEEP"}, kUsage},
        RefusalCase{"WildcardMatchingTwo",
                    "",
                    [](Machine& m) {
                      // Two matches are needed here; a pattern with a single match counts as one
                      // argument and is carried out.
                      m.Dir("T1");
                      m.Dir("T2");
                    },
                    {"T*"},
                    kUsage},
        RefusalCase{"NotFound", "", Nothing, {"NOSUCH"}, "\a\nD:\\NOSUCH not found\n"},
        RefusalCase{"LowerCaseIsShownUpper", "", Nothing, {"nosuch"}, "\a\nD:\\NOSUCH not found\n"},
        RefusalCase{
            "DriveRelative", "WORK", Nothing, {"d:nosuch"}, "\a\nD:\\WORK\\NOSUCH not found\n"},
        RefusalCase{"NoSuchDrive", "", Nothing, {"Q:\\KEEP"}, "\a\nQ:\\KEEP not found\n"},
        RefusalCase{"NoSuchDriveRelative", "", Nothing, {"q:KEEP"}, "\a\nQ:\\KEEP not found\n"},
        RefusalCase{"NotADirectory",
                    "",
                    Nothing,
                    {"KEEP\\FILE.TXT"},
                    "\a\nD:\\KEEP\\FILE.TXT is not a subdirectory\n"},
        RefusalCase{"ReadOnlyFile",
                    "",
                    [](Machine& m) {
                      m.File("RO.TXT");
                      // Without write permission the file must still be found and called "not a
                      // subdirectory", exactly like the writable KEEP\FILE.TXT.
                      chmod(m.Host("RO.TXT").c_str(), 0444);
                    },
                    {"RO.TXT"},
                    "\a\nD:\\RO.TXT is not a subdirectory\n"},
        RefusalCase{"LinkToADirectory",
                    "",
                    [](Machine& m) { symlink(m.Host("KEEP").c_str(), m.Host("LINK").c_str()); },
                    {"LINK"},
                    "\a\nD:\\LINK is not a subdirectory\n"},
        RefusalCase{"Root", "", Nothing, {"\\"}, "\a\nD:\\ not found\n"},
        RefusalCase{"RootWithDrive", "", Nothing, {"D:\\"}, "\a\nD:\\ not found\n"},
        RefusalCase{"BareDriveAtItsRoot", "", Nothing, {"D:"}, "\a\nD:\\ not found\n"},
        RefusalCase{"BareDriveInADirectory", "WORK", Nothing, {"D:"}, "\a\nD:\\WORK\\ not found\n"},
        RefusalCase{"TrailingBackslash", "", Nothing, {"KEEP\\"}, "\a\nD:\\KEEP\\ not found\n"},
        RefusalCase{
            "CurrentDirectoryParent", "A/B", Nothing, {"\\A"}, Refusal("D:\\A", "D:\\A\\B")},
        RefusalCase{
            "CurrentDirectoryItself", "A/B", Nothing, {"\\A\\B"}, Refusal("D:\\A\\B", "D:\\A\\B")},
        RefusalCase{"CurrentDirectoryOtherCase",
                    "A/B",
                    Nothing,
                    {"\\a\\b"},
                    Refusal("D:\\A\\B", "D:\\A\\B")},
        RefusalCase{"CurrentDirectoryDot", "A/B", Nothing, {"."}, Refusal("D:\\A\\B", "D:\\A\\B")},
        RefusalCase{"CurrentDirectoryDotDot", "A/B", Nothing, {".."}, Refusal("D:\\A", "D:\\A\\B")},
        RefusalCase{"CurrentDirectoryThroughDotDot",
                    "A/B",
                    Nothing,
                    {"\\A\\B\\..\\B"},
                    Refusal("D:\\A\\B", "D:\\A\\B")},
        RefusalCase{"CurrentDirectoryDriveRelativeDot",
                    "A/B",
                    Nothing,
                    {"D:."},
                    Refusal("D:\\A\\B", "D:\\A\\B")},
        // LINK leads back to D:\A, but a link is a file: there is no D:\LINK\B at all.
        RefusalCase{"PathThroughALinkedDirectory",
                    "A/B",
                    [](Machine& m) { symlink(m.Host("A").c_str(), m.Host("LINK").c_str()); },
                    {"\\LINK\\B"},
                    "\a\nD:\\LINK\\B not found\n"},
        RefusalCase{
            "CurrentDirectorySlashes", "A/B", Nothing, {"/A"}, Refusal("D:\\A", "D:\\A\\B")},
        RefusalCase{
            "TargetTooLong",
            "",
            Nothing,
            {"\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG\\H"},
            "\a\nD:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG\\H"
            " -- name longer than 64 characters\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Refused, ALongHostNameCannotHideTheCurrentDirectory) {
  // The current directory's DOS name uses the 8.3 alias; the argument uses the long host name.
  Machine m("longdirectoryname/sub");
  // The two spellings differ, so comparing them as text would not show that one contains the
  // other. The message is not compared here, only the exit code, the empty output and the
  // surviving directory.
  Outcome r = m.Run({"treeax", "\\LONGDIRECTORYNAME"}, "y");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(m.Exists("longdirectoryname/sub"));
  EXPECT_EQ(r.out, "");
}

// E:\A and D:\A\B differ from the first letter, so the refusal has to rest on what the names
// reach. The message keeps each name as its own drive gives it.
TEST(Refused, AnotherDriveReachingTheCurrentDirectoryIsRefused) {
  Machine m("A/B");
  m.AddDrive('E', "");  // E:\A is D:\A under another name
  Outcome r = m.Run({"treeax", "E:\\A"}, "y");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kIdLine + Dos(Refusal("E:\\A", "D:\\A\\B")));
  EXPECT_TRUE(m.Exists("A/B"));
}

// D:\AB and D:\A\B agree up to D:\A and then part, "B" against a backslash, so the run must get as
// far as the question. The "n" then ends it with code 0, because declining is not an error.
TEST(Refused, ANameThatOnlyBeginsLikeTheCurrentDirectoryIsNotRefused) {
  Machine m("A/B");
  m.Dir("AB");
  Outcome r = m.Run({"treeax", "\\AB"}, "n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, kIdLine + Dos(Question("D:\\AB") + "\n"));
  EXPECT_TRUE(m.Exists("AB"));
}

struct AnswerCase {
  const char* name;
  std::string input;
  // Keys already waiting when the question appears, kept apart from `input` because they must not
  // answer it.
  std::string typed_ahead;
  int code;
  bool deleted;
  // Begins right after the prompt's last blank, so it includes the newline that ends the prompt's
  // line.
  std::string err_after_question;
};
// Test names show the case by its name, not as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, DecidesTheRun) {
  const AnswerCase& c = GetParam();
  Machine m;
  m.File("T/F.TXT");
  Outcome r = m.Run({"treeax", "T"}, c.input, c.typed_ahead);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.err, kIdLine + Dos(Question("D:\\T") + c.err_after_question));
  EXPECT_EQ(m.Exists("T"), !c.deleted);
  // For a deleted tree only its absence is checked here; the wording of the deletion report is
  // left to the Run tests.
  if (!c.deleted) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(m.Exists("T/F.TXT"));
  }
}

// Names D:\T, so it fits only runs whose target is T, as in the Answer cases.
const std::string kNoAnswer = "\n\a\nNo answer: input ended before Y or N, D:\\T not deleted\n";

// The strings holding a NUL are given a length, since the literal alone would stop there:
// "x\r\0;N" would shrink to two characters. A NUL and the character after it count as one extended
// key, so "\0y" holds no Y and the input runs out with code 1. In the first case x, CR and the
// pair NUL ";" are passed over, and N decides.
INSTANTIATE_TEST_SUITE_P(
    Keys, Answer,
    ::testing::Values(AnswerCase{"NAfterOtherKeys", std::string("x\r\0;N", 5), "", 0, false, "\n"},
                      AnswerCase{"LowerN", "n", "", 0, false, "\n"},
                      AnswerCase{"YFromAnAnswerFile", "Y\r\n", "", 0, true, "\n\n"},
                      AnswerCase{"KeysTypedAheadAreDropped", "n", "y", 0, false, "\n"},
                      AnswerCase{"ExtendedKeyIsNotAY", std::string("\0y", 2), "", 1, false,
                                 kNoAnswer},
                      AnswerCase{"InputEndsAtOnce", "", "", 1, false, kNoAnswer},
                      AnswerCase{"InputEndsBeforeYOrN", "abc\r\n", "", 1, false, kNoAnswer}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// FOO.ZIP and X\A make the 2 files, X and UPSIEVE the 2 directories. Only directories get a line
// of their own, a child before its parent, because a directory must be empty before it can be
// removed.
TEST(Run, ARelativeNameIsTakenFromTheCurrentDirectory) {
  Machine m("BBS");
  m.File("BBS/upsieve/FOO.ZIP");
  m.File("BBS/upsieve/X/A");
  Outcome r = m.Run({"treeax", "upsieve"}, "Y\r\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, kIdLine + Dos(Question("D:\\BBS\\UPSIEVE") + "\n\n"));
  EXPECT_EQ(r.out, Dos("  D:\\BBS\\UPSIEVE\\X ... deleted.\n  D:\\BBS\\UPSIEVE ... deleted.\n\n"
                       "2 files and 2 directories deleted\n"));
  EXPECT_FALSE(m.Exists("BBS/upsieve"));
  EXPECT_TRUE(m.Exists("BBS"));
}

TEST(Run, AWildcardMatchingOneDirectoryDeletesThatDirectory) {
  Machine m;
  m.Dir("TX");
  m.Dir("UX");
  for (const char* arg : {"T*", "D:\\T?"}) {
    // Made anew for each argument, because the run before has deleted it. UX matches neither
    // pattern and must survive both runs.
    m.Dir("TX");
    Outcome r = m.Run({"treeax", arg}, "y");
    EXPECT_EQ(r.code, 0) << arg;
    EXPECT_EQ(r.out, Dos("  D:\\TX ... deleted.\n\n0 files and 1 directories deleted\n")) << arg;
    EXPECT_FALSE(m.Exists("TX")) << arg;
    EXPECT_TRUE(m.Exists("UX")) << arg;
  }
}

// With no match the pattern remains a single argument, so the outcome is "not found" with the
// asterisk shown, not the usage text.
TEST(Run, AWildcardMatchingNothingStaysAsWritten) {
  Machine m;
  Outcome r = m.Run({"treeax", "Z*"}, "y");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kIdLine + Dos("\a\nD:\\Z* not found\n"));
}

// The name comes from the first argument with path and extension dropped and letters lowered:
// C:\UTIL\WIPER.EXE gives "wiper". Each run stops before the question, so none needs an answer and
// one machine serves all three. A is current so that `\A` is refused, which shows the name in the
// second message too.
TEST(Run, TheProgramNamesItselfByItsFileName) {
  Machine m("A");
  Outcome usage = m.Run({"C:\\UTIL\\WIPER.EXE"});
  EXPECT_EQ(usage.err, kIdLine + Dos("\n  Usage:  wiper dirname\n"));
  Outcome refusal = m.Run({"/usr/local/bin/wiper", "\\A"});
  EXPECT_EQ(refusal.err, kIdLine + Dos(Refusal("D:\\A", "D:\\A", "wiper")));
  // A host name too long for the 8-character name keeps the built-in one.
  Outcome fallback = m.Run({"/opt/treeaxdebug"});
  EXPECT_EQ(fallback.err, kIdLine + Dos(kUsage));
}

}  // namespace
}  // namespace treeax_test
