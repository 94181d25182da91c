#include "platform/sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"

namespace dos {

namespace {

// 5000 reads "5 s", while 1500 stays "1500 ms" so no fraction is lost.
std::string Seconds(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:80" splits into "::1" and "80".
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

// A port as digits, 1 to 65535: the resolver would take "70000" and wrap it to 4464.
bool IsPortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

// Milliseconds from `start_ms` (the layer's clock) until `deadline_ms` after it, never below 0.
int Remaining(std::uint64_t start_ms, int deadline_ms) {
  std::uint64_t spent = HostClock().NowMs() - start_ms;
  return spent >= static_cast<std::uint64_t>(deadline_ms) ? 0
                                                          : static_cast<int>(deadline_ms - spent);
}

}  // namespace

Connection::~Connection() = default;

bool Connection::Wait(short events, int timeout_ms, std::string* error) {
  pollfd p{fd_.get(), events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *error = "no answer within " + Seconds(timeout_ms);
      return false;
    }
    return true;
  }
}

bool Connection::Open(const std::string& address, int timeout_ms, std::string* error) {
  fd_.reset();
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family;
  if (address.find('/') != std::string::npos) {
    local_ = true;
    family = AF_UNIX;
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    if (address.size() >= sizeof un->sun_path) {
      *error = "the socket path is too long";
      return false;
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.c_str(), address.size() + 1);
    length = sizeof(sockaddr_un);
  } else {
    local_ = false;
    std::string host, port;
    if (!SplitHostPort(address, &host, &port)) {
      *error = "not a socket path (with a /) nor host:port";
      return false;
    }
    if (!IsPortNumber(port)) {
      *error = "the port " + port + " is not a number from 1 to 65535";
      return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      *error = std::string("the address cannot be resolved: ") + gai_strerror(rc);
      return false;
    }
    family = found->ai_family;
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
  }
  fd_.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) {
    *error = std::strerror(errno);
    return false;
  }
  if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      *error = std::strerror(errno);
      return false;
    }
    if (!Wait(POLLOUT, timeout_ms, error)) return false;
    int err = 0;
    socklen_t size = sizeof err;
    getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &size);
    if (err != 0) {
      *error = std::strerror(err);
      return false;
    }
  }
  return true;
}

bool Connection::Send(std::string_view data, int timeout_ms, std::string* error) {
  while (!data.empty()) {
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(POLLOUT, timeout_ms, error)) return false;
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? std::strerror(errno) : "the connection was closed";
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long Connection::PeerProcess() const {
  if (!local_ || !fd_) return 0;
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return static_cast<long>(peer.pid);
}

std::string LocalSocketIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

long SendByteWithDescriptor(int socket, char data, int fd, int flags) {
  iovec io{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(socket, &message, flags);
}

bool Connection::SendDescriptor(char data, int fd, int timeout_ms, std::string* error) {
  for (;;) {
    ssize_t n = SendByteWithDescriptor(fd_.get(), data, fd, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(POLLOUT, timeout_ms, error)) return false;
      continue;
    }
    *error = n < 0 ? std::strerror(errno) : "the connection was closed";
    return false;
  }
}

bool Connection::ReceiveUntil(char terminator, std::size_t limit, int timeout_ms, std::string* out,
                              std::string* error) {
  out->clear();
  const std::uint64_t start = HostClock().NowMs();
  char buffer[512];
  for (;;) {
    // Whatever comes after the terminator belongs to no answer: bytes are taken one at a time
    // only up to it, by peeking first.
    ssize_t n = recv(fd_.get(), buffer, sizeof buffer, MSG_PEEK);
    if (n > 0) {
      const char* end = static_cast<const char*>(std::memchr(buffer, terminator, n));
      std::size_t take = end == nullptr ? static_cast<std::size_t>(n) : end - buffer + 1;
      if (recv(fd_.get(), buffer, take, 0) != static_cast<ssize_t>(take)) {
        *error = "the answer could not be read";
        return false;
      }
      std::size_t text = end == nullptr ? take : take - 1;
      if (out->size() + text > limit) {
        *error = "the answer is too long";
        return false;
      }
      out->append(buffer, text);
      if (end != nullptr) return true;
      continue;
    }
    if (n == 0) {
      *error = out->empty() ? "the connection was closed without an answer"
                            : "the connection was closed in the middle of an answer";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The bound is on the whole answer: a peer that sends it a byte at a time is no quicker.
      int left = Remaining(start, timeout_ms);
      if (left == 0 || !Wait(POLLIN, left, error)) {
        *error = "no answer within " + Seconds(timeout_ms);
        return false;
      }
      continue;
    }
    *error = std::strerror(errno);
    return false;
  }
}

UniqueFd MemoryFile(std::string_view data, std::uint64_t size) {
  UniqueFd fd(memfd_create("upsieve-probe", MFD_CLOEXEC));
  if (!fd) return fd;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueFd();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (size > data.size() && ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

}  // namespace dos
