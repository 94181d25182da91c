// doscmd: the command interpreter that COMSPEC names. It runs one command line ("/c LINE"):
// the built-ins md, copy and echo, the redirections >, >> and < (with the device nul), the
// escape character ^, and any other first word as an outside program found in the current
// directory or on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {
struct System;
class File;
}  // namespace dos

namespace doscmd {

// One output stream of the interpreter: the program's own, a redirection, or (in tests) a
// capture. Built-ins write only through this.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`; returns 0 or a DOS error.
  virtual int Write(std::string_view bytes) = 0;
  // The open file behind the stream, handed to a child as its own; null when there is none.
  virtual dos::File* file() { return nullptr; }
  // True when a child simply inherits the stream from this program.
  virtual bool inherited() const { return false; }
};

// Writes into an open file (a redirection).
class FileOutput : public Output {
 public:
  explicit FileOutput(dos::File& file) : file_(file) {}
  int Write(std::string_view bytes) override;
  dos::File* file() override { return &file_; }

 private:
  dos::File& file_;
};

// Collects everything written (tests).
class StringOutput : public Output {
 public:
  int Write(std::string_view bytes) override {
    text.append(bytes);
    return 0;
  }
  std::string text;
};

// The streams a command runs with. `in` is a redirected standard input (null: inherited).
struct Streams {
  Output* out = nullptr;
  Output* err = nullptr;
  dos::File* in = nullptr;
};

// Where a redirection sends a stream.
struct Redirection {
  enum Kind { kInput, kOutput, kAppend } kind;
  std::string target;  // as written, escapes applied
};

// A command line taken apart: the command with every redirection taken out and the escapes
// applied, and the redirections in the order written. `error` is set (a message for the user)
// when the line cannot be run at all: a redirection without a name, or a pipe.
struct ParsedLine {
  std::string command;
  // One flag per character of `command`: true where an escape made the character literal, so
  // splitting the arguments keeps it as it is (an escaped quote never groups).
  std::vector<bool> literal;
  std::vector<Redirection> redirections;
  std::string error;
};

// Takes a line apart. ^ makes the next character literal (a ^ at the very end is dropped);
// an unescaped > >> or < starts a redirection whose name follows, with or without blanks
// before it, up to the next blank, tab, < > or |.
ParsedLine ParseLine(std::string_view line);

// The bound on an outside program's run, in seconds, from the UPSIEVE_COMMAND_TIMEOUT
// setting: whole seconds (0 switches the bound off); empty or anything else gives the default.
inline constexpr int kDefaultCommandTimeout = 600;
int CommandTimeoutSeconds(std::string_view setting);

// The exit code of a line whose outside program ran past the bound and was ended.
inline constexpr int kExitTimedOut = 124;
// The interpreter's own failures, kept apart from every code a program passes on (a scanner's 1
// is a virus found): a line that could not be run (it could not be parsed, a redirection could
// not be opened, the program could not be started, or its redirected output could not be
// written whole), and an unknown command.
inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;

// Runs one command line with the given streams: opens its redirections (inputs first, so a
// missing input truncates nothing), then the built-in or outside program. Returns the exit
// code: the command's own, an outside program's passed on, kExitTimedOut for a program that
// ran past the bound (it is ended with everything it started), or kExitCannotRun and
// kExitNotFound for the interpreter's own failures.
int RunLine(dos::System& sys, std::string_view line, const Streams& streams);

// The whole program: `args` are argv[1..]. "/c LINE" runs LINE, taken verbatim when it comes
// as one argument ("/c echo x  " or "/c" then "echo x  ") and joined with single blanks when
// it comes as several words. "--help" (or "/?") describes the program on `out`; anything else
// gets a usage line on `err` and exit code 1.
int DoscmdMain(dos::System& sys, const std::vector<std::string>& args, const Streams& streams);

}  // namespace doscmd
