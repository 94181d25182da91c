// The board fixture of the archive tests: a temporary board mapped as drive D:, archives made
// by Info-ZIP zip, python3's zipfile or byte by byte, in-process runs of both programs and the
// judges (Info-ZIP unzip, python3's zipfile).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "gtest/gtest.h"
#include "platform/archive_files.h"
#include "platform/dos.h"
#include "platform/replace.h"
#include "tests/support/testutil.h"
#include "tests/tools/zip/zipbuild.h"
#include "tests/tools/zip/zipjudge.h"
#include "tools/zip/pkunzip_core.h"
#include "tools/zip/pkzip_core.h"

extern char** environ;

namespace ziptest {

using namespace zipbuild;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;
using zipjudge::Content;
using zipjudge::DirContents;
using zipjudge::Disagreeing;
using zipjudge::PythonContents;
using zipjudge::ReaderContents;
using zipjudge::TreeContents;

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

inline bool AllLinesCrLf(const std::string& out) {
  if (out.empty() || out.back() != '\n') return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) return false;
  return true;
}

// A board directory mapped as drive D:, with in-process runs of both programs.
class ZipFixture : public ::testing::Test {
 public:
  TempDir tmp;
  std::string drives = "UPSIEVE_DRIVES=D=" + tmp.path();

  std::string Host(const std::string& rel) const { return tmp / rel; }

  // Makes ARCHIVE (relative to the board) with Info-ZIP zip from `files` (name, content),
  // written first under a scratch directory; `options` go to zip before the archive name.
  void MakeZip(const std::string& archive,
               const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& options = {"-q", "-X"}) {
    std::string src = tmp / ("src-" + std::to_string(++zips_));
    testutil::MakeDirs(src);
    std::vector<std::string> argv = {"/usr/bin/zip"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Host(archive));
    for (const auto& [name, content] : files) {
      WriteFile(src + "/" + name, content);
      argv.push_back(name);
    }
    RunResult r = testutil::Run(argv, src);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Writes ARCHIVE with python3's zipfile, which keeps any member name as given.
  void MakeZipPython(const std::string& archive, const std::vector<std::string>& names) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (const std::string& n : names) {
      std::string escaped;
      for (char c : n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        escaped += hex;
      }
      std::string name = "b'" + escaped + "'.decode('utf-8', 'surrogateescape')";
      script += "z.writestr(" + name + ", 'content of ' + " + name + ")\n";
    }
    script += "z.close()\n";
    WriteFile(tmp / "make.py", script);
    RunResult r = testutil::Run({"/usr/bin/python3", tmp / "make.py", Host(archive)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  struct Result {
    int code;
    std::string out;
  };

  // Runs pkunzip or pkzip in-process on this board; `env` stands in for the environment.
  Result Pkunzip(const std::vector<std::string>& args, std::uint64_t limit = 0,
                 const std::map<std::string, std::string>& env = {}) {
    return InProcess(args, "", limit, false, env);
  }
  Result Pkzip(const std::vector<std::string>& args, const std::string& input = "") {
    return InProcess(args, input, 0, true, {});
  }

  RunResult Unzip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/unzip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, tmp.path());
  }

  std::set<std::string> Members(const std::string& archive) {
    RunResult r = Unzip({"-Z1", Host(archive)});
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(start, end - start);
      if (!line.empty() && line != "Empty zipfile.") names.insert(line);
      start = end + 1;
    }
    return names;
  }

 private:
  int zips_ = 0;

  Result InProcess(const std::vector<std::string>& args, const std::string& input,
                   std::uint64_t limit, bool zip, const std::map<std::string, std::string>& env) {
    dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
    zipfront::ZipRun run;
    run.sys = &sys;
    std::string out;
    run.write_out = [&](std::string_view text) { out.append(text); };
    run.read_input = [&](std::string* data) {
      *data = input;
      return true;
    };
    std::map<std::string, std::string> settings = env;
    if (limit) settings["UPSIEVE_EXTRACT_LIMIT"] = std::to_string(limit);
    run.get_env = [settings](std::string_view name) {
      auto it = settings.find(std::string(name));
      return it == settings.end() ? std::string() : it->second;
    };
    int code = zip ? zipfront::RunPkzip(run, args) : zipfront::RunPkunzip(run, args);
    EXPECT_TRUE(AllLinesCrLf(out)) << out;
    return {code, out};
  }
};

// --- Archives byte by byte ------------------------------------------------------------------

// A stored archive put together record by record, so a test can make its parts disagree.
struct ZipBytes {
  std::string bytes;
  std::string central;
  std::uint64_t count = 0;

  // Appends a local header and the stored data; returns the header's offset.
  std::uint64_t Local(std::string_view name, std::string_view data, std::uint16_t flags = 0) {
    std::uint64_t at = bytes.size();
    bytes += std::string("PK\x03\x04", 4);
    Le(bytes, 20, 2);
    Le(bytes, flags, 2);
    Le(bytes, 0, 2);       // stored
    Le(bytes, 0x2821, 4);  // a DOS time and date
    Le(bytes, Crc32(data), 4);
    Le(bytes, data.size(), 4);
    Le(bytes, data.size(), 4);
    Le(bytes, name.size(), 2);
    Le(bytes, 0, 2);
    bytes += name;
    bytes += data;
    return at;
  }
  // Adds the directory record of a member whose local header is at `offset`.
  void Central(std::string_view name, std::string_view data, std::uint64_t offset,
               std::uint16_t flags = 0) {
    central += std::string("PK\x01\x02", 4);
    Le(central, 20, 2);
    Le(central, 20, 2);
    Le(central, flags, 2);
    Le(central, 0, 2);
    Le(central, 0x2821, 4);
    Le(central, Crc32(data), 4);
    Le(central, data.size(), 4);
    Le(central, data.size(), 4);
    Le(central, name.size(), 2);
    Le(central, 0, 2);  // extra
    Le(central, 0, 2);  // comment
    Le(central, 0, 2);  // disk
    Le(central, 0, 2);
    Le(central, 0, 4);
    Le(central, offset, 4);
    central += name;
    ++count;
  }
  void Member(std::string_view name, std::string_view data, std::uint16_t flags = 0) {
    Central(name, data, Local(name, data, flags), flags);
  }
  // The end record for the directory so far, written at `cd_offset`, and the comment.
  std::string End(std::uint64_t cd_offset, std::string_view comment) const {
    std::string end("PK\x05\x06", 4);
    Le(end, 0, 4);
    Le(end, count, 2);
    Le(end, count, 2);
    Le(end, central.size(), 4);
    Le(end, cd_offset, 4);
    Le(end, comment.size(), 2);
    return end + std::string(comment);
  }
  // The whole archive: what was appended, the directory, the end record and the comment.
  std::string Finish(std::string_view comment = "") const {
    return bytes + central + End(bytes.size(), comment);
  }
};

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members,
                             std::string_view comment = "") {
  ZipBytes z;
  for (const auto& [name, data] : members) z.Member(name, data);
  return z.Finish(comment);
}

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// --- Judges ------------------------------------------------------------------------------

// Info-ZIP's unzip -t: true when it calls the archive good.
inline bool UnzipAccepts(const std::string& archive) {
  return testutil::Run({"/usr/bin/unzip", "-tqq", archive}).exit_code == 0;
}

}  // namespace ziptest
