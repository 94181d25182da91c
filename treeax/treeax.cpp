#include "treeax/treeax.h"

#include <algorithm>
#include <cstring>

#include "platform/halt.h"
#include "platform/terminal.h"
#include "treeax/lib/mbios2.h"
#include "treeax/lib/mdos.h"
#include "treeax/lib/mutil.h"
#include "treeax/lib/mutil2.h"
#include "treeax/tree.h"

namespace treeax {
namespace {

constexpr const char* kName = "TREEAX";
constexpr const char* kTitle = "Directory Delete";
constexpr const char* kVersion = "1.1";
constexpr int kYear = 1988;
constexpr const char* kInitials = "RDK";
constexpr const char* kSynopsis = "dirname";

std::string upper(std::string text) {
  return dos::ToUpper(text);
}

// True when the name as formed shows it already, as the check has always read: the current
// directory is the target or lies inside it.
bool names_hold(const std::string& currpath, const std::string& dirname) {
  if (currpath.size() < dirname.size() ||
      !dos::EqualNoCase(currpath.substr(0, dirname.size()), dirname)) {
    return false;
  }
  return currpath.size() == dirname.size() || currpath[dirname.size()] == '\\';
}

// The existence and directory tests on `dirname`, and the directory it names, opened by the
// same search (never through a link): what is checked is what gets deleted.
void open_target(TreeaxRun& run, const std::string& dirname, dos::DirHandle* target) {
  dos::DTA found;
  dos::DTA* previous = run.dta;
  setdta(run, &found);
  if (first_fm(run, dirname.c_str(), dos::kAttrDirectory) != 0) {
    handle_error(run, "%s not found", dirname);
  }
  if (!(found.d_attr & dos::kAttrDirectory)) {
    handle_error(run, "%s is not a subdirectory", dirname);
  }
  if (open_found_dir(run, target) != 0) handle_error(run, "%s not found", dirname);
  setdta(run, previous);
}

std::string directory_part(const std::string& arg) {
  std::size_t wild = arg.find_first_of("*?");
  std::size_t sep = arg.find_last_of("\\/:", wild);
  return sep == std::string::npos ? std::string() : arg.substr(0, sep + 1);
}

void confirm(TreeaxRun& run, const std::string& dirname) {
  put_err(run, "\a\nDelete directory " + dirname + " ? (Y/N): ");
  kbclear(run);
  int reply = 0;
  while (reply != 'y' && reply != 'n') {
    reply = getkey(run);
    if (reply == dos::kKeyEnd) {
      put_err(run, "\n");
      handle_error(run, "No answer: input ended before Y or N, %s not deleted", dirname);
    }
    if (reply >= 0 && reply <= 0x7f) reply = dos::AsciiLower(static_cast<char>(reply));
  }
  put_err(run, "\n");
  if (reply == 'n') dos::Halt(0);
  put_err(run, "\n");
}

void run_steps(TreeaxRun& run, int argc, const char* const* argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  args = expand_args(run, args, dos::QuotedArguments(argc));

  if (argc > 0 && argv[0] != nullptr) {
    char name[kPgmBuffer];
    if (getpname(argv[0], name) != nullptr && name[0] != '\0') std::strcpy(run.pgm, name);
  }
  pgm_id(run, kName, kTitle, kVersion, kYear, kInitials);
  if (args.size() != 1) usage(run, run.pgm, kSynopsis, 1);

  char currbuf[67] = {static_cast<char>('A' + getdrive(run)), ':', '\0'};
  if (drvpath(run, currbuf) == nullptr) {
    handle_error(run, "Current directory of %s not available", std::string(currbuf, 2));
  }
  std::string currpath = upper(currbuf);

  std::string dirname;
  formname(run, args[0], dirname);
  // A name still holding "*" or "?" is no directory's name (a quoted one, or one that matched
  // nothing): the search must never pick a directory for it.
  if (dos::HasWildcard(dirname)) handle_error(run, "%s not found", dirname);

  dos::DirHandle target;
  open_target(run, dirname, &target);

  // By device and inode, the current directory and every directory above it: no other name,
  // link, drive letter or mount of the target can hide it.
  if (names_hold(currpath, dirname) || dos::HoldsCurrentDirectory(run.sys, target)) {
    put_err(run, "\a\nDirectory to be deleted is " + dirname + "\nCurrent directory is " +
                     currpath + "\nMove out of " + dirname + " and re-execute " + run.pgm +
                     " command\n");
    dos::Halt(1);
  }

  confirm(run, dirname);

  // The answer was given for the name: it must still lead to the directory that was checked.
  dos::DirHandle again;
  open_target(run, dirname, &again);
  if (!again.SameAs(target)) {
    handle_error(run, "%s changed while the question waited, nothing deleted", dirname);
  }

  dos::TreeWalk walk(run.sys, std::move(target));
  clean_dir(run, walk, dirname);
  int left = del_empty_dir(run, walk, dirname, run.totnumdirs);
  report(run, run.totnumfiles, run.totnumdirs);
  // The target stays only while something below it stays: a removal that left anything
  // behind is no success.
  if (left != 0) dos::Halt(1);
}

}  // namespace

void handle_error(TreeaxRun& run, const char* format, const std::string& text) {
  std::string message = format;
  std::size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, text);
  put_err(run, "\a\n" + message + "\n");
  dos::Halt(1);
}

std::vector<std::string> expand_args(TreeaxRun& run, const std::vector<std::string>& args,
                                     const std::vector<bool>& quoted) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!dos::HasWildcard(arg) || (i < quoted.size() && quoted[i])) {
      result.push_back(arg);
      continue;
    }
    std::string dir = directory_part(arg);
    if (!dir.empty() && dir.back() == ':' && dir.size() != 2) {
      result.push_back(arg);
      continue;
    }
    std::vector<std::string> names;
    dos::DTA dta;
    dos::DTA* previous = run.dta;
    setdta(run, &dta);
    if (first_fm(run, arg.c_str(), dos::kAttrDirectory) == 0) {
      do {
        if (std::strcmp(dta.d_fname, ".") != 0 && std::strcmp(dta.d_fname, "..") != 0) {
          names.push_back(dir + dta.d_fname);
        }
      } while (next_fm(run) == 0);
    }
    setdta(run, previous);
    if (names.empty()) {
      result.push_back(arg);
      continue;
    }
    std::sort(names.begin(), names.end());
    result.insert(result.end(), names.begin(), names.end());
  }
  return result;
}

void formname(TreeaxRun& run, const std::string& argument, std::string& dirname) {
  // Both separators name components on this system; reading "/" as "\" keeps "/TMP/X" absolute.
  std::string arg = argument;
  std::replace(arg.begin(), arg.end(), '/', '\\');

  std::string drive{static_cast<char>('A' + getdrive(run)), ':'};
  std::string formed;
  if (!arg.empty() && arg[0] == '\\') {
    formed = drive + arg;
  } else if (arg.size() >= 3 && arg[1] == ':' && arg[2] == '\\') {
    formed = arg;
  } else {
    bool has_drive = arg.size() >= 2 && arg[1] == ':';
    char buffer[67] = {has_drive ? arg[0] : drive[0], ':', '\0'};
    int rc = 0;
    if (drvpath(run, buffer, &rc) == nullptr && rc != dos::kErrInvalidDrive) {
      // A drive that exists but whose directory cannot be had: going on would name another
      // directory, so refuse. A missing drive falls through to the not-found message.
      handle_error(run, "Current directory of %s not available", std::string(buffer, 2));
    }
    formed = buffer;
    if (formed.empty() || last_ch(formed.c_str()) != '\\') formed += '\\';
    formed += has_drive ? arg.substr(2) : arg;
  }
  formed = upper(formed);

  // Resolve "." and ".." so the name shown, checked and deleted is the directory they reach.
  std::string full;
  int rc = dos::FullPath(run.sys, formed, &full);
  if (rc == 0) formed = upper(full);
  if (rc == dos::kErrNameTooLong || dos::CheckPathLength(formed.size()) != dos::kOk) {
    handle_error(run, "%s -- name longer than 64 characters", formed);
  }
  dirname = formed;
}

int treeax_main(TreeaxRun& run, int argc, const char* const* argv) {
  int code = 0;
  try {
    run_steps(run, argc, argv);
  } catch (const dos::ProgramHalt& halt) {
    code = halt.exit_code;
  }
  run.out.Flush();
  run.err.Flush();
  dos::RunExitProc(run.sys);
  return code;
}

}  // namespace treeax
