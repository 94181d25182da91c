/*
 * Builds one directory tree per process and hands the same machine to each fuzz input after
 * resetting its drive state. The tree is made on the first call of TheFixture and deleted either
 * by an exit handler or by Fail, which aborts. Files that an input writes stay in the tree until
 * then, since a reset does not touch them.
 */
#include "tests/fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fuzzing {
namespace {

void RemoveFixture() {
  std::error_code ignored;
  std::filesystem::remove_all(TheFixture().root, ignored);
}

Fixture MakeFixture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/upsieve-fuzz-XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so pattern holds the real path
  // from here on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  const std::string& r = pattern;
  std::filesystem::create_directories(r + "/UPLOADS.BBS");
  std::filesystem::create_directories(r + "/WORK/SUB");
  WriteHostFile(r + "/UPLOADS.BBS/FOO.ZIP", "PK\x05\x06" + std::string(18, '\0'));
  WriteHostFile(r + "/UPLOADS.BBS/a long name.txt", "x");
  WriteHostFile(r + "/UPLOADS.BBS/nul.txt", "x");
  WriteHostFile(r + "/WORK/SUB/X.DAT", "x");
  WriteHostFile(r + "/.hidden", "x");
  ::mkfifo((r + "/pipe").c_str(), 0600);
  ::symlink("loop", (r + "/loop").c_str());
  ::symlink("..", (r + "/up").c_str());
  Fixture f{r, dos::MakeSystem("C=" + r + ";D=" + r, r)};
  return f;
}

}  // namespace

Fixture& TheFixture() {
  static Fixture fixture = MakeFixture();
  // Registered once the fixture is complete, so at exit the handler runs before the fixture's
  // destructor and can still read root.
  static bool registered = (std::atexit(RemoveFixture), true);
  (void)registered;
  return fixture;
}

dos::System& FreshSystem() {
  Fixture& f = TheFixture();
  f.sys.drive_cwd.fill("");
  // Drives count from 0 for A:, so 3 is D:.
  f.sys.current_drive = 3;
  if (::chdir(f.root.c_str()) != 0) std::abort();
  f.sys.io_status = 0;
  return f.sys;
}

void WriteHostFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz finding: %s\ninput (%zu bytes): ", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  RemoveFixture();  // abort() skips the exit handlers
  std::abort();
}

}  // namespace fuzzing
