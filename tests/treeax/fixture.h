// A DOS machine over a fresh temporary directory that is drive D:, with captured streams, for
// running TREEAX's routines and whole runs in-process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/testutil.h"
#include "treeax/lib/run.h"
#include "treeax/treeax.h"

namespace treeax_test {

// "\n" line ends as TREEAX writes them: CR LF.
inline std::string Dos(std::string text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

inline const std::string kIdLine =
    "TREEAX-Directory Delete, Version 1.1, Copyright (c) 1988 RDK\r\n";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class Machine {
 public:
  // `cwd` is the host directory below drive D:'s root ("a/b", "" for the root) that is current.
  explicit Machine(const std::string& cwd = "") : cwd_(cwd) {
    if (!cwd.empty()) testutil::MakeDirs(tmp / cwd);
    Boot();
  }

  // Maps one more drive letter to the host directory `relative` below D:'s root ("" for the
  // root itself) and starts the machine afresh.
  void AddDrive(char letter, const std::string& relative) {
    drives_ += std::string(";") + letter + "=" + (relative.empty() ? tmp.path() : tmp / relative);
    Boot();
  }

  std::string Host(const std::string& relative) const { return tmp / relative; }
  void File(const std::string& relative, const std::string& data = "x") {
    testutil::WriteFile(tmp / relative, data);
  }
  void Dir(const std::string& relative) { testutil::MakeDirs(tmp / relative); }
  bool Exists(const std::string& relative) const { return testutil::Exists(tmp / relative); }

  // Runs TREEAX with `args` (program name first) and `input` on standard input; `typed_ahead`
  // stands for keys pressed before the question.
  Outcome Run(std::vector<std::string> args, const std::string& input = "",
              const std::string& typed_ahead = "") {
    treeax::StringSink out, err;
    treeax::StringKeys keys(input, typed_ahead);
    treeax::TreeaxRun run(sys, out, err, keys);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int code = treeax::treeax_main(run, static_cast<int>(args.size()), argv.data());
    return {code, out.text, err.text};
  }

  testutil::TempDir tmp;
  dos::System sys;

 private:
  void Boot() { sys = dos::MakeSystem(drives_, cwd_.empty() ? tmp.path() : tmp / cwd_); }

  std::string cwd_;
  std::string drives_ = "D=" + tmp.path();
};

}  // namespace treeax_test
