#include "treeax/tree.h"

#include <cstring>
#include <string_view>

#include "treeax/lib/mdos.h"
#include "treeax/lib/mutil.h"

namespace treeax {
namespace {

using NameBuffer = char[kNameBuffer];

// Joins two texts into a 65-byte buffer; false (buffer untouched) when they would not fit.
bool join(NameBuffer& into, std::string_view a, std::string_view b) {
  if (a.size() + b.size() >= kNameBuffer) return false;
  std::memcpy(into, a.data(), a.size());
  std::memcpy(into + a.size(), b.data(), b.size());
  into[a.size() + b.size()] = '\0';
  return true;
}

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Guards the walk if the tree changed after find_long_name: a name that no longer fits is
// reported and left alone, never cut.
void report_long_name(TreeaxRun& run, std::string_view a, std::string_view b) {
  put_err(run, "\a\n" + std::string(a) + std::string(b) +
                   " -- name longer than 64 characters, NOT deleted\n");
}

}  // namespace

void clean_dir(TreeaxRun& run, const char* dirname) {
  NameBuffer path, searchstr, foundstr;
  long numfiles = 0;
  long numdirs = 0;
  if (!join(path, dirname, last_ch(dirname) == '\\' ? "" : "\\")) {
    report_long_name(run, dirname, "\\");
    return;
  }
  if (!join(searchstr, path, "*.*")) {
    report_long_name(run, path, "*.*");
    return;
  }
  dos::DTA dta;
  setdta(run, &dta);
  if (first_fm(run, searchstr, dos::kAttrDirectory) != 0) {
    put_err(run, std::string("\a\n") + path + " -- File not found\n");
    return;
  }
  do {
    if (dta.d_attr & dos::kAttrDirectory) {
      if (!is_dot_entry(dta.d_fname)) {
        if (!join(foundstr, path, dta.d_fname)) {
          report_long_name(run, path, dta.d_fname);
        } else {
          clean_dir(run, foundstr);
          del_empty_dir(run, foundstr, numdirs);
        }
      }
    } else if (!join(foundstr, path, dta.d_fname)) {
      report_long_name(run, path, dta.d_fname);
    } else {
      del_file(run, foundstr, numfiles);
    }
    setdta(run, &dta);
  } while (next_fm(run) == 0);
  run.totnumfiles += numfiles;
  run.totnumdirs += numdirs;
}

int del_empty_dir(TreeaxRun& run, const char* name, long& counter) {
  put_out(run, std::string("  ") + name + " ... ");
  int result = 0;
  if (dos::RemoveDirectory(run.sys, name) == 0) {
    ++counter;
  } else {
    beep(run);
    put_out(run, "NOT ");
    result = -1;
  }
  put_out(run, "deleted.\n");
  return result;
}

int del_file(TreeaxRun& run, const char* name, long& counter) {
  if (dos::DeleteFile(run.sys, name) == 0) {
    ++counter;
    return 0;
  }
  beep(run);
  put_out(run, std::string("File      ") + name + " - ");
  put_out(run, "NOT ");
  put_out(run, "deleted\n");
  return -1;
}

void report(TreeaxRun& run, long files, long dirs) {
  put_out(run, "\n");
  put_out(run,
          std::to_string(files) + " files and " + std::to_string(dirs) + " directories deleted\n");
}

std::string find_long_name(TreeaxRun& run, const char* dirname) {
  NameBuffer path, searchstr, foundstr;
  if (!join(path, dirname, last_ch(dirname) == '\\' ? "" : "\\")) {
    return std::string(dirname) + "\\";
  }
  if (!join(searchstr, path, "*.*")) return std::string(path) + "*.*";
  dos::DTA dta;
  setdta(run, &dta);
  // Names and the directory bit are all this walk needs, so no entry's status is read.
  if (first_fm_names(run, searchstr, dos::kAttrDirectory) != 0) return "";
  std::string too_long;
  do {
    if ((dta.d_attr & dos::kAttrDirectory) && is_dot_entry(dta.d_fname)) continue;
    if (!join(foundstr, path, dta.d_fname)) {
      too_long = std::string(path) + dta.d_fname;
    } else if (dta.d_attr & dos::kAttrDirectory) {
      too_long = find_long_name(run, foundstr);
      setdta(run, &dta);
    }
  } while (too_long.empty() && next_fm(run) == 0);
  return too_long;
}

}  // namespace treeax
