// A whole upload check in-process: a real temporary board (drive D:, the board in D:\BBS), a
// fake BBS console service on the emulated vector table, a clock that records every pause and
// a process starter that records every command with the vectors in force when it started and
// answers as a test tells it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/vectors.h"
#include "tests/upsieve/harness.h"
#include "upsieve/process/command.h"
#include "upsieve/process/commands.h"

namespace upsieve_test {

inline constexpr dos::FarPtr kBbsBlock{0x0100, 0x0020};
inline constexpr dos::FarPtr kBiosVideo{0xC000, 0x0100};
inline constexpr dos::FarPtr kBbsVideo{0x1234, 0x5678};
inline constexpr dos::FarPtr kOwnCtrlBreak{0x2000, 0x0023};  // ours, not the start-up one

// How the starter answers a command whose text contains `match`.
struct Answer {
  Answer(std::string text, int start_error = 0, int code = 0, int io = 0,
         std::function<void()> does = {})
      : match(std::move(text)),
        dos_error(start_error),
        exit_code(code),
        io_status(io),
        effect(std::move(does)) {}
  std::string match;
  int dos_error = 0;             // non-zero: the start fails with this DOS error
  int exit_code = 0;             // the interpreter's exit code (passed on from the program)
  int io_status = 0;             // set as the program's own I/O status during the start
  std::function<void()> effect;  // what the command does on the disk
};

// One start as the starter saw it: "B" when the BBS's video vector was installed, "S" when
// the start-up vectors were, then the command text.
struct Started {
  std::string trace;
  std::string command;
  decltype(upsieve::Console::cells) screen;
};

class ScriptedStarter : public dos::ProcessStarter {
 public:
  int Start(const std::string&, const std::vector<std::string>& args, const dos::ExecOptions&,
            dos::ExecResult* result) override {
    std::string command = args.empty() ? std::string() : args.front();
    *result = {};
    // The set-up check's question to the scanner, before the check's own commands: counted
    // here, and answered "ready" unless a test says otherwise.
    if (command == upsieve::kScanReadyCommand) {
      ++ready_probes;
      result->exit_status = static_cast<std::uint16_t>(ready_exit_code);
      return 0;
    }
    bool bbs = dos::GetVector(*sys, 0x10) == kBbsVideo;
    bool startup = dos::GetVector(*sys, 0x23) != kOwnCtrlBreak;
    starts.push_back({std::string(bbs ? "B" : "-") + (startup ? "S" : "-") + " " + command, command,
                      con->cells});
    for (const Answer& a : answers) {
      if (command.find(a.match) == std::string::npos) continue;
      if (a.effect) a.effect();
      if (a.io_status != 0) sys->io_status = a.io_status;
      if (a.dos_error != 0) return a.dos_error;
      result->exit_status = static_cast<std::uint16_t>(a.exit_code);
      break;
    }
    return 0;
  }
  std::vector<std::string> Traces() const {
    std::vector<std::string> out;
    for (const Started& s : starts) out.push_back(s.trace);
    return out;
  }
  dos::System* sys = nullptr;
  const upsieve::Console* con = nullptr;
  std::vector<Answer> answers;
  std::vector<Started> starts;
  int ready_probes = 0;
  int ready_exit_code = 0;
};

// Records each pause with the screen as it stood when the pause began.
class PauseClock : public dos::Clock {
 public:
  void SleepMs(std::uint32_t ms) override {
    now_ += ms;
    pauses.push_back(ms);
    screens.push_back(con->cells);
    cursors.push_back({con->column, con->row});
  }
  std::uint64_t NowMs() override { return now_; }
  const upsieve::Console* con = nullptr;
  std::vector<std::uint32_t> pauses;
  std::vector<decltype(upsieve::Console::cells)> screens;
  std::vector<std::pair<int, int>> cursors;

 private:
  std::uint64_t now_ = 0;
};

struct CheckSettings {
  std::string BbsDirectory = "D:\\BBS";
  std::string CommentFile = "D:\\BBS\\AD.TXT";
  std::string BadFileList = "D:\\BBS\\BAD.LST";
  std::string InsertFile = "D:\\BBS\\BBSAD.TXT";
  std::string AccessDropLevel = "10";
  std::string SysopMailbox = "SYSOP";
};

struct CheckHarness : Harness {
  CheckHarness() {
    scripted.sys = &sys;
    scripted.con = &con;
    sys.starter = &scripted;
    pauses.con = &con;
    sys.clock = &pauses;
    con.clock = &pauses;
    // The BBS: signature, the block with its exchange switch on and its own video vector.
    dos::SetVector(sys, 0x79, {0x0000, 0x736C});
    dos::SetInterruptHandler(sys, 0x7E, [](dos::Regs& r) {
      if (r.ax == 0x00C7 && r.cx == 0) {
        r.cx = 0x736C;
        r.ax = kBbsBlock.segment;
        r.bx = kBbsBlock.offset;
      }
    });
    std::uint8_t* block = dos::FarMemory(sys, kBbsBlock, 0x70);
    block[0x0A] = 1;
    block[0x53] = kBbsVideo.offset & 0xFF;
    block[0x54] = kBbsVideo.offset >> 8;
    block[0x55] = kBbsVideo.segment & 0xFF;
    block[0x56] = kBbsVideo.segment >> 8;
    dos::SetVector(sys, 0x10, kBiosVideo);
    // The program's own Ctrl-Break handler, so an exchange of the start-up vectors shows.
    dos::SetVector(sys, 0x23, kOwnCtrlBreak);
  }

  // The board D:\BBS, the check's current directory, as a BBS starts it.
  void Configure(const CheckSettings& s) {
    testutil::MakeDirs(board() + "/uploads.bbs");
    testutil::WriteFile(board() + "/upsieve.CFG", s.BbsDirectory + "\r\n" + s.CommentFile + "\r\n" +
                                                      s.BadFileList + "\r\n" + s.InsertFile +
                                                      "\r\n" + s.AccessDropLevel + "\r\n" +
                                                      s.SysopMailbox + "\r\n");
    testutil::WriteFile(board() + "/users.lst", "SYSOP 100\r\nGUEST 20\r\n");
    dos::ChangeDirectory(sys, "D:\\BBS");
    // The sysop's files the settings name, so the set-up passes its check.
    for (const std::string* file : {&s.CommentFile, &s.BadFileList, &s.InsertFile}) {
      std::string host;
      if (*file != "NONE" && dos::ResolvePath(sys, *file, &host) == dos::kOk)
        testutil::WriteFile(host, "sysop's file\r\n");
    }
  }
  void Upload(const std::string& name) {
    testutil::WriteFile(dir / "BBS/uploads.bbs/" + name, "x");
  }
  // The board's host directory.
  std::string board() const { return dir / "BBS"; }

  // The whole program for the uploader GUEST (or `words`); the exit code.
  int Check(std::vector<std::string> words = {"GUEST"}) { return RunProgram(std::move(words)); }

  // The characters of a row of a saved screen.
  static std::string RowOf(const decltype(upsieve::Console::cells)& screen, int row) {
    std::string s;
    for (const upsieve::Cell& c : screen[row - 1]) s.push_back(static_cast<char>(c.ch));
    return s;
  }

  ScriptedStarter scripted;
  PauseClock pauses;
};

}  // namespace upsieve_test
