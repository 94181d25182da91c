// A board for whole upload checks by the real programs, as the BBS starts them: `upsieve NAME`
// in the board's directory, COMSPEC naming doscmd, the outside programs on PATH. The temporary
// directory is drive D: and the board is D:\BBS, with every setting in use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testutil.h"

namespace check_test {

namespace fs = std::filesystem;
using testutil::Bin;
using testutil::Exists;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

// The exit codes a BBS tells the outcomes by.
constexpr int kCompleted = 0;
constexpr int kNothingUploaded = 2;
constexpr int kBadFormat = 3;
constexpr int kCorrupted = 4;
constexpr int kVirus = 5;
constexpr int kNotConfigured = 6;
constexpr int kNameTooLong = 8;
constexpr int kHeld = 10;

inline const char kCommentText[] = "Downloaded from THE TEST BOARD - 24 hours, 555-0199\r\n";
inline const char kInsertText[] = "THE TEST BOARD: files, mail and doors.\r\n";
inline const char kBannerStart[] = "This freeware program is bought to you by...";
inline const char kCrcBanner[] =
    "=========================== ZIP CRC CHECK ==============================  ";
inline const char kScanBanner[] =
    "========================== VIRUS SCAN REPORT ==============================  ";

inline std::string Eicar() {
  // Put together at run time, so no scanner takes this source for the test file.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
         "FILE!$H+H*";
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A plain zip, as a caller's program makes one.
inline const Members kCleanMembers = {{"README.TXT", "A program of the caller's.\r\n"},
                                      {"DATA.BIN", std::string(3000, '\x5a')},
                                      {"OTHER.AD", "Call THE OTHER BOARD today!\r\n"},
                                      {"BBSLIST.TXT", "More boards to call.\r\n"}};

inline std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The lines of a DOS text file, without their CR LF.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every path below `root` whose last component is `name`, compared without regard to case.
inline std::vector<std::string> FindNamed(const std::string& root, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
    if (Upper(it->path().filename()) == Upper(name)) found.push_back(it->path());
  return found;
}

class CheckBoard : public ::testing::Test {
 protected:
  void SetUp() override { MakeBoard("BBS", "SYSOP"); }

  // Lays out the board in the directory `relative` (components joined by "/") of drive D:,
  // every setting in use, the report mailed to `mailbox`; later calls move the board.
  void MakeBoard(const std::string& relative, const std::string& mailbox) {
    if (!board_.empty()) fs::remove_all(board_);
    board_ = root_ / relative;
    std::string dos = "D:\\" + relative;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    testutil::MakeDirs(board_ + "/uploads.bbs");
    WriteFile(board_ + "/COMMENT.TXT", kCommentText);
    WriteFile(board_ + "/BADFILES.LST", "*.AD\r\nBBSLIST.TXT\r\n");
    WriteFile(board_ + "/BBSAD.TXT", kInsertText);
    WriteFile(board_ + "/users.lst", "SYSOP 100\r\nGUEST 20\r\n");
    WriteFile(board_ + "/upsieve.CFG", dos + "\r\n" + dos + "\\COMMENT.TXT\r\n" + dos +
                                           "\\BADFILES.LST\r\n" + dos + "\\BBSAD.TXT\r\n10\r\n" +
                                           mailbox + "\r\n");
  }

  std::string Board(const std::string& relative = "") const {
    return relative.empty() ? board_ : board_ + "/" + relative;
  }
  std::string Upload(const std::string& name) const { return Board("uploads.bbs/" + name); }

  // Makes the zip `archive` (a host path) of `members` with Info-ZIP's zip; `store` keeps the
  // members uncompressed.
  static void Zip(const std::string& archive, const Members& members, bool store = false) {
    TempDir stage;
    std::vector<std::string> argv = {testutil::FindOnPath("zip"), "-q", "-X"};
    if (store) argv.push_back("-0");
    argv.push_back(archive);
    for (const auto& [name, data] : members) {
      WriteFile(stage / name, data);
      argv.push_back(name);
    }
    RunResult r = testutil::Run(argv, stage.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  static RunResult Unzip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testutil::FindOnPath("unzip")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv);
  }

  // The member names of a zip, one a line as `unzip -Z1` gives them.
  static std::set<std::string> MemberNames(const std::string& archive) {
    RunResult r = Unzip({"-Z1", archive});
    std::set<std::string> names;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      if (end > at) names.insert(r.out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  // Only what a board sets: the drive, the interpreter (unless left out), the programs on PATH
  // (after `path_first` when given), a UTF-8 locale.
  std::vector<std::string> Environment(bool with_comspec = true,
                                       const std::string& path_first = "") const {
    std::string path = std::string(UPSIEVE_BIN_DIR) + ":/usr/bin:/bin";
    if (!path_first.empty()) path = path_first + ":" + path;
    std::vector<std::string> env = {"PATH=" + path, "UPSIEVE_DRIVES=D=" + root_.path(),
                                    "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    if (with_comspec) env.push_back("COMSPEC=" + Bin("doscmd"));
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // `upsieve ARGS...` in the board's directory, in that environment alone, with `typed` on its
  // standard input.
  RunResult CheckWords(const std::vector<std::string>& args, bool with_comspec = true,
                       const std::string& typed = "") const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const std::string& e : Environment(with_comspec)) argv.push_back(e);
    argv.push_back(Bin("upsieve"));
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, board_, typed);
  }
  // `upsieve uploader`.
  RunResult Check(const std::string& uploader, bool with_comspec = true,
                  const std::string& typed = "") const {
    return CheckWords({uploader}, with_comspec, typed);
  }

  std::vector<std::string> Report() const { return Lines(ReadFile(Board("upsieve.rpt"))); }

  // The messages delivered into the Maildir of `mailbox`.
  std::vector<std::string> Mail(const std::string& mailbox = "SYSOP") const {
    std::vector<std::string> messages;
    const std::string dir = Board("mail/" + mailbox + "/new");
    for (const std::string& name : Entries(dir)) messages.push_back(ReadFile(dir + "/" + name));
    return messages;
  }

  // The access level of `user` in the users file, or -1.
  int Level(const std::string& user) const {
    for (const std::string& line : Lines(ReadFile(Board("users.lst")))) {
      if (line.rfind(user + " ", 0) == 0) return std::stoi(line.substr(user.size() + 1));
    }
    return -1;
  }

  TempDir root_;
  std::string board_;
  // Settings added to every run's environment ("NAME=value").
  std::vector<std::string> extra_env_;
};

}  // namespace check_test
