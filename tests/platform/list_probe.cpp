// Prints, one per line, the DOS names that a search for argv[2] (mask 16h) finds on drive D:
// mapped to argv[1].
#include <cstdio>
#include <string>

#include "platform/dos.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  dos::System sys = dos::MakeSystem(std::string("D=") + argv[1], argv[1]);
  dos::DTA dta{};
  int rc = dos::FindFirst(sys, argv[2], 0x16, &dta);
  while (rc == 0) {
    std::printf("%s\n", dta.d_fname);
    rc = dos::FindNext(sys, &dta);
  }
  return 0;
}
