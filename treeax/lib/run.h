// The state of one TREEAX run, shared by the helper library and the program: the DOS machine,
// the current search record, the program name, the totals and the standard streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dos.h"

namespace treeax {

// Where one standard stream of the program goes. Write receives finished bytes (line ends
// already CR LF); Flush pushes anything held back to its destination.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() {}
};

// A sink that keeps everything written, for tests.
class StringSink : public Sink {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Standard input as DOS service 07h sees it, plus the keyboard's type-ahead.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The next byte of standard input, 0..255; -1 when input has ended.
  virtual int ReadByte() = 0;
  // Drops keys typed ahead on a keyboard; leaves a redirected input untouched.
  virtual void ClearTypeAhead() = 0;
};

// Keys for tests: `typed_ahead` is what ClearTypeAhead drops, `input` what follows it.
class StringKeys : public KeySource {
 public:
  explicit StringKeys(std::string in = "", std::string ahead = "")
      : input(std::move(in)), typed_ahead(std::move(ahead)) {}
  int ReadByte() override {
    std::string& from = typed_ahead.empty() ? input : typed_ahead;
    if (from.empty()) return -1;
    auto byte = static_cast<unsigned char>(from.front());
    from.erase(0, 1);
    return byte;
  }
  void ClearTypeAhead() override { typed_ahead.clear(); }
  std::string input;
  std::string typed_ahead;
};

inline constexpr std::size_t kNameBuffer = 65;  // 64 characters and the zero byte
inline constexpr std::size_t kPgmBuffer = 9;    // 8 characters and the zero byte

struct TreeaxRun {
  TreeaxRun(dos::System& system, Sink& out_sink, Sink& err_sink, KeySource& key_source)
      : sys(system), out(out_sink), err(err_sink), keys(key_source) {}

  dos::System& sys;
  Sink& out;                // standard output: the removal's lines and totals
  Sink& err;                // standard error: everything before the removal, listing failures
  KeySource& keys;          // standard input
  dos::DTA* dta = nullptr;  // the search record that setdta made current
  char pgm[kPgmBuffer] = "treeax";
  // Wider than the 16 bits of the original so a large tree's totals never wrap.
  long totnumfiles = 0;
  long totnumdirs = 0;
};

// Writes `text` to standard output, each "\n" as CR LF (DOS text).
void put_out(TreeaxRun& run, std::string_view text);
// Writes `text` to standard error the same way, after pushing out pending standard output so
// the two streams interleave in the order they were written.
void put_err(TreeaxRun& run, std::string_view text);

}  // namespace treeax
