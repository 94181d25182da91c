// The configuration dialogue: six full-screen prompts that write "upsieve.CFG".
#pragma once

#include "upsieve/state/state.h"

namespace upsieve {

// Clears the screen to black and draws the two boxes of the prompt screens in rows 1 to 15;
// leaves black on light grey and the cursor at the start of row 16.
void DrawConfigFrame(Console& con);

// Asks for the six settings on six prompt screens, saves them with SaveConfig, shows
// " FILE UPDATED!!" on a black screen when the save succeeded, and stops the program with
// kExitNoCheck (no upload was checked). Never returns.
[[noreturn]] void RunConfiguration(Run& run);

}  // namespace upsieve
