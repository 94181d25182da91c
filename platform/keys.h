// The keys a terminal sends, as DOS delivers them: the bytes of a key press (a character, a
// UTF-8 sequence, an escape sequence of a function or cursor key) turned into one DOS key
// code. A pure function over bytes; the host terminal does the reading and the waiting.
#pragma once

#include <cstddef>
#include <string_view>

namespace dos {

// Key codes as DOS delivers them: 1..255 a character, 256 + scan code an extended key
// (kKeyF1 = 256 + 59 ...), kKeyEnd when input has ended.
inline constexpr int kKeyEnd = -1;
inline constexpr int kKeyExtended = 256;
inline constexpr int kKeyF1 = kKeyExtended + 59;
inline constexpr int kKeyUp = kKeyExtended + 72;
inline constexpr int kKeyLeft = kKeyExtended + 75;
inline constexpr int kKeyRight = kKeyExtended + 77;
inline constexpr int kKeyDown = kKeyExtended + 80;
inline constexpr int kKeyF10 = kKeyExtended + 68;  // F1..F10 are 59..68
inline constexpr int kKeyHome = kKeyExtended + 71;
inline constexpr int kKeyPageUp = kKeyExtended + 73;
inline constexpr int kKeyEndKey = kKeyExtended + 79;  // the End key (kKeyEnd is end of input)
inline constexpr int kKeyPageDown = kKeyExtended + 81;
inline constexpr int kKeyInsert = kKeyExtended + 82;
inline constexpr int kKeyDelete = kKeyExtended + 83;

// What the terminal knows beside the bytes.
struct KeyContext {
  // The terminal speaks UTF-8: bytes from 128 up start UTF-8 sequences, decoded to their code
  // page 437 codes; else each is the code page 437 character it is.
  bool utf8 = false;
  // The key before was a CR: a LF or NUL right after it (CR LF, a DOS text line end; CR NUL,
  // telnet's) belongs to that Enter.
  bool after_cr = false;
  // No more bytes are coming for now (the wait for the rest of a sequence is over, or input
  // ended): a sequence cut short is decided as it stands instead of waiting for more.
  bool complete = false;
};

struct DecodedKey {
  // kKey: `key` was pressed. kNone: the bytes are no key the PC has (a sequence of a key it
  // lacks, a character code page 437 lacks, a line end's second half); they are dropped.
  // kMore: the bytes begin a sequence; decode again with more bytes or with `complete`.
  enum class Kind { kKey, kNone, kMore };
  Kind kind = Kind::kMore;
  int key = 0;
  std::size_t used = 0;  // bytes taken from the front of the input (kKey, kNone)
};

// The key at the front of `bytes` (not empty). CR and LF are Enter (13), DEL is Backspace
// (8), a lone Esc is 27 once `complete` says nothing follows it; ESC [ and ESC O sequences
// (xterm's, VT220's, the Linux console's ESC [ [ A..E for F1..F5) are the extended keys, their
// modifiers dropped (Ctrl-Right is Right). Every other byte is its own key, 0 and 3 included
// (a 3 is Ctrl-C: the caller makes it the break).
DecodedKey DecodeKey(std::string_view bytes, const KeyContext& context);

}  // namespace dos
