// The host terminal on a pseudo-terminal and on a pipe: raw mode and its restoration, key
// sequences, Ctrl-C as a pending break.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace {

// Puts `fd` on standard input for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  termios Mode() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VSUSP] == b.c_cc[VSUSP] && a.c_cc[VQUIT] == b.c_cc[VQUIT];
}

std::vector<int> ReadKeys(dos::Terminal& t, int n) {
  std::vector<int> keys;
  for (int i = 0; i < n; ++i) keys.push_back(t.ReadKey());
  return keys;
}

TEST(HostTerminal, RawModeOnATerminalIsRestoredWhenClosed) {
  Pty pty;
  if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminal";
  const termios before = pty.Mode();
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    StdinFrom in(pty.slave);
    auto term = dos::OpenHostTerminal();
    ASSERT_NE(term, nullptr);
    EXPECT_EQ(dos::OpenHostTerminal(), nullptr);  // one at a time
    const termios raw = pty.Mode();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(raw.c_lflag & ISIG);   // a 3 on the line is a byte, never a signal
    EXPECT_FALSE(raw.c_iflag & IXON);   // Ctrl-S is an editing key
    EXPECT_FALSE(raw.c_iflag & ICRNL);  // Enter arrives as 13

    // Function and cursor keys in the sequences terminals send; Alt-x as Esc then x.
    pty.Send("\x1bOP\x1b[21~\x1b[[A\x1b[A\x1b[1;5C\x1b[5~\x1b[3~\x1b[H\x1b[4~\x1b[Z\rq\x7f\x1bx");
    EXPECT_EQ(ReadKeys(*term, 14),
              (std::vector<int>{dos::kKeyF1, dos::kKeyF10, dos::kKeyF1, dos::kKeyUp, dos::kKeyRight,
                                dos::kKeyPageUp, dos::kKeyDelete, dos::kKeyHome, dos::kKeyEndKey,
                                13, 'q', 8, 27, 'x'}));
    EXPECT_FALSE(term->KeyWaiting());
    pty.Send("k");
    pollfd arrived{pty.slave, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 2000), 1);  // the pty hands bytes over asynchronously
    EXPECT_TRUE(term->KeyWaiting());
    EXPECT_EQ(term->ReadKey(), 'k');

    // Ctrl-C: the process lives on and a break is pending, once.
    EXPECT_FALSE(term->TakeBreak());
    raise(SIGINT);
    EXPECT_TRUE(term->TakeBreak());
    EXPECT_FALSE(term->TakeBreak());
    // A break pending when a key is wanted ends the wait with Ctrl-C's code.
    raise(SIGINT);
    EXPECT_EQ(term->ReadKey(), 3);
    EXPECT_TRUE(term->TakeBreak());
    // A Ctrl-C typed is read as the key, and is the break.
    pty.Send("\x03");
    EXPECT_EQ(term->ReadKey(), 3);
    EXPECT_TRUE(term->TakeBreak());
  }
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  auto again = dos::OpenHostTerminal();  // closed, so a new one can be opened
  EXPECT_NE(again, nullptr);
}

TEST(HostTerminal, KeysFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "ab\r\ncd\ne\r\r\x1b[B\x7f\x1b";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  {
    StdinFrom in(fds[0]);
    auto term = dos::OpenHostTerminal();
    ASSERT_NE(term, nullptr);
    EXPECT_FALSE(term->KeyWaiting());  // a pipe is no keyboard
    // CR LF, LF and CR are each one Enter; a lone Esc at the end is Esc.
    EXPECT_EQ(ReadKeys(*term, 14),
              (std::vector<int>{'a', 'b', 13, 'c', 'd', 13, 'e', 13, 13, dos::kKeyDown, 8, 27,
                                dos::kKeyEnd, dos::kKeyEnd}));
  }
  close(fds[0]);
}

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Typed UTF-8 becomes code page 437 codes, one key per character; what code page 437 lacks,
// and what is not UTF-8, is ignored. A code page 437 terminal's bytes come as they are.
TEST(HostTerminal, TypedCharactersInTheTerminalsCharset) {
  struct Case {
    const char* charset;
    std::string typed;
    std::vector<int> keys;
  } cases[] = {
      {"utf8", "caf\xC3\xA9\r", {'c', 'a', 'f', 0x82, 13}},
      {"utf8", "\xE2\x94\x80\xC3\x9F\xC2\xA0\xE2\x96\x92", {0xC4, 0xE1, 0xFF, 0xB1}},
      // The euro sign and an emoji have no code page 437 code; the control glyph for 1 is not
      // typed as Ctrl-A.
      {"utf8",
       "a\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x98\xBA"
       "b",
       {'a', 'b'}},
      // Not UTF-8: a lone continuation byte, a lead byte cut short by another character, an
      // overlong form.
      {"utf8", "\x82x\xC3(\xC0\xAF\xE0\x80\xAFy", {'x', '(', 'y'}},
      {"cp437", "caf\x82\xC3\xA9", {'c', 'a', 'f', 0x82, 0xC3, 0xA9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EnvSetting charset("UPSIEVE_CHARSET", c.charset);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    close(fds[1]);
    {
      StdinFrom in(fds[0]);
      auto term = dos::OpenHostTerminal();
      ASSERT_NE(term, nullptr);
      std::vector<int> keys = ReadKeys(*term, static_cast<int>(c.keys.size()) + 1);
      std::vector<int> want = c.keys;
      want.push_back(dos::kKeyEnd);
      EXPECT_EQ(keys, want);
    }
    close(fds[0]);
  }
}

TEST(HostTerminal, CharsetSettingWinsOverTheLocale) {
  struct Case {
    const char* setting;
    const char* locale;
    bool utf8;
  } cases[] = {
      {"cp437", "C.UTF-8", false}, {"CP437", "C.UTF-8", false}, {"utf8", "C", true},
      {"UTF-8", "POSIX", true},    {nullptr, "C.UTF-8", true},  {nullptr, "C", false},
      {"", "C.UTF-8", true},       {"latin1", "C", false},
  };
  EnvSetting keep_locale("LC_ALL", nullptr);
  for (const Case& c : cases) {
    EnvSetting charset("UPSIEVE_CHARSET", c.setting);
    setenv("LC_ALL", c.locale, 1);
    auto term = dos::OpenHostTerminal();
    EXPECT_EQ(term->utf8(), c.utf8) << (c.setting ? c.setting : "(unset)") << " " << c.locale;
  }
}

TEST(HostTerminal, OutputGoesToStandardOutputAndLeavesTheTerminalAsFound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  {
    auto term = dos::OpenHostTerminal();
    term->Write("\x1b[?7lab");
    term->Write("c");
    term->Flush();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(out, "\x1b[?7labc\x1b[0m\x1b[?7h");  // colours reset and autowrap back on
}

TEST(HostTerminal, Utf8FollowsTheLocale) {
  const std::pair<const char*, bool> locales[] = {
      {"C.UTF-8", true}, {"C", false}, {"POSIX", false}};
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  EnvSetting no_charset("UPSIEVE_CHARSET", nullptr);
  for (auto [name, utf8] : locales) {
    setenv("LC_ALL", name, 1);
    auto term = dos::OpenHostTerminal();
    EXPECT_EQ(term->utf8(), utf8) << name;
  }
  if (old) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// A held line, in a child of its own (holding changes the process's signals for good): what is
// typed is read away, and a termination signal (a launcher's "the connection closed") is the
// line gone: the program lives on, a pause under way ends, and nothing more is written.
TEST(HostTerminal, AHeldLineReadsAwayTypedBytesAndGoesOnATerminationSignal) {
  Pty pty;
  if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminal";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    ioctl(pty.slave, TIOCSCTTY, 0);
    dup2(pty.slave, STDIN_FILENO);
    dup2(pty.slave, STDOUT_FILENO);
    auto term = dos::OpenHostTerminal();
    term->HoldLine();
    char c = term->LineGone() ? 'g' : 'h';
    if (write(report[1], &c, 1) != 1) _exit(3);
    // A pause far longer than the test allows: the line going must end it.
    dos::Clock& clock = dos::HostClock();
    const std::uint64_t start = clock.NowMs();
    clock.SleepMs(60000);
    c = term->LineGone() && clock.NowMs() - start < 30000 ? 'e' : 'w';
    term->Write("after");
    term->Flush();
    if (write(report[1], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'h');
  // More than a terminal's input buffer holds, typed while nothing reads keys.
  const std::string typed(256 * 1024, 'k');
  int flags = fcntl(pty.master, F_GETFL);
  fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
  std::size_t sent = 0;
  for (int idle = 0; sent < typed.size() && idle < 500;) {
    ssize_t n = write(pty.master, typed.data() + sent, typed.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      idle = 0;
    } else {
      usleep(10000);
      ++idle;
    }
  }
  EXPECT_EQ(sent, typed.size());
  kill(pid, SIGTERM);
  ASSERT_EQ(read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'e') << "the pause did not end when the line went";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(pty.master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  EXPECT_EQ(shown.find("after"), std::string::npos);
  close(report[0]);
  close(report[1]);
}

dos::Terminal* g_left_open = nullptr;  // still reachable at exit, so not a leak

// A child opens the terminal on the pty, reports, waits, then ends as `how` says; the pty's
// mode must be back as it was once the child is gone.
TEST(HostTerminal, ModeIsRestoredOnExitAndOnFatalSignals) {
  const std::pair<const char*, int> endings[] = {
      {"exit", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGSEGV", SIGSEGV}};
  for (auto [how, signo] : endings) {
    Pty pty;
    if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminal";
    const termios before = pty.Mode();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit no_core{0, 0};  // the SIGSEGV case leaves no core file behind
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(pty.slave, STDIN_FILENO);
      auto term = dos::OpenHostTerminal();
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
      if (signo == 0) {
        g_left_open = term.release();  // no destructor: the exit hook alone must restore
        std::exit(0);
      }
      raise(signo);
      _exit(4);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << how;
    EXPECT_FALSE(pty.Mode().c_lflag & ICANON) << how;  // raw while the child runs
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (signo == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << how << " " << status;
    }
    EXPECT_TRUE(SameMode(pty.Mode(), before)) << how;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
}

}  // namespace
