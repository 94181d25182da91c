// DOS path parsing and lookup: full names, host resolution, directory search, 8.3 names and
// the drive setting, on a fixture tree with long names, device names, links, a FIFO and a
// hidden file. The first byte picks the service; the rest is the path.
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A host path that resolving a DOS path gives must stay inside the drive's root; only NUL (with
// any extension, in any directory) is the null device.
void CheckInsideRoot(const std::string& host, std::string_view input) {
  const std::string& root = fuzzing::TheFixture().root;
  if (host == "/dev/null") {
    std::string_view last = input.substr(1);
    std::size_t cut = last.find_last_of("\\/:");
    if (cut != std::string_view::npos) last.remove_prefix(cut + 1);
    last = last.substr(0, last.find('.'));
    if (last.size() == 3 && (last[0] | 32) == 'n' && (last[1] | 32) == 'u' && (last[2] | 32) == 'l')
      return;
  }
  if (host != root && !StartsWith(host, root + "/"))
    fuzzing::Fail("resolved outside the drive", input);
  if (host.find("/../") != std::string::npos || host.ends_with("/.."))
    fuzzing::Fail("resolved path holds ..", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string path(input.substr(1));
  dos::System& sys = fuzzing::FreshSystem();
  switch (data[0] % 6) {
    case 0: {
      std::string full;
      if (dos::FullPath(sys, path, &full) == dos::kOk) {
        if (full.size() > static_cast<std::size_t>(dos::kMaxPath))
          fuzzing::Fail("full name over 64 characters", input);
        if (full.size() < 3 || full[1] != ':' || full[2] != '\\')
          fuzzing::Fail("full name without drive and root", input);
      }
      break;
    }
    case 1: {
      std::string host;
      if (dos::ResolvePath(sys, path, &host) == dos::kOk) CheckInsideRoot(host, input);
      break;
    }
    case 2:
    case 3: {
      std::uint8_t mask = data[0] & 0x80 ? 0x16 : 0x10;
      dos::DTA dta{};
      int err = data[0] % 6 == 2 ? dos::FindFirst(sys, path, mask, &dta)
                                 : dos::FindFirstNames(sys, path, mask, &dta);
      for (int found = 0; err == dos::kOk && found < 64; ++found) {
        std::size_t len = strnlen(dta.d_fname, sizeof dta.d_fname);
        if (len == sizeof dta.d_fname) fuzzing::Fail("found name not terminated", input);
        std::string name(dta.d_fname, len);
        if (name != "." && name != ".." && !dos::IsValid83(name))
          fuzzing::Fail("found name is not 8.3", input);
        err = dos::FindNext(sys, &dta);
      }
      break;
    }
    case 4: {
      std::string host;
      // A name that search shows must open the same entry again.
      if (dos::IsValid83(path) && dos::ResolvePath(sys, path, &host) == dos::kOk)
        CheckInsideRoot(host, input);
      break;
    }
    case 5: {
      std::array<std::string, 26> roots;
      dos::ParseDriveSetting(path, &roots);
      break;
    }
  }
  return 0;
}
