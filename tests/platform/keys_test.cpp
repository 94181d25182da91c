// The key decoder on bytes alone: what each key's bytes give, sequences cut short, and what
// is dropped, without a terminal.
#include "platform/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dos::DecodedKey;

// The keys that `bytes` give when they arrive at once and nothing follows, as the host
// terminal reads them (a sequence still open at the end is decided as it stands).
std::vector<int> Keys(std::string_view bytes, bool utf8) {
  std::vector<int> keys;
  bool after_cr = false;
  while (!bytes.empty()) {
    dos::KeyContext context{.utf8 = utf8, .after_cr = after_cr, .complete = false};
    DecodedKey d = dos::DecodeKey(bytes, context);
    if (d.kind == DecodedKey::Kind::kMore) {
      context.complete = true;
      d = dos::DecodeKey(bytes, context);
    }
    EXPECT_NE(d.kind, DecodedKey::Kind::kMore);
    EXPECT_GE(d.used, 1u);
    if (d.kind == DecodedKey::Kind::kMore || d.used == 0) break;
    after_cr = d.kind == DecodedKey::Kind::kKey && bytes.front() == '\r';
    if (d.kind == DecodedKey::Kind::kKey) keys.push_back(d.key);
    bytes.remove_prefix(std::min(d.used, bytes.size()));
  }
  return keys;
}

struct Case {
  const char* what;
  std::string bytes;
  bool utf8;
  std::vector<int> keys;
};

TEST(KeyDecoder, BytesToKeys) {
  const std::string esc = "\x1b";
  const Case cases[] = {
      {"a character", "aZ", false, {'a', 'Z'}},
      {"NUL and Ctrl-C are keys", std::string("\0\x03", 2), false, {0, 3}},
      {"CR LF is one Enter", "\r\n", false, {13}},
      {"CR NUL is one Enter", std::string("\r\0", 2), false, {13}},
      {"LF alone is Enter", "\n\n", false, {13, 13}},
      {"CR CR is two", "\r\r\n", false, {13, 13}},
      {"only the first LF after CR", "\r\n\n", false, {13, 13}},
      {"DEL is Backspace", "\x7f", false, {8}},
      {"a lone Esc", esc, false, {27}},
      {"Esc then a letter", esc + "x", false, {27, 'x'}},
      {"Esc Esc", esc + esc, false, {27, 27}},
      {"cursor keys",
       esc + "[A" + esc + "[B" + esc + "OC" + esc + "OD",
       false,
       {dos::kKeyUp, dos::kKeyDown, dos::kKeyRight, dos::kKeyLeft}},
      {"Home and End",
       esc + "[H" + esc + "OF" + esc + "[1~" + esc + "[4~",
       false,
       {dos::kKeyHome, dos::kKeyEndKey, dos::kKeyHome, dos::kKeyEndKey}},
      {"a modifier is dropped", esc + "[1;5C", false, {dos::kKeyRight}},
      {"tilde keys",
       esc + "[2~" + esc + "[3~" + esc + "[5~" + esc + "[6~",
       false,
       {dos::kKeyInsert, dos::kKeyDelete, dos::kKeyPageUp, dos::kKeyPageDown}},
      {"F1 to F4 by SS3", esc + "OP" + esc + "OS", false, {dos::kKeyF1, dos::kKeyF1 + 3}},
      {"F5 and F10 by number", esc + "[15~" + esc + "[21~", false, {dos::kKeyF1 + 4, dos::kKeyF10}},
      {"the Linux console's F1 and F5",
       esc + "[[A" + esc + "[[E",
       false,
       {dos::kKeyF1, dos::kKeyF1 + 4}},
      {"keypad Enter", esc + "OM", false, {13}},
      {"keys the PC has not",
       esc + "[24~" + esc + "[[Z" + esc + "Ox" + esc + "[M" + "k",
       false,
       {'k'}},
      {"a sequence cut short", esc + "[1", false, {}},
      {"SS3 cut short", esc + "O", false, {}},
      {"a control byte ends a sequence and goes with it", esc + "[1\rb", false, {'b'}},
      {"sixteen bytes and no final: one byte more goes too",
       esc + "[" + std::string(16, '1') + "Ax",
       false,
       {'x'}},
      {"code page 437 bytes as they are", "\x82\xff", false, {0x82, 0xff}},
      {"UTF-8 to code page 437", "\xc3\xa9\xe2\x95\x90", true, {0x82, 0xcd}},
      {"no code page 437 character",
       "\xe2\x82\xac"
       "a",
       true,
       {'a'}},
      {"a broken sequence keeps the byte that broke it",
       "\xc3"
       "a",
       true,
       {'a'}},
      {"a byte that starts no UTF-8",
       "\xff\xc0\x80"
       "b",
       true,
       {'b'}},
      {"UTF-8 cut short", "\xe2\x95", true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(c.bytes, c.utf8), c.keys) << c.what;
}

TEST(KeyDecoder, WaitsForTheRestOfASequence) {
  const dos::KeyContext waiting{};
  for (std::string_view prefix : {"\x1b", "\x1b[", "\x1b[1;", "\x1bO", "\x1b[["}) {
    EXPECT_EQ(dos::DecodeKey(prefix, waiting).kind, DecodedKey::Kind::kMore) << prefix;
  }
  const dos::KeyContext utf8{.utf8 = true};
  EXPECT_EQ(dos::DecodeKey("\xe2\x95", utf8).kind, DecodedKey::Kind::kMore);
  // What follows a whole key is left for the next.
  DecodedKey d = dos::DecodeKey("\x1b[Ax", waiting);
  EXPECT_EQ(d.kind, DecodedKey::Kind::kKey);
  EXPECT_EQ(d.key, dos::kKeyUp);
  EXPECT_EQ(d.used, 3u);
  d = dos::DecodeKey("\x1bx", waiting);
  EXPECT_EQ(d.key, 27);
  EXPECT_EQ(d.used, 1u);
}

}  // namespace
