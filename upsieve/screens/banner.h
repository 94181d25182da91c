// The closing banner of a completed check: a sponsor box shown for ten seconds.
#pragma once

#include <array>
#include <string_view>

#include "upsieve/run/state.h"

namespace upsieve {

// The nine sponsor lines, each exactly 75 characters: the first four centred, the others
// starting after 7 blanks. The first is drawn in yellow.
extern const std::array<std::string_view, 9> kSponsorLines;

// Clears the screen, draws the box (rows 1 to 16, black on cyan), waits ten seconds and stops
// the program with exit code 0.
[[noreturn]] void ShowClosingBanner(Run& run);

}  // namespace upsieve
