// slmail: the BBS mail program's command line. "slmail s mail -t MAILBOX -f SENDER -s SUBJECT
// -xFILE" delivers the text of FILE as one Internet message into the Maildir of MAILBOX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {
struct System;
}

namespace slmail {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // the file could not be read or the message not delivered
  kExitUsage = 2,   // the command line is wrong
};

// What the command line asks for. Mailbox and subject may be several words: the words after
// an option up to the next option, joined with single blanks.
struct Request {
  std::string mailbox;
  std::string sender;
  std::string subject;
  std::string file;  // DOS path of the message text
};

// Parses argv[1..] into `request`. Returns "" or a message saying what is wrong.
std::string ParseArgs(const std::vector<std::string>& args, Request* request);

// True when `mailbox` can serve as one directory name: not empty, at most 255 bytes, not
// starting with ".", no "/" or "\" and no control characters, so it cannot leave the root;
// and no blank at either end, so "SYSOP " never makes a second mailbox beside "SYSOP".
bool IsUsableMailboxName(std::string_view mailbox);

// The largest message file that is mailed whole unless UPSIEVE_MAIL_MAX_BYTES says otherwise.
inline constexpr std::uint64_t kDefaultMaxMessageBytes = 16u << 20;

// Parses a size setting: a decimal number of bytes, at least 1. False when it is not one.
bool ParseByteCount(std::string_view setting, std::uint64_t* bytes);

// The charset a body declares: "us-ascii" for pure ASCII, "utf-8" for valid UTF-8, else
// "IBM437" (DOS text).
std::string_view BodyCharset(std::string_view body);

// DOS text as a message body: a trailing Ctrl-Z (DOS end of file) dropped, every line end made
// CR LF, and a last line without an end given one.
std::string BodyFromText(std::string_view text);

// The whole message: From, To, Subject, Date, Message-ID, MIME-Version, Content-Type and
// Content-Transfer-Encoding headers, a blank line and the body; CR LF line ends. Control
// characters in header values become blanks and bytes above 127 become "?".
std::string BuildMessage(const Request& request, std::string_view body, std::int64_t unix_seconds,
                         std::string_view host, std::string_view message_id);

// One run: the request's settings and what it printed.
struct SlmailRun {
  dos::System& sys;
  std::string maildir_root{};  // holds one Maildir per mailbox; "" means "mail" here
  std::int64_t now_us = 0;     // wall clock, microseconds since 1970
  std::string host{};
  long pid = 0;
  std::string max_bytes{};  // UPSIEVE_MAIL_MAX_BYTES as given; "" means 16 MiB
  std::string out{};
  std::string err{};
  std::string delivered{};  // host path of the delivered message in new/
};

// The whole program: `args` are argv[1..]. The message file must be a regular file; one of more
// than max_bytes is mailed cut, within the bound: its first lines (a third of it), a line that
// says how much was left out, and its last lines (two thirds), lines over 1,024 bytes (an
// eighth of a smaller bound) cut as well, so the sysop reads how a report began and ended.
// Delivers by writing the message into tmp/ of ROOT/MAILBOX (tmp, new and cur made
// as needed) and moving it into new/ under a unique name TIME.MusecPPID.HOST, never in the
// place of a message already there (the next free name is taken instead). Nothing is
// delivered on any failure.
int SlmailMain(SlmailRun& run, const std::vector<std::string>& args);

}  // namespace slmail
