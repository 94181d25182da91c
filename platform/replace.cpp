#include "platform/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/dos.h"
#include "platform/internals.h"

namespace dos {
namespace {

// ".NAME." and six letters or digits, not yet taken.
std::string UniqueTempName(std::string_view base) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = "." + std::string(base) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

}  // namespace

std::string HostReplacement::TempName(std::string_view base) {
  return "." + std::string(base) + ".pkztmp";
}

int HostReplacement::Begin(const std::string& path, const ReplaceOptions& options) {
  options_ = options;
  base_ = HostBaseName(path);
  bool through_links = options.links == ReplaceOptions::Links::kFollow;
  if (int rc = dir_.Open(HostParent(path), through_links); rc != kOk) return rc;

  // Read on the directory's descriptor without following: a link at the name is refused, so
  // whatever it leads to is never written, and the rename never turns the link into a file.
  struct stat st;
  bool exists = ::fstatat(dir_.fd_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return DosErrorFromErrno(errno, kErrFileNotFound);
  if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) return kErrAccessDenied;

  // A new file is made with 0666 less the umask; a replacing one starts private and takes the
  // old file's mode and owner before anything is written into it.
  unsigned mode = exists ? 0600 : 0666;
  int rc;
  if (options.temporary == ReplaceOptions::Temporary::kFixed) {
    rc = dir_.CreateReplacing(TempName(base_), mode, &out_);
  } else {
    rc = kErrFileExists;
    for (int tries = 0; tries < 100 && rc == kErrFileExists; ++tries)
      rc = dir_.CreateNew(UniqueTempName(base_), mode, &out_);
  }
  if (rc != kOk || !exists) return rc;
  // Only root can give a file away: a file this user cannot hand back to its owner is left as
  // it is rather than changing hands.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(out_.fd_.get(), st.st_uid, st.st_gid) != 0)
    return kErrAccessDenied;
  if (::fchmod(out_.fd_.get(), st.st_mode & 07777) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  return kOk;
}

int HostReplacement::Commit() {
  if (options_.durability == ReplaceOptions::Durability::kSynced && ::fsync(out_.fd_.get()) != 0)
    return DosErrorFromErrno(errno, kErrFileNotFound);
  if (options_.placing == ReplaceOptions::Placing::kExchange) return dir_.Exchange(&out_, base_);
  return dir_.Commit(&out_, base_);
}

int ReplaceHostFile(const std::string& path, std::string_view data) {
  HostReplacement replacement;
  int rc = replacement.Begin(path);
  if (rc == kOk) rc = replacement.out().Write(data);
  return rc == kOk ? replacement.Commit() : rc;
}

}  // namespace dos
