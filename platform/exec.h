// Starting a child program, the DOS way: the start leaves a DOS error status (0, or 2 not
// found, 5 access denied, 8 not enough memory) and the child's exit status (low byte the exit
// code, high byte how it ended: 0 normal, 1 Ctrl-C, 2 critical error, 3 resident).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

struct System;
class File;

enum ExitKind : std::uint8_t {
  kExitNormal = 0,
  kExitCtrlC = 1,     // ended by SIGINT
  kExitCritical = 2,  // ended by any other signal
  kExitResident = 3,  // never produced on this host
};

struct ExecOptions {
  // Redirections of the child's standard streams; null inherits the parent's.
  File* stdin_file = nullptr;
  File* stdout_file = nullptr;
  File* stderr_file = nullptr;
  // When set (and the stream is not redirected above), the child's standard output and error
  // go into a pipe whose bytes are handed here as they arrive, so a parent that owns the screen
  // can draw them at its cursor.
  std::function<void(std::string_view)> output;
  // kShared: the child runs in this program's process group, and the terminal's signals
  // reach it as they reach this program. kOwn: it runs in a process group of its own; while it
  // runs, an interrupt, termination, hang-up or quit signal that would end this program is
  // passed on to the group, and a child that takes over this program's terminal (as any
  // standard stream) while this program holds its foreground gets the foreground, so it may
  // read it.
  enum class Group { kShared, kOwn };
  Group group = Group::kShared;
  // Above 0: a child still running after this many seconds is killed (SIGKILL), with its
  // group when it has one of its own; ExecResult::timed_out then tells so. 0: no bound.
  int bound_seconds = 0;
};

// How a started child ended.
struct ExecResult {
  std::uint16_t exit_status = 0;  // low byte the exit code, high byte how it ended (ExitKind)
  bool timed_out = false;         // killed at its bound; exit_status is the killed child's
};

// The seam for starting processes. `program` is a host path; `args` are argv[1..].
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts the program and waits for it. Returns the DOS error of the start (0 when it ran);
  // on 0, *result tells how the child ended.
  virtual int Start(const std::string& program, const std::vector<std::string>& args,
                    const ExecOptions& options, ExecResult* result) = 0;
};

// The real starter. Every child dies with this program (the parent-death signal, SIGKILL),
// and no process outlives the child: this program is a child subreaper, and whatever the
// child leaves running when it ends or is killed (in any group or session) is killed and
// reaped before Start returns. Children this program had before the start are left alone.
ProcessStarter& HostProcessStarter();

// Every child started from now on keeps `fd` open as its descriptor 3, for as long as it
// lives: a lock this program holds is then not let go while a child of it still runs, even
// when this program is killed. -1 stops it.
void ShareWithChildren(int fd);

// For a program that starts others (the command interpreter): when its parent ends, it kills
// the child it runs and everything that child started, and ends, writing nothing more. Call
// once at start.
void EndWithParent();

// Starts `program` (a DOS path, or a host path beginning with "/") with `args`, through
// sys.starter, and leaves sys.dos_error, sys.exit_status and sys.timed_out. A DOS program
// path over kMaxProgramPath fails with kErrNameTooLong (never cut); a host path is taken
// whole, since the DOS limit does not concern it. Returns sys.dos_error.
int Exec(System& sys, std::string_view program, const std::vector<std::string>& args,
         const ExecOptions& options = {});

// Starts `program` with a DOS command tail, handed to the child whole as its one argument
// (none when the tail is empty), blanks included. A tail over kMaxTail fails with
// kErrNameTooLong and nothing runs: a command is never run cut short.
int ExecWithTail(System& sys, std::string_view program, std::string_view tail,
                 const ExecOptions& options = {});

// Looks for an executable named `name` (no directory part) without regard to case in the
// current directory, then in each directory of PATH. Returns the host path or "".
std::string FindProgram(System& sys, std::string_view name);

// Whether Exec could start `program` (named as Exec takes it): 0 when it names an executable
// regular file, else the DOS error of the start (kErrFileNotFound, kErrAccessDenied for a
// directory or a file without execute permission, kErrNameTooLong).
int CheckProgram(System& sys, std::string_view program);

}  // namespace dos
