// Code page 437 and UTF-8: the one codec of the system, for the terminal, the screens, zip
// member names and mail bodies. Code page 437 is the PC's own charset; the host's names and
// programs speak UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dos {

// Utf8Length: the length (2 to 4) of the character that `lead` starts, 1 for a byte that
// starts none. DecodeUtf8: the Unicode character of one whole sequence, kNotUtf8 for bytes
// that are none (cut short, overlong, a surrogate, past U+10FFFF).
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;
std::size_t Utf8Length(unsigned char lead);
char32_t DecodeUtf8(std::string_view bytes);

// True when all of `text` is UTF-8 by DecodeUtf8's rule (ASCII is; an empty text is).
bool IsUtf8(std::string_view text);

// The code page 437 code (128 to 255) of a Unicode character, 0 when that half of code page
// 437 has none (ASCII and the control glyphs are typed as themselves, never through this).
unsigned char Cp437FromUnicode(char32_t cp);

// Code page 437 byte to its Unicode character, UTF-8 encoded (control codes 1..31 and 127 as
// the PC draws them, e.g. 4 is "♦").
std::string Cp437ToUtf8(unsigned char byte);

// Code page 437 text as UTF-8: bytes below 128 (controls too) as they are, the upper half as
// their characters.
std::string Cp437TextToUtf8(std::string_view text);

}  // namespace dos
