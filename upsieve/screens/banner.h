// The closing banner of a completed check: a sponsor box. How long it stays up and the stop
// after it are ShowClosingBanner's, among the stages.
#pragma once

#include <array>
#include <string_view>

namespace upsieve {

// The nine sponsor lines, each exactly 75 characters: the first four centred, the others
// starting after 7 blanks. The first is drawn in yellow.
extern const std::array<std::string_view, 9> kSponsorLines;

struct Console;

// Clears the screen (the background in force is black) and draws the box, rows 1 to 16, black
// on cyan; leaves black on black in force and the cursor at (1,17).
void DrawClosingBanner(Console& con);

}  // namespace upsieve
