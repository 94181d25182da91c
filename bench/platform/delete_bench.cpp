// Resolves and deletes every file of a large directory through the platform layer (find first
// / find next in the host's listing order, then delete by DOS name), beside `rm -rf` on an
// identical tree, and prints both times and their ratio: wall time, and CPU time (user and
// system), which other work on a shared machine disturbs far less. Two kinds of directories:
// host names that are valid 8.3 names (the measure), and long host names that DOS sees only by
// their aliases (these cost one scan of the directory to give out the aliases, then the same
// per entry).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Wall and CPU seconds of one side of a round.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double CpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double OwnCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// The median of `v` (sorted here).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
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

Cost TimeRm(const std::string& dir) {
  auto start = Clock::now();
  pid_t pid;
  std::vector<char*> argv = {const_cast<char*>("rm"), const_cast<char*>("-rf"),
                             const_cast<char*>(dir.c_str()), nullptr};
  if (posix_spawnp(&pid, "rm", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("rm");
    std::exit(1);
  }
  int status;
  struct rusage used;
  wait4(pid, &status, 0, &used);
  return {Seconds(start), CpuSeconds(used)};
}

// Deletes every entry of D:\FILES through the layer; returns the time and checks the count.
Cost TimeLayer(const std::string& parent, int count) {
  auto start = Clock::now();
  double cpu_start = OwnCpuSeconds();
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
  Cost cost{Seconds(start), OwnCpuSeconds() - cpu_start};
  if (deleted != count || removed != 0) {
    std::fprintf(stderr, "layer deleted %d of %d files, remove directory gave %d\n", deleted, count,
                 removed);
    std::exit(1);
  }
  return cost;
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
  double aliased_ratio = 0;
  double layer_seconds[2] = {0, 0};  // mean layer time: 8.3 names, aliased names
  double layer_cpu[2] = {0, 0};      // and its CPU time
  for (bool long_names : {false, true}) {
    if (!only.empty() && (only == "long") != long_names) continue;
    std::vector<double> ratios, cpu_ratios;
    double layer_total = 0, rm_total = 0, layer_cpu_total = 0, rm_cpu_total = 0;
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
      Cost layer, rm;
      if (round % 2 == 0) {
        layer = TimeLayer(layer_parent, count);
        rm = TimeRm(rm_dir);
      } else {
        rm = TimeRm(rm_dir);
        layer = TimeLayer(layer_parent, count);
      }
      rmdir(layer_parent.c_str());
      layer_total += layer.wall;
      rm_total += rm.wall;
      layer_cpu_total += layer.cpu;
      rm_cpu_total += rm.cpu;
      ratios.push_back(layer.wall / rm.wall);
      cpu_ratios.push_back(layer.cpu / rm.cpu);
      std::printf("  round %d: layer %.3f s (CPU %.3f s), rm -rf %.3f s (CPU %.3f s)\n", round + 1,
                  layer.wall, layer.cpu, rm.wall, rm.cpu);
    }
    double ratio = Median(ratios);
    if (!long_names) plain_ratio = ratio;
    layer_seconds[long_names ? 1 : 0] = layer_total / kRounds;
    layer_cpu[long_names ? 1 : 0] = layer_cpu_total / kRounds;
    std::printf(
        "%d files, %s host names: layer %.3f s, rm -rf %.3f s (mean of %d), ratio %.2f "
        "(median; rounds %.2f to %.2f); CPU: layer %.3f s, rm -rf %.3f s, ratio %.2f (median)\n",
        count, long_names ? "long (aliased)" : "8.3", layer_total / kRounds, rm_total / kRounds,
        kRounds, ratio, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), layer_cpu_total / kRounds,
        rm_cpu_total / kRounds, Median(cpu_ratios));
  }
  rmdir(root.c_str());
  // Each delete by DOS name resolves the path on descriptors (the directory's name checked
  // again, the file's status read once) and the search reads each entry's status; rm -rf
  // unlinks alone, in inode order. A lookup that scanned the directory would be far above 3.
  std::printf("goal: ratio within 1.10; above 3 the lookup is not O(1) per name\n");
  if (layer_seconds[0] > 0 && layer_seconds[1] > 0) {
    // Aliased names cost the alias table and its ledger records on top: at most twice.
    aliased_ratio = layer_seconds[1] / layer_seconds[0];
    std::printf(
        "aliased names against 8.3 names through the layer: %.2f, CPU %.2f (goal at most 2.0)\n",
        aliased_ratio, layer_cpu[1] / layer_cpu[0]);
  }
  // A missed goal ends the run with 1, as every benchmark does.
  bool missed = plain_ratio > 1.10 || aliased_ratio > 2.0;
  if (missed) std::printf("goal missed\n");
  return missed ? 1 : 0;
}
