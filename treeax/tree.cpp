/*
 * Empties a directory tree depth first through open directory handles. clean_dir lists one level,
 * deletes files as it finds them, and for a subdirectory calls itself and then del_empty_dir, so a
 * directory's contents are tried before the directory. The levels share the run's current search
 * record, which each call points at its own local one. A level keeps its own counts and adds them
 * to the run's totals when its listing ends.
 */
#include "treeax/tree.h"

#include <cstring>

#include "treeax/lib/mdos.h"
#include "treeax/lib/mutil.h"

namespace treeax {
namespace {

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

void not_deleted_line(TreeaxRun& run, const std::string& name) {
  put_out(run, "  " + name + " ... ");
  beep(run);
  put_out(run, "NOT ");
  put_out(run, "deleted.\n");
}

}  // namespace

void clean_dir(TreeaxRun& run, const dos::DirHandle& dir, const std::string& dirname) {
  // Names are built whole, whatever their length: the walk never looks them up, so none can
  // be cut or reach another entry.
  std::string path = dirname;
  if (path.empty() || last_ch(path.c_str()) != '\\') path += '\\';
  long numfiles = 0;
  long numdirs = 0;
  dos::DTA dta;
  setdta(run, &dta);
  if (first_fm_in(run, dir, "*.*", dos::kAttrDirectory) != 0) {
    put_err(run, "\a\n" + path + " -- File not found\n");
    return;
  }
  do {
    std::string foundstr = path + dta.d_fname;
    if (dta.d_attr & dos::kAttrDirectory) {
      if (!is_dot_entry(dta.d_fname)) {
        dos::DirHandle sub;
        if (open_found_dir(run, &sub) == 0) {
          clean_dir(run, sub, foundstr);
          // Counted here, not inside the call above: whoever starts the walk must remove and count
          // the top directory itself.
          del_empty_dir(run, sub, foundstr, numdirs);
        } else {
          // Gone, or a link in its place since the listing: never entered, and it stays.
          not_deleted_line(run, foundstr);
        }
      }
    } else {
      del_file(run, foundstr, numfiles);
    }
    // A recursive call leaves the run pointing at its own record, which no longer exists; next_fm
    // must continue this level's search.
    setdta(run, &dta);
  } while (next_fm(run) == 0);
  run.totnumfiles += numfiles;
  run.totnumdirs += numdirs;
}

int del_empty_dir(TreeaxRun& run, const dos::DirHandle& dir, const std::string& name,
                  long& counter) {
  put_out(run, "  " + name + " ... ");
  int result = 0;
  if (dos::RemoveOpenedDirectory(run.sys, dir) == 0) {
    ++counter;
  } else {
    beep(run);
    put_out(run, "NOT ");
    result = -1;
  }
  put_out(run, "deleted.\n");
  return result;
}

int del_file(TreeaxRun& run, const std::string& name, long& counter) {
  // Without a current record nothing is deleted and the call reports failure.
  if (run.dta != nullptr && dos::DeleteFoundFile(run.sys, *run.dta) == 0) {
    ++counter;
    return 0;
  }
  beep(run);
  put_out(run, "File      " + name + " - ");
  put_out(run, "NOT ");
  put_out(run, "deleted\n");
  return -1;
}

void report(TreeaxRun& run, long files, long dirs) {
  put_out(run, "\n");
  put_out(run,
          std::to_string(files) + " files and " + std::to_string(dirs) + " directories deleted\n");
}

}  // namespace treeax
