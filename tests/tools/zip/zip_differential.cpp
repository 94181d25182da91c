// Runs the differential generator: zip_differential [--first SEED] [--count N | --seconds S]
// [--findings DIR]. Prints the figures; exit status 1 when any archive disagreed (each saved
// into DIR, default the current directory, as differential-SEED.zip).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/tools/zip/differential.h"

int main(int argc, char** argv) {
  std::uint64_t first = 0, count = 100;
  double seconds = 0;
  std::string findings = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--first")
      first = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--count")
      count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seconds")
      seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--findings")
      findings = argv[i + 1];
  }
  char pattern[] = "/tmp/zip-differential.XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  std::string board = std::string(pattern) + "/board";
  zipdiff::Figures f;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first;; ++seed) {
    if (seconds > 0) {
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() >= seconds) break;
    } else if (seed >= first + count) {
      break;
    }
    std::string how;
    std::string bytes = zipdiff::MakeCase(seed, &how);
    std::string why = zipdiff::JudgeCase(board, bytes, &f);
    if (!why.empty()) {
      std::string saved = findings + "/differential-" + std::to_string(seed) + ".zip";
      std::ofstream(saved, std::ios::binary) << bytes;
      f.findings.push_back("case " + std::to_string(seed) + " (" + how + "): " + why);
      std::printf("DISAGREES: case %llu (%s): %s\n  saved as %s\n",
                  static_cast<unsigned long long>(seed), how.c_str(), why.c_str(), saved.c_str());
    }
  }
  std::string rm = "rm -rf '" + std::string(pattern) + "'";
  if (std::system(rm.c_str()) != 0) std::printf("could not remove %s\n", pattern);
  std::printf(
      "zip differential: %llu archives tried, %llu passed the test, %llu stages judged by the "
      "seven readers, %zu disagreeing\n",
      static_cast<unsigned long long>(f.tried), static_cast<unsigned long long>(f.passed),
      static_cast<unsigned long long>(f.judged), f.findings.size());
  return f.findings.empty() ? 0 : 1;
}
