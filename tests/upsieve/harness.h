// A whole UPSIEVE run in-process: a real temporary directory as drive D: (also the current
// directory), a fake terminal and clock, and a process starter that records command texts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/halt.h"
#include "platform/terminal.h"
#include "tests/support/testutil.h"
#include "upsieve/process/commands.h"
#include "upsieve/run/run.h"
#include "upsieve/screens/console.h"

namespace upsieve_test {

// Records every start; prints `output` through the output channel and ends with exit code 0.
class RecordingStarter : public dos::ProcessStarter {
 public:
  int Start(const std::string& program, const std::vector<std::string>& args,
            const dos::ExecOptions& options, dos::ExecResult* result) override {
    *result = {};
    // The set-up check's question to the scanner, before the check's own commands: counted
    // apart, and answered "ready" unless a test says otherwise.
    if (!args.empty() && args.front() == upsieve::kScanReadyCommand) {
      ++ready_probes;
      if (options.output && !ready_output.empty()) options.output(ready_output);
      result->exit_status = static_cast<std::uint16_t>(ready_exit_code);
      return 0;
    }
    programs.push_back(program);
    commands.push_back(args.empty() ? std::string() : args.front());
    if (options.output && !output.empty()) options.output(output);
    ++finished;
    *result = {};
    return 0;
  }
  std::vector<std::string> programs;
  std::vector<std::string> commands;
  std::string output;
  int finished = 0;  // starts that ran to their end
  int ready_probes = 0;
  int ready_exit_code = 0;
  std::string ready_output;
};

// A fake terminal that can record the console model at every key read, so a test sees each
// screen as it stood while the program waited for a key.
class SnapshotTerminal : public dos::FakeTerminal {
 public:
  struct Snapshot {
    decltype(upsieve::Console::cells) cells;
    int column;
    int row;
  };
  int ReadKey() override {
    if (watched) snapshots.push_back({watched->cells, watched->column, watched->row});
    return FakeTerminal::ReadKey();
  }
  const upsieve::Console* watched = nullptr;
  std::vector<Snapshot> snapshots;
};

struct Harness {
  Harness() : sys(dos::MakeSystem("D=" + dir.path(), dir.path())), comspec(dir / "doscmd") {
    sys.clock = &clock;
    sys.starter = &starter;
    upsieve::InitConsole(con, term, clock);
    testutil::WriteFile(comspec, "");
    chmod(comspec.c_str(), 0755);
    setenv("COMSPEC", comspec.c_str(), 1);
    // The outside programs a check's set-up needs, found on PATH as the interpreter finds them.
    for (const char* program : {"pkunzip", "pkzip", "scan", "slmail", "treeax", "validate"}) {
      testutil::WriteFile(tools / program, "");
      chmod((tools / program).c_str(), 0755);
    }
    setenv("PATH", tools.path().c_str(), 1);
  }

  // A run with these command-line words; the previous one is replaced.
  upsieve::Run& NewRun(std::vector<std::string> words = {"GUEST"}) {
    run.emplace(sys, con, std::move(words));
    return *run;
  }
  // The whole program on these words; the exit code.
  int RunProgram(std::vector<std::string> words) { return upsieve::RunProgram(NewRun(words)); }

  // Characters of one screen row (1-based), as code page 437 bytes.
  std::string Row(int row) const {
    std::string s;
    for (const upsieve::Cell& c : con.cells[row - 1]) s.push_back(static_cast<char>(c.ch));
    return s;
  }

  testutil::TempDir dir;
  testutil::TempDir tools;
  dos::System sys;
  dos::FakeClock clock;
  SnapshotTerminal term;
  RecordingStarter starter;
  upsieve::Console con;
  std::string comspec;
  std::optional<upsieve::Run> run;
};

// `text` padded with blanks to a full screen row.
inline std::string Padded(std::string text) {
  text.resize(upsieve::kScreenColumns, ' ');
  return text;
}

// Runs `body` and returns the exit code it stops with, or -1 when it returns.
template <typename F>
int StopCode(F&& body) {
  try {
    body();
  } catch (const dos::ProgramHalt& halt) {
    return halt.exit_code;
  }
  return -1;
}

}  // namespace upsieve_test
