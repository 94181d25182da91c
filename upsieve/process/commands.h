// Every command text that UPSIEVE hands the command interpreter, built in this one place.
//
// A command text is "/c " and a command, joined from literal parts and values with nothing
// added between them. Values that come from outside (the uploader's name, the upload's name
// and the settings) are escaped for the interpreter first, so no value can add a redirection,
// a pipe or a command; for ordinary values the text is unchanged, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "upsieve/state/state.h"

namespace upsieve {

// The longest command text the interpreter is given; a longer join is never run.
inline constexpr std::size_t kMaxCommandText = 255;

// `value` with "^" put before every "<", ">", "|", '"' and "^".
std::string EscapeForCommand(std::string_view value);

// True when `value` is exactly "NONE", the value that switches a step off.
inline bool IsNone(std::string_view value) {
  return value == "NONE";
}

// Fixed texts.
inline constexpr std::string_view kMakeDirectoryCommand = "/c md upsieve >nul";
inline constexpr std::string_view kCrcBannerCommand =
    "/c echo =========================== ZIP CRC CHECK ==============================  "
    ">>upsieve.rpt";
inline constexpr std::string_view kScanBannerCommand =
    "/c echo ========================== VIRUS SCAN REPORT ==============================  "
    ">>upsieve.rpt";
inline constexpr std::string_view kNoFileLineCommand =
    "/c echo NO FILE DETECTED IN UPLOAD DIRECTORY!!!  >>upsieve.rpt";
inline constexpr std::string_view kBadFormatLineCommand =
    "/c echo BAD FILE OR FORMAT  >>upsieve.rpt";
inline constexpr std::string_view kRuleLineCommand =
    "/c echo ======================================  >>upsieve.rpt";
inline constexpr std::string_view kCorruptedLineCommand =
    "/c echo UPLOAD IS CORRUPTED! >>upsieve.rpt";
// A work directory left by an earlier run is removed with TREEAX before a check makes its
// own; the answer file then lies beside it, in the current directory.
inline constexpr std::string_view kLeftoverAnswerCommand = "/c echo Y >y.dat";
inline constexpr std::string_view kLeftoverTreeaxCommand = "/c treeax upsieve <y.dat";
// The set-up check asks the scanner whether it could check anything; it checks nothing.
inline constexpr std::string_view kScanReadyCommand = "/c scan /ready";

// pkzip -d's exit code when no member matched a listed name: nothing was to delete.
inline constexpr int kPkzipNothingMatched = 12;

// Texts built from the run's values.
std::string StartReportCommand(const Run& run);
std::string PkunzipTestCommand(const Run& run);
std::string PkunzipExtractCommand(const Run& run);
std::string CopyCommand(const Run& run);
std::string ScanCommand(const Run& run);
std::string PkzipCommentCommand(const Run& run);
std::string PkzipDeleteCommand(const Run& run);
std::string PkzipAddCommand(const Run& run);
std::string SlmailCommand(const Run& run);
std::string AnswerFileCommand(const Run& run);
std::string TreeaxCommand(const Run& run);
std::string ValidateCommand(const Run& run);

// The report line of a held upload, one for each reason it could not be checked. A reason too
// long for the command is cut, never the redirection.
inline constexpr std::string_view kHeldLineStart = "UPLOAD HELD, NOT CHECKED: ";
std::string HeldLineCommand(std::string_view reason);
// The report's line for an access drop that could not be made, with its reason; cut as the
// held line is.
inline constexpr std::string_view kAccessLineStart = "ACCESS NOT LOWERED: ";
std::string AccessLineCommand(std::string_view reason);

}  // namespace upsieve
