// The check of one open file: with the engine in-process, or through the daemon with what
// the daemon does not report looked at here.
#include <clamav.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive_files.h"
#include "platform/dos.h"
#include "platform/sockets.h"
#include "platform/workers.h"
#include "tools/scan/clamd.h"
#include "tools/scan/internal.h"
#include "tools/scan/office.h"
#include "tools/scan/parts.h"
#include "tools/scan/pattern_limits.h"
#include "tools/scan/scan_core.h"
#include "tools/scan/zipcheck.h"

namespace scanfront {

namespace {

// What the engine reported while checking one file. The scan's own result name can be missing
// (a file over the size limit), so every report goes through the callback as well.
struct Detections {
  std::uint64_t max_file_size = 0;
  std::vector<std::string> names;
  bool cut = false;                // a part reached the size limit: the engine read only its start
  bool encrypted_doc = false;      // an Office document with password-encrypted content
  bool looked = false;             // the engine called back for the file itself
  InspectedParts* seen = nullptr;  // every part the engine unpacked and looked at
  // What this run's engine found clean before: met again, it is passed over.
  const JudgedClean* judged = nullptr;
  PartKey* whole = nullptr;  // filled with the key of the bytes checked, when asked for
  std::vector<PartKey>* made_up = nullptr;  // layers the engine made rather than unpacked
};

// libclamav passes over anything of this size or less without a look ("File is too small").
constexpr std::size_t kEngineIgnoresUpTo = 5;

}  // namespace

void OnVirusFound(int /*fd*/, const char* virname, void* context) {
  if (context == nullptr || virname == nullptr) return;
  static_cast<Detections*>(context)->names.emplace_back(virname);
}

// Called for every file the engine is about to look at, the file itself and each part it
// unpacks. Some unpackers (zip among them) cut a member at the size limit without any alert,
// and then the member is exactly that large.
cl_error_t OnLayer(int /*fd*/, const char* type, const char** /*ancestors*/, size_t /*parent_size*/,
                   const char* /*name*/, size_t size, const char* buffer, uint32_t level,
                   uint32_t attributes, void* context) {
  if (context == nullptr) return CL_CLEAN;
  auto* found = static_cast<Detections*>(context);
  if (level == 0) found->looked = true;
  if (level > 0 && size >= found->max_file_size) found->cut = true;
  if (level > 0 && found->seen != nullptr && buffer != nullptr) found->seen->Add(buffer, size);
  if (type != nullptr && std::strcmp(type, "CL_TYPE_MSOLE2") == 0 &&
      IsEncryptedOfficeFile(reinterpret_cast<const unsigned char*>(buffer), size)) {
    found->encrypted_doc = true;
  }
  if (buffer == nullptr) return CL_CLEAN;
  if (attributes != LAYER_ATTRIBUTES_NONE && found->made_up != nullptr) {
    // Bytes the engine made (a page normalized, content decrypted) were judged in their place
    // only, never as a file of their own.
    found->made_up->push_back(KeyOf(buffer, size));
  }
  const bool known_size = found->judged != nullptr && found->judged->HasSize(size);
  if (level == 0 && found->whole != nullptr) {
    *found->whole = KeyOf(buffer, size);
    if (known_size && found->judged->keys.count(*found->whole) > 0) return CL_BREAK;
  } else if (known_size && found->judged->keys.count(KeyOf(buffer, size)) > 0) {
    // The same bytes were read and found clean in this run already: their verdict stands.
    return CL_BREAK;
  }
  return CL_CLEAN;
}

PartKey KeyOf(const void* data, std::size_t size) {
  PartKey key{size, {}};
  unsigned int length = 0;
  EVP_Digest(data, size, key.second.data(), &length, EVP_sha256(), nullptr);
  return key;
}

Verdict ClassifyDetection(std::string_view signature) {
  // The engine's alerts about what it could not read: encrypted content, and content past its
  // own limits, whatever part of it raises them ("Heuristics.Limits.Exceeded.MaxFileSize",
  // "Heuristics.XZ.DicSizeLimit", "Heuristics.Email.ExceedsMax.Headers").
  if (signature.starts_with("Heuristics.Encrypted.")) return Verdict::kCouldNotScan;
  if (signature.starts_with("Heuristics.") &&
      (signature.find("Limit") != std::string_view::npos ||
       signature.find("ExceedsMax") != std::string_view::npos)) {
    return Verdict::kCouldNotScan;
  }
  return Verdict::kInfected;
}

namespace {

const FileResult kEncryptedOffice = {
    Verdict::kCouldNotScan,
    "encrypted, its content cannot be checked (a password-protected Office document)"};

bool IsCompoundFile(const unsigned char* data, std::uint64_t size) {
  return size >= 8 && std::memcmp(data, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0;
}

// The parts of a file checked through the daemon: it says nothing of what it unpacked, so
// every part but the members it reads itself goes to it as a file of its own, and its
// MaxFileSize bounds each part's real, decoded size. It raises no alert for an encrypted
// Office document, wherever that lies, so each part is looked at for one here as well.
FileResult DaemonParts(const ScanRun& run, const unsigned char* data, std::uint64_t size) {
  PartLimits limits;
  limits.max_part_size = run.clamd_max_file_size;
  limits.max_unpacked = run.max_scan_size;
  limits.part_size_reason = "over the daemon's MaxFileSize";
  limits.zip_members = ZipMembers::kDaemonReads;
  InspectedParts seen;
  Daemon daemon = DaemonOf(run, run.clamd_address);
  return CheckParts(
      data, static_cast<std::size_t>(size), limits, &seen,
      [&](const unsigned char* part, std::size_t n, int part_fd) {
        // A small part is held in memory only: it goes in a memory file.
        dos::UniqueFd fd;
        if (part_fd < 0) {
          fd = dos::MemoryFile(std::string_view(reinterpret_cast<const char*>(part), n));
          if (!fd) return FileResult{Verdict::kCouldNotScan, "no memory for it"};
        }
        FileResult result = DaemonCheck(daemon, part_fd < 0 ? fd.get() : part_fd);
        if (result.verdict != Verdict::kInfected && IsCompoundFile(part, n) &&
            IsEncryptedOfficeFile(part, n)) {
          return kEncryptedOffice;
        }
        return result;
      });
}

// Files from this size on are looked into by a thread of their own while the daemon checks.
constexpr std::uint64_t kLookAsideSize = 1 << 20;

// The daemon raises no alert for an encrypted Office document, and reads a zip member only up
// to its MaxFileSize without one: such a document that is the file itself, and what a zip holds,
// are looked at here; and the parts it does not unpack are sent to it one by one, while it
// checks the file. A signature the daemon finds still outranks what was not read.
FileResult CheckThroughDaemon(const ScanRun& run, int fd, std::uint64_t size) {
  dos::FileView view;
  if (size > 0 && view.Map(fd, size) != dos::kOk) {
    return {Verdict::kCouldNotScan, "it cannot be read"};
  }
  const unsigned char* head = view.data();
  bool office = IsCompoundFile(head, size);
  bool zip = size >= 8 &&
             (std::memcmp(head, "PK\x03\x04", 4) == 0 || std::memcmp(head, "PK\x05\x06", 4) == 0);
  if (office && IsEncryptedOfficeFile(view.data(), static_cast<std::size_t>(size))) {
    return kEncryptedOffice;
  }
  // Looked into while the daemon checks it; a small file at once.
  std::string doubt;
  FileResult parts;
  auto look = [&] {
    if (zip) doubt = ZipDoubt(view.data(), size, run.clamd_max_file_size);
    if (doubt.empty() && size > 0) parts = DaemonParts(run, view.data(), size);
  };
  FileResult result;
  if (size < kLookAsideSize) {
    look();
    result = DaemonCheck(DaemonOf(run, run.clamd_address), fd);
  } else {
    std::thread beside(look);
    result = DaemonCheck(DaemonOf(run, run.clamd_address), fd);
    beside.join();
  }
  if (result.verdict == Verdict::kInfected) return result;
  if (parts.verdict == Verdict::kInfected) return parts;
  if (!doubt.empty()) {
    return {Verdict::kCouldNotScan, "the daemon cannot check all of it: " + doubt};
  }
  if (result.verdict == Verdict::kCouldNotScan) return result;
  return parts;
}

}  // namespace

namespace {

// The engine's check of `size` bytes in memory, archives included; what it unpacked and
// looked at goes into `seen`, and the key of the bytes themselves into `whole` when given.
FileResult CheckBytes(const ScanRun& run, const unsigned char* data, std::size_t size,
                      InspectedParts* seen, std::vector<PartKey>* made_up,
                      PartKey* whole = nullptr) {
  cl_fmap_t* map = cl_fmap_open_memory(data, size);
  if (map == nullptr) return {Verdict::kCouldNotScan, "the scan engine could not read it"};
  cl_scan_options options{};
  options.parse = ~0u;  // every file format libclamav knows, archives included
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  // Content the engine cannot look into is reported rather than passed as clean.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC |
                      CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  Detections found;
  found.max_file_size = run.max_file_size;
  found.seen = seen;
  found.judged = run.judged.get();
  found.whole = whole;
  found.made_up = made_up;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  const std::uint64_t patterns_given_up = PatternsGivenUp();
  const std::uint64_t temporary_failures = TemporaryFileFailures();
  cl_error_t rc =
      cl_scanmap_callback(map, nullptr, &virname, &scanned, run.engine.get(), &options, &found);
  cl_fmap_close(map);
  if (rc != CL_CLEAN && rc != CL_VIRUS) return {Verdict::kCouldNotScan, cl_strerror(rc)};
  // When the engine cannot make the temporary directory of a check (its directory gone, a full
  // disk) it gives up before looking at anything and still answers clean.
  if (rc == CL_CLEAN && !found.looked && size > kEngineIgnoresUpTo) {
    return {Verdict::kCouldNotScan,
            "the scan engine did not look at it (it could not make its temporary files)"};
  }
  if (rc == CL_VIRUS && virname != nullptr) found.names.emplace_back(virname);
  // A real signature outranks an alert that part of the file could not be looked into.
  for (const std::string& name : found.names) {
    if (ClassifyDetection(name) == Verdict::kInfected) return {Verdict::kInfected, name};
  }
  if (!found.names.empty()) {
    const std::string& signature = found.names.front();
    std::string why = signature.starts_with("Heuristics.Encrypted.")
                          ? "encrypted, its content cannot be checked"
                          : "beyond the scanner's size or nesting limits";
    return {Verdict::kCouldNotScan, why + " (" + signature + ")"};
  }
  if (rc == CL_VIRUS) {
    return {Verdict::kCouldNotScan, "the engine raised an alert without a name"};
  }
  if (TemporaryFileFailures() != temporary_failures) {
    // The engine reads what it unpacks back from its temporary files: what it could not write
    // it never looked at.
    return {Verdict::kCouldNotScan, "the scan engine could not write its temporary files (" +
                                        LastTemporaryFileFailure() + ")"};
  }
  if (PatternsGivenUp() != patterns_given_up) {
    return {Verdict::kCouldNotScan,
            "beyond the scanner's limits (a signature's pattern reached the engine's match "
            "limit on it)"};
  }
  if (found.cut) {
    return {Verdict::kCouldNotScan,
            "beyond the scanner's size or nesting limits (a part larger "
            "than " +
                std::to_string(run.max_file_size >> 20) + " MB was read only in part)"};
  }
  if (found.encrypted_doc) {
    return {Verdict::kCouldNotScan,
            "encrypted, its content cannot be checked (a password-"
            "protected Office document)"};
  }
  return {Verdict::kClean, ""};
}

}  // namespace

namespace {

// A write, a truncation or a change of times made meanwhile changes one of these.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FileResult CheckAsItIs(const ScanRun& run, int fd, std::uint64_t size);

}  // namespace

FileResult CheckOpenFile(const ScanRun& run, int fd) {
  struct stat before, after;
  if (fstat(fd, &before) != 0) return {Verdict::kCouldNotScan, "its status cannot be read"};
  FileResult result = CheckAsItIs(run, fd, static_cast<std::uint64_t>(before.st_size));
  // What was read is what the file holds only if nothing changed it meanwhile (a file that
  // shrank was read as zeros past its new end). A signature found in it still counts.
  if (result.verdict != Verdict::kInfected &&
      (fstat(fd, &after) != 0 || !Unchanged(before, after))) {
    result.verdict = Verdict::kCouldNotScan;
    result.detail = "it changed while it was checked";
  }
  if (result.verdict != Verdict::kClean) result.clean_parts.clear();
  return result;
}

bool CheckIfKnown(const ScanRun& run, int fd, FileResult* result) {
  if (run.judged == nullptr || !run.clamd_address.empty()) return false;
  struct stat before, after;
  if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size <= 0 ||
      !run.judged->HasSize(static_cast<std::uint64_t>(before.st_size))) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(before.st_size);
  PartKey key;
  {
    dos::FileView view;
    if (view.Map(fd, size) != dos::kOk) return false;
    key = KeyOf(view.data(), static_cast<std::size_t>(size));
  }
  if (run.judged->keys.count(key) == 0 || fstat(fd, &after) != 0 || !Unchanged(before, after)) {
    return false;
  }
  *result = FileResult{};
  result->clean_parts.push_back(key);
  return true;
}

namespace {

// The directory the engine unpacks into: the one set for it, else its own default.
std::string EngineTemporaryDirectory(const ScanRun& run) {
  const char* set = cl_engine_get_str(run.engine.get(), CL_ENGINE_TMPDIR, nullptr);
  if (set != nullptr && *set != '\0') return set;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// On a full file system the engine answers clean, often without a word, for what it could not
// unpack. What it may write for one file, a decompression bomb included, is bounded by its scan
// size limit (everything it decodes from one file adds up to at most that), so that much room
// must be free before a file is given to it. "" or why not.
std::string TemporaryRoomShortage(const ScanRun& run) {
  std::string dir = EngineTemporaryDirectory(run);
  dos::HostDirectory host;
  dos::DirectoryRoom room;
  // A directory that cannot be opened the engine cannot use either: it then looks at nothing,
  // and the check says so (see CheckBytes).
  if (host.Open(dir, true) != dos::kOk || host.Room(&room) != dos::kOk) return "";
  if (room.bytes >= run.max_scan_size) return "";
  return "the scan engine's temporary directory " + dir + " has " +
         std::to_string(room.bytes >> 10) + " KB free; checking a file may need up to " +
         std::to_string(run.max_scan_size >> 10) +
         " KB there (the scan size limit): TMPDIR should name a directory with more room, or " +
         kMaxScanSizeSetting + " a smaller limit";
}

FileResult CheckAsItIs(const ScanRun& run, int fd, std::uint64_t size) {
  if (!run.clamd_address.empty()) return CheckThroughDaemon(run, fd, size);
  if (size > run.max_file_size) {
    return {Verdict::kCouldNotScan, "beyond the scanner's size or nesting limits (larger than " +
                                        std::to_string(run.max_file_size >> 20) + " MB)"};
  }
  if (size == 0) return {Verdict::kClean, ""};
  // The file is read through a shared read-only view: nothing is copied, and pages already
  // read are given back as it goes.
  dos::FileView view;
  if (view.Map(fd, size) != dos::kOk) return {Verdict::kCouldNotScan, "it cannot be read"};
  if (run.judged != nullptr && run.judged->HasSize(size)) {
    // The same bytes were read whole and found clean in this run already (a member of an
    // archive checked before, extracted beside it): their verdict stands, with no second look.
    PartKey key = KeyOf(view.data(), static_cast<std::size_t>(size));
    if (run.judged->keys.count(key) > 0) {
      FileResult known;
      known.clean_parts.push_back(key);
      return known;
    }
  }
  if (std::string why = TemporaryRoomShortage(run); !why.empty()) {
    return {Verdict::kCouldNotScan, why};
  }
  InspectedParts seen;
  PartKey whole{};
  std::vector<PartKey> made_up;
  FileResult result =
      CheckBytes(run, view.data(), static_cast<std::size_t>(size), &seen, &made_up, &whole);
  if (result.verdict != Verdict::kClean) return result;
  // The engine's silence is no verdict on what it never unpacked: every part is accounted
  // for, and what it did not look at it is given now.
  PartLimits limits;
  limits.max_part_size = run.max_file_size;
  limits.max_unpacked = run.max_scan_size;
  result = CheckParts(view.data(), static_cast<std::size_t>(size), limits, &seen,
                      [&](const unsigned char* data, std::size_t n, int) {
                        return CheckBytes(run, data, n, &seen, &made_up);
                      });
  if (result.verdict == Verdict::kClean && whole.first == size) {
    // Read whole, with every part: the bytes of each are known clean for the rest of the run.
    std::sort(made_up.begin(), made_up.end());
    for (const PartKey& key : seen.keys()) {
      if (!std::binary_search(made_up.begin(), made_up.end(), key)) {
        result.clean_parts.push_back(key);
      }
    }
    result.clean_parts.push_back(whole);
  }
  return result;
}

}  // namespace

}  // namespace scanfront
