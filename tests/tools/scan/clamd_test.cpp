// scan through a real ClamAV daemon (Debian's clamd), started by each test on a socket in a
// temporary directory, or on 127.0.0.1 with a port the test picks, with the shipped test
// signatures. The EICAR test file is put together at run time.
#include "tools/scan/clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/sockets.h"
#include "tests/support/testutil.h"
#include "tests/tools/scan/clamd_fixture.h"
#include "tests/tools/scan/office_fixture.h"
#include "tests/tools/scan/parts_fixture.h"
#include "tools/scan/scan_core.h"
#include "tools/scan/zipcheck.h"

extern char** environ;

namespace {

using testutil::TempDir;
using testutil::WriteFile;

const std::string kZip = "/usr/bin/zip";
const std::string kTestDb = std::string(UPSIEVE_SOURCE_DIR) + "/tools/scan/testdb";
// ClamAV adds ".UNOFFICIAL" to the names of signatures from databases it has no official signing
// for, so the suffix belongs to the expected name.
const std::string kEicarSignature = "Upsieve.Test.EICAR.UNOFFICIAL";

// The pieces join to the 68-byte test string, which therefore never stands whole in this source.
// The first piece is made a std::string because two literals cannot be added with +.
std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" +
         "FILE!$H+H*";
}

// A text as the hex digits of a signature.
std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

using clamdfixture::Clamd;
using clamdfixture::FreePort;
using clamdfixture::kClamd;
namespace pf = partsfixture;

// Serves a listening socket for a test: each connection on a thread of its own, until the
// object dies, which first tells every thread to end (stop_fd() becomes readable).
class SocketServer {
 public:
  SocketServer(int listener, std::function<void(int client)> serve)
      : listener_(listener), serve_(std::move(serve)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) servers_.emplace_back([this, client] { serve_(client); });
      }
    });
  }
  ~SocketServer() {
    char byte = 's';
    if (write(stop_[1], &byte, 1) != 1) std::abort();
    acceptor_.join();
    for (std::thread& t : servers_) t.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int stop_fd() const { return stop_[0]; }
  // Waits up to `ms` (-1: for ever) for the end; true when it has come.
  bool Stopped(int ms) const {
    pollfd p{stop_[0], POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

 private:
  int listener_;
  std::function<void(int)> serve_;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> servers_;  // touched by the acceptor only, until it has ended
};

// Passes every connection to it on to the daemon at 127.0.0.1:`daemon_port` and the answers
// back, until one connection has carried `hold_after` bytes from scan: that one it then stops
// passing on, so the daemon stays in the middle of that stream for as long as the test likes.
// When the daemon's side of a connection ends, scan's side is closed too, as the daemon's own
// would be.
class HoldingRelay {
 public:
  HoldingRelay(int daemon_port, std::size_t hold_after)
      : daemon_port_(daemon_port), hold_after_(hold_after) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0) {
      ADD_FAILURE() << "the relay cannot listen: " << std::strerror(errno);
    }
    socklen_t size = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    server_ = std::make_unique<SocketServer>(listener, [this](int client) { Pass(client); });
  }
  const std::string& address() const { return address_; }
  // Waits until a connection is held.
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> hold(lock_);
    holding_changed_.wait(hold, [this] { return holding_; });
  }

 private:
  void Pass(int client) {
    int daemon = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(daemon_port_));
    bool up = connect(daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::size_t passed = 0;
    bool client_open = true, held = false;
    char buffer[16 * 1024];
    while (up) {
      pollfd p[3] = {{daemon, POLLIN, 0},
                     {client, static_cast<short>(client_open && !held ? POLLIN : 0), 0},
                     {server_->stop_fd(), POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      if (p[0].revents != 0) {
        ssize_t n = read(daemon, buffer, sizeof buffer);
        if (n <= 0 || send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents != 0) {
        std::size_t room = std::min(sizeof buffer, hold_after_ - passed);
        ssize_t n = read(client, buffer, room);
        if (n <= 0) {
          client_open = false;
          shutdown(daemon, SHUT_WR);
        } else if (send(daemon, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          break;
        }
        if (n > 0) passed += static_cast<std::size_t>(n);
        if (passed >= hold_after_) {
          held = true;
          std::lock_guard<std::mutex> hold(lock_);
          holding_ = true;
          holding_changed_.notify_all();
        }
      }
    }
    close(daemon);
    close(client);
  }

  int daemon_port_;
  std::size_t hold_after_;
  std::string address_;
  std::mutex lock_;
  std::condition_variable holding_changed_;
  bool holding_ = false;
  std::unique_ptr<SocketServer> server_;  // last: its threads end before the rest goes
};

// What a stand-in daemon sends back for a command.
struct ScriptedAnswer {
  std::string text;
  bool nul = true;       // ends with the NUL that ends an answer
  bool trickle = false;  // a byte every 200 ms after the text, never the NUL
  bool hang = false;     // nothing; the connection stays open
};

// A stand-in for a daemon on a Unix socket, for answers no real one gives: each connection's
// first command is read up to its NUL, and `answer(command)` says what comes back.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& path,
                 std::function<ScriptedAnswer(const std::string& command)> answer)
      : answer_(std::move(answer)) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      ADD_FAILURE() << "socket path too long: " << path;
    } else {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listener, 16) != 0) {
        ADD_FAILURE() << "the scripted daemon cannot listen at " << path << ": "
                      << std::strerror(errno);
      }
    }
    server_ = std::make_unique<SocketServer>(listener, [this](int client) { Talk(client); });
  }

 private:
  bool Stopped(int ms) const { return server_->Stopped(ms); }
  void Talk(int client) {
    std::string command;
    char c;
    while (recv(client, &c, 1, 0) == 1 && c != '\0') command += c;
    // The byte that carries the file (its descriptor is dropped with it).
    if (command == "zFILDES" && recv(client, &c, 1, 0) != 1) command.clear();
    ScriptedAnswer a = answer_(command);
    std::string text = a.text + (a.nul && !a.trickle ? std::string(1, '\0') : "");
    if (!a.hang && send(client, text.data(), text.size(), MSG_NOSIGNAL) == -1) a.trickle = false;
    if (a.hang) Stopped(-1);
    while (a.trickle && !Stopped(200) && send(client, "x", 1, MSG_NOSIGNAL) == 1) {
    }
    close(client);
  }

  std::function<ScriptedAnswer(const std::string&)> answer_;
  std::unique_ptr<SocketServer> server_;  // last: its threads end before the rest goes
};

// Tests that expect the daemon to be accepted start from these two settings, because scan refuses
// a daemon that lacks them. The text ends with a newline so that further settings can be appended
// directly.
const char kAlerts[] = "AlertEncrypted yes\nAlertExceedsMax yes\n";

// A board mapped as drive D: with its work directory, and in-process runs of scan.
class ClamdBoard : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so tmp has to stay declared before it: members are initialised in the order of
  // their declaration.
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());

  void SetUp() override {
    if (access(kClamd.c_str(), X_OK) != 0) {
      // A skip in SetUp also keeps the body of the test from running, so the tests need no check
      // of their own.
      GTEST_SKIP() << "clamd is not installed (Debian package clamav-daemon)";
    }
  }

  // The host path of a file that scan sees as D:\WORK\rel, because drive D: is mapped to tmp.
  std::string Work(const std::string& rel) const { return tmp / ("work/" + rel); }
  // Scan checks everything in the work directory, so a file left from an earlier case would change
  // the verdicts and the count of files scanned.
  void Fresh() {
    testutil::Run({"/bin/rm", "-rf", tmp / "work"});
    testutil::MakeDirs(tmp / "work");
  }
  // Leaves an archive with one member in the work directory. The source file lies in "src",
  // outside the scanned directory, and zip runs there so that the member is stored under its bare
  // name. An existing archive would gain a member instead of being replaced, which is why callers
  // begin with Fresh or use a new name.
  void Zip(const std::string& archive, const std::string& name, const std::string& content,
           const std::vector<std::string>& options = {}) {
    std::string src = tmp / "src";
    testutil::Run({"/bin/rm", "-rf", src});
    WriteFile(src + "/" + name, content);
    std::vector<std::string> argv = {kZip, "-q", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Work(archive));
    argv.push_back(name);
    // A fatal assertion leaves only this function; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(testutil::Run(argv, src).exit_code, 0);
  }

  struct Outcome {
    int code = -1;
    std::string out;
  };
  // What UPSIEVE_CLAMD_MAXFILESIZE says.
  std::uint64_t clamd_max_file_size = scanfront::kDefaultClamdMaxFileSize;

  // A run whose output goes to `out`. `clamd` stands for UPSIEVE_CLAMD; the Debian socket is
  // never tried (`fallback` instead).
  void SetUpRun(scanfront::ScanRun* run, std::string* out, const std::string& clamd,
                const std::string& fallback = "", int timeout_s = 20) {
    run->sys = &sys;
    run->write_out = [out](std::string_view t) { *out += t; };
    run->system_db_dir = tmp / "nodb";
    run->test_db_dir = kTestDb;
    run->clamd_setting = clamd;
    run->default_clamd = fallback.empty() ? tmp / "no-daemon.sock" : fallback;
    run->clamd_timeout_s = timeout_s;
    run->clamd_max_file_size = clamd_max_file_size;
  }
  Outcome Scan(const std::string& clamd, const std::string& fallback = "", int timeout_s = 20) {
    scanfront::ScanRun run;
    Outcome o;
    SetUpRun(&run, &o.out, clamd, fallback, timeout_s);
    o.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
    return o;
  }
};

// One file put in the work directory, and what scan must say of it.
struct ScanCase {
  std::string label;
  std::function<void()> make;
  // 0 when everything was checked and found clean, 1 for an infection, 2 when something could not
  // be checked.
  int exit_code;
  std::string line;
};

// The verdict lines (and the summary) without the first line, which names the engine.
std::string Verdicts(const std::string& out) {
  // Relies on out holding at least one CR LF; the 2 steps over that pair to the start of the
  // second line.
  return out.substr(out.find("\r\n") + 2);
}

TEST_F(ClamdBoard, VerdictsThroughALocalDaemonAreThoseInProcess) {
  Clamd clamd(kAlerts, false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  // The files are made by closures rather than up front, so that each case can start from an
  // emptied work directory.
  const std::vector<ScanCase> cases = {
      {"EICAR", [&] { WriteFile(Work("EICAR.COM"), Eicar()); }, 1,
       "D:\\WORK\\EICAR.COM: infected by " + kEicarSignature},
      {"EICAR zipped", [&] { Zip("UP.ZIP", "eicar.com", Eicar()); }, 1,
       "D:\\WORK\\UP.ZIP: infected by " + kEicarSignature},
      {"clean", [&] { WriteFile(Work("CLEAN.TXT"), "clean text\r\n"); }, 0, "Files scanned:  1"},
      {"encrypted zip",
       [&] {
         Zip("UP.ZIP", "secret.txt", "hidden", {"-P", "pass"});
       },
       2,
       "D:\\WORK\\UP.ZIP: could not scan: encrypted, its content cannot be checked "
       "(Heuristics.Encrypted.Zip)"},
      {"encrypted PDF", [&] { WriteFile(Work("SECRET.PDF"), scanfront::EncryptedPdfProbe()); }, 2,
       "D:\\WORK\\SECRET.PDF: could not scan: encrypted, its content cannot be checked "
       "(Heuristics.Encrypted.PDF)"},
      {"encrypted Word document",
       [&] {
         WriteFile(Work("SECRET.DOC"), officefixture::CompoundFile(
                                           {{"WordDocument", officefixture::WordStream(true)}}));
       },
       2, "D:\\WORK\\SECRET.DOC: could not scan: encrypted"},
      {"plain Word document",
       [&] {
         WriteFile(Work("PLAIN.DOC"), officefixture::CompoundFile(
                                          {{"WordDocument", officefixture::WordStream(false)}}));
       },
       0, "Files scanned:  1"},
  };
  // Each file is scanned twice, once by the daemon and once with "none", which selects the engine
  // in this process. The exit codes must agree, and so must the text once the lines peculiar to
  // each engine are cut away.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    c.make();
    Outcome daemon = Scan(clamd.address());
    EXPECT_TRUE(daemon.out.starts_with("scan: engine: clamd at " + clamd.address() + ", ClamAV "))
        << daemon.out;
    EXPECT_EQ(daemon.code, c.exit_code) << daemon.out;
    EXPECT_TRUE(Contains(daemon.out, c.line)) << daemon.out;
    Outcome here = Scan("none");
    EXPECT_TRUE(here.out.starts_with("scan: engine: in-process libclamav")) << here.out;
    EXPECT_EQ(here.code, daemon.code);
    std::string in_process = Verdicts(here.out);
    // The in-process run also says that only test signatures are loaded.
    in_process = in_process.substr(in_process.find("\r\n") + 2);
    // With one argument, erase cuts from the sentence to the end of the string, so whatever would
    // follow it is not compared. If the sentence were missing, find would return npos and erase
    // would throw.
    in_process.erase(in_process.find("Only test signatures were loaded.\r\n"));
    EXPECT_EQ(Verdicts(daemon.out), in_process);
  }
}

// The daemon reads a zip member only up to its MaxFileSize and does not recognise an encrypted
// Office document inside an archive, without an alert for either; scan looks into the zip.
TEST_F(ClamdBoard, WhatTheDaemonCannotReadInAZipIsNeverAPass) {
  // Has to agree with the "MaxFileSize 1M" given to the daemon below: scan judges zip members by
  // this number, while the daemon obeys its own configuration.
  clamd_max_file_size = std::uint64_t{1} << 20;
  // Two megabytes of zeros compress to a few kilobytes. The archive itself thus stays well under
  // the limit and only the unpacked size of its member exceeds it.
  const std::string padding(2 << 20, '\0');
  const std::string encrypted_doc =
      officefixture::CompoundFile({{"WordDocument", officefixture::WordStream(true)}});
  const std::string cannot =
      "D:\\WORK\\UP.ZIP: could not scan: the daemon cannot check all of it: ";
  // The first two cases differ only in where the virus lies. After the padding it is beyond the
  // first megabyte, so the file counts as unchecked (2); before the padding the daemon finds it,
  // and the infection (1) outweighs the doubt about the rest.
  const std::vector<ScanCase> cases = {
      {"a member past the limit, the virus after it",
       [&] { Zip("UP.ZIP", "big.bin", padding + Eicar()); }, 2,
       cannot + "its member big.bin is larger than the 1 MB the daemon reads of it"},
      {"a member past the limit, the virus within it",
       [&] { Zip("UP.ZIP", "big.bin", Eicar() + padding); }, 1,
       "D:\\WORK\\UP.ZIP: infected by " + kEicarSignature},
      {"a member within the limit", [&] { Zip("UP.ZIP", "small.bin", padding.substr(0, 900000)); },
       0, "Files scanned:  1"},
      {"an encrypted Word document in a zip", [&] { Zip("UP.ZIP", "secret.doc", encrypted_doc); },
       2, cannot + "its member secret.doc is a password-protected Office document"},
      {"an encrypted Word document in a zip in a zip",
       [&] {
         Zip("INNER.ZIP", "secret.doc", encrypted_doc);
         std::string inner = testutil::ReadFile(Work("INNER.ZIP"));
         // The inner archive was built in the scanned directory, so it is removed to leave UP.ZIP
         // as the only file there.
         testutil::Run({"/bin/rm", Work("INNER.ZIP")});
         Zip("UP.ZIP", "inner.zip", inner, {"-0"});
       },
       2,
       cannot + "in its member inner.zip: its member secret.doc is a password-protected Office "
                "document"},
      {"a plain Word document in a zip",
       [&] {
         Zip("UP.ZIP", "plain.doc",
             officefixture::CompoundFile({{"WordDocument", officefixture::WordStream(false)}}));
       },
       0, "Files scanned:  1"},
      {"a zip whose parts disagree",
       [&] {
         Zip("UP.ZIP", "small.txt", "text");
         // Appends four bytes after the archive's end record, leaving its one member intact: the
         // structure alone gives rise to the doubt.
         WriteFile(Work("UP.ZIP"), testutil::ReadFile(Work("UP.ZIP")) + "more");
       },
       2, cannot + "a zip whose structure cannot be checked (bytes after the end of the archive)"},
  };
  // One daemon serves all cases of a transport, first over a Unix socket and then over TCP, as
  // starting it is the slow part.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "remote" : "local");
    Clamd clamd(std::string(kAlerts) + "MaxFileSize 1M\n", tcp);
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    for (const ScanCase& c : cases) {
      SCOPED_TRACE(c.label);
      Fresh();
      c.make();
      Outcome o = Scan(clamd.address());
      EXPECT_TRUE(o.out.starts_with("scan: engine: clamd at " + clamd.address())) << o.out;
      EXPECT_EQ(o.code, c.exit_code) << o.out;
      EXPECT_TRUE(Contains(o.out, c.line)) << o.out;
    }
    // What the daemon says on its own of the first case: it read the member only in part.
    Fresh();
    // Depends on the first entry of cases staying the one with the virus after the padding.
    cases[0].make();
    scanfront::Daemon daemon;
    daemon.address = clamd.address();
    int fd = open(Work("UP.ZIP").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Shows why scan looks into the zip itself: asked directly, the daemon calls this archive
    // clean although the virus is in it.
    EXPECT_EQ(scanfront::DaemonCheck(daemon, fd).verdict, scanfront::Verdict::kClean);
    close(fd);
  }
}

// Nor does the daemon say a word of an encrypted Office document that it meets in any other
// container: each part it is sent is looked at for one here, as the engine in-process does.
TEST_F(ClamdBoard, AnEncryptedDocumentInAnyContainerIsNeverAPass) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  const std::string secret =
      officefixture::CompoundFile({{"WordDocument", officefixture::WordStream(true)}});
  const std::string plain =
      officefixture::CompoundFile({{"WordDocument", officefixture::WordStream(false)}});
  struct Case {
    std::string label, name, bytes;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"in a .tgz", "UP.TGZ", pf::Tgz("secret.doc", secret), 2},
      {"in a .7z", "UP.7Z", pf::SevenZip("secret.doc", secret), 2},
      {"in a zip in a .tgz", "UP.TGZ", pf::Tgz("in.zip", pf::Zip({{"secret.doc", secret}})), 2},
      {"in a zip behind a stub", "UP.EXE",
       "MZ" + std::string(510, 'x') + pf::Zip({{"secret.doc", secret}}), 2},
      {"a plain document in a .tgz", "UP.TGZ", pf::Tgz("plain.doc", plain), 0},
  };
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "remote" : "local");
    Clamd clamd(kAlerts, tcp);
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      for (bool daemon : {true, false}) {
        if (!daemon && !tcp) continue;  // in-process once
        SCOPED_TRACE(daemon ? "through the daemon" : "in-process");
        Fresh();
        WriteFile(Work(c.name), c.bytes);
        Outcome o = daemon ? Scan(clamd.address()) : Scan("none");
        EXPECT_EQ(o.code, c.exit_code) << o.out;
        if (c.exit_code == 0) continue;
        EXPECT_TRUE(Contains(o.out, "D:\\WORK\\" + c.name + ": could not scan: ")) << o.out;
        EXPECT_TRUE(Contains(o.out, "a password-protected Office document")) << o.out;
      }
    }
  }
}

TEST_F(ClamdBoard, ARemoteDaemonGetsStreamsWithinItsLimit) {
  // The limit of 1 MB lets both small files through but not the 2 MB one made further down.
  Clamd clamd(std::string(kAlerts) + "StreamMaxLength 1M\n", true);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  Fresh();
  WriteFile(Work("EICAR.COM"), Eicar());
  WriteFile(Work("CLEAN.TXT"), "clean");
  Outcome o = Scan(clamd.address());
  EXPECT_TRUE(o.out.starts_with("scan: engine: clamd at " + clamd.address())) << o.out;
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\EICAR.COM: infected by " + kEicarSignature)) << o.out;
  // Over the daemon's stream limit: never passed.
  Fresh();
  WriteFile(Work("BIG.BIN"), std::string(2 << 20, 'b'));
  WriteFile(Work("CLEAN.TXT"), "clean");
  o = Scan(clamd.address());
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\BIG.BIN: could not scan: larger than the daemon takes"))
      << o.out;
  // Only CLEAN.TXT is counted: the oversized file raises the exit code to 2 but does not stop the
  // check of its neighbour.
  EXPECT_TRUE(Contains(o.out, "Files scanned:  1")) << o.out;
}

// Where no thread can be started (the process limit reached), scan through the daemon probes
// it and checks the files in turn on its own thread: the verdicts are those with threads.
TEST_F(ClamdBoard, WithoutThreadsTheFilesAreCheckedInTurn) {
  Clamd clamd(kAlerts, false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  WriteFile(Work("EICAR.COM"), Eicar());
  for (int i = 0; i < 5; ++i) WriteFile(Work("CLEAN" + std::to_string(i) + ".TXT"), "clean\r\n");
  int rc = testutil::InChildWithoutThreads([&] {
    Outcome o = Scan(clamd.address());
    bool right = o.code == 1 &&
                 Contains(o.out, "D:\\WORK\\EICAR.COM: infected by " + kEicarSignature) &&
                 Contains(o.out, "Files scanned:  6");
    if (!right) std::fprintf(stderr, "exit %d\n%s\n", o.code, o.out.c_str());
    return right;
  });
  if (rc < 0) GTEST_SKIP() << "no system call filter";
  EXPECT_EQ(rc, 0);
}

TEST_F(ClamdBoard, ADaemonThatIsDownIsAnErrorNeverAPass) {
  Fresh();
  WriteFile(Work("EICAR.COM"), Eicar());
  std::string address;
  {
    // The daemon lives only in this block. At its end the process has stopped and its directory is
    // gone, so address names a socket that once worked and no longer exists.
    Clamd clamd(kAlerts, false);
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    address = clamd.address();
  }
  // Three ways of being down: a socket whose daemon has ended, a TCP port without a listener, and
  // a path where there never was one. In each case a daemon named by the user is not replaced by
  // the engine in-process; the run ends without checking a file.
  for (const std::string& named :
       {address, std::string("127.0.0.1:") + std::to_string(FreePort()), tmp / "never.sock"}) {
    SCOPED_TRACE(named);
    Outcome o = Scan(named);
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_TRUE(Contains(
        o.out, "scan: the daemon at " + named + " (named by UPSIEVE_CLAMD) cannot be used: "))
        << o.out;
    EXPECT_TRUE(Contains(o.out, "nothing was checked")) << o.out;
    EXPECT_FALSE(Contains(o.out, "Files scanned")) << o.out;
  }
}

TEST_F(ClamdBoard, ADaemonKilledDuringACheckLeavesTheFileUnchecked) {
  Clamd clamd(std::string(kAlerts) + "StreamMaxLength 100M\n", true);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  // The check's stream is held after its first megabyte: the daemon is killed in the middle of
  // it, whatever the load. The start-up probes have been answered before.
  HoldingRelay relay(std::stoi(clamd.address().substr(clamd.address().rfind(':') + 1)), 1 << 20);
  Fresh();
  WriteFile(Work("BIG.BIN"), std::string(4 << 20, 'r'));
  scanfront::ScanRun run;
  std::string out;
  SetUpRun(&run, &out, relay.address());
  ASSERT_TRUE(scanfront::ChooseEngine(run)) << out;
  ASSERT_TRUE(scanfront::ConfirmEngine(run)) << out;
  ASSERT_TRUE(out.starts_with("scan: engine: clamd at " + relay.address())) << out;
  scanfront::ScanOptions options;
  options.all_files = true;
  std::thread check([&] { scanfront::ScanPattern(run, options, "D:\\WORK\\*.*"); });
  relay.WaitUntilHolding();
  clamd.Stop(SIGKILL);
  check.join();
  scanfront::PrintSummary(run);
  EXPECT_TRUE(
      Contains(out, "D:\\WORK\\BIG.BIN: could not scan: the daemon failed during the check: "))
      << out;
  EXPECT_TRUE(Contains(out, "Files scanned:  0\r\n")) << out;
  EXPECT_TRUE(Contains(out, "Could not scan: 1\r\n")) << out;
}

TEST_F(ClamdBoard, ADaemonWithoutTheAlertsIsRefusedWhenNamedAndPassedOverOtherwise) {
  Clamd clamd("AlertEncrypted no\nAlertExceedsMax no\n", false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  Fresh();
  // An encrypted archive is the kind of file a daemon without the alerts would let through
  // unremarked, so a wrongly accepted daemon would show in the verdict.
  Zip("UP.ZIP", "secret.txt", "hidden", {"-P", "pass"});
  const std::string needs =
      "clamd.conf needs: AlertEncryptedArchive yes, AlertEncryptedDoc yes, AlertExceedsMax yes";
  Outcome o = Scan(clamd.address());
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Contains(o.out, needs)) << o.out;
  EXPECT_TRUE(Contains(o.out, "nothing was checked")) << o.out;
  // Found at the Debian daemon's place without being named: the engine in-process checks.
  o = Scan("", clamd.address());
  EXPECT_TRUE(o.out.starts_with("scan: engine: in-process libclamav")) << o.out;
  EXPECT_TRUE(Contains(o.out, "scan: not using the daemon at " + clamd.address())) << o.out;
  // The 2 now comes from the file's own verdict and no longer from a refused daemon: the engine
  // in-process reports the encrypted zip as not scanned.
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\UP.ZIP: could not scan: encrypted")) << o.out;
}

TEST_F(ClamdBoard, ARemoteDaemonWithoutTheAlertsIsRefused) {
  // The same two settings as in the test before, but over TCP, where the daemon is reached by
  // address and port.
  Clamd clamd("AlertEncrypted no\nAlertExceedsMax no\n", true);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  Fresh();
  WriteFile(Work("CLEAN.TXT"), "clean");
  Outcome o = Scan(clamd.address());
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Contains(o.out,
                       "clamd.conf needs: AlertEncryptedArchive yes, AlertEncryptedDoc "
                       "yes, AlertExceedsMax yes; nothing was checked"))
      << o.out;
  EXPECT_FALSE(Contains(o.out, "Files scanned")) << o.out;
}

TEST_F(ClamdBoard, ADaemonThatNeverAnswersTimesOut) {
  // Listening, but never answering: the connection is queued and then left alone.
  std::string path = tmp / "silent.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL as well. The path has to fit in sun_path, which the short names
  // under the temporary directory allow for.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes a connection as soon as there is room in the queue, without an accept.
  // Connecting therefore succeeds, and it is the wait for an answer that runs out.
  ASSERT_EQ(listen(fd, 8), 0);
  Fresh();
  WriteFile(Work("EICAR.COM"), Eicar());
  // A timeout of 1 s instead of the usual 20 keeps the test short and appears in the expected
  // message.
  Outcome o = Scan(path, "", 1);
  close(fd);
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(Contains(o.out, "cannot be used: no answer within 1 s")) << o.out;
}

// Every file of Debian's clamav-testfiles holds the test program, packed or archived in some
// way: with the same signature the daemon comes to the same verdicts as the engine in-process.
TEST_F(ClamdBoard, TheTestFilesGetTheSameVerdictsThroughTheDaemon) {
  const std::string test_files = "/usr/share/clamav-testfiles";
  if (!testutil::Exists(test_files + "/clam.exe")) GTEST_SKIP() << "no clamav-testfiles";
  const std::string signature =
      "ClamAV-Test-File:0:*:bb7110400033c050508bf3535350b02940300466ac79f9ba3100780dad50ff66700e"
      "1fbe3100e9e5ffb409cd21b44ccd21\n";
  Clamd clamd(kAlerts, false, signature);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  WriteFile(tmp / "db/testprog.ndb", signature);
  dos::System files = dos::MakeSystem("T=" + test_files, tmp.path());
  auto run_scan = [&](const std::string& setting) {
    scanfront::ScanRun run;
    run.sys = &files;
    std::string out;
    run.write_out = [&](std::string_view t) { out += t; };
    // The same signature in-process, where only the sysop's database is ever used.
    if (setting == "none") run.db_setting = tmp / "db";
    run.clamd_setting = setting;
    int code = scanfront::RunScan(run, {"T:\\*.*", "/a"});
    return std::to_string(code) + "\n" + Verdicts(out);
  };
  std::string here = run_scan("none");
  EXPECT_TRUE(Contains(here, "infected by ClamAV-Test-File.UNOFFICIAL")) << here;
  EXPECT_EQ(run_scan(clamd.address()), here);
}

TEST_F(ClamdBoard, TheSysopsSignaturesAreNeverReplacedByADaemons) {
  // The daemon has the shipped signatures; the sysop's database one of its own.
  Clamd clamd(kAlerts, false);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  const std::string marker = "upsieve sysop marker";
  WriteFile(tmp / "sysopdb/sysop.ndb", "Upsieve.Test.Sysop:0:*:" + Hex(marker) + "\n");
  struct Case {
    std::string label, named, found;
  };
  const std::vector<Case> cases = {
      {"the Debian daemon's socket answers", "", clamd.address()},
      {"a daemon is named as well", clamd.address(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    WriteFile(Work("MARK.TXT"), "text " + marker + " text");
    scanfront::ScanRun run;
    std::string out;
    SetUpRun(&run, &out, c.named, c.found);
    run.db_setting = tmp / "sysopdb";
    EXPECT_EQ(scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"}), 1) << out;
    EXPECT_TRUE(out.starts_with("scan: engine: in-process libclamav")) << out;
    EXPECT_TRUE(Contains(out, "loaded from " + tmp / "sysopdb")) << out;
    EXPECT_TRUE(Contains(out, "D:\\WORK\\MARK.TXT: infected by Upsieve.Test.Sysop.UNOFFICIAL"))
        << out;
    EXPECT_EQ(Contains(out, "scan: not using the daemon at " + clamd.address() +
                                " (named by UPSIEVE_CLAMD): UPSIEVE_SCAN_DB names the "
                                "signatures to check with, and a daemon has its own\r\n"),
              !c.named.empty())
        << out;
  }
}

TEST_F(ClamdBoard, ADaemonThatDoesNotReadMailOrHtmlIsRefused) {
  const std::string marker = "upsievehtmlmarker";
  const std::string signatures = "Upsieve.Test.Marker:0:*:" + Hex(marker) + "\n";
  auto make_files = [&] {
    Fresh();
    WriteFile(Work("ATT.EML"),
              "From: a@upsieve.invalid\r\nTo: b@upsieve.invalid\r\nSubject: files\r\n"
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
              "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\n"
              "Content-Type: application/octet-stream; name=\"m.bin\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
              // "xx " + marker + " xx", base64
              "eHggdXBzaWV2ZWh0bWxtYXJrZXIgeHg=\r\n--B--\r\n");
    WriteFile(Work("SPLIT.HTM"),
              "<html><body><p>upsieve<!-- split -->htmlmarker</p></body></html>");
  };
  const std::string found_mail = "D:\\WORK\\ATT.EML: infected by Upsieve.Test.Marker.UNOFFICIAL";
  const std::string found_html = "D:\\WORK\\SPLIT.HTM: infected by Upsieve.Test.Marker.UNOFFICIAL";
  for (const std::string setting : {"ScanMail no", "ScanHTML no"}) {
    SCOPED_TRACE(setting);
    Clamd clamd(std::string(kAlerts) + setting + "\n", false, signatures);
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    make_files();
    const std::string needs = setting.substr(0, setting.find(' ')) + " yes";
    Outcome o = Scan(clamd.address());
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_TRUE(Contains(o.out,
                         "would pass content it does not read as clean; its clamd.conf "
                         "needs: " +
                             needs + "; nothing was checked"))
        << o.out;
    EXPECT_FALSE(Contains(o.out, "Files scanned")) << o.out;
    // Found at the Debian daemon's place: passed over, and said so.
    o = Scan("", clamd.address());
    EXPECT_TRUE(o.out.starts_with("scan: engine: in-process libclamav")) << o.out;
    EXPECT_TRUE(Contains(o.out, "scan: not using the daemon at " + clamd.address() +
                                    ": it would pass content it does not read as clean; its "
                                    "clamd.conf needs: " +
                                    needs + "\r\n"))
        << o.out;
  }
  // Set up right, the daemon finds both, as the engine in-process does.
  Clamd clamd(kAlerts, false, signatures);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  make_files();
  WriteFile(tmp / "markerdb/marker.ndb", signatures);
  Outcome daemon = Scan(clamd.address());
  scanfront::ScanRun run;
  Outcome here;
  SetUpRun(&run, &here.out, "none");
  run.db_setting = tmp / "markerdb";
  here.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
  for (const Outcome* o : {&daemon, &here}) {
    EXPECT_EQ(o->code, 1) << o->out;
    EXPECT_TRUE(Contains(o->out, found_mail)) << o->out;
    EXPECT_TRUE(Contains(o->out, found_html)) << o->out;
  }
}

TEST_F(ClamdBoard, AnUnnamedDaemonThatHangsIsPassedOverAtOnce) {
  struct Case {
    std::string label;
    bool version;  // it answers its version too, and hangs on the probes
  };
  for (const Case& c : std::vector<Case>{{"after its ping", false}, {"after its version", true}}) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp / "hung.sock";
    unlink(path.c_str());
    ScriptedDaemon hung(path, [&](const std::string& command) {
      if (command == "zPING") return ScriptedAnswer{"PONG"};
      if (command == "zVERSION" && c.version) return ScriptedAnswer{"ClamAV 1.4.6/27000/x"};
      return ScriptedAnswer{"", true, false, true};
    });
    Fresh();
    WriteFile(Work("EICAR.COM"), Eicar());
    scanfront::ScanRun run;
    std::string out;
    SetUpRun(&run, &out, "", path);  // each answer otherwise waited for up to 20 s
    run.unnamed_clamd_budget_ms = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"}), 1) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(out.starts_with("scan: engine: in-process libclamav")) << out;
    EXPECT_TRUE(Contains(out, "scan: not using the daemon at " + path +
                                  ": it cannot be used: it did not answer within 0.3 s\r\n"))
        << out;
    EXPECT_TRUE(Contains(out, "D:\\WORK\\EICAR.COM: infected by " + kEicarSignature)) << out;
  }
}

TEST_F(ClamdBoard, AnAnswerCountsOnlyWholeAndInTime) {
  using scanfront::Verdict;
  struct Case {
    std::string label;
    ScriptedAnswer answer;
    Verdict verdict;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"whole", {"fd[1]: OK"}, Verdict::kClean, ""},
      {"cut off before its end",
       {"fd[1]: OK", false},
       Verdict::kCouldNotScan,
       "the daemon failed during the check: the connection was closed in the middle of an "
       "answer"},
      {"a byte at a time, never done",
       {"fd[1]: O", true, true},
       Verdict::kCouldNotScan,
       "the daemon failed during the check: no answer within 1 s"},
      {"an alert about its own limits",
       {"fd[1]: Heuristics.XZ.DicSizeLimit FOUND"},
       Verdict::kCouldNotScan,
       "beyond the scanner's size or nesting limits (Heuristics.XZ.DicSizeLimit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp / "scripted.sock";
    unlink(path.c_str());
    ScriptedDaemon daemon(path, [&](const std::string&) { return c.answer; });
    scanfront::Daemon to;
    to.address = path;
    to.timeout_ms = 1000;
    dos::UniqueFd fd = dos::MemoryFile("content");
    ASSERT_TRUE(fd);
    scanfront::FileResult result = scanfront::DaemonCheck(to, fd.get());
    EXPECT_EQ(result.verdict, c.verdict) << result.detail;
    EXPECT_EQ(result.detail, c.detail);
    std::string answer, error;
    EXPECT_EQ(scanfront::DaemonCommand(to, "zVERSION", &answer, &error),
              c.answer.nul && !c.answer.trickle)
        << error;
  }
}

TEST_F(ClamdBoard, AFileChangedDuringItsCheckCouldNotBeScanned) {
  // The stand-in daemon changes the file, by its name, before it answers that it is clean.
  struct Case {
    std::string label;
    std::function<void(const std::string&)> make, change;
  };
  const std::vector<Case> cases = {
      {"a zip cut to nothing while it is looked into",
       [&](const std::string&) { Zip("UP.ZIP", "big.bin", std::string(4 << 20, 'z'), {"-0"}); },
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
      {"a file that grew", [](const std::string& path) { WriteFile(path, "short"); },
       [](const std::string& path) { WriteFile(path, "short, and then " + Eicar()); }},
      {"a file written over, its size kept",
       [](const std::string& path) { WriteFile(path, "AAAA"); },
       [](const std::string& path) { WriteFile(path, "BBBB"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    const std::string path = Work("UP.ZIP");
    c.make(path);
    const std::string socket_path = tmp / "changing.sock";
    unlink(socket_path.c_str());
    ScriptedDaemon daemon(socket_path, [&](const std::string&) {
      c.change(path);
      return ScriptedAnswer{"fd[1]: OK"};
    });
    scanfront::ScanRun run;
    run.clamd_address = socket_path;
    run.clamd_timeout_s = 20;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    scanfront::FileResult result = scanfront::CheckOpenFile(run, fd);
    close(fd);
    EXPECT_EQ(result.verdict, scanfront::Verdict::kCouldNotScan) << result.detail;
    EXPECT_EQ(result.detail, "it changed while it was checked");
  }
}

TEST_F(ClamdBoard, SignaturePatternsAreNeverSkippedWithoutAWord) {
  // A pattern (PCRE) signature, its trigger the word "marker": "a"s and then "!".
  const std::string signature =
      "Upsieve.Test.Pattern;Engine:81-255,Target:0;0&1;" + Hex("marker") + ";0/(a|aa)+\\x21/\n";
  WriteFile(tmp / "patterndb/pattern.ldb", signature);
  const std::string found = "infected by Upsieve.Test.Pattern.UNOFFICIAL";
  auto big = [&](const std::string& name) {
    // Over the engine's own 100 MiB default for patterns; the match at its very end.
    int fd = open(Work(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "marker ", 7), 7);
    ASSERT_EQ(pwrite(fd, "a!", 2, std::int64_t{101} << 20), 2);
    close(fd);
  };
  const std::vector<ScanCase> cases = {
      {"a match", [&] { WriteFile(Work("HIT.TXT"), "marker " + std::string(20, 'a') + "!"); }, 1,
       "D:\\WORK\\HIT.TXT: " + found},
      {"a match past 100 MiB", [&] { big("BIG.BIN"); }, 1, "D:\\WORK\\BIG.BIN: " + found},
      {"a pattern that reaches the match limit before the match",
       [&] { WriteFile(Work("LIMIT.TXT"), "marker " + std::string(30, 'a') + "c a!"); }, 2,
       "D:\\WORK\\LIMIT.TXT: could not scan: beyond the scanner's limits (a signature's pattern "
       "reached the engine's match limit on it)"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fresh();
    c.make();
    scanfront::ScanRun run;
    Outcome o;
    SetUpRun(&run, &o.out, "none");
    run.db_setting = tmp / "patterndb";
    o.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
    EXPECT_EQ(o.code, c.exit_code) << o.out;
    EXPECT_TRUE(Contains(o.out, c.line)) << o.out;
  }
  // A daemon set up as the README says finds the match past 100 MiB too.
  Clamd clamd(
      std::string(kAlerts) + "MaxFileSize 1000M\nMaxScanSize 1000M\nPCREMaxFileSize 1000M\n", false,
      "", signature);
  ASSERT_TRUE(clamd.ready()) << clamd.log();
  Fresh();
  big("BIG.BIN");
  Outcome o = Scan(clamd.address());
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_TRUE(Contains(o.out, "D:\\WORK\\BIG.BIN: " + found)) << o.out;
}

TEST(ClamdAddress, PortsOutsideTheRangeAreRefused) {
  scanfront::Daemon daemon;
  for (const std::string port : {"0", "65536", "70000", "99999999", "-1", "31x"}) {
    for (const std::string host : {"127.0.0.1:", "[::1]:"}) {
      SCOPED_TRACE(host + port);
      daemon.address = host + port;
      std::string answer, error;
      EXPECT_FALSE(scanfront::DaemonCommand(daemon, "zPING", &answer, &error));
      EXPECT_EQ(error, "the port " + port + " is not a number from 1 to 65535");
    }
  }
  // In range, the port is tried: nothing listens there.
  daemon.address = "127.0.0.1:" + std::to_string(FreePort());
  std::string answer, error;
  EXPECT_FALSE(scanfront::DaemonCommand(daemon, "zPING", &answer, &error));
  EXPECT_EQ(error, "Connection refused");
}

TEST(ZipDoubt, NestingAndDamage) {
  TempDir tmp;
  auto doubt = [](const std::string& bytes) {
    return scanfront::ZipDoubt(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               std::uint64_t{25} << 20);
  };
  // Zips in zips, each the one member of the next.
  WriteFile(tmp / "z0.zip", "text");
  std::vector<std::string> levels;
  for (int i = 1; i <= scanfront::kMaxZipDepth + 1; ++i) {
    ASSERT_EQ(testutil::Run({kZip, "-q", "-X", "z" + std::to_string(i) + ".zip",
                             "z" + std::to_string(i - 1) + ".zip"},
                            tmp.path())
                  .exit_code,
              0);
    levels.push_back(testutil::ReadFile(tmp / ("z" + std::to_string(i) + ".zip")));
  }
  // The deepest nesting still accepted. The next entry has one zip more and must raise a doubt,
  // which fixes the limit from both sides.
  EXPECT_EQ(doubt(levels[scanfront::kMaxZipDepth - 1]), "");
  EXPECT_TRUE(
      Contains(doubt(levels[scanfront::kMaxZipDepth]),
               "zips nested more than " + std::to_string(scanfront::kMaxZipDepth) + " deep"))
      << doubt(levels[scanfront::kMaxZipDepth]);
  // Bytes that do not look like a zip raise no doubt: an empty answer means there is nothing to
  // object to.
  EXPECT_EQ(doubt("just text"), "");
  // A limit in bytes, and a member just over it.
  WriteFile(tmp / "m.bin", std::string(1001, 'm'));
  ASSERT_EQ(testutil::Run({kZip, "-q", "-X", "m.zip", "m.bin"}, tmp.path()).exit_code, 0);
  std::string m = testutil::ReadFile(tmp / "m.zip");
  auto bytes = reinterpret_cast<const unsigned char*>(m.data());
  // The limit is inclusive: a member of 1001 bytes passes a limit of 1001 and fails one of 1000.
  EXPECT_EQ(scanfront::ZipDoubt(bytes, m.size(), 1001), "");
  EXPECT_EQ(scanfront::ZipDoubt(bytes, m.size(), 1000),
            "its member m.bin is larger than the 1000 bytes the daemon reads of it");
  // Begins as a zip, but its directory is cut off.
  EXPECT_TRUE(doubt(levels[0].substr(0, levels[0].size() - 10))
                  .starts_with("a zip whose structure cannot be checked"));
}

TEST(ClamdSizes, Table) {
  // A 0 in the second column means that the text must be refused, which includes "0" itself. The
  // suffixes count in powers of 1024 in either case, so "25M" is 26214400 and "512K" is 524288.
  // The last entry is larger than 64 bits can hold and must be refused, not wrapped round.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"25M", 25u << 20},
      {"1000m", std::uint64_t{1000} << 20},
      {"512K", 512u << 10},
      {"4096", 4096},
      {"", 0},
      {"0", 0},
      {"25MB", 0},
      {"-1M", 0},
      {"M", 0},
      {"99999999999999999999", 0}};
  for (const auto& [text, bytes] : cases) {
    std::uint64_t got = 0;
    EXPECT_EQ(scanfront::ParseClamdSize(text, &got), bytes != 0) << text;
    if (bytes != 0) {
      EXPECT_EQ(got, bytes) << text;
    }
  }
}

// The scan size setting only lowers the limits, and bounds one file with the whole.
TEST(ScanSizeSetting, Table) {
  const std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    std::string text;
    bool taken;
    std::uint64_t scan_size, file_size;  // the limits afterwards
  } cases[] = {
      {"512M", true, 512 * kMiB, 512 * kMiB},
      {"100M", true, 100 * kMiB, 100 * kMiB},
      {"1024M", true, 1024 * kMiB, 512 * kMiB},
      {"2048M", true, 2048 * kMiB, 512 * kMiB},
      {"1M", true, kMiB, kMiB},
      {"1023K", false, 2048 * kMiB, 512 * kMiB},
      {"2049M", false, 2048 * kMiB, 512 * kMiB},
      {"0", false, 2048 * kMiB, 512 * kMiB},
      {"lots", false, 2048 * kMiB, 512 * kMiB},
  };
  for (const Case& c : cases) {
    scanfront::ScanRun run;
    EXPECT_EQ(scanfront::ApplyMaxScanSize(c.text, &run), c.taken) << c.text;
    EXPECT_EQ(run.max_scan_size, c.scan_size) << c.text;
    EXPECT_EQ(run.max_file_size, c.file_size) << c.text;
  }
}

TEST(ClamdAnswers, Table) {
  using scanfront::Verdict;
  struct Case {
    std::string answer;
    Verdict verdict;
    std::string detail;
  };
  // The part before the colon varies with how the file was passed and does not affect the verdict.
  // A hash and size in parentheses after a signature name are cut off. FOUND is not enough for an
  // infection: names for encryption or exceeded limits mean that the file could not be scanned. An
  // answer that fits no known form, even an empty one, must never come out as clean.
  const std::vector<Case> cases = {
      {"stream: OK", Verdict::kClean, ""},
      {"fd[12]: OK", Verdict::kClean, ""},
      {"stream: Win.Test.EICAR_HDB-1 FOUND", Verdict::kInfected, "Win.Test.EICAR_HDB-1"},
      {"stream: Eicar-Signature(44d88612fea8a8f36de82e1278abb02f:68) FOUND", Verdict::kInfected,
       "Eicar-Signature"},
      {"fd[7]: Heuristics.Encrypted.Zip FOUND", Verdict::kCouldNotScan,
       "encrypted, its content cannot be checked (Heuristics.Encrypted.Zip)"},
      {"stream: Heuristics.Limits.Exceeded.MaxFileSize FOUND", Verdict::kCouldNotScan,
       "beyond the scanner's size or nesting limits (Heuristics.Limits.Exceeded.MaxFileSize)"},
      {"INSTREAM size limit exceeded. ERROR", Verdict::kCouldNotScan,
       "larger than the daemon takes (its StreamMaxLength)"},
      {"stream: Can't allocate memory ERROR", Verdict::kCouldNotScan,
       "the daemon answered: stream: Can't allocate memory ERROR"},
      {"", Verdict::kCouldNotScan, "the daemon answered: "},
  };
  for (const Case& c : cases) {
    scanfront::FileResult r = scanfront::DaemonVerdict(c.answer);
    EXPECT_EQ(r.verdict, c.verdict) << c.answer;
    EXPECT_EQ(r.detail, c.detail) << c.answer;
  }
}

// What the daemon cannot open or skips is sent to it part by part, and what no library here
// decodes could not be scanned: the same verdicts as in-process, through a local and a remote
// daemon.
TEST_F(ClamdBoard, WhatTheDaemonCannotOpenIsSentToItPartByPart) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {pf::MarkerText(), pf::kMarkerSignature}, {pf::PcreText(), pf::kPcreSignature}};
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "remote" : "local");
    Clamd clamd(kAlerts, tcp, pf::MarkerDatabase(), pf::PcreDatabase());
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    for (const pf::PartCase& c : pf::EngineSkipsCases()) {
      for (const auto& [text, signature] : texts) {
        for (bool in_zip : {false, true}) {
          if (!in_zip && !c.as_upload) continue;
          SCOPED_TRACE(c.label + (in_zip ? ", in a zip" : "") + ", " + signature);
          Fresh();
          std::string bytes = c.make(text);
          std::string name = in_zip ? "UP.ZIP" : c.name;
          if (in_zip) bytes = pf::Zip({{c.name, bytes}});
          WriteFile(Work(name), bytes);
          Outcome o = Scan(clamd.address());
          EXPECT_TRUE(o.out.starts_with("scan: engine: clamd at ")) << o.out;
          if (c.unread.empty()) {
            EXPECT_EQ(o.code, 1) << o.out;
            EXPECT_TRUE(Contains(o.out, "D:\\WORK\\" + name + ": infected by " + signature))
                << o.out;
          } else {
            // The daemon-side zip look may have found the damage first.
            EXPECT_EQ(o.code, 2) << o.out;
            EXPECT_TRUE(Contains(o.out, "D:\\WORK\\" + name + ": could not scan: ")) << o.out;
          }
        }
      }
    }
  }
}

// A zip whose members the daemon reads only up to its MaxFileSize, without a word, wherever
// it is not a plain zip from the first byte: each part goes to the daemon as a file of its
// own, so the limit applies to its real size. In-process, the same files are found.
TEST_F(ClamdBoard, ContentPastTheDaemonsMaxFileSizeIsNeverCutInSilence) {
  std::string missing;
  if (!pf::HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed";
  clamd_max_file_size = std::uint64_t{1} << 20;
  const std::string big = std::string(2 << 20, '\0') + pf::MarkerText();
  const std::string zip = pf::Zip({{"big.bin", big}});
  // The member's sizes in both headers say 1000 bytes; it inflates to its full size.
  std::string understated = zip;
  for (std::size_t at : {std::size_t{22}, understated.rfind("PK\x01\x02") + 24}) {
    understated.replace(at, 4, std::string("\xE8\x03\x00\x00", 4));
  }
  struct Case {
    std::string label;
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a zip in a .tgz", "UP.TGZ", pf::Tgz("in.zip", zip)},
      {"a zip in a .gz", "UP.GZ", pf::Gzip(zip)},
      {"a zip in a .7z", "UP.7Z", pf::SevenZip("in.zip", zip)},
      {"a self-extractor stub before a zip", "UP.EXE", "MZ" + std::string(510, 'x') + zip},
      {"one junk byte before a zip", "UP.ZIP", "J" + zip},
      {"a spanning mark before a zip", "UP.ZIP", "PK\x07\x08" + zip},
      {"headers that understate a member's size", "UP.ZIP", understated},
      {"a CAB member", "UP.CAB", pf::Cab("big.bin", big)},
  };
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "remote" : "local");
    Clamd clamd(std::string(kAlerts) + "MaxFileSize 1M\nStreamMaxLength 30M\n", tcp,
                pf::MarkerDatabase());
    ASSERT_TRUE(clamd.ready()) << clamd.log();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Fresh();
      WriteFile(Work(c.name), c.bytes);
      Outcome o = Scan(clamd.address());
      EXPECT_TRUE(o.out.starts_with("scan: engine: clamd at ")) << o.out;
      EXPECT_EQ(o.code, 2) << o.out;
      EXPECT_TRUE(Contains(o.out, "D:\\WORK\\" + c.name + ": could not scan: ")) << o.out;
      EXPECT_TRUE(Contains(o.out, "Parts not read: 1\r\n  over the daemon's MaxFileSize: 1\r\n"))
          << o.out;
      if (!tcp) continue;
      // In-process, with the engine's own limits, the marker is found.
      scanfront::ScanRun run;
      Outcome here;
      SetUpRun(&run, &here.out, "none");
      pf::WriteDatabase(tmp / "partsdb");
      run.db_setting = tmp / "partsdb";
      here.code = scanfront::RunScan(run, {"D:\\WORK\\*.*", "/a"});
      EXPECT_EQ(here.code, 1) << here.out;
      EXPECT_TRUE(Contains(here.out, std::string(": infected by ") + pf::kMarkerSignature))
          << here.out;
    }
  }
}

}  // namespace
