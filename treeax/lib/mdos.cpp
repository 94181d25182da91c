#include "treeax/lib/mdos.h"

#include <cstring>
#include <string>

#include "platform/terminal.h"

namespace treeax {

void setdta(TreeaxRun& run, dos::DTA* dta) {
  run.dta = dta;
}

int first_fm(TreeaxRun& run, const char* pattern, std::uint16_t attributes) {
  if (run.dta == nullptr) return 1;
  return dos::FindFirst(run.sys, pattern, static_cast<std::uint8_t>(attributes), run.dta) == 0 ? 0
                                                                                               : 1;
}

int first_fm_in(TreeaxRun& run, dos::TreeWalk& walk, std::uint16_t attributes) {
  if (run.dta == nullptr) return 1;
  return walk.List(static_cast<std::uint8_t>(attributes), run.dta) == 0 ? 0 : 1;
}

int next_fm_in(TreeaxRun& run, dos::TreeWalk& walk) {
  if (run.dta == nullptr) return 1;
  return walk.Next(run.dta) == 0 ? 0 : 1;
}

int enter_found_dir(TreeaxRun&, dos::TreeWalk& walk) {
  int rc = walk.EnterFound();
  if (rc == 0) return 0;
  return rc == dos::kErrNotSameDevice ? 2 : 1;
}

int open_found_dir(TreeaxRun& run, dos::DirHandle* dir) {
  if (run.dta == nullptr) return 1;
  return dos::OpenFoundDirectory(run.sys, *run.dta, dir) == 0 ? 0 : 1;
}

int next_fm(TreeaxRun& run) {
  if (run.dta == nullptr) return 1;
  return dos::FindNext(run.sys, run.dta) == 0 ? 0 : 1;
}

int getdrive(TreeaxRun& run) {
  return dos::GetCurrentDrive(run.sys);
}

char* drvpath(TreeaxRun& run, char* path, int* dos_error) {
  path[2] = '\\';
  path[3] = '\0';
  unsigned char letter = static_cast<unsigned char>(path[0]);
  // 'D' (68 - 64) and 'd' (100 - 96) both give 4, and "`" (96) gives 0. Other characters land
  // below 0 or above 26, e.g. '1' gives 49 - 96 = -47, and are refused without asking DOS.
  int drive = (letter >= 'A' && letter <= 'Z') ? letter - 64 : letter - 96;
  std::string dir;
  int rc = (drive < 0 || drive > 26) ? static_cast<int>(dos::kErrInvalidDrive)
                                     : dos::GetCurrentDirectory(run.sys, drive, &dir);
  // The record DOS writes holds 64 bytes behind the backslash: 63 characters and the zero.
  if (rc == 0 && dir.size() > 63) rc = dos::kErrNameTooLong;
  if (dos_error != nullptr) *dos_error = rc;
  if (rc != 0) return nullptr;
  // Copies the zero byte too: 3 + 63 + 1 fills the 67 bytes exactly.
  std::memcpy(path + 3, dir.c_str(), dir.size() + 1);
  return path;
}

int getkey(TreeaxRun& run) {
  int c = run.keys.ReadByte();
  if (c < 0) return dos::kKeyEnd;
  if (c != 0) return c;
  // The code needs a second read; input that ends between the two bytes counts as ended, not as a
  // key.
  c = run.keys.ReadByte();
  if (c < 0) return dos::kKeyEnd;
  return dos::kKeyExtended + c;
}

}  // namespace treeax
