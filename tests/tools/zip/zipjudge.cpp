#include "tests/tools/zip/zipjudge.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zipjudge {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Collect(const std::string& dir, bool deep, std::multiset<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (deep) Collect(path, deep, out);
    } else if (S_ISREG(st.st_mode)) {
      out->insert(Content(ReadWhole(path)));
    }
  }
  closedir(d);
}

}  // namespace

std::string Content(std::string_view data) {
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return std::to_string(crc) + ":" + std::to_string(data.size());
}

std::multiset<std::string> DirContents(const std::string& dir) {
  std::multiset<std::string> out;
  Collect(dir, false, &out);
  return out;
}

std::multiset<std::string> TreeContents(const std::string& dir) {
  std::multiset<std::string> out;
  Collect(dir, true, &out);
  return out;
}

int RunQuietly(const std::vector<std::string>& argv, const std::string& cwd, std::string* out,
               const std::string& input) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  // The input comes through a pipe, never as a file: a reader of it cannot seek.
  int in_fds[2] = {-1, -1};
  if (!input.empty() && pipe2(in_fds, O_CLOEXEC) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::thread feeder;
  if (!input.empty()) {
    close(in_fds[0]);
    int fd = in_fds[1];
    // The reader may stop early (a refusal): the rest of the input goes nowhere.
    feeder = std::thread([fd, &input]() {
      // A reader that stops early makes the write fail with EPIPE, not a signal to the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::ifstream in(input, std::ios::binary);
      char block[65536];
      while (in.read(block, sizeof block) || in.gcount() > 0) {
        std::size_t n = static_cast<std::size_t>(in.gcount()), at = 0;
        while (at < n) {
          ssize_t w = write(fd, block + at, n - at);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            close(fd);
            return;
          }
          at += static_cast<std::size_t>(w);
        }
      }
      close(fd);
    });
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (feeder.joinable()) feeder.join();
  if (out) *out = text;
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::multiset<std::string> PythonContents(const std::string& archive) {
  std::string text;
  RunQuietly({"/usr/bin/python3", "-c",
              "import sys, zipfile, zlib\n"
              "try:\n"
              "  z = zipfile.ZipFile(sys.argv[1])\n"
              "  for i in z.infolist():\n"
              "    if not i.is_dir():\n"
              "      d = z.read(i)\n"
              "      print('%d:%d' % (zlib.crc32(d), len(d)))\n"
              "except Exception as e:\n"
              "  print('error: %s' % e)\n",
              archive},
             "", &text);
  std::multiset<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("error: ", 0) == 0) return {line};
    if (!line.empty()) out.insert(line);
    start = end + 1;
  }
  return out;
}

const std::vector<std::string>& Readers() {
  static const std::vector<std::string> readers = {"unzip", "python", "bsdtar", "bsdtar-pipe",
                                                   "7z",    "unar",   "busybox"};
  return readers;
}

std::multiset<std::string> ReaderContents(const std::string& reader, const std::string& archive,
                                          const std::string& scratch) {
  if (reader == "python") return PythonContents(archive);
  std::filesystem::create_directories(scratch);
  std::vector<std::string> argv;
  std::string input;  // a file fed through a pipe
  int worst = 0;
  if (reader == "unzip") {
    argv = {"/usr/bin/unzip", "-qq", "-o", archive, "-d", scratch};
    worst = 1;  // warnings: names it changed
  } else if (reader == "bsdtar") {
    argv = {"/usr/bin/bsdtar", "-xf", archive, "-C", scratch};
  } else if (reader == "bsdtar-pipe") {
    // As a download is often unpacked: bsdtar walks the local headers of a stream.
    argv = {"/usr/bin/bsdtar", "-xf", "-", "-C", scratch};
    input = archive;
  } else if (reader == "unar") {
    argv = {"/usr/bin/unar", "-q", "-f", "-D", "-nr", "-k", "skip", "-o", scratch, archive};
  } else if (reader == "busybox") {
    argv = {"/usr/bin/busybox", "unzip", "-qq", "-o", archive, "-d", scratch};
  } else {
    argv = {"/usr/bin/7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + scratch, archive};
    worst = 1;  // warnings
  }
  int rc = RunQuietly(argv, scratch, nullptr, input);
  if (rc < 0 || rc > worst) return {"refused"};
  return TreeContents(scratch);
}

std::string Disagreeing(const std::string& archive, const std::string& scratch,
                        const std::multiset<std::string>& expected) {
  std::string out;
  for (const std::string& reader : Readers()) {
    std::multiset<std::string> got = ReaderContents(reader, archive, scratch + "/" + reader);
    if (got == expected) continue;
    // A reader that refuses an archive of no files gives what the extraction wrote: nothing.
    bool refused =
        got.size() == 1 && (*got.begin() == "refused" || got.begin()->starts_with("error: "));
    if (expected.empty() && refused) continue;
    out += reader + " got {";
    for (const std::string& g : got) out += " " + g;
    out += " } ";
  }
  if (!out.empty()) {
    out += "expected {";
    for (const std::string& g : expected) out += " " + g;
    out += " }";
  }
  return out;
}

}  // namespace zipjudge
