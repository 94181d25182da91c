// The configuration file "upsieve.CFG": six lines, one setting each, in the order of Config.
#pragma once

#include <string_view>

#include "platform/file.h"
#include "upsieve/state/state.h"

namespace upsieve {

inline constexpr std::string_view kConfigFileName = "upsieve.CFG";
inline constexpr std::size_t kMaxConfigField = 255;

// How the configuration file opens for reading: it is there and opened; there is none
// (file or path not found); or something of that name is there but cannot be read (a
// directory, no permission), which is a defective file, never a missing one.
enum class ConfigOpen { kOpened, kMissing, kUnreadable };

// The host file "upsieve.CFG" in the current directory is: a symbolic link the sysop put there
// is followed once, on the first call, and its real file is read and replaced from then on,
// the link kept.
const std::string& ConfigFilePath(Run& run);

// Opens "upsieve.CFG" in the current directory for reading into `file`. Leaves the I/O status
// clear.
ConfigOpen OpenConfigFile(Run& run, dos::File& file);

// Why the configuration file could not be replaced ("" when it can): tried by beginning a
// replace and dropping it, so nothing is changed.
std::string ConfigWriteProblem(Run& run);

// Fills run.config from "upsieve.CFG" in the current directory. A line ends at CR (one LF
// right after it belongs to the line end; a lone LF is an ordinary character); Ctrl-Z ends
// the file; a field keeps at most 255 characters and the rest of its line is skipped; lines
// that are missing give empty fields. When there is no file it stops through
// ShowNotConfigured; when it cannot be read it shows the defective-file message and stops with
// kExitNotConfigured. Returns only with a complete Config. A comment file, bad-file list or
// insert file that is a symbolic link the sysop put there is then named by its real file.
void LoadConfig(Run& run);

// True for an access level the access drop can give: a number from 0 to 255, in decimal
// digits only (at most three).
bool IsAccessLevel(std::string_view value);

// Whoever is on the line during a check may be a caller, so a check never runs the dialogue:
// without a configuration file it says so in one line and stops with kExitNotConfigured.
inline constexpr std::string_view kNotConfiguredMessage =
    "No config file... The SYSOP must type UPSIEVE /c";
[[noreturn]] void ShowNotConfigured(Run& run);

// Writes the six fields of run.config, each followed by CR LF, to "upsieve.CFG" in the current
// directory. The new file is written beside the old one and replaces it only when every write
// went through, so a failed save leaves the old file whole. True on success.
bool SaveConfig(Run& run);

}  // namespace upsieve
