// Stream connections to a local or remote service (a virus-scan daemon): a Unix socket path or
// host:port, every wait bounded, and an open file handed over a Unix socket. Errors come back
// as a short English reason ("connection refused", "no answer within 5 s").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace dos {

// A connected stream socket; closes itself.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `address`: a Unix socket when it holds a "/", else "host:port" ("[v6]:port"
  // too), the port a number from 1 to 65535. Waits at most `timeout_ms`. False with `error` set
  // when it cannot.
  bool Open(const std::string& address, int timeout_ms, std::string* error);
  bool is_local() const { return local_; }
  // For a Unix socket: the process id of the one listening on it (it was when this connected);
  // 0 when it cannot be told.
  long PeerProcess() const;

  // Sends all of `data`, waiting at most `timeout_ms` for room each time. False with `error`.
  bool Send(std::string_view data, int timeout_ms, std::string* error);
  // Sends one byte of `data` with the open descriptor `fd` attached (a Unix socket only).
  bool SendDescriptor(char data, int fd, int timeout_ms, std::string* error);
  // Reads one answer up to `terminator` (not kept; nothing after it is read), at most `limit`
  // bytes, within `timeout_ms` for the whole answer. False with `error` when the peer closes
  // before the terminator (an answer cut off is no answer), on the timeout, or past the limit.
  bool ReceiveUntil(char terminator, std::size_t limit, int timeout_ms, std::string* out,
                    std::string* error);

 private:
  bool Wait(short events, int timeout_ms, std::string* error);
  UniqueFd fd_;
  bool local_ = false;
};

// What tells a Unix socket at `path` from one made there before or after it: its device,
// inode and change time ("" when there is no socket there). A daemon started again makes its
// socket anew.
std::string LocalSocketIdentity(const std::string& path);

// A descriptor for an anonymous in-memory file holding `data`, then (when `size` is larger)
// a hole up to `size` bytes that costs no memory, positioned at its start; none held when none
// can be made.
UniqueFd MemoryFile(std::string_view data, std::uint64_t size = 0);

// Sends the one byte `data` with a copy of the descriptor `fd` over the Unix socket `socket`, in
// one message, as sendmsg does with `flags`: 1, or -1 with errno.
long SendByteWithDescriptor(int socket, char data, int fd, int flags);

}  // namespace dos
