#include "tools/zip/pkunzip_core.h"

#include <cstdio>

#include "platform/dos.h"
#include "tools/zip/memberplan.h"

namespace zipfront {
namespace {

std::string ListingLine(std::string_view shown, std::uint64_t size, std::string_view result) {
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%11llu", static_cast<unsigned long long>(size));
  std::string line = "  " + std::string(shown);
  // Pads the name to column 32; a longer one is not cut but pushes the size to the right.
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + " " + size_text + "  " + std::string(result);
}

// What a member's line says when all went well: its new name when it lands under another one.
std::string Success(const Entry& e, const PlannedMember& m, std::string_view word) {
  if (m.target == MemberBaseName(e.name)) return std::string(word);
  return std::string(word) + " as " + Printable(m.target);
}

std::string WriteError(int rc) {
  std::string text = std::string("cannot write: ") + dos::ErrorText(rc);
  return rc == dos::kErrWriteFault ? text + " (the disk may be full)" : text;
}

// What is done with each member's data: the test only reads it, the extraction writes it.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // Called before the member is read; "" or why it cannot be written (which stops the run).
  virtual std::string Begin() { return ""; }
  // A piece of its data; "" or why it stops (the run stops with *stop_code then).
  virtual std::string Take(const char*, std::size_t) { return ""; }
  // After the whole member was read and checked; "" or why it stops.
  virtual std::string Finish(const PlannedMember&) { return ""; }
  // Why the run stopped in Take, Begin or Finish; kExitOk when it did not.
  int stop_code = kExitOk;
};

class TestSink : public MemberSink {};

class ExtractSink : public MemberSink {
 public:
  ExtractSink(ZipRun& run, dos::HostDirectory& dir) : run_(run), dir_(dir) {}
  std::string Begin() override {
    int rc = dir_.Create(kExtractTemp, &out_);
    return rc == dos::kOk ? "" : Stop(kExitFailed, WriteError(rc));
  }
  std::string Take(const char* data, std::size_t n) override {
    if (written_ + n > run_.extract_limit)
      return Stop(kExitLimit, "stopped: more than the extraction limit of " +
                                  std::to_string(run_.extract_limit) + " bytes");
    written_ += n;
    int rc = out_.Write(std::string_view(data, n));
    return rc == dos::kOk ? "" : Stop(kExitFailed, WriteError(rc));
  }
  std::string Finish(const PlannedMember& m) override {
    int rc = dir_.Commit(&out_, m.target);
    return rc == dos::kOk ? "" : Stop(kExitFailed, WriteError(rc));
  }

 private:
  std::string Stop(int code, std::string why) {
    stop_code = code;
    return why;
  }
  ZipRun& run_;
  dos::HostDirectory& dir_;
  dos::HostWriter out_;
  std::uint64_t written_ = 0;
};

// Runs the plan of a checked archive, reading every member that holds data and handing it to
// `sink`. Prints the listing and the summary.
int RunPlan(ZipRun& run, ByteSource& src, const Layout& layout, MemberSink& sink, bool extract,
            const dos::DirectoryRoom* room) {
  MemberPlan plan = PlanMembers(layout);
  ArchiveError refused = CheckPlan(run, plan, room);
  if (refused) {
    refused.text += extract ? "; nothing extracted" : "; an extraction would fail";
    return Report(run, refused);
  }
  MemberReader reader;
  reader.Open(src, layout);
  // Members that cannot be read here at all (encrypted, a method with no decoder) are no sign
  // of damage, and the summary must not call the archive damaged for them.
  std::uint64_t failed = 0, unreadable = 0, done = 0;
  for (const PlannedMember& m : plan.members) {
    const Entry& e = layout.entries[m.index];
    const std::string fault = UnreadableReason(e);  // why it cannot be read at all
    if (m.target.empty()) {
      // Nothing is read, yet a reader that cannot decode it calls the archive damaged.
      PrintLine(run,
                ListingLine(Printable(e.name), 0, fault.empty() ? "directory, skipped" : fault));
      if (!fault.empty()) ++failed, ++unreadable;
      continue;
    }
    std::string result = fault;
    if (result.empty()) result = sink.Begin();
    if (result.empty())
      result = reader.Read(m.index, m.declared,
                           [&](const char* data, std::size_t n) { return sink.Take(data, n); });
    if (result.empty()) result = sink.Finish(m);
    PrintLine(run,
              ListingLine(Printable(e.name), m.declared,
                          result.empty() ? Success(e, m, extract ? "extracted" : "OK") : result));
    if (result.empty()) {
      ++done;
    } else {
      ++failed;
      if (!fault.empty()) ++unreadable;
    }
    if (sink.stop_code != kExitOk) {
      PrintLine(run, "Extraction stopped after " + std::to_string(done) + " file(s)");
      return sink.stop_code;
    }
  }
  std::string count = std::to_string(plan.members.size());
  if (failed == 0) {
    PrintLine(run, extract ? std::to_string(done) + " file(s) extracted"
                           : count + " member(s) tested, all OK");
    return kExitOk;
  }
  std::string why = failed == unreadable ? " cannot be read here (the reasons above)"
                                         : " failed: the archive is damaged";
  PrintLine(run, extract ? std::to_string(failed) + " member(s) could not be extracted"
                         : count + " member(s) tested, " + std::to_string(failed) + why);
  return failed == unreadable ? kExitUnreadable : kExitFailed;
}

ArchiveError OpenTarget(ZipRun& run, std::string_view dir, dos::HostDirectory* target,
                        dos::DirectoryRoom* room) {
  std::string host;
  ArchiveError e = ResolveArg(run, dir, &host);
  if (e) return e;
  int rc = target->Open(host);
  if (rc == dos::kOk) rc = target->Room(room);
  // Names the directory as the user typed it, not the resolved host path.
  if (rc != dos::kOk) return {kExitFailed, std::string(dir) + ": " + dos::ErrorText(rc)};
  return {};
}

// The archive opened for the test or the extraction: more files than the bound are refused
// from the end record, as the plan refuses them.
ArchiveError OpenToRead(ZipRun& run, std::string_view archive, OpenedArchive* za, bool extract) {
  ArchiveError e = OpenArchive(run, archive, za, run.file_limit);
  if (e && za->layout.files_over_bound) {
    e = FileBoundRefusal(run, za->layout.files_over_bound);
    e.text += extract ? "; nothing extracted" : "; an extraction would fail";
  }
  return e;
}

}  // namespace

int RunPkunzip(ZipRun& run, const std::vector<std::string>& args) {
  return RunCommandLine(run, "pkunzip", args);
}

int TestMembers(ZipRun& run, std::string_view archive, std::string_view dir) {
  PrintLine(run, "Testing " + std::string(archive));
  OpenedArchive za;
  ArchiveError e = OpenToRead(run, archive, &za, false);
  if (e) return Report(run, e);
  dos::HostDirectory target;
  dos::DirectoryRoom room;
  if (!dir.empty()) {
    e = OpenTarget(run, dir, &target, &room);
    if (e) return Report(run, e);
  }
  TestSink sink;
  return RunPlan(run, za.source, za.layout, sink, false, dir.empty() ? nullptr : &room);
}

int TestArchiveBytes(ZipRun& run, std::string_view bytes) {
  MemorySource src(bytes);
  Layout layout;
  std::string error = ReadLayout(src, &layout, {run.file_limit, true});
  if (layout.files_over_bound) return Report(run, FileBoundRefusal(run, layout.files_over_bound));
  if (!error.empty()) return Report(run, {kExitFailed, error});
  TestSink sink;
  return RunPlan(run, src, layout, sink, false, nullptr);
}

int ExtractMembers(ZipRun& run, std::string_view archive, std::string_view dir) {
  OpenedArchive za;
  ArchiveError e = OpenToRead(run, archive, &za, true);
  if (e) return Report(run, e);
  dos::HostDirectory target;
  dos::DirectoryRoom room;
  e = OpenTarget(run, dir, &target, &room);
  if (e) return Report(run, e);
  ExtractSink sink(run, target);
  return RunPlan(run, za.source, za.layout, sink, true, &room);
}

}  // namespace zipfront
