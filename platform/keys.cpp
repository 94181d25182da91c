#include "platform/keys.h"

#include "platform/cp437.h"

namespace dos {
namespace {

using Kind = DecodedKey::Kind;

DecodedKey Key(int key, std::size_t used) {
  return {Kind::kKey, key, used};
}
DecodedKey NoKey(std::size_t used) {
  return {Kind::kNone, 0, used};
}
// The first `have` bytes begin a sequence and nothing more is there: wait for more, or, when
// nothing is coming, drop what is there.
DecodedKey CutShort(std::size_t have, bool complete) {
  return complete ? NoKey(have) : DecodedKey{};
}

int Byte(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// The final byte of ESC O x (and of ESC [ ... x), 0 for one of a key the PC has not.
int Ss3Key(int final) {
  switch (final) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'H':
      return kKeyHome;
    case 'F':
      return kKeyEndKey;
    case 'P':
      return kKeyF1;
    case 'Q':
      return kKeyF1 + 1;
    case 'R':
      return kKeyF1 + 2;
    case 'S':
      return kKeyF1 + 3;
    case 'M':
      return 13;  // keypad Enter
    default:
      return 0;
  }
}

// ESC [ n ~, by its first parameter.
int TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return kKeyHome;
    case 2:
      return kKeyInsert;
    case 3:
      return kKeyDelete;
    case 4:
    case 8:
      return kKeyEndKey;
    case 5:
      return kKeyPageUp;
    case 6:
      return kKeyPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return kKeyF1 + (n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return kKeyF1 + 5 + (n - 17);
    default:
      return 0;
  }
}

DecodedKey FoundKey(int key, std::size_t used) {
  return key != 0 ? Key(key, used) : NoKey(used);
}

// ESC [ parameters final, e.g. ESC [ A, ESC [ 1 ; 5 C, ESC [ 1 5 ~; and the Linux console's
// ESC [ [ A .. E for F1 to F5. `bytes` begins with ESC [.
DecodedKey DecodeCsi(std::string_view bytes, bool complete) {
  constexpr std::size_t kStart = 2;
  // A sequence whose final byte has not come within this many bytes is none: it is dropped
  // with one byte more.
  constexpr std::size_t kLongest = 16;
  if (bytes.size() <= kStart) return CutShort(bytes.size(), complete);
  if (bytes[kStart] == '[') {
    if (bytes.size() <= kStart + 1) return CutShort(bytes.size(), complete);
    const int f = Byte(bytes, kStart + 1);
    return FoundKey(f >= 'A' && f <= 'E' ? kKeyF1 + (f - 'A') : 0, kStart + 2);
  }
  int first = -1;  // the first parameter
  int value = -1;
  for (std::size_t i = kStart;; ++i) {
    if (i >= bytes.size()) return CutShort(bytes.size(), complete);
    if (i == kStart + kLongest) return NoKey(i + 1);
    const int b = Byte(bytes, i);
    if (b >= '0' && b <= '9') {
      value = (value < 0 ? 0 : value * 10) + (b - '0');
      if (value > 9999) value = 9999;
    } else if (b == ';') {
      if (first < 0) first = value < 0 ? 0 : value;
      value = -1;
    } else if (b >= 0x20 && b <= 0x3f) {
      // other parameter and intermediate bytes
    } else if (b >= 0x40 && b <= 0x7e) {
      if (first < 0) first = value;
      return FoundKey(b == '~' ? TildeKey(first) : Ss3Key(b == 'M' ? 0 : b), i + 1);
    } else {
      return NoKey(i + 1);  // no byte of a sequence: dropped with it
    }
  }
}

// After an Esc: a function or cursor key sequence, or the Esc key itself (the byte after it,
// starting no sequence, is the next key).
DecodedKey DecodeEscape(std::string_view bytes, bool complete) {
  if (bytes.size() < 2) return complete ? Key(27, 1) : DecodedKey{};
  if (bytes[1] == '[') return DecodeCsi(bytes, complete);
  if (bytes[1] == 'O') {
    if (bytes.size() < 3) return CutShort(bytes.size(), complete);
    return FoundKey(Ss3Key(Byte(bytes, 2)), 3);
  }
  return Key(27, 1);
}

// A UTF-8 sequence: the code page 437 code of its character. A byte that cannot continue the
// sequence is not part of it.
DecodedKey DecodeUtf8Key(std::string_view bytes, bool complete) {
  const std::size_t length = Utf8Length(static_cast<unsigned char>(bytes[0]));
  if (length < 2) return NoKey(1);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return CutShort(bytes.size(), complete);
    if ((Byte(bytes, i) & 0xC0) != 0x80) return NoKey(i);
  }
  const char32_t cp = DecodeUtf8(bytes.substr(0, length));
  return FoundKey(cp == kNotUtf8 ? 0 : Cp437FromUnicode(cp), length);
}

}  // namespace

DecodedKey DecodeKey(std::string_view bytes, const KeyContext& context) {
  const int b = Byte(bytes, 0);
  // CR LF (a DOS text line) and CR NUL (telnet) are one Enter.
  if (context.after_cr && (b == '\n' || b == 0)) return NoKey(1);
  switch (b) {
    case '\r':
    case '\n':  // a Unix text line end is Enter
      return Key(13, 1);
    case 127:
      return Key(8, 1);  // the Backspace key of most terminals sends DEL
    case 27:
      return DecodeEscape(bytes, context.complete);
    default:
      if (b >= 0x80 && context.utf8) return DecodeUtf8Key(bytes, context.complete);
      return Key(b, 1);
  }
}

}  // namespace dos
