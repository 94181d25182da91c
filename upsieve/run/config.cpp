#include "upsieve/run/config.h"

#include <array>
#include <string>

#include "platform/file.h"
#include "platform/halt.h"
#include "platform/hostfiles.h"
#include "platform/replace.h"
#include "upsieve/process/commands.h"
#include "upsieve/run/dialogue.h"
#include "upsieve/screens/console.h"

namespace upsieve {
namespace {

constexpr int kEndOfFile = -1;
constexpr unsigned char kCtrlZ = 26;

// Reads the configuration file one character at a time through a small buffer. After a
// failed read it delivers only the end, as the DOS run-time does once its I/O status is set.
class ConfigReader {
 public:
  explicit ConfigReader(dos::File& file) : file_(file) {}

  int Peek() {
    if (pos_ == end_ && !Fill()) return kEndOfFile;
    return buffer_[pos_];
  }
  int Next() {
    int c = Peek();
    if (c != kEndOfFile) ++pos_;
    return c;
  }
  bool failed() const { return failed_; }

 private:
  bool Fill() {
    if (done_) return false;
    long got = file_.Read(buffer_.data(), buffer_.size());
    if (got <= 0) {
      failed_ = got < 0;
      done_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  dos::File& file_;
  std::array<unsigned char, 512> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// One line into `field`; false once the file has ended (end of data or Ctrl-Z), after which
// every later field stays empty.
bool ReadConfigLine(ConfigReader& in, std::string& field) {
  field.clear();
  for (;;) {
    int c = in.Peek();
    if (c == kEndOfFile || c == kCtrlZ) return false;
    in.Next();
    if (c == '\r') {
      if (in.Peek() == '\n') in.Next();
      return true;
    }
    if (field.size() < kMaxConfigField) field.push_back(static_cast<char>(c));
  }
}

// A file a setting names may be a symbolic link the sysop put there: the setting is made to
// name the file it leads to, once, so every command reads the real file (the layer never
// follows a link in a DOS path). A link to what no drive holds is left as it is, and the
// set-up check then names it.
void ResolveLinkedSetting(dos::System& sys, std::string& setting) {
  if (IsNone(setting) || setting.empty()) return;
  std::string dos_name;
  if (dos::ResolveSysopDosPath(sys, setting, &dos_name) == dos::kOk) setting = dos_name;
  dos::IoResult(sys);
}

}  // namespace

const std::string& ConfigFilePath(Run& run) {
  if (!run.config_file.empty()) return run.config_file;
  std::string host;
  if (dos::ResolvePath(run.sys, kConfigFileName, &host) != dos::kOk) return run.config_file;
  std::string real;
  run.config_file_linked = dos::ResolveSysopPath(host, &real) == dos::kOk && real != host;
  run.config_file = run.config_file_linked ? real : host;
  return run.config_file;
}

ConfigOpen OpenConfigFile(Run& run, dos::File& file) {
  dos::System& sys = run.sys;
  dos::IoResult(sys);  // start clear, so the status below is this open's alone
  if (ConfigFilePath(run).empty() || !run.config_file_linked) {
    file.Open(sys, kConfigFileName, dos::FileMode::kRead);
  } else {
    file.OpenHost(sys, run.config_file, dos::FileMode::kRead);
  }
  int status = dos::IoResult(sys);
  if (status == 0) return ConfigOpen::kOpened;
  // Only a file that is not there calls for the dialogue. One that is there but refuses to
  // open is reported as defective, so the dialogue never replaces a file it could not read.
  if (status == dos::kErrFileNotFound || status == dos::kErrPathNotFound) {
    return ConfigOpen::kMissing;
  }
  return ConfigOpen::kUnreadable;
}

void LoadConfig(Run& run) {
  dos::System& sys = run.sys;
  dos::File file;
  ConfigOpen opened = OpenConfigFile(run, file);
  if (opened == ConfigOpen::kMissing) ShowNotConfigured(run);

  Config& c = run.config;
  std::string* fields[] = {&c.BbsDirectory, &c.CommentFile,     &c.BadFileList,
                           &c.InsertFile,   &c.AccessDropLevel, &c.SysopMailbox};
  ConfigReader in(file);
  bool more = opened == ConfigOpen::kOpened;
  for (std::string* field : fields) {
    if (more) {
      more = ReadConfigLine(in, *field);
    } else {
      field->clear();
    }
  }
  bool failed = opened == ConfigOpen::kUnreadable || in.failed();
  if (dos::IoResult(sys) != 0) failed = true;
  if (failed) {
    WriteText(run.con, "Defective config file... Please type UPSIEVE /C");
    EndLine(run.con);
    dos::Halt(kExitNotConfigured);
  }
  for (std::string* setting : {&c.CommentFile, &c.BadFileList, &c.InsertFile})
    ResolveLinkedSetting(sys, *setting);
}

bool IsAccessLevel(std::string_view value) {
  if (value.empty() || value.size() > 3) return false;
  int level = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    level = level * 10 + (c - '0');
  }
  return level <= 255;
}

void ShowNotConfigured(Run& run) {
  WriteText(run.con, kNotConfiguredMessage);
  EndLine(run.con);
  dos::Halt(kExitNotConfigured);
}

bool SaveConfig(Run& run) {
  const Config& c = run.config;
  std::string data;
  for (const std::string* field : {&c.BbsDirectory, &c.CommentFile, &c.BadFileList, &c.InsertFile,
                                   &c.AccessDropLevel, &c.SysopMailbox}) {
    data += *field;
    data += "\r\n";
  }
  // A linked file is replaced where it really is, in its own directory, and the link stays.
  int rc = !ConfigFilePath(run).empty() && run.config_file_linked
               ? dos::ReplaceHostFile(run.config_file, data)
               : dos::WriteFileAtomically(run.sys, kConfigFileName, data);
  dos::IoResult(run.sys);  // the failure is reported by the result; leave the status clear
  return rc == 0;
}

std::string ConfigWriteProblem(Run& run) {
  const std::string& path = ConfigFilePath(run);
  if (path.empty()) return "its directory cannot be reached";
  dos::HostReplacement probe;
  int rc = probe.Begin(path);
  return rc == dos::kOk ? "" : dos::ErrorText(rc);
}

}  // namespace upsieve
