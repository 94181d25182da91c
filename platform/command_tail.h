// A DOS command tail split into the words a program's argv gets, as the DOS C run-time
// splits it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Splits a command tail into words as the DOS C run-time does: blanks and tabs separate;
// double quotes group and are dropped; in a run of backslashes right before a quote, 2n give n
// and the quote acts, 2n+1 give n and a literal quote; other backslashes are ordinary.
// `quoted` (optional) tells per word whether it held a double quote. `literal` (optional, one
// flag per character of `tail`) marks characters that an escape made literal: such a quote,
// blank or backslash is an ordinary character of its word.
std::vector<std::string> SplitCommandTail(std::string_view tail,
                                          std::vector<bool>* quoted = nullptr,
                                          const std::vector<bool>* literal = nullptr);

}  // namespace dos
