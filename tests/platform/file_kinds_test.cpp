// Files opened by name are regular files or NUL, never something that blocks; a file a
// program made is the only one it may take back; a link put at the name between the layer's
// look at it and its open is never written or read through.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/sockets.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

// Each test gets its own temporary directory as drive D:. tmp is declared before sys because sys
// is built from its path.
class FileKinds : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
};

TEST_F(FileKinds, OnlyRegularFilesOpenAndNothingWaits) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0666), 0);
  // Making a device node usually needs privileges that a test run lacks; when it fails, the ZERO
  // rows are skipped and the rest still run.
  bool device = ::mknod((tmp / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  testutil::MakeDirs(tmp / "dir");
  testutil::WriteFile(tmp / "plain.txt", "text");
  struct Case {
    const char* path;
    dos::FileMode mode;
    int result;
  } cases[] = {
      {"D:\\FIFO", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kCreate, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kAppend, dos::kErrAccessDenied},
      {"D:\\FIFO", dos::FileMode::kOpenOrCreate, dos::kErrAccessDenied},
      {"D:\\ZERO", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\ZERO", dos::FileMode::kCreate, dos::kErrAccessDenied},
      {"D:\\DIR", dos::FileMode::kRead, dos::kErrAccessDenied},
      {"D:\\PLAIN.TXT", dos::FileMode::kRead, dos::kOk},
      {"D:\\NUL", dos::FileMode::kRead, dos::kOk},
  };
  // An open that waited for the other end of the FIFO would hang here, since nothing else opens
  // it.
  for (const Case& c : cases) {
    if (!device && std::string(c.path) == "D:\\ZERO") continue;
    dos::File f;
    EXPECT_EQ(f.Open(sys, c.path, c.mode), c.result) << c.path << " " << static_cast<int>(c.mode);
    EXPECT_EQ(f.is_open(), c.result == dos::kOk) << c.path;
    // Reading the status clears it, so a refused open is not carried into the next case.
    dos::IoResult(sys);
  }
  // lstat looks at the entry itself: the create modes must not have replaced the FIFO with a
  // regular file.
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileKinds, OpenOrCreateKeepsTheContentsUntilTruncated) {
  testutil::WriteFile(tmp / "old.txt", "old contents");
  dos::File f;
  ASSERT_EQ(f.Open(sys, "D:\\OLD.TXT", dos::FileMode::kOpenOrCreate), dos::kOk);
  EXPECT_FALSE(f.created());
  EXPECT_EQ(testutil::ReadFile(tmp / "old.txt"), "old contents");
  // Without this step, writing 3 bytes over the start of the file would leave "new contents".
  ASSERT_EQ(f.Truncate(), dos::kOk);
  ASSERT_EQ(f.Write("new"), dos::kOk);
  ASSERT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(testutil::ReadFile(tmp / "old.txt"), "new");
  // A file that was there before is never taken back.
  ASSERT_EQ(f.Open(sys, "D:\\OLD.TXT", dos::FileMode::kCreate), dos::kOk);
  // kCreate on an existing name does not count as having made the file, so the removal is refused
  // even though this handle opened it for creation.
  EXPECT_NE(f.RemoveCreated(), dos::kOk);
  EXPECT_TRUE(testutil::Exists(tmp / "old.txt"));
}

TEST_F(FileKinds, SameFileAsSeesThroughEveryName) {
  testutil::WriteFile(tmp / "a.txt", "a");
  testutil::WriteFile(tmp / "b.txt", "b");
  // A hard link is a second name for the same host file, so comparing names would wrongly tell
  // these two apart.
  ASSERT_EQ(::link((tmp / "a.txt").c_str(), (tmp / "hard.txt").c_str()), 0);
  dos::File a, hard, b;
  ASSERT_EQ(a.Open(sys, "D:\\A.TXT", dos::FileMode::kRead), dos::kOk);
  ASSERT_EQ(hard.Open(sys, "D:\\HARD.TXT", dos::FileMode::kRead), dos::kOk);
  ASSERT_EQ(b.Open(sys, "D:\\B.TXT", dos::FileMode::kRead), dos::kOk);
  EXPECT_TRUE(a.SameFileAs(hard));
  EXPECT_FALSE(a.SameFileAs(b));
  dos::File closed;
  // A File that was never opened does not match an open one.
  EXPECT_FALSE(a.SameFileAs(closed));
}

TEST_F(FileKinds, RemoveCreatedTakesBackOnlyWhatItMade) {
  dos::File made;
  ASSERT_EQ(made.Open(sys, "D:\\NEW.TXT", dos::FileMode::kCreate), dos::kOk);
  EXPECT_TRUE(made.created());
  EXPECT_EQ(made.RemoveCreated(), dos::kOk);
  EXPECT_FALSE(testutil::Exists(tmp / "NEW.TXT"));

  // The name taken over by another file meanwhile: that file stays.
  dos::File swapped;
  ASSERT_EQ(swapped.Open(sys, "D:\\NEW.TXT", dos::FileMode::kCreate), dos::kOk);
  // The rename moves the file that swapped still has open, and the next line puts a different one
  // under its old name; removal by name alone would delete that one.
  ASSERT_EQ(::rename((tmp / "NEW.TXT").c_str(), (tmp / "moved.txt").c_str()), 0);
  testutil::WriteFile(tmp / "NEW.TXT", "someone else's");
  EXPECT_NE(swapped.RemoveCreated(), dos::kOk);
  EXPECT_EQ(testutil::ReadFile(tmp / "NEW.TXT"), "someone else's");
  EXPECT_TRUE(testutil::Exists(tmp / "moved.txt"));
}

// --- a link swapped in at the moment of the open ---------------------------------------

// Runs `body` in a child process whose every openat waits until this process has seen it;
// before the first one whose path ends in a name containing `trigger` goes on, `swap` runs
// here. So whatever the layer checked by name before that open, the open meets what `swap`
// put there, every time. Returns the child's exit code (202 when no such open came), -1 where
// the kernel offers no way to hold the child's opens (the caller skips).
int RunSwappingAtOpen(const std::string& trigger, const std::function<void()>& swap,
                      const std::function<int()>& body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(pair[0]);
    // Every openat waits for this process's word.
    int listener = testutil::InstallSyscallFilter(
        {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        },
        SECCOMP_FILTER_FLAG_NEW_LISTENER);
    // Without a listener nothing is sent: the parent reads the end of the pair, and skips.
    if (listener < 0 || dos::SendByteWithDescriptor(pair[1], 'y', listener, 0) != 1) _exit(201);
    ::close(listener);
    ::close(pair[1]);
    _exit(body());
  }
  ::close(pair[1]);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int listener = -1;
  if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1 && byte == 'y') {
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg)) std::memcpy(&listener, CMSG_DATA(c), sizeof(int));
  }
  ::close(pair[0]);
  bool swapped = false;
  bool unreadable = false;  // this process may not read the child's memory
  while (listener >= 0) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 || !(p.revents & POLLIN)) break;  // the child is gone
    seccomp_notif note{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &note) != 0) continue;
    char path[4096] = {};
    iovec local{path, sizeof path - 1};
    iovec remote{reinterpret_cast<void*>(note.data.args[1]), sizeof path - 1};
    // A short read ends at the end of the child's mapping, past the name's end.
    ssize_t got = swapped ? 0 : ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got < 0 && (errno == EPERM || errno == ENOSYS)) unreadable = true;
    if (got > 0) {
      std::string name = path;
      name = name.substr(name.find_last_of('/') + 1);
      if (name.find(trigger) != std::string::npos) {
        swap();
        swapped = true;
      }
    }
    seccomp_notif_resp resp{};
    resp.id = note.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  if (listener >= 0) ::close(listener);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (unreadable || !WIFEXITED(status) || WEXITSTATUS(status) == 200 ||
      WEXITSTATUS(status) == 201) {
    return -1;
  }
  return swapped ? WEXITSTATUS(status) : 202;
}

// The layer looked at REPORT.TXT (a regular file, or nothing) and then opens it; at that
// moment a link to a file outside takes its place. Nothing the link leads to is written,
// truncated, made or read, and the link stays a link.
TEST_F(FileKinds, ALinkSwappedInJustBeforeTheOpenIsNeverFollowed) {
  const std::string victim = tmp / "outside/victim.txt";
  const std::string made = tmp / "outside/made.txt";
  constexpr int kReadTheVictim = 99;
  constexpr int kReplaced = 98;
  struct Case {
    const char* what;
    bool there;  // REPORT.TXT is a regular file before the swap
    std::function<int(dos::System&)> body;
  } cases[] = {
      // The replace's rename puts the new file in the link's place: the link itself goes.
      {"replace", true,
       [](dos::System& s) {
         int rc = dos::WriteFileAtomically(s, "D:\\REPORT.TXT", "replaced");
         return rc == 0 ? kReplaced : rc;
       }},
      {"output (>)", true,
       [](dos::System& s) {
         dos::File f;
         int rc = f.Open(s, "D:\\REPORT.TXT", dos::FileMode::kCreate);
         return rc == 0 ? f.Write("written") : rc;
       }},
      {"append (>>)", true,
       [](dos::System& s) {
         dos::File f;
         int rc = f.Open(s, "D:\\REPORT.TXT", dos::FileMode::kAppend);
         return rc == 0 ? f.Write("written") : rc;
       }},
      {"open or create", true,
       [](dos::System& s) {
         dos::File f;
         int rc = f.Open(s, "D:\\REPORT.TXT", dos::FileMode::kOpenOrCreate);
         return rc == 0 ? f.Write("written") : rc;
       }},
      {"output to a name that reached nothing", false,
       [](dos::System& s) {
         dos::File f;
         int rc = f.Open(s, "D:\\REPORT.TXT", dos::FileMode::kCreate);
         return rc == 0 ? f.Write("written") : rc;
       }},
      {"input (<)", true,
       [&](dos::System& s) {
         std::string content;
         int rc = dos::ReadWholeFile(s, "D:\\REPORT.TXT", &content);
         return content.find("the sysop's") != std::string::npos ? kReadTheVictim : rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteFile(victim, "the sysop's file");
    ::unlink(made.c_str());
    ::unlink((tmp / "REPORT.TXT").c_str());
    if (c.there) testutil::WriteFile(tmp / "REPORT.TXT", "report");
    const std::string target = c.there ? victim : made;
    auto swap = [&] {
      ::unlink((tmp / "link.tmp").c_str());
      ASSERT_EQ(::symlink(target.c_str(), (tmp / "link.tmp").c_str()), 0);
      ASSERT_EQ(::rename((tmp / "link.tmp").c_str(), (tmp / "REPORT.TXT").c_str()), 0);
    };
    int rc = RunSwappingAtOpen("REPORT.TXT", swap, [&] { return c.body(sys); });
    if (rc == -1) GTEST_SKIP() << "the kernel cannot hold a child's opens here";
    ASSERT_NE(rc, 202) << "the open never came";
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, kReadTheVictim) << "read through the link";
    EXPECT_EQ(testutil::ReadFile(victim), "the sysop's file");
    EXPECT_FALSE(testutil::Exists(made));
    struct stat st;
    ASSERT_EQ(::lstat((tmp / "REPORT.TXT").c_str(), &st), 0);
    if (rc == kReplaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(testutil::ReadFile(tmp / "REPORT.TXT"), "replaced");
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    }
  }
}

}  // namespace
