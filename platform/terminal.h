// The host terminal: the seam between the text console and standard input and output.
// The host implementation puts a terminal standard input into raw mode with the signal keys
// off as soon as it opens (restored on every exit, fatal signals included), and turns SIGINT
// and a typed Ctrl-C into a pending break.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"

namespace dos {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Queues bytes for standard output; Flush sends them.
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
  // Blocks for the next key; escape sequences of function and cursor keys come back as
  // extended keys. kKeyEnd at the end of input. The host terminal delivers the Enter key as
  // 13 whatever the line end (CR, LF or CR LF), DEL as Backspace (8), and returns 3 when a
  // Ctrl-C interrupts the wait (the break itself is then pending for TakeBreak).
  virtual int ReadKey() = 0;
  // True when a key can be read without waiting (only ever true for a real terminal).
  virtual bool KeyWaiting() = 0;
  // Ctrl-C: true once a break has been seen and not yet taken.
  virtual bool TakeBreak() = 0;
  // True when the terminal speaks UTF-8 (see CharsetIsUtf8): output is rendered as UTF-8 and
  // typed characters are decoded to their code page 437 codes; else code page 437 bytes both
  // ways.
  virtual bool utf8() const = 0;
  // From now on the line cannot stop the program: what the caller types is read and dropped
  // (a Ctrl-C among it is no break), and the line going (a hang-up or termination signal, the
  // end of its input, output that can no longer be written) only drops the output from then
  // on; the children started from then on are not stopped by those signals either. Only an
  // interrupt signal (SIGINT, the sysop's) is a pending break. A signal that was ignored when
  // the program started stays ignored.
  virtual void HoldLine() = 0;
  // True once the held line has gone: nothing more reaches the caller, and nobody is left to
  // wait for.
  virtual bool LineGone() = 0;
};

// The process's own terminal on standard input and output. Only one exists at a time: nullptr
// while another is open.
std::unique_ptr<Terminal> OpenHostTerminal();

// A descriptor that becomes readable when the host terminal's held line goes, -1 while no
// line is held: the host clock's pauses end there.
int HeldLineGoneDescriptor();

// An in-memory terminal for tests: keys from a queue, output collected.
class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(bool utf8 = true) : utf8_(utf8) {}
  void Write(std::string_view bytes) override { output_.append(bytes); }
  void Flush() override {}
  int ReadKey() override {
    if (next_ >= keys_.size()) return kKeyEnd;
    return keys_[next_++];
  }
  bool KeyWaiting() override { return next_ < keys_.size(); }
  bool TakeBreak() override {
    bool b = break_;
    break_ = false;
    return b;
  }
  bool utf8() const override { return utf8_; }
  void HoldLine() override { held_ = true; }
  bool LineGone() override { return gone_; }

  void Type(std::string_view text) {
    for (unsigned char c : text) keys_.push_back(c);
  }
  void Key(int code) { keys_.push_back(code); }
  void Break() { break_ = true; }
  void HangUp() { gone_ = true; }
  const std::string& output() const { return output_; }
  bool held() const { return held_; }
  void ClearOutput() { output_.clear(); }

 private:
  bool utf8_;
  std::vector<int> keys_;
  std::size_t next_ = 0;
  bool break_ = false;
  bool held_ = false;
  bool gone_ = false;
  std::string output_;
};

// The charset of the terminal: UPSIEVE_CHARSET "cp437" or "utf8" (any case; "utf-8" too).
// Under a BBS the caller's terminal is often code page 437 while the door's locale is UTF-8,
// so the setting wins; unset or any other value follows the locale (`locale_utf8`).
bool CharsetIsUtf8(std::string_view setting, bool locale_utf8);

}  // namespace dos
