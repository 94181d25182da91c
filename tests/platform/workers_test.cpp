// Work spread over child processes: the temporary directories of the workers.
#include "platform/workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/testutil.h"

namespace {

constexpr unsigned kWorkers = 2;

// TMPDIR set to `dir` while it lives.
class TempBase {
 public:
  explicit TempBase(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempBase() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A run whose workers have each made their directory, put a file and a directory in it as an
// engine does, told `ready` its name, and wait for ever. Runs in the calling process.
[[noreturn]] void HangingRun(int ready) {
  dos::RunInWorkerProcesses(
      kWorkers, kWorkers,
      [ready](const std::string& dir) {
        testutil::WriteFile(dir + "/engine.tmp", "decoded");
        testutil::WriteFile(dir + "/unpacked/member.bin", "member");
        std::string line = dir + "\n";
        if (write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        for (;;) pause();
      },
      [](std::size_t) { return std::string(); }, [](std::size_t, std::string) {},
      [](std::size_t, std::string) {});
  _exit(0);
}

// Starts a hanging run in a process group of its own; its workers' directories into `dirs`.
pid_t StartHangingRun(std::vector<std::string>* dirs) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(ready[0]);
    HangingRun(ready[1]);
  }
  setpgid(pid, pid);
  close(ready[1]);
  for (unsigned i = 0; i < kWorkers; ++i) dirs->push_back(ReadLine(ready[0]));
  close(ready[0]);
  return pid;
}

// The directories a run killed with all its workers (SIGKILL, as a bound ends a program)
// left: the run is started and killed in a child that reaps every one of its processes, so
// all of them have ended when this returns.
std::vector<std::string> KilledRun() {
  int names[2];
  if (pipe(names) != 0) return {};
  pid_t reaper = fork();
  if (reaper == 0) {
    close(names[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> dirs;
    pid_t run = StartHangingRun(&dirs);
    kill(-run, SIGKILL);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    for (const std::string& d : dirs) {
      std::string line = d + "\n";
      if (write(names[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
    _exit(0);
  }
  close(names[1]);
  std::vector<std::string> dirs;
  for (unsigned i = 0; i < kWorkers; ++i) dirs.push_back(ReadLine(names[0]));
  close(names[0]);
  int status = 0;
  waitpid(reaper, &status, 0);
  return dirs;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A run killed with its workers leaves their directories (with what the engine put there);
// the next run removes them, and nothing else: not a run's that is still going, not what only
// looks like one (a file, a link to a directory, another name), and not its own either.
TEST(WorkerProcesses, TheDirectoriesAKilledRunLeftGoWithTheNextRunAndNothingElse) {
  testutil::TempDir tmp;
  const std::string base = tmp / "tmp";
  testutil::MakeDirs(base);
  TempBase temp_base(base);

  std::vector<std::string> killed = KilledRun();
  ASSERT_EQ(killed.size(), kWorkers);
  for (const std::string& d : killed) {
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(testutil::Exists(d + "/unpacked/member.bin")) << d;
  }

  std::vector<std::string> live;
  pid_t live_run = StartHangingRun(&live);
  ASSERT_GT(live_run, 0);
  ASSERT_EQ(live.size(), kWorkers);

  testutil::WriteFile(base + "/upsieve-worker.FILE01", "a file");
  testutil::WriteFile(tmp / "outside/keep.txt", "outside");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (base + "/upsieve-worker.LINK01").c_str()), 0);
  testutil::WriteFile(base + "/upsieve-workers/keep.txt", "another name");

  std::vector<std::string> results;
  dos::RunInWorkerProcesses(
      4, kWorkers, [](const std::string&) {}, [](std::size_t i) { return std::to_string(i); },
      [&](std::size_t, std::string text) { results.push_back(text); },
      [](std::size_t, std::string) {});
  EXPECT_EQ(results.size(), 4u);

  for (const std::string& d : killed) EXPECT_FALSE(testutil::Exists(d)) << d;
  for (const std::string& d : live) {
    EXPECT_EQ(testutil::ReadFile(d + "/unpacked/member.bin"), "member") << d;
    EXPECT_EQ(testutil::ReadFile(d + "/engine.tmp"), "decoded") << d;
  }
  EXPECT_EQ(testutil::ReadFile(base + "/upsieve-worker.FILE01"), "a file");
  EXPECT_EQ(testutil::ReadFile(base + "/upsieve-worker.LINK01/keep.txt"), "outside");
  EXPECT_EQ(testutil::ReadFile(base + "/upsieve-workers/keep.txt"), "another name");
  std::vector<std::string> left;
  for (const std::string& name : testutil::ListDir(base)) {
    if (IsDirectory(base + "/" + name)) left.push_back(base + "/" + name);
  }
  std::vector<std::string> expected = live;
  expected.push_back(base + "/upsieve-workers");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  kill(-live_run, SIGKILL);
  waitpid(live_run, nullptr, 0);
}

}  // namespace

namespace {

// The pool's workers start once and serve every job; a job's descriptor reaches its worker;
// a worker that dies loses only the job it had, and a new one takes the rest.
TEST(WorkerPool, WorkersServeEveryJobAndOneThatDiesLosesOnlyItsOwn) {
  testutil::TempDir tmp;
  const std::string base = tmp / "tmp";
  testutil::MakeDirs(base);
  TempBase temp_base(base);
  testutil::WriteFile(tmp / "data.txt", "handed over");
  int data = open((tmp / "data.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(data, 0);

  dos::WorkerPool pool;
  ASSERT_EQ(pool.Start(
                kWorkers, [](const std::string&) {},
                [](const std::string& request, int fd) {
                  if (request == "die") _exit(9);
                  char buffer[64] = {};
                  ssize_t n = fd >= 0 ? pread(fd, buffer, sizeof buffer - 1, 0) : 0;
                  return request + ":" + std::string(buffer, n > 0 ? n : 0);
                }),
            kWorkers);
  constexpr std::size_t kJobs = 20;
  std::vector<std::string> results(kJobs), lost(kJobs);
  for (int run = 0; run < 2; ++run) {
    std::fill(results.begin(), results.end(), "");
    std::fill(lost.begin(), lost.end(), "");
    pool.Run(
        kJobs,
        [&](std::size_t i, unsigned) {
          return dos::WorkerPool::Job{i == 7 ? "die" : std::to_string(i), i % 2 ? data : -1};
        },
        [&](std::size_t i, std::string text) { results[i] = text; },
        [&](std::size_t i, std::string why) { lost[i] = why; });
    for (std::size_t i = 0; i < kJobs; ++i) {
      if (i == 7) {
        EXPECT_TRUE(results[i].empty());
        EXPECT_NE(lost[i].find("code 9"), std::string::npos) << lost[i];
      } else {
        EXPECT_EQ(results[i], std::to_string(i) + ":" + (i % 2 ? "handed over" : "")) << i;
        EXPECT_TRUE(lost[i].empty()) << lost[i];
      }
    }
  }
  // The two started first, and at most one for each that died: none when the other worker had
  // already served every job left by the time the death was seen, which is the scheduler's
  // choice, so the count is a bound and not a number.
  EXPECT_GE(pool.forks(), kWorkers);
  EXPECT_LE(pool.forks(), kWorkers + 2);
  pool.End();
  close(data);
  EXPECT_TRUE(testutil::ListDir(base).empty());
}

}  // namespace
