// Helpers shared by the test suites: real temporary directories, small files, and running the
// built programs.
#pragma once

#include <linux/filter.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it on destruction
// (read-only entries included; symbolic links are removed, never followed).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `data` to the host file `path` (creating parent directories); aborts the test run on
// failure.
void WriteFile(const std::string& path, std::string_view data);
// The whole host file, or "" if it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
// The names in the host directory `dir` ("." and ".." left out), sorted; none when it cannot
// be read.
std::vector<std::string> ListDir(const std::string& dir);

// Returns once a file made in `dir` is born later than every file made there before the
// call (the file system's timestamps are coarse), so tests can set which entry came first.
void NextBirthTick(const std::string& dir);

// True once the process `pid` is gone or has ended and waits only to be reaped. A SIGKILL sent
// to a group is delivered at once but each member takes a moment to end, so this allows five
// seconds.
bool ProcessEnded(const std::string& pid);

// Installs in this process a system call filter whose `rules` run, with the call's number
// loaded, on the calls of this processor's own kind (every other call is allowed), after
// PR_SET_NO_NEW_PRIVS. Gives the filter's notification descriptor with
// SECCOMP_FILTER_FLAG_NEW_LISTENER in `flags`, else 0; -1 when the host offers no filter.
int InstallSyscallFilter(const std::vector<sock_filter>& rules, unsigned flags);

// From now on no thread can be started in this process (each start fails with EAGAIN, as when
// the process limit is reached), while fork still works: for a forked child of a test. False
// when the host offers no system call filter.
bool FailThreadStarts();
// Runs `body` in a forked child in which no thread can be started. 0 when it gave true; -1
// when the host offers no system call filter (the caller skips); 1 when it gave false or threw;
// 128 + the signal when the child was ended by one.
int InChildWithoutThreads(const std::function<bool()>& body);

// How many descriptors this process has open now (the entries of /proc/self/fd, the one
// that lists them included): the same count before and after a piece of work means it left
// none open.
int OpenDescriptors();

// Full path of a built program: UPSIEVE_BIN_DIR/name.
std::string Bin(std::string_view name);
// The first executable `name` in a directory of PATH, or "".
std::string FindOnPath(const std::string& name);

struct RunResult {
  int exit_code = -1;  // -1 when it did not end normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (argv[0] a path) in `cwd` with `stdin_data` on standard input and extra
// environment entries ("NAME=value") added; waits and collects both output streams.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "",
              std::string_view stdin_data = "", const std::vector<std::string>& env = {});

}  // namespace testutil
