// A ClamAV daemon of a test's own (Debian's clamd): its configuration, database, temporary
// directory and socket in a temporary directory, on a Unix socket or on 127.0.0.1 with a port
// picked here; stopped when the object dies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"
#include "tools/scan/clamd.h"

extern char** environ;

namespace clamdfixture {

using testutil::TempDir;
using testutil::WriteFile;

inline const std::string kClamd = "/usr/sbin/clamd";

// A port on 127.0.0.1 that nothing listens on at the moment.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// A clamd of our own: its configuration, database, temporary directory and socket in a
// temporary directory; stopped when the object dies.
class Clamd {
 public:
  // `extra` is appended to the configuration (one setting a line); `tcp` listens on
  // 127.0.0.1 instead of a Unix socket.
  // `signatures`, when given, is the database's one file instead of the shipped one.
  // `logical`, when given, is a logical signature file beside it.
  Clamd(const std::string& extra, bool tcp, const std::string& signatures = "",
        const std::string& logical = "") {
    testutil::MakeDirs(dir_ / "db");
    testutil::MakeDirs(dir_ / "tmp");
    WriteFile(dir_ / "db/upsieve-test.ndb",
              signatures.empty() ? testutil::ReadFile(std::string(UPSIEVE_SOURCE_DIR) +
                                                      "/tools/scan/testdb/upsieve-test.ndb")
                                 : signatures);
    if (!logical.empty()) WriteFile(dir_ / "db/upsieve-test.ldb", logical);
    std::string listen;
    if (tcp) {
      int port = FreePort();
      address_ = "127.0.0.1:" + std::to_string(port);
      listen = "TCPSocket " + std::to_string(port) + "\nTCPAddr 127.0.0.1\n";
    } else {
      address_ = dir_ / "clamd.sock";
      listen = "LocalSocket " + address_ + "\n";
    }
    WriteFile(dir_ / "clamd.conf", listen + "Foreground yes\nDatabaseDirectory " + (dir_ / "db") +
                                       "\nTemporaryDirectory " + (dir_ / "tmp") + "\nLogFile " +
                                       (dir_ / "clamd.log") + "\nMaxThreads 4\nBytecode no\n" +
                                       extra);
    std::vector<std::string> args = {kClamd, "-c", dir_ / "clamd.conf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kClamd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Up to 60 s for the daemon to load its signatures and answer.
    scanfront::Daemon daemon;
    daemon.address = address_;
    daemon.connect_timeout_ms = 500;
    daemon.timeout_ms = 2000;
    for (int i = 0; i < 1200 && pid_ > 0; ++i) {
      std::string answer, error;
      if (scanfront::DaemonCommand(daemon, "zPING", &answer, &error) && answer == "PONG") {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Clamd() { Stop(SIGTERM); }

  void Stop(int signal_number) {
    if (pid_ <= 0) return;
    kill(pid_, signal_number);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string log() const { return testutil::ReadFile(dir_ / "clamd.log"); }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace clamdfixture
