// Prints, one per line, the DOS names that a search for argv[2] (mask 16h) finds on drive D:
// mapped to argv[1]; with a third argument "read", prints the whole file argv[2] names instead
// (or "error N"); with "map", each name, a tab and the host name that name resolves to in the
// directory of argv[2] ("?" when it resolves to nothing), and "search ended N" when the search
// ends with anything but no more files; then, for every further argument, "=", that name, a
// tab and the host name of the entry an open for reading by that name reaches ("?" for none).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  dos::System sys = dos::MakeSystem(std::string("D=") + argv[1], argv[1]);
  if (argc == 4 && std::string(argv[3]) == "read") {
    std::string content;
    int rc = dos::ReadWholeFile(sys, argv[2], &content);
    if (rc != 0) {
      std::printf("error %d", rc);
    } else {
      std::fwrite(content.data(), 1, content.size(), stdout);
    }
    return 0;
  }
  bool map = argc >= 4 && std::string(argv[3]) == "map";
  std::string dir = argv[2];
  dir.resize(dir.find_last_of('\\') + 1);
  dos::DTA dta{};
  int rc = dos::FindFirst(sys, argv[2], 0x16, &dta);
  while (rc == 0) {
    if (map) {
      std::string host;
      bool found = dos::ResolvePath(sys, dir + dta.d_fname, &host) == 0;
      std::printf("%s\t%s\n", dta.d_fname, found ? host.substr(host.rfind('/') + 1).c_str() : "?");
    } else {
      std::printf("%s\n", dta.d_fname);
    }
    rc = dos::FindNext(sys, &dta);
  }
  if (rc != dos::kErrNoMoreFiles && rc != dos::kErrFileNotFound)
    std::printf("search ended %d\n", rc);
  // What an open for reading by each name reaches, told by the inode it opened.
  std::string host_dir;
  if (map && argc > 4 && dos::ResolvePath(sys, dir + "X", &host_dir) == 0)
    host_dir.resize(host_dir.rfind('/'));
  for (int i = 4; map && i < argc; ++i) {
    std::string reached = "?";
    dos::File f;
    struct stat st;
    if (f.Open(sys, dir + argv[i], dos::FileMode::kRead) == 0 &&
        ::fstat(f.native_handle(), &st) == 0) {
      if (DIR* d = ::opendir(host_dir.c_str())) {
        while (const struct dirent* e = ::readdir(d)) {
          if (e->d_ino == st.st_ino) reached = e->d_name;
        }
        ::closedir(d);
      }
    }
    dos::IoResult(sys);
    std::printf("=%s\t%s\n", argv[i], reached.c_str());
  }
  return 0;
}
