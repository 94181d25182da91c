// scan through a running ClamAV daemon (clamd), on this host or another, in the daemon's own
// protocol: commands with the "z" prefix and NUL-ended answers, a file passed as an open
// descriptor (FILDES) on a local socket and sent as a stream (zINSTREAM) to a remote one.
#pragma once

#include <string>
#include <string_view>

#include "tools/scan/scan_core.h"

namespace scanfront {

// Where the daemon is and how long it may take.
struct Daemon {
  std::string address;            // a Unix socket path (with a "/") or host:port
  int connect_timeout_ms = 5000;  // to connect
  int timeout_ms = 120000;        // for each answer, a whole file's check included
};

// Sends one command ("zPING", "zVERSION") on a fresh connection and gives the answer. False
// with `error` set when the daemon cannot be reached or does not answer in time.
bool DaemonCommand(const Daemon& daemon, std::string_view command, std::string* answer,
                   std::string* error);

// DaemonCommand with "zVERSION", and what tells this daemon from another one started at the
// same address later (`instance`): for a Unix socket, the socket's identity and the process
// listening on it; "" for a remote daemon, which cannot be told apart that way.
bool DaemonVersion(const Daemon& daemon, std::string* version, std::string* instance,
                   std::string* error);

// Sorts an answer to a check: "...: OK" is clean, "...: NAME FOUND" goes by ClassifyDetection,
// anything else (the stream limit, the daemon's errors) is a file that could not be checked.
FileResult DaemonVerdict(std::string_view answer);

// Checks the open regular file `fd` with the daemon. A daemon that cannot be reached, fails,
// closes the connection or does not answer in time leaves the file "could not scan", with the
// reason.
FileResult DaemonCheck(const Daemon& daemon, int fd);

// A small PDF whose /Encrypt dictionary needs a password that no empty one satisfies: one of
// the probes below.
std::string EncryptedPdfProbe();

// Checks whether the daemon reports what would otherwise pass unread: an encrypted archive,
// an encrypted PDF and content beyond its limits (a file over any size limit for a local
// daemon, archives nested too deep for a remote one), and whether it decodes mail and HTML
// (the encrypted archive as a mail's body and as a data URL in a page), each with a tiny
// probe, all at once. Gives "" when it reports them all, else the clamd.conf settings it lacks
// ("AlertEncryptedArchive yes, ..."); false with `error` when a probe could not be checked at
// all.
bool ProbeDaemon(const Daemon& daemon, std::string* missing, std::string* error);

}  // namespace scanfront
