// Command tails split into words by the DOS C run-time's rules.
#include "platform/command_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitCommandTail, FollowsTheDosRunTimeRules) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
    std::vector<bool> quoted;
  } cases[] = {
      {"", {}, {}},
      {"  \t ", {}, {}},
      {"upsieve", {"upsieve"}, {false}},
      {" a  b\tc ", {"a", "b", "c"}, {false, false, false}},
      {"-t ROBIN VALE -f", {"-t", "ROBIN", "VALE", "-f"}, {false, false, false, false}},
      {"\"two words\" x", {"two words", "x"}, {true, false}},
      {"a\"b c\"d", {"ab cd"}, {true}},
      {"\"\"", {""}, {true}},
      {"C:\\BBS\\upsieve\\*.*", {"C:\\BBS\\upsieve\\*.*"}, {false}},
      {"a\\\\b", {"a\\\\b"}, {false}},               // backslashes not before a quote stay
      {"a\\\"b", {"a\"b"}, {true}},                  // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}, {true}},          // 2: one backslash, the quote groups
      {"a\\\\\\\"b", {"a\\\"b"}, {true}},            // 3: one backslash and a literal quote
      {"\"a\\\\\" b", {"a\\", "b"}, {true, false}},  // quote closed after 2 backslashes
      {"\"open ended", {"open ended"}, {true}},
  };
  for (const Case& c : cases) {
    std::vector<bool> quoted;
    EXPECT_EQ(dos::SplitCommandTail(c.tail, &quoted), c.words) << c.tail;
    EXPECT_EQ(quoted, c.quoted) << c.tail;
  }
}

}  // namespace
