// Whole checks as a caller's door behind a real launcher: socat listens on 127.0.0.1 and runs
// the sysop's wrapper for each connection, on a raw pseudo-terminal of its own or on pipes
// alone, and a caller of the test's own connects to it. Whatever the caller does to the line
// (hangs up mid-scan, by a close or a reset; types a megabyte; opens with a telnet client's
// negotiation), the check runs to its end: the upload is changed, the report mailed, the work
// directory gone, exit code 0, and the connection closed. What the caller sees is read through
// a terminal of the ANSI.SYS family in code page 437. A stand-in "scan" first on PATH holds the
// scan stage until the test lets it go, then hands over to the real scan.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/ansi_sys.h"
#include "tests/upsieve/check_board.h"

namespace check_test {
namespace {

using Clock = std::chrono::steady_clock;

// The telnet client's opening: IAC WILL/DO SUPPRESS-GO-AHEAD (option 3), WILL TERMINAL-TYPE,
// DO ECHO, WILL NAWS with its window size, as a real client sends before anything is typed.
// Built with its length: the window size holds NUL bytes.
constexpr char kTelnetOpeningBytes[] =
    "\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x18\xFF\xFD\x01\xFF\xFB\x1F"
    "\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0";
const std::string kTelnetOpening(kTelnetOpeningBytes, sizeof kTelnetOpeningBytes - 1);

// A caller on a TCP connection: a thread reads everything the door sends until the connection
// ends.
class Caller {
 public:
  bool Connect(int port) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        reader_ = std::thread([this] { Read(); });
        return true;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  ~Caller() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  // Sends all of `bytes`; false when the line takes nothing for `seconds`.
  bool Send(std::string_view bytes, int seconds = 20) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, seconds * 1000) != 1) return false;
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Hangs up: an orderly close, or a reset (no lingering, so the kernel sends RST).
  void HangUp(bool reset) {
    if (reset) {
      linger no_linger{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    }
    shutdown(fd_, SHUT_RD);
    if (reader_.joinable()) reader_.join();
    close(fd_);
    fd_ = -1;
  }

  // True once the door has closed the connection, within `seconds`.
  bool WaitClosed(double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until what was received holds `text`; false after `seconds`.
  bool WaitFor(std::string_view text, double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
      if (Received().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until nothing new has come for `quiet_ms`, at most `seconds`.
  void WaitQuiet(int quiet_ms, double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::size_t seen = Received().size();
    auto last = Clock::now();
    while (Clock::now() < end && Clock::now() - last < std::chrono::milliseconds(quiet_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::size_t now = Received().size();
      if (now != seen) {
        seen = now;
        last = Clock::now();
      }
    }
  }

  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Read() {
    char buf[8192];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string received_;
  bool closed_ = false;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
    port = ntohs(at.sin_port);
  close(fd);
  return port;
}

enum class LineKind { kPty, kPipes };

enum class Act { kHangUpClose, kHangUpReset, kTypeAMegabyte, kTelnetClient };

struct DoorCase {
  const char* name;
  LineKind line;
  Act act;
};

void PrintTo(const DoorCase& c, std::ostream* os) {
  *os << c.name;
}

class Door : public CheckBoard, public testing::WithParamInterface<DoorCase> {
 protected:
  void SetUp() override {
    CheckBoard::SetUp();
    socat_ = testutil::FindOnPath("socat");
    if (socat_.empty()) GTEST_SKIP() << "socat is not on PATH";
    // The shell scripts are laid out a line of the script a line here.
    // clang-format off
    // The set-up's question (scan /ready) goes straight through; the check's scan is held.
    WriteFile(hold_ / "bin/scan",
              "#!/bin/sh\n"
              "[ \"$1\" = /ready ] && exec '" + Bin("scan") + "' \"$@\"\n"
              ": >'" + held_ + "'\n"
              "i=0\n"
              "while [ ! -e '" + go_ + "' ] && [ $i -lt 600 ]; do\n"
              "  sleep 0.05; i=$((i + 1))\n"
              "done\n"
              "exec '" + Bin("scan") + "' \"$@\"\n");
    // clang-format on
    ASSERT_EQ(chmod((hold_ / "bin/scan").c_str(), 0755), 0);
    // The sysop's wrapper, as the guide has it, for the uploader GUEST.
    std::string path = hold_ / "bin";
    for (const std::string& e : Environment()) {
      if (e.rfind("PATH=", 0) == 0) path += ":" + e.substr(5);
    }
    // clang-format off
    WriteFile(wrapper_,
              "#!/bin/sh\n"
              "cd '" + Board() + "' || exit 6\n"
              "export UPSIEVE_DRIVES='D=" + root_.path() + "'\n"
              "export COMSPEC='" + Bin("doscmd") + "'\n"
              "export PATH='" + path + "'\n"
              "export UPSIEVE_CHARSET=cp437\n"
              "export UPSIEVE_DOOR=1\n"
              "export UPSIEVE_UPLOAD=FOO.ZIP\n"
              "exec '" + Bin("upsieve") + "' GUEST\n");
    // clang-format on
    ASSERT_EQ(chmod(wrapper_.c_str(), 0755), 0);
    // Two of other boards' ads whose names the caller's program wrote in UTF-8 and with a byte
    // 255; the deletion prints both.
    Members members = kCleanMembers;
    members.push_back({kUtf8Ad, "Call THE OTHER BOARD!\r\n"});
    members.push_back({kIacAd, "Call THE THIRD BOARD!\r\n"});
    Zip(Upload("FOO.ZIP"), members);
  }

  static constexpr char kUtf8Ad[] = "M\xC3\x9CLLER.AD";
  static constexpr char kIacAd[] = "X\xFFY.AD";

  void TearDown() override {
    if (socat_pid_ > 0) {
      kill(socat_pid_, SIGKILL);
      waitpid(socat_pid_, nullptr, 0);
    }
  }

  // Starts the launcher for one connection; the port it listens on.
  int StartLauncher(LineKind line) {
    const int port = FreePort();
    std::string program = std::string(EXIT_CODE_KEEPER) + " " + code_ + " " + wrapper_;
    std::string exec =
        "EXEC:" + program + (line == LineKind::kPty ? ",pty,setsid,ctty,rawer" : ",pipes");
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    socat_pid_ = fork();
    if (socat_pid_ == 0) {
      execl(socat_.c_str(), "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return port;
  }

  // True once socat has ended (it serves one connection), within `seconds`.
  bool WaitLauncherGone(double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
      if (waitpid(socat_pid_, nullptr, WNOHANG) == socat_pid_) {
        socat_pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool WaitForFile(const std::string& path, double seconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
      if (Exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Everything a completed check does, done.
  void ExpectCompleted() {
    ASSERT_TRUE(WaitForFile(code_, 40)) << "the check did not end";
    EXPECT_EQ(ReadFile(code_), "0\n");
    std::string report = ReadFile(Board("upsieve.rpt"));
    EXPECT_NE(report.find("GUEST uploaded FOO.ZIP"), std::string::npos) << report;
    EXPECT_NE(report.find(kScanBanner), std::string::npos) << report;
    EXPECT_EQ(Mail().size(), 1u);
    EXPECT_FALSE(Exists(Board("upsieve")));
    EXPECT_NE(Unzip({"-z", Upload("FOO.ZIP")}).out.find("THE TEST BOARD"), std::string::npos);
    EXPECT_EQ(MemberNames(Upload("FOO.ZIP")),
              (std::set<std::string>{"README.TXT", "DATA.BIN", "BBSAD.TXT"}));
  }

  TempDir hold_;
  const std::string held_ = hold_ / "HELD";
  const std::string go_ = hold_ / "GO";
  const std::string code_ = hold_ / "CODE";
  const std::string wrapper_ = hold_ / "upsieve.sh";
  std::string socat_;
  pid_t socat_pid_ = -1;
};

TEST_P(Door, TheCheckRunsToItsEndWhateverTheCallerDoes) {
  const DoorCase& c = GetParam();
  const int port = StartLauncher(c.line);
  ASSERT_GT(port, 0);
  Caller caller;
  ASSERT_TRUE(caller.Connect(port)) << "the launcher does not listen";
  if (c.act == Act::kTelnetClient) {
    ASSERT_TRUE(caller.Send(kTelnetOpening));
  }
  ASSERT_TRUE(WaitForFile(held_, 30)) << "the scan never started: " << ReadFile(code_);

  switch (c.act) {
    case Act::kHangUpClose:
    case Act::kHangUpReset:
      caller.HangUp(c.act == Act::kHangUpReset);
      // The launcher, gone with the line, has signalled its door before the scan goes on.
      EXPECT_TRUE(WaitLauncherGone(20)) << "socat outlived the caller's line";
      break;
    case Act::kTypeAMegabyte:
      EXPECT_TRUE(caller.Send(std::string(1 << 20, 'k'))) << "the line stopped taking keys";
      break;
    case Act::kTelnetClient: {
      // The status screen as the caller's terminal shows it while the scan runs.
      ASSERT_TRUE(caller.WaitFor(" Scanning files for viruses...", 10));
      caller.WaitQuiet(300, 5);
      testutil::AnsiSysScreen screen;
      screen.Feed(caller.Received());
      EXPECT_EQ(screen.InvisibleCells(), std::vector<std::string>{});
      EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
      EXPECT_EQ(screen.iac_bytes(), 0);
      EXPECT_NE(screen.Row(2).find("UPSIEVE Searchlight Upload Processer"), std::string::npos)
          << screen.Row(2);
      EXPECT_NE(screen.Row(10).find(" Scanning files for viruses..."), std::string::npos)
          << screen.Row(10);
      EXPECT_EQ(screen.At(15, 7).ch, 0xFB);    // the CRC test's cell marked done
      EXPECT_EQ(screen.At(15, 7).attr, 0x74);  // red on light grey
      EXPECT_EQ(screen.At(40, 7).attr, 0xFE);  // the scan's cell: blinking yellow on grey
      break;
    }
  }
  WriteFile(go_, "");
  ExpectCompleted();
  if (c.act == Act::kTypeAMegabyte || c.act == Act::kTelnetClient) {
    // The caller saw the check to its end, and the door closed the line.
    EXPECT_TRUE(caller.WaitClosed(20)) << "the connection was never closed";
    const std::string received = caller.Received();
    EXPECT_NE(received.find("Returning you to the board now..."), std::string::npos);
    // The deleted members' names in code page 437, and never a byte 255.
    EXPECT_NE(received.find("deleting: M\x9ALLER.AD"), std::string::npos);
    EXPECT_NE(received.find("deleting: X Y.AD"), std::string::npos);
    EXPECT_EQ(received.find('\xFF'), std::string::npos);
    // The closing banner as the caller's terminal shows it.
    testutil::AnsiSysScreen screen;
    screen.Feed(received);
    EXPECT_EQ(screen.InvisibleCells(), std::vector<std::string>{});
    EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
    EXPECT_NE(screen.Row(2).find("This freeware program is bought to you by..."), std::string::npos)
        << screen.Row(2);
    EXPECT_EQ(screen.At(2, 4).attr, 0x3E);  // the first sponsor line: yellow on cyan
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, Door,
    testing::Values(DoorCase{"pty_hang_up_close", LineKind::kPty, Act::kHangUpClose},
                    DoorCase{"pty_hang_up_reset", LineKind::kPty, Act::kHangUpReset},
                    DoorCase{"pty_megabyte_typed", LineKind::kPty, Act::kTypeAMegabyte},
                    DoorCase{"pty_telnet_client", LineKind::kPty, Act::kTelnetClient},
                    DoorCase{"pipes_hang_up_close", LineKind::kPipes, Act::kHangUpClose},
                    DoorCase{"pipes_hang_up_reset", LineKind::kPipes, Act::kHangUpReset},
                    DoorCase{"pipes_megabyte_typed", LineKind::kPipes, Act::kTypeAMegabyte},
                    DoorCase{"pipes_telnet_client", LineKind::kPipes, Act::kTelnetClient}),
    [](const testing::TestParamInfo<DoorCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace check_test
