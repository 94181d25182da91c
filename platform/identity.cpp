#include "platform/identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/unique_fd.h"

namespace dos {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string Hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

template <typename T>
bool ParseField(std::string_view text, T* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool SameFileUnchanged(const FileIdentity& a, const FileIdentity& b) {
  return SameFile(a, b) && a.size == b.size && a.modified_ns == b.modified_ns &&
         a.changed_ns == b.changed_ns;
}

bool SameFileUnwritten(const FileIdentity& a, const FileIdentity& b) {
  return SameFile(a, b) && a.size == b.size && a.modified_ns == b.modified_ns;
}

int StatIdentity(int fd, FileIdentity* identity) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return DosErrorFromErrno(errno, kErrFileNotFound);
  if (!S_ISREG(st.st_mode)) return kErrAccessDenied;
  identity->device = static_cast<std::uint64_t>(st.st_dev);
  identity->inode = static_cast<std::uint64_t>(st.st_ino);
  identity->size = static_cast<std::uint64_t>(st.st_size);
  identity->modified_ns = Nanoseconds(st.st_mtim);
  identity->changed_ns = Nanoseconds(st.st_ctim);
  identity->sha256.clear();
  return kOk;
}

int IdentifyFile(int fd, FileIdentity* identity) {
  FileIdentity before;
  if (int rc = StatIdentity(fd, &before); rc != kOk) return rc;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return kErrNotEnoughMemory;
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, before.size + 1)));
  std::uint64_t done = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosErrorFromErrno(errno, kErrReadFault);
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (done > before.size) return kErrSharingViolation;  // grown while read
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  FileIdentity after;
  if (int rc = StatIdentity(fd, &after); rc != kOk) return rc;
  if (done != before.size || !SameFileUnchanged(before, after)) return kErrSharingViolation;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return kErrNotEnoughMemory;
  after.sha256 = Hex(digest, length);
  *identity = after;
  return kOk;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string FormatIdentity(const FileIdentity& identity) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode) + ":" +
         std::to_string(identity.size) + ":" + std::to_string(identity.modified_ns) + ":" +
         std::to_string(identity.changed_ns) + ":" + identity.sha256;
}

bool ParseIdentity(std::string_view text, FileIdentity* identity) {
  std::string_view fields[6];
  for (int i = 0; i < 5; ++i) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    fields[i] = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  fields[5] = text;
  FileIdentity parsed;
  if (!ParseField(fields[0], &parsed.device) || !ParseField(fields[1], &parsed.inode) ||
      !ParseField(fields[2], &parsed.size) || !ParseField(fields[3], &parsed.modified_ns) ||
      !ParseField(fields[4], &parsed.changed_ns))
    return false;
  if (fields[5].size() != 64 ||
      fields[5].find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return false;
  parsed.sha256 = std::string(fields[5]);
  *identity = parsed;
  return true;
}

int StatIdentityAt(const std::string& path, FileIdentity* identity, UniqueFd* opened) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? kErrAccessDenied : DosErrorFromErrno(errno, kErrFileNotFound);
  int rc = StatIdentity(fd.get(), identity);
  if (rc == kOk && opened != nullptr) *opened = std::move(fd);
  return rc;
}

int IdentifyFileAt(const std::string& path, FileIdentity* identity) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? kErrAccessDenied : DosErrorFromErrno(errno, kErrFileNotFound);
  return IdentifyFile(fd.get(), identity);
}

std::string DescribeChange(const FileIdentity& recorded, const FileIdentity& found) {
  if (!SameFile(recorded, found)) return "another file is at its name";
  if (recorded.size != found.size)
    return "its size changed from " + std::to_string(recorded.size) + " to " +
           std::to_string(found.size) + " bytes";
  if (recorded.modified_ns != found.modified_ns || recorded.changed_ns != found.changed_ns)
    return "it was written or moved since";
  if (!found.sha256.empty() && found.sha256 != recorded.sha256) return "its bytes changed";
  return "";
}

void ShareUploadIdentity(const std::string& path, const FileIdentity& identity,
                         const std::string& receipt) {
  if (path.empty()) {
    ::unsetenv(kUploadFileSetting);
    ::unsetenv(kUploadIdentitySetting);
    ::unsetenv(kUploadReceiptSetting);
    return;
  }
  ::setenv(kUploadFileSetting, path.c_str(), 1);
  ::setenv(kUploadIdentitySetting, FormatIdentity(identity).c_str(), 1);
  ::setenv(kUploadReceiptSetting, receipt.c_str(), 1);
}

std::string UploadChange(const std::string& path, const FileIdentity& found) {
  const char* upload = std::getenv(kUploadFileSetting);
  if (upload == nullptr || *upload == '\0' || path != upload) return "";
  FileIdentity recorded;
  const char* text = std::getenv(kUploadIdentitySetting);
  if (text == nullptr || !ParseIdentity(text, &recorded)) return "its record cannot be read";
  return DescribeChange(recorded, found);
}

int WriteUploadReceipt(const std::string& path, const FileIdentity& placed) {
  const char* upload = std::getenv(kUploadFileSetting);
  const char* receipt = std::getenv(kUploadReceiptSetting);
  if (upload == nullptr || *upload == '\0' || path != upload) return kOk;
  if (receipt == nullptr || *receipt == '\0') return kErrFileNotFound;
  UniqueFd fd(::open(receipt, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return DosErrorFromErrno(errno, kErrFileNotFound);
  std::string line = FormatIdentity(placed) + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return kErrWriteFault;
  return fd.close() == 0 ? kOk : kErrWriteFault;
}

ReceiptFile::~ReceiptFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

int ReceiptFile::Create() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/upsieve-receipt-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return DosErrorFromErrno(errno, kErrPathNotFound);
  fd_ = fd;
  path_ = pattern;
  return kOk;
}

int ReceiptFile::Clear() {
  return ::ftruncate(fd_, 0) == 0 ? kOk : DosErrorFromErrno(errno, kErrWriteFault);
}

bool ReceiptFile::Read(FileIdentity* placed) const {
  char buffer[256];
  ssize_t n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text.back() != '\n') return false;
  text.remove_suffix(1);
  return ParseIdentity(text, placed);
}

}  // namespace dos
