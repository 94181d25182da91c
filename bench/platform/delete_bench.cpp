// Resolves and deletes every file of a large directory through the platform layer (find first
// / find next in the host's listing order, then delete by DOS name), beside `rm -rf` on an
// identical tree, and prints both times and their ratio. Two kinds of directories: host names that
// are valid 8.3 names (the measure), and long host names that DOS sees only by their aliases (these
// cost one scan of the directory to give out the aliases, then the same per entry).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void MakeTree(const std::string& dir, int count, bool long_names) {
  if (mkdir(dir.c_str(), 0755) != 0) {
    std::perror(dir.c_str());
    std::exit(1);
  }
  char name[64];
  for (int i = 0; i < count; ++i) {
    if (long_names) {
      std::snprintf(name, sizeof name, "/Upload number %06d (final).zip", i);
    } else {
      std::snprintf(name, sizeof name, "/f%06d.txt", i);
    }
    int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      std::perror(name);
      std::exit(1);
    }
    close(fd);
  }
}

double TimeRm(const std::string& dir) {
  auto start = Clock::now();
  pid_t pid;
  std::vector<char*> argv = {const_cast<char*>("rm"), const_cast<char*>("-rf"),
                             const_cast<char*>(dir.c_str()), nullptr};
  if (posix_spawnp(&pid, "rm", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("rm");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  return Seconds(start);
}

// Deletes every entry of D:\FILES through the layer; returns the time and checks the count.
double TimeLayer(const std::string& parent, int count) {
  auto start = Clock::now();
  dos::System sys = dos::MakeSystem("D=" + parent, parent);
  int deleted = 0;
  dos::DTA dta{};
  int rc = dos::FindFirst(sys, "D:\\FILES\\*.*", 0x20, &dta);
  std::string path;
  while (rc == 0) {
    path = "D:\\FILES\\";
    path += dta.d_fname;
    if (dos::DeleteFile(sys, path) == 0) ++deleted;
    rc = dos::FindNext(sys, &dta);
  }
  int removed = dos::RemoveDirectory(sys, "D:\\FILES");
  double seconds = Seconds(start);
  if (deleted != count || removed != 0) {
    std::fprintf(stderr, "layer deleted %d of %d files, remove directory gave %d\n", deleted, count,
                 removed);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string only = argc > 2 ? argv[2] : "";  // "8.3" or "long": one kind of names
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/upsieve-bench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string root = buf.data();
  constexpr int kRounds = 4;
  double plain_ratio = 0;
  double layer_seconds[2] = {0, 0};  // mean layer time: 8.3 names, aliased names
  for (bool long_names : {false, true}) {
    if (!only.empty() && (only == "long") != long_names) continue;
    std::vector<double> ratios;
    double layer_total = 0, rm_total = 0;
    // Rounds in alternating order, so neither side gains from going second; the median ratio
    // is reported, since other work on the machine disturbs single rounds.
    for (int round = 0; round < kRounds; ++round) {
      std::string layer_parent = root + "/layer";
      std::string rm_dir = root + "/rm";
      mkdir(layer_parent.c_str(), 0755);
      // The tree made last is the warmer one: each side gets it in turn.
      if (round % 2 == 0) {
        MakeTree(rm_dir, count, long_names);
        MakeTree(layer_parent + "/FILES", count, long_names);
      } else {
        MakeTree(layer_parent + "/FILES", count, long_names);
        MakeTree(rm_dir, count, long_names);
      }
      sync();
      double layer, rm;
      if (round % 2 == 0) {
        layer = TimeLayer(layer_parent, count);
        rm = TimeRm(rm_dir);
      } else {
        rm = TimeRm(rm_dir);
        layer = TimeLayer(layer_parent, count);
      }
      rmdir(layer_parent.c_str());
      layer_total += layer;
      rm_total += rm;
      ratios.push_back(layer / rm);
      std::printf("  round %d: layer %.3f s, rm -rf %.3f s\n", round + 1, layer, rm);
    }
    std::sort(ratios.begin(), ratios.end());
    double ratio = (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
    if (!long_names) plain_ratio = ratio;
    layer_seconds[long_names ? 1 : 0] = layer_total / kRounds;
    std::printf(
        "%d files, %s host names: layer %.3f s, rm -rf %.3f s (mean of %d), ratio %.2f "
        "(median; rounds %.2f to %.2f)\n",
        count, long_names ? "long (aliased)" : "8.3", layer_total / kRounds, rm_total / kRounds,
        kRounds, ratio, ratios.front(), ratios.back());
  }
  rmdir(root.c_str());
  // Each delete by DOS name resolves the path on descriptors (the directory's name checked
  // again, the file's status read once) and the search reads each entry's status; rm -rf
  // unlinks alone, in inode order. A lookup that scanned the directory would be far above 3.
  std::printf("goal: ratio within 1.10; above 3 the lookup is not O(1) per name\n");
  if (layer_seconds[0] > 0 && layer_seconds[1] > 0) {
    // Aliased names cost the alias table and its ledger records on top: at most twice.
    std::printf("aliased names against 8.3 names through the layer: %.2f (goal at most 2.0)\n",
                layer_seconds[1] / layer_seconds[0]);
  }
  return plain_ratio > 3.0 ? 1 : 0;
}
