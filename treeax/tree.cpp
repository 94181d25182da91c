#include "treeax/tree.h"

#include <cstring>
#include <vector>

#include "treeax/lib/mdos.h"
#include "treeax/lib/mutil.h"

namespace treeax {
namespace {

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The rest of a directory's line, once its removal was tried.
int removal_result(TreeaxRun& run, int rc, long& counter) {
  if (rc == 0) {
    ++counter;
  } else {
    beep(run);
    put_out(run, "NOT ");
  }
  put_out(run, "deleted.\n");
  return rc == 0 ? 0 : -1;
}

// One directory being emptied: where its name ends in the shared path, its counters and its
// search record.
struct Level {
  std::size_t path_length;
  long numfiles = 0;
  long numdirs = 0;
  dos::DTA dta{};
};

}  // namespace

void clean_dir(TreeaxRun& run, dos::TreeWalk& walk, const std::string& dirname) {
  // Names are built whole, whatever their length: the walk never looks them up, so none can
  // be cut or reach another entry. One path serves every level (each knows where its name
  // ends), so a deep tree costs its depth, not its depth squared.
  std::string path = dirname;
  if (path.empty() || last_ch(path.c_str()) != '\\') path += '\\';
  std::vector<Level> levels;
  levels.reserve(64);

  // Starts the level for the deepest directory of the walk, whose name `path` ends in; false
  // when nothing is found there.
  auto begin_level = [&]() {
    levels.push_back(Level{path.size()});
    setdta(run, &levels.back().dta);
    if (first_fm_in(run, walk, dos::kAttrDirectory) == 0) return true;
    put_err(run, "\a\n" + path + " -- File not found\n");
    return false;
  };

  bool found = begin_level();
  for (;;) {
    if (!found) {
      // The level ends: its counts join the totals, and its directory, unless it is the one
      // this call was given, is removed by the level above.
      Level done = levels.back();
      levels.pop_back();
      run.totnumfiles += done.numfiles;
      run.totnumdirs += done.numdirs;
      if (levels.empty()) return;
      std::string name = path.substr(0, done.path_length - 1);
      path.resize(levels.back().path_length);
      del_empty_dir(run, walk, name, levels.back().numdirs);
      setdta(run, &levels.back().dta);
      found = next_fm_in(run, walk) == 0;
      continue;
    }
    Level& level = levels.back();
    if (level.dta.d_attr & dos::kAttrDirectory) {
      if (!is_dot_entry(level.dta.d_fname)) {
        std::string foundstr = path + level.dta.d_fname;
        int entered = enter_found_dir(run, walk);
        if (entered == 0) {
          path = foundstr + '\\';
          found = begin_level();
          continue;
        }
        if (entered == 1) {
          // Gone, a link in its place, or unreadable: its search finds nothing, and its
          // removal is tried as for any level that ends so.
          put_err(run, "\a\n" + foundstr + "\\ -- File not found\n");
          put_out(run, "  " + foundstr + " ... ");
          removal_result(run, walk.RemoveFound(), level.numdirs);
        } else {
          // Another file system mounted here: never entered, and it stays.
          put_out(run, "  " + foundstr + " ... ");
          removal_result(run, dos::kErrNotSameDevice, level.numdirs);
        }
      }
    } else {
      del_file(run, walk, path + level.dta.d_fname, level.numfiles);
    }
    setdta(run, &levels.back().dta);
    found = next_fm_in(run, walk) == 0;
  }
}

int del_empty_dir(TreeaxRun& run, dos::TreeWalk& walk, const std::string& name, long& counter) {
  put_out(run, "  " + name + " ... ");
  return removal_result(run, walk.LeaveAndRemove(), counter);
}

int del_file(TreeaxRun& run, dos::TreeWalk& walk, const std::string& name, long& counter) {
  if (walk.DeleteFound() == 0) {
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
