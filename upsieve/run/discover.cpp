#include "upsieve/run/discover.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/file.h"
#include "platform/halt.h"
#include "platform/identity.h"
#include "upsieve/run/setup.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

// Ordinary files, hidden or not; no directories, devices or FIFOs.
constexpr std::uint8_t kUploadAttributes = dos::kAttrArchive | dos::kAttrHidden;
// How many names the line of a directory with several files shows.
constexpr std::size_t kNamesShown = 8;

std::string UploadDirectory(const Run& run) {
  return run.config.BbsDirectory + "\\uploads.bbs";
}

// Every ordinary entry of the upload directory, in the host's order. A pattern that does not
// fit finds nothing: cutting it could leave one that names another directory.
std::vector<dos::DTA> ListUploads(Run& run) {
  std::vector<dos::DTA> found;
  std::string pattern = UploadDirectory(run) + "\\*.*";
  if (pattern.size() > static_cast<std::size_t>(dos::kMaxPattern)) return found;
  dos::DTA dta{};
  for (int status = dos::FindFirst(run.sys, pattern, kUploadAttributes, &dta); status == 0;
       status = dos::FindNext(run.sys, &dta)) {
    found.push_back(dta);
  }
  return found;
}

bool SameHostDirectory(dos::System& sys, const std::string& a, const std::string& b) {
  std::string host_a;
  std::string host_b;
  return dos::ResolvePath(sys, a, &host_a) == dos::kOk &&
         dos::ResolvePath(sys, b, &host_b) == dos::kOk && host_a == host_b;
}

// The DOS name, in the upload directory, of the file UPSIEVE_UPLOAD names; "" when that file is
// not there. Anything but a file of the upload directory is the BBS's set-up fault.
std::string NamedUpload(Run& run, const std::string& setting) {
  dos::System& sys = run.sys;
  const std::string shown = std::string(kUploadSetting) + " " + setting;
  std::string directory;
  std::string name;
  if (setting.find_first_of("/\\:") == std::string::npos) {
    // A bare name: the host file of exactly that name when there is one (its DOS name may be
    // an alias), else the entry whose DOS name it is.
    directory = UploadDirectory(run);
    name = setting;
    std::string host_directory;
    std::string full;
    if (dos::ResolvePath(sys, directory, &host_directory) == dos::kOk &&
        dos::HostToDosPath(sys, host_directory + "/" + setting, &full) == dos::kOk)
      name = full.substr(full.find_last_of('\\') + 1);
  } else {
    std::string full;
    if (setting.front() == '/') {
      // A host path: its DOS name shows the entry as the searches do (its alias, if any).
      std::size_t slash = setting.find_last_of('/');
      std::string host_directory = slash == 0 ? "/" : setting.substr(0, slash);
      if (dos::HostToDosPath(sys, host_directory, &directory) != dos::kOk)
        ShowSetUpFault(run, shown, "is not on any drive (UPSIEVE_DRIVES)");
      if (dos::HostToDosPath(sys, setting, &full) != dos::kOk) {
        if (!SameHostDirectory(sys, directory, UploadDirectory(run)))
          ShowSetUpFault(run, shown, "is not in the upload directory " + UploadDirectory(run));
        return "";
      }
    } else if (dos::FullPath(sys, setting, &full) != dos::kOk) {
      ShowSetUpFault(run, shown, "is not a DOS path of at most 64 characters");
    }
    std::size_t backslash = full.find_last_of('\\');
    directory = full.substr(0, backslash == 2 ? 3 : backslash);
    name = full.substr(backslash + 1);
  }
  if (name.empty() || name == "." || name == ".." || dos::HasWildcard(name))
    ShowSetUpFault(run, shown, "names no file");
  if (!SameHostDirectory(sys, directory, UploadDirectory(run)))
    ShowSetUpFault(run, shown, "is not in the upload directory " + UploadDirectory(run));
  return name;
}

[[noreturn]] void ShowSeveralUploads(Run& run, const std::vector<dos::DTA>& found) {
  std::string line = std::to_string(found.size()) + " files in the upload directory, none named:";
  for (std::size_t i = 0; i < found.size() && i < kNamesShown; ++i) {
    line += ' ';
    line += found[i].d_fname;
  }
  if (found.size() > kNamesShown)
    line += " and " + std::to_string(found.size() - kNamesShown) + " more";
  line += "... nothing checked, please tell the SYSOP";
  WriteText(run.con, line);
  EndLine(run.con);
  dos::Halt(kExitWhichUpload);
}

bool HasZipExtension(std::string_view name) {
  std::size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos && dos::EqualNoCase(name.substr(dot + 1), "ZIP");
}

// Opens the upload found and records what it is, from that one descriptor: every later step
// compares the file at the name with this. An upload gone between the search and the open is
// no upload; one being written while it is read is recorded as changed. One that does not open
// as a file (a link put there) gets no record, and the steps that read it fail as they do; a
// file that takes its name later was never recorded, and holds the check.
void RecordUploadIdentity(Run& run) {
  const std::string path = UploadDirectory(run) + "\\" + run.UploadName;
  dos::File file;
  int rc = file.Open(run.sys, path, dos::FileMode::kRead);
  dos::IoResult(run.sys);
  if (rc == dos::kErrFileNotFound) {
    run.NoFile = true;
    run.IsZip = false;
    run.UploadName.clear();
    return;
  }
  // The name is kept even when it does not open, so a file put there later is seen.
  if (dos::ResolvePath(run.sys, path, &run.upload_host_path) != dos::kOk) {
    run.upload_host_path.clear();
    if (rc == dos::kOk) run.upload_change = "its name no longer leads to the file found";
  }
  if (rc != dos::kOk) return;
  run.upload_file = file.ReleaseHandle();
  rc = dos::IdentifyFile(run.upload_file.get(), &run.upload_identity);
  if (rc == dos::kErrSharingViolation) {
    dos::StatIdentity(run.upload_file.get(), &run.upload_identity);
    run.upload_change = "it was being written while it was read";
  } else if (rc != dos::kOk) {
    ShowSetUpFault(run, "The upload " + path, std::string("cannot be read: ") + dos::ErrorText(rc));
  }
  if (int made = run.upload_receipt.Create(); made != dos::kOk)
    ShowSetUpFault(run, "TMPDIR",
                   std::string("cannot hold the check's receipt file: ") + dos::ErrorText(made));
  dos::ShareUploadIdentity(run.upload_host_path, run.upload_identity, run.upload_receipt.path());
}

}  // namespace

void DiscoverUpload(Run& run) {
  dos::ShareUploadIdentity("", {}, "");  // no program hears of an upload before it is found
  run.NoFile = true;
  run.IsZip = false;
  std::string setting = dos::GetEnv(kUploadSetting);
  std::string wanted = setting.empty() ? std::string() : NamedUpload(run, setting);
  std::vector<dos::DTA> found = ListUploads(run);

  const dos::DTA* upload = nullptr;
  if (!setting.empty()) {
    for (const dos::DTA& dta : found) {
      if (!wanted.empty() && dos::EqualNoCase(dta.d_fname, wanted)) {
        upload = &dta;
        break;
      }
    }
  } else if (found.size() == 1) {
    upload = &found.front();
  } else if (found.size() > 1) {
    ShowSeveralUploads(run, found);
  }
  if (upload == nullptr) return;
  run.UploadSearch = *upload;
  run.UploadName = upload->d_fname;
  run.NoFile = false;
  run.IsZip = HasZipExtension(run.UploadName);
  RecordUploadIdentity(run);
}

}  // namespace upsieve
