// A daemon's probes made once: remembered where only this user can write, keyed so that a
// daemon started again (a new socket) is probed again, and a cache that is damaged or that
// others could have written counts as none. Observed by the connections a relay in front of
// a real clamd counts.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/sockets.h"
#include "tests/support/testutil.h"
#include "tests/tools/scan/clamd_fixture.h"
#include "tools/scan/scan_core.h"

namespace {

using clamdfixture::Clamd;
using testutil::TempDir;
using testutil::WriteFile;

int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Passes what comes in on `from` (descriptors handed over with it too) to `to`; false at the
// end of either.
bool PassOn(int from, int to) {
  char buffer[16 * 1024];
  iovec io{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  int passed = -1;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&passed, CMSG_DATA(h), sizeof passed);
    }
  }
  bool sent;
  if (passed >= 0) {
    // The descriptor came with the last byte read (what was sent before it is read with it):
    // it goes on with that byte.
    sent = (n == 1 || send(to, buffer, static_cast<std::size_t>(n - 1), MSG_NOSIGNAL) == n - 1) &&
           dos::SendByteWithDescriptor(to, buffer[n - 1], passed, MSG_NOSIGNAL) == 1;
    close(passed);
  } else {
    sent = send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }
  return sent;
}

// A Unix socket at `path` whose every connection goes on to the daemon at `daemon`, open
// descriptors included, and which counts them.
class CountingRelay {
 public:
  CountingRelay(const std::string& path, const std::string& daemon) : daemon_(daemon) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0) {
      ADD_FAILURE() << "the relay cannot listen at " << path << ": " << std::strerror(errno);
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        relays_.emplace_back([this, client] { Relay(client); });
      }
    });
  }
  ~CountingRelay() {
    if (write(stop_[1], "s", 1) != 1) std::abort();
    acceptor_.join();
    for (std::thread& t : relays_) t.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int connections() const { return connections_; }

 private:
  void Relay(int client) {
    int daemon = ConnectUnix(daemon_);
    while (daemon >= 0) {
      pollfd p[3] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      if (p[0].revents != 0 && !PassOn(client, daemon)) break;
      if (p[1].revents != 0 && !PassOn(daemon, client)) break;
    }
    if (daemon >= 0) close(daemon);
    close(client);
  }

  std::string daemon_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, until it has ended
};

const char kAlerts[] = "AlertEncrypted yes\nAlertExceedsMax yes\n";

class ProbeCache : public ::testing::Test {
 protected:
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
  std::string cache_dir = tmp / "cache/upsieve";

  void SetUp() override {
    if (access(clamdfixture::kClamd.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "clamd is not installed (Debian package clamav-daemon)";
    }
    WriteFile(tmp / "work/UP.TXT", "0123456789");
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };
  Outcome Scan(const std::string& daemon) {
    Outcome o;
    scanfront::ScanRun run;
    run.sys = &sys;
    run.write_out = [&](std::string_view t) { o.out += t; };
    run.system_db_dir = tmp / "nodb";
    run.clamd_setting = daemon;
    run.default_clamd = tmp / "no-daemon.sock";
    run.probe_cache_dir = cache_dir;
    o.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
    return o;
  }
};

// The first scan through a daemon asks its version, makes the five probes and sends the file:
// seven connections; every later one two, until the daemon is another: a socket made anew, a
// cache that does not read, one that others could have written, or none at all.
TEST_F(ProbeCache, TheProbesAreMadeOncePerDaemonAndTheCacheIsTrustedOnlyWhenPrivate) {
  Clamd clamd(kAlerts, false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  const std::string socket_path = tmp / "relay.sock";
  const std::string cache_file = cache_dir + "/clamd-probes";
  struct Step {
    std::string label;
    std::function<void()> before;
    bool new_relay;
    int connections;
  };
  const std::vector<Step> steps = {
      {"the first scan", [] {}, false, 7},
      {"the next scan", [] {}, false, 2},
      {"and the next", [] {}, false, 2},
      {"the daemon started again (its socket made anew)", [] {}, true, 7},
      {"then remembered", [] {}, false, 2},
      {"a damaged cache", [&] { WriteFile(cache_file, "upsieve clamd probes 2\nzz 12\n"); }, false,
       7},
      {"mended by that scan", [] {}, false, 2},
      {"a cache cut short",
       [&] { WriteFile(cache_file, testutil::ReadFile(cache_file).substr(0, 40)); }, false, 7},
      {"a cache others may write", [&] { chmod(cache_file.c_str(), 0666); }, false, 7},
      {"a cache directory others may write", [&] { chmod(cache_dir.c_str(), 0777); }, false, 7},
      {"a cache directory that is a link",
       [&] {
         chmod(cache_dir.c_str(), 0700);
         testutil::Run({"/bin/mv", cache_dir, tmp / "cache/elsewhere"});
         symlink((tmp / "cache/elsewhere").c_str(), cache_dir.c_str());
       },
       false, 7},
  };
  auto relay = std::make_unique<CountingRelay>(socket_path, clamd.address());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.before();
    if (step.new_relay) {
      relay.reset();
      relay = std::make_unique<CountingRelay>(socket_path, clamd.address());
    }
    const int before = relay->connections();
    Outcome o = Scan(socket_path);
    EXPECT_EQ(o.code, scanfront::kExitClean) << o.out;
    EXPECT_TRUE(o.out.starts_with("scan: engine: clamd at " + socket_path)) << o.out;
    EXPECT_EQ(relay->connections() - before, step.connections) << o.out;
  }
}

// A daemon remembered and then gone (its socket still there, nobody listening) leaves the
// files unchecked, as one never seen does: the version asked beside them says so.
TEST_F(ProbeCache, ARememberedDaemonThatIsGoneIsAnErrorNeverAPass) {
  Clamd clamd(kAlerts, false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  const std::string socket_path = tmp / "relay.sock";
  {
    CountingRelay relay(socket_path, clamd.address());
    ASSERT_EQ(Scan(socket_path).code, scanfront::kExitClean);
  }
  ASSERT_TRUE(testutil::Exists(socket_path));
  Outcome o = Scan(socket_path);
  EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
  EXPECT_TRUE(o.out.find("cannot be used: ") != std::string::npos) << o.out;
  EXPECT_TRUE(o.out.find("nothing was checked") != std::string::npos) << o.out;
  EXPECT_TRUE(o.out.find("engine: clamd") == std::string::npos) << o.out;
}

// A daemon that would pass what it cannot read is refused at every start: nothing about it is
// remembered.
TEST_F(ProbeCache, ADaemonThatFailsItsProbesIsProbedAtEveryStart) {
  Clamd clamd("", false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  const std::string socket_path = tmp / "relay.sock";
  CountingRelay relay(socket_path, clamd.address());
  for (int i = 0; i < 2; ++i) {
    const int before = relay.connections();
    Outcome o = Scan(socket_path);
    EXPECT_EQ(o.code, scanfront::kExitCouldNotScan) << o.out;
    EXPECT_TRUE(o.out.find("AlertEncryptedArchive yes") != std::string::npos) << o.out;
    EXPECT_GE(relay.connections() - before, 6) << o.out;
  }
}

}  // namespace
